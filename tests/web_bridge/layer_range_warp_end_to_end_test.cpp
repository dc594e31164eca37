// The range and warp requests of a layer with the real program on a JACK dummy server of the test's
// own, as the page sees them: a dropped tone's play range set with and without a request id (clamped
// into the clip by the core), its warp markers set (answered by the core), refused, read back and
// switched off, each answer checked with the layer record or warp state the program publishes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

using namespace program_page;

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

class LayerRangeWarp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        program = std::make_unique<Program>(app_data,
                                            std::vector<std::string>{"JACK_DEFAULT_SERVER=" + server.name()});
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
        ASSERT_TRUE(Next([](const json& m) { return IsType(m, "sessionInit"); }).is_object()) << page.Seen();
        const json dropped = Ask({{"type", "addAudioClipFromDrop"},
                                  {"trackId", "t1"},
                                  {"sceneId", "sc1"},
                                  {"fileName", "tone.wav"},
                                  {"where", "cell"},
                                  {"dataUrl", "data:audio/wav;base64," + Base64(ToneWav())}});
        ASSERT_EQ(dropped.value("ok", false), true) << dropped << page.Seen();
        const json layers = Record([](const json&) { return true; });
        ASSERT_TRUE(layers.is_object()) << page.Seen();
        layer_id = "Layer_" + std::to_string(layers.value("id", 0));
    }
    void TearDown() override {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    // Waits for a message `match` takes; every message seen on the way updates the latest layer
    // record and warp state, which the program may send before the answer that is waited for.
    json Next(const std::function<bool(const json&)>& match) {
        return page.WaitFor([&](const json& m) {
            if (IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
                m.value("sceneId", "") == "sc1" && !m["layers"].empty())
                record_ = m["layers"][0];
            if (IsType(m, "layerWarpStateChanged")) warp_ = m;
            return match(m);
        });
    }
    // The test's layer's latest record once `match` takes it (already seen, or the next one).
    json Record(const std::function<bool(const json&)>& match) {
        if (record_.is_object() && match(record_)) return record_;
        const json found = Next([&](const json& m) {
            return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
                   m.value("sceneId", "") == "sc1" && !m["layers"].empty() && match(record_);
        });
        return found.is_object() ? record_ : json();
    }
    // The latest warp state once `match` takes it.
    json Warp(const std::function<bool(const json&)>& match) {
        if (warp_.is_object() && match(warp_)) return warp_;
        return Next([&](const json& m) { return IsType(m, "layerWarpStateChanged") && match(m); });
    }
    void ForgetWarp() { warp_ = json(); }

    // Sends the request with a request id unless `with_id` is false, and returns the first answer.
    json Ask(json request, bool with_id = true) {
        static int sent = 0;
        const std::string type = request["type"];
        if (with_id) request["requestId"] = "rw" + std::to_string(++sent);
        page.Send(request);
        return Ack(type);
    }
    json Ack(const std::string& op) {
        return Next([&](const json& m) { return IsType(m, "ack") && m.value("op", "") == op; });
    }
    json Target(json more) const {
        json r = {{"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", layer_id}};
        r.update(more);
        return r;
    }

    PrivateJackServer server{"quillvar-rangewarp-"};
    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
    std::string layer_id;
    json record_, warp_;
};

TEST_F(LayerRangeWarp, RangeIsSetAndClampedIntoTheClip) {
    // Without a request id the handler answers; the record shows the points.
    json reply = Ask(Target({{"type", "layer:setRange"}, {"start", 1000}, {"end", 5000}}), false);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply["accepted"], true);
    EXPECT_EQ(reply["applied"], false);
    EXPECT_EQ(reply["publishPending"], true);
    EXPECT_EQ(reply["layerId"], layer_id);
    json record = Record([](const json& l) { return l.value("startPoint", 0.0) == 1000.0; });
    ASSERT_TRUE(record.is_object()) << page.Seen();
    EXPECT_EQ(record["endPoint"], 5000.0);

    // With one the core's acknowledgement is the answer: a start past the clip's last frame and an
    // end below the start end both on the last frame (the tone is 22050 frames).
    const struct {
        double start, end, want_start, want_end;
    } cases[] = {{30000, 10, 22049, 22049}, {-50, 100, 0, 100}, {200, 100, 200, 200}};
    for (const auto& c : cases) {
        reply = Ask(Target({{"type", "layer:setRange"}, {"start", c.start}, {"end", c.end}}));
        EXPECT_EQ(reply.value("ok", false), true) << reply;
        EXPECT_EQ(reply["param"], "range") << reply;
        EXPECT_EQ(reply["applied"], true) << reply;
        record = Record([&](const json& l) {
            return l.value("startPoint", -1.0) == c.want_start && l.value("endPoint", -1.0) == c.want_end;
        });
        EXPECT_TRUE(record.is_object()) << c.start << ".." << c.end << ": " << page.Seen();
    }

    reply = Ask({{"type", "layer:setRange"}, {"trackId", "t9"}, {"sceneId", "sc1"}, {"layerId", layer_id}});
    EXPECT_EQ(reply["error"], "invalidLayerTarget") << reply;
    EXPECT_EQ(reply["ok"], false);
    // An empty slot of another cell names a layer, but one without audio.
    reply = Ask({{"type", "layer:setRange"}, {"trackId", "t1"}, {"sceneId", "sc2"}, {"layerId", "Layer_3"}});
    EXPECT_EQ(reply["error"], "audioClipNotAvailable") << reply;
}

