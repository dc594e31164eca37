// The plug-in slot requests with the real program and the in-tree VST 3 test bundles, found in the
// plug-in folder of a private home. The requests' refusals, the slot summaries that follow a load,
// a bypass and an eject, the chain rule's messages, and on a JACK dummy server of the test's own the
// master output of a track playing a constant: the gain plug-in scales it by exactly its gain.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;

json Ask(PageClient& page, json request) {
    static int sent = 0;
    const std::string type = request["type"];
    request["requestId"] = "p" + std::to_string(++sent);
    page.Send(request);
    return page.WaitForAck(type);
}

json WaitUntil(PageClient& page, const std::function<bool(const json&)>& pred, double seconds = 10.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json found;
    page.WaitFor([&](const json& m) {
        if (pred(m)) found = m;
        return found.is_object() || std::chrono::steady_clock::now() >= until;
    });
    return found;
}

void PlayOn(PageClient& page, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    page.WaitFor([until](const json&) { return std::chrono::steady_clock::now() >= until; });
}

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

// A slot summary of the track whose slot satisfies `pred`.
json WaitForSlot(PageClient& page, const std::string& track, int slot, const std::function<bool(const json&, int)>& pred) {
    return WaitUntil(page, [&](const json& m) {
        return IsType(m, "pluginSlotsChanged") && m.value("trackId", "") == track && pred(m, slot);
    });
}

bool Occupied(const json& m, int slot) { return m["occupied"][slot] == true; }
bool Empty(const json& m, int slot) { return m["occupied"][slot] == false; }

// A home whose ".vst3" folder is the build's folder of test bundles.
struct PluginHome {
    fs::path home;
    explicit PluginHome(const fs::path& base) : home(base / "home") {
        fs::create_directories(home);
        fs::create_directory_symlink(QUILLVAR_TEST_VST3_DIR, home / ".vst3");
    }
    std::string bundle(const char* name) const { return (home / ".vst3" / name).string(); }
};

// A constant stereo signal, 16-bit PCM: every sample is `value` / 32768.
std::vector<uint8_t> ConstantWav(int frames, int16_t value) {
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    put(36 + frames * 4, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    tag("data");
    put(frames * 4, 4);
    for (int i = 0; i < 2 * frames; ++i) put(static_cast<uint16_t>(value), 2);
    return b;
}

// The most frequent sample value of a stretch: the constant the program played there.
float SteadyValue(const std::vector<float>& samples) {
    std::vector<float> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    float best = 0.0f;
    size_t best_run = 0;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        if (j - i > best_run) {
            best_run = j - i;
            best = sorted[i];
        }
        i = j;
    }
    return best;
}

