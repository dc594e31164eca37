// VST 2 plug-ins through projects with the real program on a JACK dummy server of the test's own:
// Debian's DPF plug-ins (3BandEQ, MVerb, Kars) and the in-tree VST 3 gain plug-in on several tracks,
// each with a non-default parameter given by its state file, load, play (the instrument from a MIDI
// loop), save their states into ".fxb" state files and play back the same after a load; a VST 2 plug-in whose
// file is gone loads as a placeholder and the rest of the project loads; the page still cannot load a VST 2
// plug-in itself.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/jack_disturbance.h"
#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_plugin_home.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;
const char* const kEq = "/usr/lib/vst/3BandEQ-vst.so";
const char* const kVerb = "/usr/lib/vst/MVerb-vst.so";
const char* const kKars = "/usr/lib/vst/Kars-vst.so";
// Kars's release parameter at its default (10 ms): its notes end soon after their note-off.
constexpr float kKarsRelease = 0.002f;
// The instrument's MIDI layer: one bar at 120 BPM with a 100 ms note on every eighth; compared over
// whole loops.
constexpr int kNoteLoop = 2 * kRate;
constexpr size_t kNoteLoops = 2;

void PutBe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v >> 24);
    out[at + 1] = static_cast<uint8_t>(v >> 16);
    out[at + 2] = static_cast<uint8_t>(v >> 8);
    out[at + 3] = static_cast<uint8_t>(v);
}

uint32_t GetBe32(const std::vector<uint8_t>& in, size_t at) {
    return (static_cast<uint32_t>(in[at]) << 24) | (static_cast<uint32_t>(in[at + 1]) << 16) |
           (static_cast<uint32_t>(in[at + 2]) << 8) | static_cast<uint32_t>(in[at + 3]);
}

// A VST 2 program file ("CcnK"/"FxCk") holding the first parameters' values.
std::vector<uint8_t> ParametersFile(const std::vector<float>& values) {
    std::vector<uint8_t> out(56 + 4 * values.size(), 0);
    std::memcpy(out.data(), "CcnK", 4);
    PutBe32(out, 4, static_cast<uint32_t>(out.size() - 8));
    std::memcpy(out.data() + 8, "FxCk", 4);
    PutBe32(out, 12, 1);
    PutBe32(out, 24, static_cast<uint32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, &values[i], 4);
        PutBe32(out, 56 + 4 * i, bits);
    }
    return out;
}

std::vector<uint8_t> FirstParameterFile(float value) { return ParametersFile({value}); }

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A parameter a saved VST 2 state file holds (program form); NaN for any other file.
float Parameter(const fs::path& path, size_t index) {
    const std::vector<uint8_t> bytes = ReadAll(path);
    if (bytes.size() < 60 + 4 * index || std::memcmp(bytes.data(), "CcnK", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "FxCk", 4) != 0 || GetBe32(bytes, 24) <= index)
        return std::nanf("");
    const uint32_t bits = GetBe32(bytes, 56 + 4 * index);
    float v = 0.0f;
    std::memcpy(&v, &bits, 4);
    return v;
}

float FirstParameter(const fs::path& path) { return Parameter(path, 0); }

// What the master played over whole loops of the instrument's MIDI layer: the constant the audio
// tracks play where the instrument is silent, and the level of the instrument's notes over it. Both
// hold wherever in the loop the stretch starts.
struct Heard {
    float steady = 0.0f;
    double notes = 0.0;  // RMS of the master's departure from the constant
};

Heard Listen(const std::vector<float>& samples) {
    Heard heard;
    heard.steady = SteadyValue(samples);
    double sum = 0.0;
    for (float v : samples) sum += (static_cast<double>(v) - heard.steady) * (v - heard.steady);
    heard.notes = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    return heard;
}

json ReadDocument(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in, nullptr, false);
}

