// Layer requests with the real program on a JACK dummy server of the test's own: a dropped tone loops
// in a cell while the page records the master and changes the layer's volume, then its pan, then its
// fade-in. The recording shows each change in order: the level drops, the right side goes silent,
// and every pass of the loop then starts from silence. Also the replies of the requests as the page
// sees them: the core's acknowledgement of a confirmed setting, the waveform peaks of the layer and
// the error answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/float_wav_reader.h"
#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;

// Peak of each channel over windows of `width` frames.
struct Window {
    float left = 0.0f, right = 0.0f;
};
std::vector<Window> Windows(const std::vector<float>& wav, size_t width) {
    std::vector<Window> out;
    for (size_t at = 0; (at + width) * 2 <= wav.size(); at += width) {
        Window w;
        for (size_t f = at; f < at + width; ++f) {
            w.left = std::max(w.left, std::fabs(wav[2 * f]));
            w.right = std::max(w.right, std::fabs(wav[2 * f + 1]));
        }
        out.push_back(w);
    }
    return out;
}

TEST(LayerParamEndToEnd, LevelPanAndFadeChangeTheLoopWhileItPlays) {
    PrivateJackServer server("quillvar-layerparam-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    const fs::path folder = app_data.base() / "Session recordings";
    json prefs = JackSessionPreferences();
    prefs["sessionRecordLocation"] = "FIXED";
    prefs["sessionRecordFixedDir"] = folder.string();
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    // Half a second of a steady tone, looping.
    const json layers = DropAudioClip(page, "t1", "sc1", ToneWav(), why);
    ASSERT_TRUE(layers.is_object()) << why;
    const std::string layer_id = "Layer_" + std::to_string(layers["layers"][0].value("id", 0));

    // The peaks of the layer's clip: the whole clip, and a short stretch with one pair a frame.
    page.Send({{"type", "requestLayerWaveform"},
               {"trackId", "t1"},
               {"sceneId", "sc1"},
               {"layerId", layer_id},
               {"maxPoints", 512}});
    const json wave = WaitUntil(page, [](const json& m) { return IsType(m, "layerWaveform"); });
    ASSERT_TRUE(wave.is_object()) << page.Seen();
    EXPECT_FALSE(wave.contains("error")) << wave;
    EXPECT_EQ(wave["totalFrames"], 22050);
    ASSERT_EQ(wave["peaksL"].size(), 1024u);
    EXPECT_NEAR(wave["peaksL"][1].get<double>(), 8000.0 / 32768.0, 0.01);
    EXPECT_EQ(wave["peaksR"].size(), 1024u);

    ASSERT_TRUE(FireAndPlay(page, "t1", "sc1").is_object()) << page.Seen();
    page.Send({{"type", "sessionRecord:start"}, {"requestId", "s1"}});
    const json info = WaitUntil(page, [](const json& m) { return IsType(m, "sessionRecordInfo"); });
    ASSERT_TRUE(info.is_object()) << page.Seen();
    const fs::path path = info.value("recordingPath", "");
    PlayOn(page, 1.0);

    auto set = [&](const char* param, json value) {
        return Ask(page, {{"type", "layer:setParam"},
                          {"trackId", "t1"},
                          {"sceneId", "sc1"},
                          {"layerId", layer_id},
                          {"param", param},
                          {"value", value}});
    };
    const json volume = set("volume", 0.25);
    EXPECT_EQ(volume.value("ok", false), true) << volume;
    EXPECT_EQ(volume["publishPending"], true);
    PlayOn(page, 1.0);
    EXPECT_EQ(set("pan", -1).value("ok", false), true);
    PlayOn(page, 1.0);
    EXPECT_EQ(set("fadeIn", 11025).value("ok", false), true);
    PlayOn(page, 1.5);
    page.Send({{"type", "sessionRecord:stop"}, {"requestId", "s2"}});
    ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsType(m, "masterState") && !m["isRecording"]; })
                    .is_object())
        << page.Seen();

    // A setting the core confirms: its answer is the core's acknowledgement once the loop plays it.
    const json reverse = set("reverse", true);
    ASSERT_TRUE(reverse.is_object()) << page.Seen();
    EXPECT_EQ(reverse["ok"], true) << reverse;
    EXPECT_EQ(reverse["param"], "reverse");
    EXPECT_EQ(reverse["applied"], true);
    EXPECT_TRUE(reverse.contains("phaseRevision")) << reverse;
    const json unknown = set("loudness", 1);
    EXPECT_EQ(unknown["error"], "unknownParam") << unknown;
    const json missing = Ask(page, {{"type", "layer:setParam"},
                                    {"trackId", "t1"},
                                    {"sceneId", "sc2"},
                                    {"layerId", "Layer_999"},
                                    {"param", "volume"},
                                    {"value", 1}});
    EXPECT_EQ(missing["error"], "invalidLayerTarget") << missing;

    std::vector<float> wav = ReadFloatStereoWav(path, kRate, why);
    ASSERT_FALSE(wav.empty()) << why;
    const std::vector<Window> w = Windows(wav, 2205);  // 50 ms
    ASSERT_GT(w.size(), 60u);
    const float full = w[2].left;
    ASSERT_GT(full, 0.02f) << "the loop is not heard";
    EXPECT_NEAR(w[2].right, full, 0.1f * full);
    // The volume: a new layer plays at 0.7, so 0.25 leaves both sides at 0.25 / 0.7 of that level.
    const float level = 0.25f / 0.7f;
    size_t at = 0;
    while (at < w.size() && w[at].left > 0.5f * full) ++at;
    ASSERT_LT(at + 4, w.size()) << "the level never dropped";
    const Window quarter = w[at + 2];
    EXPECT_NEAR(quarter.left, level * full, 0.06f * full);
    EXPECT_NEAR(quarter.right, level * full, 0.06f * full);
    // The pan: the right side goes silent, the left keeps its level.
    while (at < w.size() && w[at].right > 0.02f * full) ++at;
    ASSERT_LT(at + 4, w.size()) << "the right side never went silent";
    EXPECT_NEAR(w[at + 2].left, level * full, 0.06f * full);
    // The fade-in: from then on each half-second pass starts near silence and rises to the level
    // (the program's own 10 ms edge fades never come near silence over a whole 10 ms window).
    const std::vector<Window> fine = Windows(wav, 441);
    size_t k = (at + 2) * 5;
    while (k < fine.size() && fine[k].left > 0.05f * full) ++k;
    ASSERT_LT(k, fine.size()) << "no pass started from silence after the fade-in was set";
    float loudest_after = 0.0f;
    size_t quiet_starts = 0;
    for (size_t j = k; j < fine.size(); ++j) {
        loudest_after = std::max(loudest_after, fine[j].left);
        if (fine[j].left < 0.05f * full && (j == k || fine[j - 1].left >= 0.05f * full)) ++quiet_starts;
    }
    EXPECT_NEAR(loudest_after, level * full, 0.06f * full);
    EXPECT_GE(quiet_starts, 2u) << "every pass starts from silence";
}

}  // namespace