TEST(PluginSlotsEndToEnd, RequestsAreCheckedAndSlotsFollowLoadsBypassesAndEjects) {
    TempAppData app_data;
    PluginHome home(app_data.base());
    TempAppData::Write(app_data.preferences(), json{{"initSongMode", 2}, {"totalTracks", 2}}.dump());
    Program program(app_data, {"HOME=" + home.home.string()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
    ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); }).is_object()) << page.Seen();

    const std::string gain = home.bundle("QvTestGain.vst3");
    const std::string synth = home.bundle("QvTestSynth.vst3");
    struct Case {
        json request;
        json reply;
    };
    const std::vector<Case> cases = {
        {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", -1}, {"path", gain}},
         {{"ok", false}, {"error", "invalidPluginLoadRequest"}, {"trackId", "t1"}, {"slot", -1}}},
        {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", "/opt/x/Old.SO"}},
         {{"ok", false}, {"error", "vst2Disabled"}}},
        {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", "/p/Old.DLL"}},
         {{"ok", false}, {"error", "vst2Disabled"}}},
        // The same bundle outside the plug-in folders, and a path that climbs out of them.
        {{{"type", "trackLoadPlugin"},
          {"trackId", "t1"},
          {"slot", 0},
          {"path", std::string(QUILLVAR_TEST_VST3_DIR) + "/../vst3/QvTestGain.vst3/../../../CMakeCache.txt"}},
         {{"ok", false}, {"error", "invalidPluginLoadRequest"}}},
        {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", "/etc/passwd"}},
         {{"ok", false}, {"error", "invalidPluginLoadRequest"}}},
        {{{"type", "trackLoadPlugin"}, {"trackId", "master"}, {"slot", 40}, {"path", gain}},
         {{"ok", true}, {"trackId", "master"}, {"slot", 40}}},
        {{{"type", "trackEjectPlugin"}, {"trackId", "t1"}, {"slot", -1}},
         {{"ok", false}, {"error", "invalidPluginSlot"}}},
        {{{"type", "trackSetPluginBypass"}, {"trackId", "t1"}, {"slot", 32}, {"bypassed", true}},
         {{"ok", false}, {"error", "invalidPluginBypassRequest"}}},
        {{{"type", "trackTogglePluginWindow"}, {"trackId", "t1"}, {"slot", 3}},
         {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}}},
        {{{"type", "trackRequestPluginSlots"}, {"trackId", 1}}, {{"ok", false}}},
        {{{"type", "trackRequestPluginSlots"}, {"trackId", "zz"}},
         {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "zz"}}},
    };
    for (const Case& c : cases) {
        const json ack = Ask(page, c.request);
        ASSERT_TRUE(ack.is_object()) << c.request << " " << page.Seen();
        for (const auto& [key, value] : c.reply.items()) EXPECT_EQ(ack[key], value) << c.request << " -> " << ack;
    }

    // The list the page offers holds the enabled plug-ins the library found in the plug-in folders.
    const json list = Ask(page, {{"type", "pluginCandidates:list"}});
    ASSERT_TRUE(list.is_object()) << page.Seen();
    std::vector<std::string> names;
    for (const json& p : list["plugins"]) names.push_back(p.value("name", ""));
    EXPECT_NE(std::find(names.begin(), names.end(), "QV Test Gain"), names.end()) << list;
    EXPECT_EQ(list["builtIn"].size(), 9u);

    // Load, bypass, eject on a track.
    json ack = Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 2}, {"path", gain}});
    ASSERT_EQ(ack.value("ok", false), true) << ack;
    json slots = WaitForSlot(page, "t1", 2, Occupied);
    ASSERT_TRUE(slots.is_object()) << page.Seen();
    EXPECT_EQ(slots["names"][2], "QV Test Gain");
    EXPECT_EQ(slots["bypassed"][2], false);
    Ask(page, {{"type", "trackSetPluginBypass"}, {"trackId", "t1"}, {"slot", 2}, {"bypassed", true}});
    EXPECT_TRUE(WaitForSlot(page, "t1", 2, [](const json& m, int s) { return m["bypassed"][s] == true; }).is_object())
        << page.Seen();
    Ask(page, {{"type", "trackEjectPlugin"}, {"trackId", "t1"}, {"slot", 2}});
    EXPECT_TRUE(WaitForSlot(page, "t1", 2, Empty).is_object()) << page.Seen();

    // The chain rule: no instrument on the master or on an audio track; an effect on the master.
    ack = Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "master"}, {"slot", 1}, {"path", synth}});
    ASSERT_EQ(ack.value("ok", false), true) << ack;
    json info = WaitUntil(page, [](const json& m) { return IsType(m, "infoMessage") && m["code"] == 1001; });
    ASSERT_TRUE(info.is_object()) << page.Seen();
    EXPECT_EQ(info["text"], "Plugin not loaded: the master bus only accepts audio effects, not VST instruments.");
    EXPECT_TRUE(WaitForSlot(page, "master", 1, Empty).is_object()) << page.Seen();
    Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "t2"}, {"slot", 0}, {"path", synth}});
    info = WaitUntil(page, [](const json& m) { return IsType(m, "infoMessage") && m["code"] == 1001; });
    ASSERT_TRUE(info.is_object()) << page.Seen();
    EXPECT_EQ(info["text"], "Plugin not loaded: VST instruments can only be loaded on MIDI tracks.");
    Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "master"}, {"slot", 1}, {"path", gain}});
    slots = WaitForSlot(page, "master", 1, Occupied);
    ASSERT_TRUE(slots.is_object()) << page.Seen();
    EXPECT_EQ(slots["names"][1], "QV Test Gain");

    // A bundle that the host cannot use never passes the library's scan, so its load is refused at once.
    ack = Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 5}, {"path", home.bundle("QvTestBroken.vst3")}});
    EXPECT_EQ(ack.value("ok", true), false) << ack;
    EXPECT_EQ(ack["error"], "invalidPluginLoadRequest") << ack;
}

TEST(PluginSlotsEndToEnd, TheGainPluginScalesTheMasterOutputByExactlyItsGain) {
    PrivateJackServer server("quillvar-plugins-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    JackCapture capture(static_cast<size_t>(kRate) * 60, "quillvar-plugin-capture");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;
    TempAppData app_data;
    PluginHome home(app_data.base());
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "HOME=" + home.home.string()});
    PageClient page;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
    ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); }).is_object()) << page.Seen();
    ASSERT_TRUE(capture.Connect(program.pid(), why)) << why;

    const json dropped = Ask(page, {{"type", "addAudioClipFromDrop"},
                                    {"trackId", "t1"},
                                    {"sceneId", "sc1"},
                                    {"fileName", "constant.wav"},
                                    {"where", "cell"},
                                    {"dataUrl", "data:audio/wav;base64," + Base64(ConstantWav(8 * kRate, 6000))}});
    ASSERT_EQ(dropped.value("ok", false), true) << dropped << page.Seen();
    ASSERT_TRUE(WaitUntil(page, [](const json& m) {
                    return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" && !m["layers"].empty();
                }).is_object())
        << page.Seen();
    const json load =
        Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", home.bundle("QvTestGain.vst3")}});
    ASSERT_EQ(load.value("ok", false), true) << load;
    ASSERT_TRUE(WaitForSlot(page, "t1", 0, Occupied).is_object()) << page.Seen();
    Ask(page, {{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    Ask(page, {{"type", "transportPlay"}});
    PlayOn(page, 1.5);

    auto steady = [&](double seconds) {
        const size_t from = capture.Frames();
        PlayOn(page, seconds);
        return SteadyValue(capture.Slice(from, capture.Frames()));
    };
    const float with_gain = steady(1.0);
    Ask(page, {{"type", "trackSetPluginBypass"}, {"trackId", "t1"}, {"slot", 0}, {"bypassed", true}});
    PlayOn(page, 0.5);
    const float bypassed = steady(1.0);
    ASSERT_GT(std::fabs(bypassed), 0.01f) << "the track plays its constant on the master output";
    EXPECT_EQ(with_gain, bypassed * 0.5f) << "with the plug-in " << with_gain << ", bypassed " << bypassed;
}

}  // namespace