// Levels heard in one window are compared with those of another: a window in which the JACK server
// dropped cycles, or the program's output ran dry, holds silence that is not the program's sound. Such
// windows are noted in `disturbance`, and a failing run that had one is run again.
void PlayBackTheSame(std::string& disturbance) {
    for (const char* p : {kEq, kVerb, kKars}) {
        if (!fs::exists(p)) GTEST_SKIP() << p << " is missing: install dpf-plugins-vst";
    }
    PrivateJackServer server("quillvar-vst2proj-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    JackCapture capture(static_cast<size_t>(kRate) * 90, "quillvar-vst2proj-capture");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;
    TempAppData app_data;
    const fs::path home = TestPluginHome(app_data.base());
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());

    const fs::path folder = app_data.base() / "projects";
    fs::create_directories(folder / "audio");
    const std::vector<uint8_t> wav = ConstantWav(8 * kRate, 6000);
    WriteAll(folder / "audio" / "5_qv_1_0.wav", wav);
    // The states the project starts with: the EQ's low band at -12 dB (0.25), the reverb's first
    // parameter off its default, the instrument's volume at 25 % (its default is 75 %) with sustain off
    // and its default release, so that its notes end.
    WriteAll(folder / "audio" / "eq.fxb", FirstParameterFile(0.25f));
    WriteAll(folder / "audio" / "verb.fxb", FirstParameterFile(0.3f));
    WriteAll(folder / "audio" / "kars.fxb", ParametersFile({0.0f, kKarsRelease, 0.25f}));
    const std::string gain = (home / ".vst3" / "QvTestGain.vst3").string();
    struct TrackSpec {
        std::string plugin;
        std::string state;
        double volume;
        int contentType;
    };
    // The EQ, the gain plug-in and the reverb (settled on its constant input) play constants; the
    // instrument (on a MIDI track, as instruments must be) plays a short note every eighth from its
    // MIDI layer, so between its notes the master holds one steady value to compare.
    const std::vector<TrackSpec> specs = {{kEq, "eq.fxb", 1.0, 0},
                                          {gain, "", 1.0, 0},
                                          {kVerb, "verb.fxb", 1.0, 0},
                                          {kKars, "kars.fxb", 1.0, 1}};
    json tracks = json::array();
    for (size_t id = 0; id < specs.size(); ++id) {
        json entry{{"Id", 0}, {"Path", specs[id].plugin}, {"Bypassed", false}};
        if (!specs[id].state.empty()) entry["SnapshotPath"] = specs[id].state;
        json slots = json::array({entry});
        if (id == 1) slots.push_back(json{{"Id", 2}, {"Path", "/usr/lib/vst/Gone Away-vst.so"}});
        json events = json::array();
        for (int eighth = 0; eighth < 8; ++eighth) {
            const int at = eighth * kRate / 4;
            events.push_back(json{{"status", 144}, {"data1", 60}, {"data2", 100}, {"sampleOffset", at}});
            events.push_back(json{{"status", 128}, {"data1", 60}, {"data2", 0}, {"sampleOffset", at + 4410}});
        }
        const json midi_layer{{"Id", 0},
                              {"ClipId", -1},
                              {"OriginalBars", 1.0},
                              {"PlaybackBars", 1.0},
                              {"OriginalBpm", 120.0},
                              {"PlaybackBpm", 120.0},
                              {"Midi", {{"LengthSamples", kNoteLoop}, {"Events", events}}}};
        const json layers = specs[id].contentType == 0 ? json::array({json{{"Id", 0},
                                                                           {"ClipId", 5},
                                                                           {"Volume", 1.0},
                                                                           {"Pan", 0.5},
                                                                           {"OriginalBars", 4.0},
                                                                           {"OriginalBpm", 120.0},
                                                                           {"PlaybackBpm", 120.0},
                                                                           {"WarpEnabled", false}}})
                                                       : json::array({midi_layer});
        tracks.push_back(json{
            {"Id", id},
            {"Name", "T" + std::to_string(id)},
            {"ContentType", specs[id].contentType},
            {"QuantizeMode", 1},
            {"AudioOutputChannels", "master"},
            {"Volume", specs[id].volume},
            {"Pan", 0.5},
            {"VSTPlugins", slots},
            {"Scenes", json::array({json{{"Id", 0}, {"StopButtonEnabled", true}, {"Layers", layers}}})}});
    }
    const std::string path = (folder / "song.qvp").string();
    std::ofstream(path, std::ios::binary) << json{
        {"AudioClips", json::array({json{{"Filename", "5_qv_1_0.wav"}, {"Id", 5}, {"Name", "C"}}})},
        {"AudioTracks", tracks},
        {"Master", {{"Volume", 1.0}, {"ReturnLevels", {1.0, 1.0, 1.0, 1.0}}}},
        {"MetroBPM", 120.0},
        {"SceneNames", {"First"}},
        {"SongName", "song"},
        {"TotalScenes", 1},
        {"TotalTracks",
         static_cast<int>(specs.size())}}.dump();

    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "HOME=" + home.string()});
    PageClient page;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;

    int request = 0;
    std::map<std::string, json> summaries;
    auto load = [&] {
        return LoadProjectNotingSlots(page, path, request, summaries) && capture.Connect(program.pid(), why);
    };
    auto save = [&] {
        for (int i = 0; i < 50; ++i) {
            const json ack = Ask(page, {{"type", "projectSave"}});
            if (ack.is_object() && !(ack.contains("ok") && ack["ok"] == false)) return true;
            PlayOn(page, 0.1);
        }
        return false;
    };
    const fs::path log_file = app_data.folder() / "quillvar_log.txt";
    auto play_heard = [&] {
        for (const char* t : {"t1", "t2", "t3", "t4"})
            Ask(page, {{"type", "fireCell"}, {"trackId", t}, {"sceneId", "sc1"}});
        Ask(page, {{"type", "transportPlay"}});
        PlayOn(page, 1.5);
        const JackCycleWatch::Counts watched_from = capture.Disturbances();
        const uint64_t lost_from = ProgramLostCycles(log_file);
        const uint64_t underflows_from = ProgramOutputUnderflows(log_file);
        const size_t from = capture.Frames();
        const size_t to = from + kNoteLoops * static_cast<size_t>(kNoteLoop);
        for (int i = 0; i < 100 && capture.Frames() < to; ++i) PlayOn(page, 0.1);
        const Heard heard = Listen(capture.Slice(from, to));
        // The program logs its counts every half second.
        PlayOn(page, 0.6);
        const std::string disturbed =
            DescribeDisturbance(watched_from, capture.Disturbances(), ProgramLostCycles(log_file) - lost_from,
                                ProgramOutputUnderflows(log_file) - underflows_from);
        if (!disturbed.empty()) disturbance += (disturbance.empty() ? "" : "; ") + disturbed;
        Ask(page, {{"type", "transportStop"}});
        PlayOn(page, 0.5);
        return heard;
    };
    Heard last;
    auto play = [&] {
        last = play_heard();
        return last.steady;
    };
    // The state file each track's slot 0 names in the saved document.
    auto state_files = [&] {
        const json d = ReadDocument(path);
        std::vector<fs::path> files;
        for (const json& t : d["AudioTracks"]) {
            for (const json& e : t.value("VSTPlugins", json::array())) {
                if (e.value("Id", -1) == 0)
                    files.push_back(e.contains("SnapshotPath")
                                        ? folder / "audio" / e["SnapshotPath"].get<std::string>()
                                        : fs::path());
            }
        }
        return files;
    };

    if (!load()) {
        disturbance = ProgramRefusedByServer(log_file);
        FAIL() << why << page.Seen();
    }
    for (const char* t : {"t1", "t2", "t3", "t4"}) {
        ASSERT_TRUE(summaries[t].is_object()) << t << page.Seen();
        EXPECT_EQ(summaries[t]["occupied"][0], true) << t << " missing=" << summaries[t]["missing"][0];
    }
    EXPECT_EQ(summaries["t2"]["missing"][2], true) << summaries["t2"];
    EXPECT_EQ(summaries["t2"]["names"][2], "Gone Away-vst") << summaries["t2"];
    const float first = play();
    ASSERT_GT(std::fabs(first), 0.01f) << "the tracks play their constants through the plug-ins";
    const double first_notes = last.notes;
    ASSERT_GT(first_notes, 0.005) << "the instrument plays its MIDI layer";

    // Every VST 2 state is saved as a state file holding the parameter it was given.
    ASSERT_TRUE(save()) << page.Seen();
    std::vector<fs::path> files = state_files();
    ASSERT_EQ(files.size(), 4u) << ReadDocument(path).dump();
    for (const fs::path& f : files) {
        ASSERT_FALSE(f.empty()) << ReadDocument(path).dump();
        EXPECT_EQ(f.extension(), ".fxb");
    }
    EXPECT_NEAR(FirstParameter(files[0]), 0.25f, 1e-4);
    EXPECT_NEAR(FirstParameter(files[2]), 0.3f, 1e-4);
    EXPECT_NEAR(Parameter(files[3], 0), 0.0f, 1e-4);
    EXPECT_NEAR(Parameter(files[3], 2), 0.25f, 1e-4);
    const json saved = ReadDocument(path);
    EXPECT_EQ(saved["AudioTracks"][1]["VSTPlugins"].size(), 2u) << "the placeholder's entry is kept";

    // Loaded from its own save, the project plays back the same.
    ASSERT_TRUE(load()) << why << page.Seen();
    const float again = play();
    EXPECT_NEAR(again, first, 1e-4f * std::fabs(first)) << again << " " << first;
    // The instrument's notes are heard at the level its saved volume gives them (each pluck starts
    // from fresh noise, so the level is the same within a tolerance, not to the sample; a quarter of
    // the volume or four times it would be far outside it).
    EXPECT_NEAR(last.notes, first_notes, 0.2 * first_notes) << last.notes << " " << first_notes;
    ASSERT_TRUE(save()) << page.Seen();
    files = state_files();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_NEAR(FirstParameter(files[0]), 0.25f, 1e-4);

    // The EQ's state is what changed the sound: with its low band at +12 dB the master is louder. The
    // instrument's is what set its level: at full volume its notes are louder.
    WriteAll(files[0], FirstParameterFile(0.75f));
    WriteAll(files[3], ParametersFile({0.0f, kKarsRelease, 1.0f}));
    ASSERT_TRUE(load()) << why << page.Seen();
    const float boosted = play();
    EXPECT_GT(std::fabs(boosted), std::fabs(first) * 1.2f) << boosted << " " << first;
    EXPECT_GT(last.notes, first_notes * 2.0) << last.notes << " " << first_notes;

    // A duplicate of the EQ's track carries the EQ's state.
    Ask(page, {{"type", "duplicateTrack"}, {"trackId", "t1"}});
    ASSERT_TRUE(WaitUntil(page,
                          [](const json& m) {
                              return IsType(m, "pluginSlotsChanged") && m.value("trackId", "") == "t2" &&
                                     m["occupied"][0] == true && m["names"][0] != "QvTestGain";
                          })
                    .is_object())
        << page.Seen();
    ASSERT_TRUE(save()) << page.Seen();
    files = state_files();
    ASSERT_EQ(files.size(), 5u) << ReadDocument(path).dump();
    EXPECT_NEAR(FirstParameter(files[0]), 0.75f, 1e-4);
    EXPECT_NEAR(FirstParameter(files[1]), 0.75f, 1e-4) << files[1];

    // A copy of the EQ onto the gain plug-in's track ("t3" now) gets a second instance with its state.
    Ask(page, {{"type", "trackMovePlugin"},
               {"fromTrackId", "t1"},
               {"fromSlot", 0},
               {"toTrackId", "t3"},
               {"toSlot", 6},
               {"copy", true}});
    ASSERT_TRUE(WaitUntil(page,
                          [](const json& m) {
                              return IsType(m, "pluginSlotsChanged") && m.value("trackId", "") == "t3" &&
                                     m["occupied"][6] == true;
                          })
                    .is_object())
        << page.Seen();
    ASSERT_TRUE(save()) << page.Seen();
    const json copied = ReadDocument(path);
    float copied_value = std::nanf("");
    for (const json& e : copied["AudioTracks"][2].value("VSTPlugins", json::array())) {
        if (e.value("Id", -1) == 6 && e.contains("SnapshotPath"))
            copied_value = FirstParameter(folder / "audio" / e["SnapshotPath"].get<std::string>());
    }
    EXPECT_NEAR(copied_value, 0.75f, 1e-4) << copied["AudioTracks"][2];
    EXPECT_NEAR(FirstParameter(state_files()[0]), 0.75f, 1e-4) << "the source keeps its state";
    const fs::path move_folder = app_data.base() / "Quillvar" / "MovePluginSnapshots";
    if (fs::is_directory(move_folder)) {
        EXPECT_TRUE(fs::is_empty(move_folder)) << "no state file stays behind";
    }

    // The preferences report the build's VST 2 support (on by default).
    page.Send({{"type", "getPreferences"}});
    const json prefs = WaitUntil(page, [](const json& m) { return IsType(m, "preferencesState"); });
    EXPECT_EQ(prefs.value("vst2SupportEnabled", false), true) << prefs.dump().substr(0, 300);

    // The page still cannot load a VST 2 plug-in directly.
    const json refused =
        Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 5}, {"path", kEq}});
    EXPECT_EQ(refused.value("error", ""), "vst2Disabled") << refused;
}

TEST(Vst2ProjectsEndToEnd, DpfPluginsTravelInStateFilesAndPlayBackTheSame) {
    RetryDisturbedRuns(3, [] {
        std::string disturbance;
        PlayBackTheSame(disturbance);
        return disturbance;
    });
}

}  // namespace
