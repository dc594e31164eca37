// The built-in effects through the real program on a JACK server of the test's own (dummy backend):
// the parameter requests are answered as the page expects, and effects loaded from the page into the
// slots of a playing track change what the master plays: the gain by its level, the high-pass filter
// by taking out a constant.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

// One rate for the program's preferences, the length of the test clip and the size of the capture
// buffer, so that seconds turn into frames the same way in all three.
constexpr int kRate = 44100;

// The members' order matters on destruction, which runs backwards: the capture, the page and the
// program go before the data folder and the JACK server they depend on.
class NativeEffectsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but GoogleTest still calls TearDown, which
        // therefore has to cope with a program that was never started.
        if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
        const json prefs = {{"initSongMode", 2},
                            {"totalTracks", 1},
                            {"totalScenes", 2},
                            {"audioMidi",
                             {{"HostApiName", "JACK Audio Connection Kit"},
                              {"AudioOutputDeviceName", "system"},
                              {"AudioInputDeviceName", "system"},
                              {"AudioSampleRate", kRate},
                              {"AudioBufferSize", 256}}}};
        TempAppData::Write(app_data.preferences(), prefs.dump());
        std::string why;
        // The capture client joins the private server before the program starts. Its ports are
        // connected later, in the test that listens, because that takes the program's process id.
        ASSERT_TRUE(capture.Open(server.name(), why)) << why;
        // JACK_DEFAULT_SERVER names the server a JACK client joins by default, so the program uses
        // the test's own and not one already running on the machine.
        program = std::make_unique<program_page::Program>(
            app_data, std::vector<std::string>{"JACK_DEFAULT_SERVER=" + server.name()});
        const std::string address = program->WaitForLineStartingWith("Quillvar UI: ");
        ASSERT_FALSE(address.empty()) << "the program ended before serving the page";
        ASSERT_TRUE(page.Connect(address, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "n0"}});
        ASSERT_TRUE(page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
            << page.Seen();
    }
    void TearDown() override {
        if (program == nullptr) return;
        // Each test also checks the shutdown: after SIGTERM the program has to end by itself with
        // exit code 0.
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    // Sends one request and returns its reply without the envelope, so that a test can compare the
    // whole remaining object and an unexpected extra field fails. The request is taken by value
    // because an id is added to it.
    json Ask(json request) {
        const std::string type = request["type"];
        request["requestId"] = "n-" + std::to_string(++sequence);
        page.Send(request);
        json ack = page.WaitForAck(type);
        EXPECT_TRUE(ack.is_object()) << page.Seen();
        // The null returned here equals none of the expected replies, so a comparison with it
        // fails too.
        if (!ack.is_object()) return nullptr;
        // Erasing a key that is absent does nothing, so replies without some of these fields need
        // no special case.
        for (const char* key : {"type", "op", "uiStateSeq", "_hostBridgeRequestId", "requestId"}) ack.erase(key);
        return ack;
    }

    program_page::PrivateJackServer server{"quillvar-native-fx-"};
    TempAppData app_data;
    std::unique_ptr<program_page::Program> program;
    program_page::PageClient page;
    // Room for 60 seconds, or 2,646,000 frames, against about five and a half seconds of listening
    // in the longest test. The cast makes the product a size_t.
    program_page::JackCapture capture{static_cast<size_t>(kRate) * 60, "quillvar-native-fx-test"};
    int sequence = 0;
};

}  // namespace

