// The built-in effects through the real program on a JACK server of the test's own (dummy backend):
// the parameter requests are answered as the page expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

constexpr int kRate = 44100;

class NativeEffectsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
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
        ASSERT_TRUE(capture.Open(server.name(), why)) << why;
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
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    json Ask(json request) {
        const std::string type = request["type"];
        request["requestId"] = "n-" + std::to_string(++sequence);
        page.Send(request);
        json ack = page.WaitForAck(type);
        EXPECT_TRUE(ack.is_object()) << page.Seen();
        if (!ack.is_object()) return nullptr;
        for (const char* key : {"type", "op", "uiStateSeq", "_hostBridgeRequestId", "requestId"}) ack.erase(key);
        return ack;
    }

    program_page::PrivateJackServer server{"quillvar-native-fx-"};
    TempAppData app_data;
    std::unique_ptr<program_page::Program> program;
    program_page::PageClient page;
    program_page::JackCapture capture{static_cast<size_t>(kRate) * 60, "quillvar-native-fx-test"};
    int sequence = 0;
};

}  // namespace

TEST_F(NativeEffectsEndToEnd, ParameterRequestsAreCheckedAndQueued) {
    struct Case {
        json request;
        json reply;
    };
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
