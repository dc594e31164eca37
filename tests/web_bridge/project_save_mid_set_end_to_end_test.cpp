// Saving while the song plays, against the real program on a JACK dummy server of the test's own: a
// loaded project plays a steady tone, the page saves it, and a JACK client of the test keeps what the
// program's first output played all along. The stream must run through the save (the program misses
// no device cycle and its ports stay connected), the output must only fade out and back in (no click)
// and come back with the tone at its level, and the file, written by the background writer, must be
// whole: LF line breaks, the change and the clip's samples in it, and loaded back and saved again it
// gives the same document. A session recording running through the save takes the same short mute (the
// stream is not stopped for it), and its file stays whole: sizes that match its length, and the tone
// without a step from the first frame to the last. A VST 3 plug-in's state goes to the background
// writer with the rest, is counted as such in the writer's lines and is on the disk after the save.
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/float_wav_reader.h"
#include "web_bridge/jack_disturbance.h"
#include "web_bridge/program_log_wait.h"
#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_plugin_home.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;
// One bar at 120 BPM, so the clip plays unstretched; 441 Hz has a period of exactly 100 frames, so the
// loop joins without a step.
constexpr int kClipFrames = 2 * kRate;
constexpr int16_t kToneLevel = 8000;

int16_t ToneSample(int i) {
    return static_cast<int16_t>(std::lround(kToneLevel * std::sin(2.0 * M_PI * 441.0 * i / kRate)));
}

