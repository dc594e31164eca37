// What the answers of the session, warp and MIDI clip requests say, held against what the real
// program then keeps, on a JACK dummy server of the test's own (two outputs, two inputs): a refused
// value is answered with its error code and changes nothing, a clamped one is answered with the value
// stored, and a request whose outcome the core thread decides is answered once it has. Also: the
// answer to a slot request lists what the plug-in slots hold, which a page opened again relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

// Every key of `expected` is in `reply` with that value (numbers to within float precision).
bool Holds(const json& reply, const json& expected) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!reply.contains(it.key())) return false;
        const json& got = reply[it.key()];
        if (it->is_number() && got.is_number()) {
            if (std::fabs(got.get<double>() - it->get<double>()) > 1e-6) return false;
        } else if (got != *it) {
            return false;
        }
    }
    return true;
}

class RequestReplies : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        program = std::make_unique<Program>(app_data,
                                            std::vector<std::string>{"JACK_DEFAULT_SERVER=" + server.name()});
        std::string why;
        ASSERT_TRUE(StartPageSession(*program, page, why)) << why;
        ASSERT_EQ(Ask(page, {{"type", "addTrack"}, {"contentType", 1}}).value("ok", false), true) << page.Seen();
        ASSERT_EQ(Ask(page, {{"type", "addTrack"}, {"isRecordMonitor", true}}).value("ok", false), true)
            << page.Seen();
        // The session document once both new tracks are in it.
        for (int attempt = 0; attempt < 20 && (midi.empty() || rm.empty()); ++attempt) {
            const json session = Session();
            ASSERT_TRUE(session.is_object()) << page.Seen();
            for (const json& t : session["tracks"]) {
                if (t.value("contentType", -1) == 1) midi = t.value("id", "");
                if (t.value("isRecordMonitor", false)) rm = t.value("id", "");
            }
        }
        ASSERT_FALSE(midi.empty() || rm.empty()) << page.Seen();
    }
    void TearDown() override {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    // The session document as it is now.
    json Session() {
        page.Send({{"type", "rebuildSession"}, {"requestId", "s" + std::to_string(++sessions_)}});
        return WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); });
    }
    static json Track(const json& session, const std::string& ref) {
        for (const json& t : session["tracks"])
            if (t.value("id", "") == ref) return t;
        return nullptr;
    }
    // The next message of `type` after `request` was sent (no request id: the probe needs no answer).
    json FirstAfter(const json& request, const char* type) {
        page.Send(request);
        return WaitUntil(page, [type](const json& m) { return IsType(m, type); });
    }
    json Cell(const std::string& track) const {
        return {{"trackId", track}, {"sceneId", "sc1"}, {"layerId", track == "t1" ? audio_layer : midi_layer}};
    }

    PrivateJackServer server{"quillvar-replies-"};
    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
    std::string midi, rm, audio_layer, midi_layer;
    int sessions_ = 0;
};