TEST_F(LayerRangeWarp, WarpMarkersAreSetRefusedReadBackAndSwitchedOff) {
    auto state = [&](const std::function<bool(const json&)>& match) { return Warp(match); };
    const json markers = json::array(
        {{{"sourceFrame", 5512}, {"targetBeat", 0.25}}, {{"sourceFrame", 11025}, {"targetBeat", 0.5}}});
    // With a request id the core's acknowledgement is the answer, once the layer has kept the list.
    json reply = Ask(Target({{"type", "layer:setWarpState"}, {"enabled", true}, {"markers", markers}}));
    EXPECT_EQ(reply["param"], "warp") << reply;
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    json published = state([](const json& m) { return m.value("enabled", false); });
    ASSERT_TRUE(published.is_object()) << page.Seen();
    EXPECT_EQ(published["trackId"], "t1");
    EXPECT_EQ(published["sceneId"], "sc1");
    EXPECT_EQ(published["markers"], markers);
    json record = Record([](const json& l) { return l.value("warpEnabled", false); });
    ASSERT_TRUE(record.is_object()) << page.Seen();
    EXPECT_EQ(record["warpMarkerCount"], 2);

    // The handler refuses what is no marker list; nothing is queued.
    json many = json::array();
    for (int i = 0; i < 8193; ++i) many.push_back({{"sourceFrame", i + 1}, {"targetBeat", i + 1.0}});
    const struct {
        json markers;
        const char* error;
    } refused[] = {
        {"x", "invalidWarpMarkers"},
        {json::array({{{"sourceFrame", 10.5}, {"targetBeat", 1}}}), "invalidWarpMarkers"},
        {json::array({{{"sourceFrame", 10}, {"targetBeat", "1"}}}), "invalidWarpMarkers"},
        {many, "tooManyWarpMarkers"},
    };
    for (const auto& r : refused) {
        reply = Ask(Target({{"type", "layer:setWarpState"}, {"enabled", true}, {"markers", r.markers}}));
        EXPECT_EQ(reply["ok"], false) << reply;
        EXPECT_EQ(reply["error"], r.error) << reply;
    }
    // Beats that fall back are a list the layer would not keep: refused at once, by the same rule.
    reply = Ask(Target({{"type", "layer:setWarpState"},
                        {"enabled", true},
                        {"markers", json::array({{{"sourceFrame", 5000}, {"targetBeat", 1.0}},
                                                 {{"sourceFrame", 9000}, {"targetBeat", 0.5}}})}}));
    EXPECT_EQ(reply["ok"], false) << reply;
    EXPECT_EQ(reply["error"], "invalidWarpMarkers") << reply;

    // Read back on request: the markers set first.
    ForgetWarp();
    reply = Ask(Target({{"type", "requestLayerWarpState"}}));
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply["publishPending"], true);
    EXPECT_FALSE(reply.contains("applied")) << reply;
    published = state([](const json&) { return true; });
    ASSERT_TRUE(published.is_object()) << page.Seen();
    EXPECT_EQ(published["enabled"], true);
    EXPECT_EQ(published["markers"], markers);

    // No markers and warping off: the layer plays unwarped again.
    ForgetWarp();
    reply = Ask(Target({{"type", "layer:setWarpState"}}), false);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    published = state([](const json& m) { return !m.value("enabled", true); });
    ASSERT_TRUE(published.is_object()) << page.Seen();
    EXPECT_TRUE(published["markers"].empty()) << published;
    record = Record([](const json& l) { return !l.value("warpEnabled", true); });
    ASSERT_TRUE(record.is_object()) << page.Seen();
    EXPECT_EQ(record["warpMarkerCount"], 0);

    reply = Ask(
        {{"type", "requestLayerWarpState"}, {"trackId", "t9"}, {"sceneId", "sc1"}, {"layerId", layer_id}});
    EXPECT_EQ(reply["error"], "invalidLayerTarget") << reply;
}

}  // namespace