double Rms(const std::vector<float>& s) {
    double sum = 0.0;
    for (float v : s) sum += double(v) * v;
    return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// What a save must carry over from the session it was made of: the tempo, the scene names, the
// master's levels, each track's identity and levels, each cell's layers with their clips, and the clip
// pool (each save's own file names carry its save token, which is left out). Playback positions and
// the selection may differ between a session that plays and one just loaded.
json Essentials(const json& document) {
    const auto pick = [](const json& from, std::initializer_list<const char*> keys) {
        json out = json::object();
        for (const char* key : keys)
            if (from.is_object() && from.contains(key)) out[key] = from[key];
        return out;
    };
    json out = pick(document, {"MetroBPM", "SceneNames", "TotalScenes", "TotalTracks", "SongName"});
    out["Master"] = pick(document.value("Master", json::object()), {"Volume", "ReturnLevels"});
    for (const json& clip : document.value("AudioClips", json::array())) {
        json kept = pick(clip, {"Id", "Name", "KeepInPool"});
        kept["Filename"] =
            std::regex_replace(clip.value("Filename", ""), std::regex("_qv_[0-9]+_[0-9]+"), "_qv_T");
        out["AudioClips"].push_back(kept);
    }
    for (const json& track : document.value("AudioTracks", json::array())) {
        json kept = pick(track, {"Id", "Name", "ContentType", "Volume", "Pan", "QuantizeMode"});
        for (const json& scene : track.value("Scenes", json::array())) {
            json layers = json::array();
            for (const json& layer : scene.value("Layers", json::array()))
                layers.push_back(pick(layer, {"Id", "ClipId", "OriginalBars", "Volume", "Gain", "Pan"}));
            kept["Scenes"].push_back(json{{"Id", scene.value("Id", -1)}, {"Layers", layers}});
        }
        out["AudioTracks"].push_back(kept);
    }
    return out;
}

::testing::AssertionResult Load(PageClient& page, const std::string& path) {
    page.Send({{"type", "projectLoad"}, {"requestId", "load-" + path}, {"filepath", path}});
    const json loaded = WaitUntil(
        page, [&](const json& m) { return IsType(m, "projectLoaded") && m.value("filepath", "") == path; },
        30.0);
    if (!loaded.is_object()) return ::testing::AssertionFailure() << "no projectLoaded: " << page.Seen();
    return ::testing::AssertionSuccess();
}

// The session recording's file: its header's sizes match what it holds (nothing was added to it or left
// out of its sizes), and it holds the tone, unbroken by the save (the renderer feeds the recorder and
// stands still while the save holds it, so nothing is missing from the music either).
void ExpectWholeRecording(const fs::path& path, float most_step) {
    std::string why;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 44u) << path;
    const auto u32 = [&bytes](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    EXPECT_EQ(u32(4), bytes.size() - 8) << "the RIFF size does not match the file";
    EXPECT_EQ(bytes.compare(36, 4, "data"), 0) << "the data chunk does not follow the format";
    EXPECT_EQ(u32(40), bytes.size() - 44) << "the data size does not match the file";
    const std::vector<float> samples = ReadFloatStereoWav(path, kRate, why);
    ASSERT_GT(samples.size(), static_cast<size_t>(2 * kRate)) << path << ": " << why;
    size_t steps = 0;
    size_t first_step = 0;
    for (size_t n = 2; n < samples.size(); ++n) {
        const bool step = !std::isfinite(samples[n]) || std::abs(samples[n] - samples[n - 2]) > most_step ||
                          samples[n] != samples[n ^ 1];
        if (step && steps++ == 0) first_step = n / 2;
    }
    EXPECT_EQ(steps, 0u) << "the recording breaks " << steps << " times, first at frame " << first_step
                         << " of " << samples.size() / 2;
}

// A project folder under `base` whose audio folder holds the tone clip the test projects name
// ("5_qv_1_0.wav").
fs::path ProjectFolderWithTone(const fs::path& base) {
    const fs::path folder = base / "projects";
    fs::create_directories(folder / "audio");
    const std::vector<uint8_t> wav =
        Pcm16StereoWav(kClipFrames, [](int i) { return std::make_pair(ToneSample(i), ToneSample(i)); });
    std::ofstream(folder / "audio" / "5_qv_1_0.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    return folder;
}

void SaveMidSet(std::string& disturbance, bool recording) {
    PrivateJackServer server("quillvar-midsave-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    JackCapture capture(static_cast<size_t>(kRate) * 60, "quillvar-midsave-capture");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;

    TempAppData app_data;
    json prefs = JackSessionPreferences();
    prefs["diagnosticLoggingEnabled"] = true;
    prefs["diagnosticLogLevel"] = 1;
    prefs["internalAudioSaveFormat"] = "WAV_FLOAT_32";
    prefs["sessionRecordLocation"] = "FIXED";
    prefs["sessionRecordFixedDir"] = (app_data.base() / "Session recordings").string();
    TempAppData::Write(app_data.preferences(), prefs.dump());
    const fs::path log_file = app_data.folder() / "quillvar_log.txt";

    const fs::path folder = ProjectFolderWithTone(app_data.base());
    const std::string path = (folder / "set.qvp").string();
    std::ofstream(path, std::ios::binary) << R"({
        "AudioClips": [{"Filename": "5_qv_1_0.wav", "Id": 5, "KeepInPool": false, "Name": "Tone"}],
        "AudioTracks": [{"Id": 0, "Name": "Loaded", "ContentType": 0, "QuantizeMode": 1, "Volume": 1.0,
                         "AudioOutputChannels": "master",
                         "Scenes": [{"Id": 0, "Layers": [{"Id": 0, "ClipId": 5, "OriginalBars": 1}]},
                                    {"Id": 1, "Layers": []}]}],
        "Master": {"Volume": 1.0, "ReturnLevels": [1.0, 1.0, 1.0, 1.0]},
        "MetroBPM": 120.0, "SceneNames": ["First", "Second"], "SongName": "set",
        "TotalScenes": 2, "TotalTracks": 1
    })";

    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(Load(page, path));
    if (!capture.Connect(program.pid(), why)) {
        disturbance = ProgramRefusedByServer(log_file);
        FAIL() << why;
    }
    ASSERT_TRUE(Ask(page, {{"type", "setTrackName"}, {"trackId", "t1"}, {"name", "Mid Set"}}).is_object())
        << page.Seen();
    ASSERT_TRUE(FireAndPlay(page, "t1", "sc1").is_object()) << page.Seen();
    // The server's disturbances are watched from a second before the program's own count starts: the
    // program reports its missed cycles only every half second, so a server fault just before the
    // measurement can reach its count after the start.
    const JackCycleWatch::Counts watched_from = capture.Disturbances();
    PlayOn(page, 1.0);
    fs::path recording_path;
    if (recording) {
        page.Send({{"type", "sessionRecord:start"}, {"requestId", "rec"}});
        const json info = WaitUntil(page, [](const json& m) { return IsType(m, "sessionRecordInfo"); });
        ASSERT_TRUE(info.is_object()) << page.Seen();
        recording_path = info.value("recordingPath", "");
        ASSERT_TRUE(
            WaitUntil(page,
                      [](const json& m) { return IsType(m, "masterState") && m["isRecording"] == true; })
                .is_object())
            << page.Seen();
        PlayOn(page, 1.0);
    }

    const uint64_t lost_from = ProgramLostCycles(log_file);
    const uint64_t underflows_from = ProgramOutputUnderflows(log_file);
    const size_t before = capture.Frames();
    const json ack = SaveWhilePlaying(page, "save");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_FALSE(ack.contains("ok") && ack["ok"] == false) << ack.dump();
    // The program logs its lost cycles every half second: play on past the next report.
    PlayOn(page, 1.5);
    const size_t end = capture.Frames();
    if (recording) {
        page.Send({{"type", "sessionRecord:stop"}, {"requestId", "rec-stop"}});
        ASSERT_TRUE(
            WaitUntil(page,
                      [](const json& m) { return IsType(m, "masterState") && m["isRecording"] == false; })
                .is_object())
            << page.Seen();
    }
    const uint64_t program_lost = ProgramLostCycles(log_file) - lost_from;
    // The server's own faults and the program's late renders on a loaded machine count as a
    // disturbance; a cycle the program missed while the server ran clean is the fault this test is about.
    disturbance = DescribeDisturbance(watched_from, capture.Disturbances(), 0,
                                      ProgramOutputUnderflows(log_file) - underflows_from);

    const std::string timing = WaitForLogLine(log_file, "[DIAG] ProjectSaveTiming");
    const std::string complete = WaitForLogLine(log_file, "[DIAG] ProjectSaveAsyncComplete");
    const std::string log_lines =
        ProgramLogLines(log_file, {"ProjectSave", "DeviceCyclesLost", "CallbackOutputUnderflow", "[AUDIO]"});
    // A save that stopped the stream makes the server miss cycles itself: that is the fault, not a
    // disturbance to run again for.
    if (timing.find("softMutedStream=1") == std::string::npos) disturbance.clear();
    // The output was muted with the stream running, the files went to the background writer, and the
    // stream was never stopped.
    EXPECT_NE(timing.find("asyncQueued=1"), std::string::npos) << log_lines;
    EXPECT_NE(timing.find("softMutedStream=1"), std::string::npos) << log_lines;
    EXPECT_NE(timing.find("streamStoppedUs=-1"), std::string::npos) << log_lines;
    EXPECT_NE(timing.find("restartConfirmed=1"), std::string::npos) << log_lines;
    EXPECT_NE(complete.find("success=1"), std::string::npos) << log_lines;
    EXPECT_EQ(program_lost, 0u) << "device cycles the program missed around the save" << log_lines;

    // The output around the save: the tone before, a fade out and in (never a step larger than the tone
    // itself makes), and the tone at its level again after.
    ASSERT_GT(before, static_cast<size_t>(kRate / 2));
    ASSERT_GT(end, before + kRate);
    const std::vector<float> out = capture.Slice(before - kRate / 2, end);
    const std::vector<float> ahead(out.begin(), out.begin() + kRate / 2);
    const std::vector<float> behind(out.end() - kRate / 2, out.end());
    const double level = Rms(ahead);
    ASSERT_GT(level, 0.05) << "the tone did not play before the save";
    EXPECT_NEAR(Rms(behind), level, level * 0.05) << "the tone did not come back after the save";
    float peak = 0.0f;
    for (float v : ahead) peak = std::max(peak, std::abs(v));
    // A 441 Hz sine moves at most 2 sin(pi 441 / 44100) = 0.063 of its peak from one frame to the next.
    const float most_step = 0.1f * peak;
    size_t steps = 0;
    size_t first_step = 0;
    size_t quiet = 0;
    size_t longest_quiet = 0;
    for (size_t n = 1; n < out.size(); ++n) {
        if (std::abs(out[n] - out[n - 1]) > most_step && steps++ == 0) first_step = n;
        quiet = std::abs(out[n]) < 0.01f * peak ? quiet + 1 : 0;
        longest_quiet = std::max(longest_quiet, quiet);
    }
    EXPECT_EQ(steps, 0u) << "the output jumped " << steps << " times, first " << first_step
                         << " frames into the stretch (the save began at frame " << kRate / 2 << ")";
    std::printf("the save muted the output for %.1f ms; the program missed %llu cycles\n",
                1000.0 * static_cast<double>(longest_quiet) / kRate,
                static_cast<unsigned long long>(program_lost));
    if (recording) ExpectWholeRecording(recording_path, most_step);

    // The file: written by the background writer with LF line breaks, ending with the closing brace;
    // the change and the clip's samples are in it; the staging file and the replaced asset are gone.
    const std::string text = TempAppData::Read(path);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    const json saved = json::parse(text, nullptr, false);
    ASSERT_TRUE(saved.is_object()) << text;
    EXPECT_EQ(saved["AudioTracks"][0]["Name"], "Mid Set");
    ASSERT_EQ(saved["AudioClips"].size(), 1u) << saved.dump();
    const std::string asset = saved["AudioClips"][0].value("Filename", "");
    const std::vector<float> samples = ReadFloatStereoWav(folder / "audio" / asset, kRate, why);
    ASSERT_EQ(samples.size(), static_cast<size_t>(2 * kClipFrames)) << asset << ": " << why;
    size_t differing = 0;
    for (int i = 0; i < kClipFrames; ++i) {
        const float expected = static_cast<float>(ToneSample(i)) / 32768.0f;
        differing += (samples[2 * i] != expected || samples[2 * i + 1] != expected) ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "frames of the saved clip that differ from the loaded one";
    EXPECT_FALSE(fs::exists(folder / "audio" / "5_qv_1_0.wav"));
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp_"), std::string::npos) << entry.path();

    // Loaded back and saved again with the transport stopped (at once, by the save itself), the session
    // gives the same document in all it must carry over.
    // The stop is answered once it is queued; a load sent before the core thread applied it would ask
    // whether to interrupt the playing song.
    page.Send({{"type", "transportStop"}, {"requestId", "stop"}});
    ASSERT_TRUE(WaitUntil(page,
                          [](const json& m) {
                              return IsType(m, "stateChanged") && m.value("what", "") == "transport" &&
                                     !m.value("playing", true);
                          })
                    .is_object())
        << page.Seen();
    ASSERT_TRUE(Load(page, path));
    page.Send({{"type", "projectSave"}, {"requestId", "again"}});
    const json again_ack = page.WaitForAck("projectSave");
    ASSERT_TRUE(again_ack.is_object()) << page.Seen();
    EXPECT_FALSE(again_ack.contains("ok") && again_ack["ok"] == false) << again_ack.dump();
    const json resaved = json::parse(TempAppData::Read(path), nullptr, false);
    ASSERT_TRUE(resaved.is_object());
    EXPECT_EQ(Essentials(resaved), Essentials(saved)) << json::diff(Essentials(saved), Essentials(resaved));
    EXPECT_EQ(Essentials(saved)["AudioTracks"][0]["Scenes"][0]["Layers"][0].value("ClipId", -1),
              saved["AudioClips"][0].value("Id", -2));
}

TEST(ProjectSaveMidSetEndToEnd, SavingWhileTheSongPlaysKeepsTheStreamAndWritesTheWholeFile) {
    RetryDisturbedRuns(3, [] {
        std::string disturbance;
        SaveMidSet(disturbance, false);
        return disturbance;
    });
}

TEST(ProjectSaveMidSetEndToEnd, SavingWhileTheSessionIsRecordedKeepsTheStreamAndTheRecordingWhole) {
    RetryDisturbedRuns(3, [] {
        std::string disturbance;
        SaveMidSet(disturbance, true);
        return disturbance;
    });
}

// A VST 3 plug-in on the playing track: its state is captured while the output is muted and handed to
// the background writer, whose lines count it as a VST 3 state (none as a built-in effect's), and the
// state file the saved project names is on the disk.
TEST(ProjectSaveMidSetEndToEnd, TheBackgroundWriterCountsAndWritesAPluginState) {
    PrivateJackServer server("quillvar-midplug-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    const fs::path home = TestPluginHome(app_data.base());
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const fs::path log_file = app_data.folder() / "quillvar_log.txt";

    const fs::path folder = ProjectFolderWithTone(app_data.base());
    const std::string path = (folder / "set.qvp").string();
    const json plugins = json::array(
        {json{{"Id", 0}, {"Path", (home / ".vst3" / "QvTestGain.vst3").string()}, {"Bypassed", false}}});
    std::ofstream(path, std::ios::binary) << json{
        {"AudioClips", json::array({json{{"Filename", "5_qv_1_0.wav"}, {"Id", 5}, {"Name", "Tone"}}})},
        {"AudioTracks",
         json::array({json{
             {"Id", 0},
             {"Name", "Gained"},
             {"ContentType", 0},
             {"QuantizeMode", 1},
             {"Volume", 1.0},
             {"AudioOutputChannels", "master"},
             {"VSTPlugins", plugins},
             {"Scenes", json::array({json{{"Id", 0},
                                          {"Layers", json::array({json{
                                                         {"Id", 0}, {"ClipId", 5}, {"OriginalBars", 1}}})}},
                                     json{{"Id", 1}, {"Layers", json::array()}}})}}})},
        {"Master", {{"Volume", 1.0}, {"ReturnLevels", {1.0, 1.0, 1.0, 1.0}}}},
        {"MetroBPM", 120.0},
        {"SceneNames", {"First", "Second"}},
        {"SongName", "set"},
        {"TotalScenes", 2},
        {"TotalTracks", 1}}.dump();

    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "HOME=" + home.string()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    // The load answers once the project's plug-ins are restored.
    ASSERT_TRUE(Load(page, path));
    ASSERT_TRUE(FireAndPlay(page, "t1", "sc1").is_object()) << page.Seen();

    const json ack = SaveWhilePlaying(page, "save");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_FALSE(ack.contains("ok") && ack["ok"] == false) << ack.dump();

    // The writer's completion is logged after its counts.
    const std::string complete = WaitForLogLine(log_file, "[DIAG] ProjectSaveAsyncComplete");
    const std::string log_lines = ProgramLogLines(log_file, {"ProjectSave"});
    EXPECT_NE(complete.find("success=1"), std::string::npos) << log_lines;
    const std::string timing = WaitForLogLine(log_file, "[DIAG] ProjectSaveTiming");
    ASSERT_NE(timing.find("asyncQueued=1"), std::string::npos) << log_lines;
    const std::string queued = WaitForLogLine(log_file, "[DIAG] ProjectSaveAsyncQueued");
    EXPECT_NE(queued.find("nativeStates=0 "), std::string::npos) << log_lines;
    EXPECT_NE(queued.find("vst3States=1 "), std::string::npos) << log_lines;
    EXPECT_NE(log_lines.find("ProjectSaveVst3StateFiles count=1 "), std::string::npos) << log_lines;
    EXPECT_EQ(log_lines.find("ProjectSaveNativeStateFiles"), std::string::npos) << log_lines;

    const json saved = json::parse(TempAppData::Read(path), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    const json& entry = saved["AudioTracks"][0]["VSTPlugins"][0];
    ASSERT_TRUE(entry.contains("SnapshotPath")) << entry.dump();
    const fs::path state = folder / "audio" / entry["SnapshotPath"].get<std::string>();
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(state, ec)) << state;
    EXPECT_GT(fs::file_size(state, ec), 0u) << state;
}

}  // namespace