// No effect is loaded here, yet instance ids such as 5 are accepted. An "ok" thus says that the
// request was well formed, not that an effect took the value.
TEST_F(NativeEffectsEndToEnd, ParameterRequestsAreCheckedAndQueued) {
    struct Case {
        json request;
        json reply;
    };
    // The rows mark the limits: the gain takes parameter 0 but not 1, slot 31 passes and 32 does
    // not, instance id 0 is refused, and so is a missing value. A fractional parameter of 2.7 and
    // a huge value of 1e9 are no reason to refuse. A text value is refused with no "error" field
    // at all.
    const Case cases[] = {
        {{{"type", "trackSetNativeGainParameter"}, {"trackId", "t1"}, {"slot", 0}, {"parameter", 0},
          {"instanceId", 5}, {"value", -6.0}},
         {{"ok", true}}},
        {{{"type", "trackSetNativeGainParameter"}, {"trackId", "t1"}, {"slot", 0}, {"parameter", 1},
          {"instanceId", 5}, {"value", -6.0}},
         {{"ok", false}, {"error", "invalidNativeGainParameter"}}},
        {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "master"}, {"slot", 31}, {"parameter", 2.7},
          {"instanceId", 1}, {"value", 1e9}},
         {{"ok", true}}},
        {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 0}, {"parameter", 1},
          {"instanceId", 1}},
         {{"ok", false}, {"error", "invalidNativeFilterParameter"}}},
        {{{"type", "trackSetNativeReverbParameter"}, {"trackId", "master"}, {"slot", 32}, {"parameter", 0},
          {"instanceId", 1}, {"value", 1}},
         {{"ok", false}, {"error", "invalidNativeReverbParameter"}}},
        {{{"type", "trackSetNativeCompressorParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 0},
          {"instanceId", 0}, {"value", 1}},
         {{"ok", false}, {"error", "invalidNativeCompressorParameter"}}},
        {{{"type", "trackSetNativeDelayParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 0},
          {"instanceId", 3}, {"value", "fast"}},
         {{"ok", false}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(c.request), c.reply) << c.request.dump();
    }
}

// A constant signal makes both effects measurable as a single number: a gain scales it, and a
// high-pass filter removes it because it has no frequency above zero.
TEST_F(NativeEffectsEndToEnd, EffectsLoadedIntoAPlayingTrackChangeTheMasterOutput) {
    using namespace program_page;
    std::string why;
    ASSERT_TRUE(capture.Connect(program->pid(), why)) << why;
    // The clip holds 8 * 44100 = 352,800 frames of one unchanging sample value.
    ASSERT_TRUE(DropAudioClip(page, "t1", "sc1", ConstantWav(8 * kRate, 6000), why).is_object()) << why;
    Ask({{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    Ask({{"type", "transportPlay"}});
    // Measures only what is captured from now on: the start index is taken before playing on, so
    // sound from before the last change stays out of the value.
    auto steady = [&](double seconds) {
        const size_t from = capture.Frames();
        PlayOn(page, seconds);
        return SteadyValue(capture.Slice(from, capture.Frames()));
    };
    PlayOn(page, 1.0);
    const float dry = steady(1.0);
    // Silence would satisfy the gain check, as half of nothing is nothing. This makes sure there
    // is a level to compare with.
    ASSERT_GT(std::fabs(dry), 0.01f) << "the track plays its constant on the master output";

    // The slot summary gives the instance the parameter requests name.
    auto load = [&](int slot, const char* id, const char* ids_key) {
        EXPECT_EQ(Ask({{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", slot}, {"path", id}})
                      .value("ok", false),
                  true);
        // The reply only accepts the load. The effect is there once a summary shows the slot
        // occupied and gives it an id other than 0, so earlier summaries are passed over.
        const json summary = WaitUntil(page, [&](const json& m) {
            return IsType(m, "pluginSlotsChanged") && m.value("trackId", "") == "t1" &&
                   m["occupied"][slot] == true && m[ids_key][slot].get<uint64_t>() != 0;
        });
        EXPECT_TRUE(summary.is_object()) << page.Seen();
        // Returns 0 when no such summary came. No loaded effect has that id, so callers assert
        // against it before using the value.
        return summary.is_object() ? summary[ids_key][slot].get<uint64_t>() : 0;
    };
    const uint64_t gain = load(0, "native:gain", "nativeGainInstanceIds");
    ASSERT_NE(gain, 0u);
    // About -6.0206 dB, which is exactly half the level. A rounded -6 dB would give a factor of
    // 0.5012 and miss the tolerance of 1e-5 used below.
    const double half_db = 20.0 * std::log10(0.5);
    EXPECT_EQ(Ask({{"type", "trackSetNativeGainParameter"},
                   {"trackId", "t1"},
                   {"slot", 0},
                   {"parameter", 0},
                   {"instanceId", gain},
                   {"value", half_db}}),
              (json{{"ok", true}}));
    // The value must show in slot 0, parameter 0 before the level is measured. The small tolerance
    // allows for the number's way through text and back.
    const json set = WaitUntil(page, [&](const json& m) {
        return IsType(m, "pluginSlotsChanged") && m.value("trackId", "") == "t1" &&
               std::fabs(m["nativeGainParameters"][0][0].get<double>() - half_db) < 1e-9;
    });
    EXPECT_TRUE(set.is_object()) << page.Seen();
    // Half a second passes unmeasured, so the change of level itself does not fall into the
    // measurement.
    PlayOn(page, 0.5);
    const float halved = steady(1.0);
    EXPECT_NEAR(halved, 0.5f * dry, 1e-5f) << "dry " << dry << ", with the gain " << halved;

    // A high-pass filter after the gain takes the constant out.
    const uint64_t filter = load(1, "native:filter", "nativeFilterInstanceIds");
    ASSERT_NE(filter, 0u);
    EXPECT_EQ(Ask({{"type", "trackSetNativeFilterParameter"},
                   {"trackId", "t1"},
                   {"slot", 1},
                   {"parameter", 0},
                   {"instanceId", filter},
                   {"value", 1}}),
              (json{{"ok", true}}));
    // No summary is awaited after this parameter, so this second gives the filter time to take the
    // setting and settle.
    PlayOn(page, 1.0);
    const float filtered = steady(1.0);
    // The limit is one percent of the level without effects. The gain before the filter already
    // halves the signal, so the filter has to remove at least 98 percent of what reaches it.
    EXPECT_LT(std::fabs(filtered), 0.01f * std::fabs(dry)) << "dry " << dry << ", high-passed " << filtered;
}