TEST_F(RequestReplies, EachAnswerSaysWhatTheProgramKept) {
    std::string why;
    const json layers = DropAudioClip(page, "t1", "sc1", ConstantWav(44100, 1000), why);
    ASSERT_TRUE(layers.is_object()) << why;
    audio_layer = "Layer_" + std::to_string(layers["layers"][0].value("id", 0));
    ASSERT_EQ(Ask(page, {{"type", "cellAddEmptyMidiLayer"}, {"trackId", midi}, {"sceneId", "sc1"}, {"bars", 1}})
                  .value("ok", false),
              true)
        << page.Seen();
    const json midi_layers = WaitUntil(page, [&](const json& m) {
        return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == midi && !m["layers"].empty();
    });
    ASSERT_TRUE(midi_layers.is_object()) << page.Seen();
    midi_layer = "Layer_" + std::to_string(midi_layers["layers"][0].value("id", 0));
    const json before = Session();
    ASSERT_TRUE(before.is_object()) << page.Seen();
    const json t1_outputs = Track(before, "t1")["outputChannels"];
    const json master_state = FirstAfter({{"type", "rebuildSession"}}, "masterState");
    ASSERT_TRUE(master_state.is_object()) << page.Seen();
    const json master_outputs = master_state["outChannels"];
    ASSERT_NE(master_outputs, json::array({1, 0})) << master_state;

    auto with = [](json request, const json& more) {
        request.update(more);
        return request;
    };
    const json note = {{"pitch", 60}, {"startBeat", 0.0}, {"lengthBeat", 1.0}};
    const json good_markers = json::array({{{"sourceFrame", 11025}, {"targetBeat", 0.5}}});
    const json falling_markers = json::array(
        {{{"sourceFrame", 5000}, {"targetBeat", 1.0}}, {{"sourceFrame", 9000}, {"targetBeat", 0.5}}});
    const json outside_markers = json::array({{{"sourceFrame", 44100}, {"targetBeat", 1.0}}});
    auto warp_shows = [](const json& markers) {
        return [markers](const json& m) { return IsType(m, "layerWarpStateChanged") && m["markers"] == markers; };
    };
    auto track_shows = [](const std::string& ref, const char* key, json value) {
        return [ref, key, value](const json& m) {
            return IsType(m, "trackState") && m.value("trackId", "") == ref && m[key] == value;
        };
    };

    struct Case {
        const char* what;
        json request;
        bool with_id;
        json answer;  // keys the answer holds
        // Accepted: a message the program publishes once it has stored the value.
        std::function<bool(const json&)> stored;
        // Refused: the first message of `probe_type` after `probe` shows the value as it was.
        json probe;
        const char* probe_type;
        std::function<bool(const json&)> unchanged;
    };
    const Case cases[] = {
        {"a click level", {{"type", "metronome:setVolume"}, {"volume", 0.25}}, true,
         {{"ok", true}, {"volume", 0.25}},
         [](const json& m) { return IsType(m, "metronomeState") && Holds(m, {{"volume", 0.25}}); }},
        {"a click level beyond the float range", {{"type", "metronome:setVolume"}, {"volume", 1e39}}, true,
         {{"ok", false}, {"error", "invalidValue"}, {"volume", 0.25}}, nullptr,
         {{"type", "getMetronomeState"}}, "metronomeState",
         [](const json& m) { return Holds(m, {{"volume", 0.25}}); }},
        {"a negative click level", {{"type", "metronome:setVolume"}, {"volume", -1}}, true,
         {{"ok", true}, {"volume", 0.0}},
         [](const json& m) { return IsType(m, "metronomeState") && Holds(m, {{"volume", 0.0}}); }},
        {"master outputs the device lacks", {{"type", "master:setOutputChannels"}, {"channels", {-4, 99}}}, true,
         {{"ok", false}, {"error", "invalidChannels"}}, nullptr,
         {{"type", "rebuildSession"}}, "masterState",
         [&](const json& m) { return m["outChannels"] == master_outputs; }},
        {"master outputs swapped", {{"type", "master:setOutputChannels"}, {"channels", {1, 0}}}, true,
         {{"ok", true}, {"channels", {1, 0}}},
         [](const json& m) { return IsType(m, "masterState") && m["outChannels"] == json::array({1, 0}); }},
        {"track outputs the device lacks", {{"type", "setTrackOutputChannels"}, {"trackId", "t1"}, {"channels", {-5, 7}}},
         true, {{"ok", false}, {"error", "invalidChannels"}}, nullptr,
         {{"type", "rebuildSession"}}, "sessionInit",
         [&](const json& m) { return Track(m, "t1")["outputChannels"] == t1_outputs; }},
        {"track outputs on the device", {{"type", "setTrackOutputChannels"}, {"trackId", "t1"}, {"channels", {1, 0}}},
         true, {{"ok", true}}, track_shows("t1", "outChannels", json::array({1, 0}))},
        {"deleting a return track", {{"type", "deleteTrack"}, {"trackId", 1000}}, true,
         {{"ok", false}, {"error", "returnTrackCannotBeDeleted"}}, nullptr,
         {{"type", "rebuildSession"}}, "sessionInit",
         [](const json& m) {
             for (const json& t : m["tracks"])
                 if (t.value("internalTrackId", -1) == 1000) return true;
             return false;
         }},
        {"a take limit on an audio track", {{"type", "setTrackRmMaxRecordSeconds"}, {"trackId", "t1"}, {"seconds", 60}},
         true, {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"seconds", 120}}, nullptr,
         {{"type", "rebuildSession"}}, "sessionInit",
         [](const json& m) { return Track(m, "t1")["rmMaxRecordSeconds"] == 120; }},
        {"a start option on an audio track", {{"type", "toggleTrackRmStartWithMaster"}, {"trackId", "t1"}}, true,
         {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"enabled", false}}, nullptr,
         {{"type", "rebuildSession"}}, "sessionInit",
         [](const json& m) { return Track(m, "t1")["rmStartWithMaster"] == false; }},
        {"a take limit beyond an hour", {{"type", "setTrackRmMaxRecordSeconds"}, {"trackId", rm}, {"seconds", 7200}},
         true, {{"ok", true}, {"seconds", 3600}}, track_shows(rm, "rmMaxRecordSeconds", 3600)},
        {"a start option on a record/monitor track", {{"type", "toggleTrackRmLinkStart"}, {"trackId", rm}}, true,
         {{"ok", true}, {"enabled", true}}, track_shows(rm, "rmLinkStart", true)},
        {"a note list", with({{"type", "midiClip:setNotes"}, {"notes", {note}}}, Cell(midi)), true,
         {{"ok", true}, {"events", 2}},
         [&](const json& m) {
             return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == midi;
         }},
        {"a note list with a pitch out of range",
         with({{"type", "midiClip:setNotes"},
               {"notes", {note, {{"pitch", 200}, {"startBeat", 1.0}, {"lengthBeat", 1.0}}}}},
              Cell(midi)),
         true, {{"ok", false}, {"error", "invalidValue"}, {"field", "notes"}, {"index", 1}}, nullptr,
         with({{"type", "midiClip:get"}}, Cell(midi)), "midiClipData",
         [](const json& m) { return m["notes"].size() == 1 && m["notes"][0].value("pitch", -1) == 60; }},
        {"markers without a request id", with({{"type", "layer:setWarpState"}, {"enabled", true}, {"markers", good_markers}}, Cell("t1")),
         false, {{"ok", true}, {"accepted", true}}, warp_shows(good_markers)},
        {"falling markers without a request id",
         with({{"type", "layer:setWarpState"}, {"enabled", true}, {"markers", falling_markers}}, Cell("t1")), false,
         {{"ok", false}, {"error", "invalidWarpMarkers"}}, nullptr,
         with({{"type", "requestLayerWarpState"}}, Cell("t1")), "layerWarpStateChanged", warp_shows(good_markers)},
        {"markers outside the clip with a request id",
         with({{"type", "layer:setWarpState"}, {"enabled", true}, {"markers", outside_markers}}, Cell("t1")), true,
         {{"ok", false}, {"error", "invalidWarpMarkers"}}, nullptr,
         with({{"type", "requestLayerWarpState"}}, Cell("t1")), "layerWarpStateChanged", warp_shows(good_markers)},
        {"no markers with a request id: the core's acknowledgement answers",
         with({{"type", "layer:setWarpState"}, {"enabled", false}}, Cell("t1")), true,
         {{"ok", true}, {"param", "warp"}}, warp_shows(json::array())},
        {"chain steps of which two name no scene",
         {{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc2", "sc9", "SC1", "sc01"}}}, true,
         {{"ok", true}, {"sceneChainIds", {"sc2", "sc1"}}},
         [](const json& m) {
             return !IsType(m, "ack") && m.contains("sceneChainIds") &&
                    m["sceneChainIds"] == json::array({"sc2", "sc1"});
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json request = c.request;
        const std::string type = request["type"];
        if (c.with_id) request["requestId"] = "case" + std::to_string(++n);
        page.Send(request);
        const json answer = page.WaitForAck(type);
        ASSERT_TRUE(answer.is_object()) << page.Seen();
        EXPECT_TRUE(Holds(answer, c.answer)) << answer;
        if (c.stored) {
            EXPECT_TRUE(WaitUntil(page, c.stored).is_object()) << page.Seen();
        } else {
            const json shown = FirstAfter(c.probe, c.probe_type);
            ASSERT_TRUE(shown.is_object()) << page.Seen();
            EXPECT_TRUE(c.unchanged(shown)) << shown;
        }
    }
}

TEST_F(RequestReplies, TheSlotRequestIsAnsweredWithTheSlotsAsTheyAre) {
    const json loaded = Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "master"}, {"slot", 2}, {"path", "native:gain"}});
    ASSERT_EQ(loaded.value("ok", false), true) << loaded;
    ASSERT_EQ(Ask(page, {{"type", "trackSetPluginBypass"}, {"trackId", "master"}, {"slot", 2}, {"bypassed", true}})
                  .value("ok", false),
              true);
    ASSERT_TRUE(WaitUntil(page, [](const json& m) {
                    return IsType(m, "pluginSlotsChanged") && m.value("trackId", "") == "master" &&
                           m["bypassed"][2] == true;
                }).is_object())
        << page.Seen();

    // Asked again (as a page opened anew asks), the slots have not changed since the program last
    // sent their summary, so no summary follows: only the answer can tell what the slots hold.
    const json answer = Ask(page, {{"type", "trackRequestPluginSlots"}, {"trackId", "master"}});
    ASSERT_EQ(answer.value("ok", false), true) << answer;
    ASSERT_EQ(answer["slots"].size(), 32u) << answer;
    EXPECT_TRUE(Holds(answer["slots"][2], {{"slot", 2},
                                           {"occupied", true},
                                           {"bypassed", true},
                                           {"missing", false},
                                           {"name", "Gain"},
                                           {"id", "native:gain"},
                                           {"type", "NATIVE"}}))
        << answer["slots"][2];
    EXPECT_TRUE(Holds(answer["slots"][0], {{"occupied", false}, {"name", ""}, {"type", ""}})) << answer["slots"][0];

    const json track = Ask(page, {{"type", "trackRequestPluginSlots"}, {"trackId", "t1"}});
    EXPECT_EQ(track.value("ok", false), true) << track;
    EXPECT_EQ(track["slots"][0].value("occupied", true), false) << track;
    const json none = Ask(page, {{"type", "trackRequestPluginSlots"}, {"trackId", "t99"}});
    EXPECT_EQ(none.value("error", ""), "invalidTrackId") << none;
    const json gone = Ask(page, {{"type", "trackRequestPluginSlots"}, {"trackId", "77"}});
    EXPECT_EQ(gone.value("error", ""), "trackNotFound") << gone;
}

}  // namespace
