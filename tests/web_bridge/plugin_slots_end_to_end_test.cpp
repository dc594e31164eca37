// The plug-in slot requests with the real program and the in-tree VST 3 test bundles, found in the
// plug-in folder of a private home. The requests' refusals, the slot summaries that follow a load,
// a bypass and an eject, the chain rule's messages, and on a JACK dummy server of the test's own the
// master output of a track playing a constant: the gain plug-in scales it by exactly its gain; a MIDI
// loop on a MIDI track with the test instrument: the instrument's sine is on the master output; and a
// project saves its plug-ins with their states and plays back the same after a load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_plugin_home.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;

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
    explicit PluginHome(const fs::path& base) : home(TestPluginHome(base)) {}
    std::string bundle(const char* name) const { return (home / ".vst3" / name).string(); }
};

// The power of `samples` at `hz` (Goertzel), per sample.
double PowerAt(const std::vector<float>& samples, double hz) {
    const double w = 2.0 * M_PI * hz / kRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(samples.size() * samples.size());
}

float Peak(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

TEST(PluginSlotsEndToEnd, RequestsAreCheckedAndSlotsFollowLoadsBypassesAndEjects) {
    TempAppData app_data;
    PluginHome home(app_data.base());
    TempAppData::Write(app_data.preferences(), json{{"initSongMode", 2}, {"totalTracks", 2}}.dump());
    Program program(app_data, {"HOME=" + home.home.string()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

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
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(capture.Connect(program.pid(), why)) << why;

    ASSERT_TRUE(DropAudioClip(page, "t1", "sc1", ConstantWav(8 * kRate, 6000), why).is_object()) << why;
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

TEST(PluginSlotsEndToEnd, TheTestInstrumentPlaysTheNotesOfAMidiLoopOnTheMaster) {
    PrivateJackServer server("quillvar-synth-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    JackCapture capture(static_cast<size_t>(kRate) * 60, "quillvar-synth-capture");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;
    TempAppData app_data;
    PluginHome home(app_data.base());
    json prefs = JackSessionPreferences();
    prefs["customTrackTypes"] = {1};
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "HOME=" + home.home.string()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(capture.Connect(program.pid(), why)) << why;

    const json load = Ask(page, {{"type", "trackLoadPlugin"},
                                 {"trackId", "t1"},
                                 {"slot", 0},
                                 {"path", home.bundle("QvTestSynth.vst3")}});
    ASSERT_EQ(load.value("ok", false), true) << load;
    ASSERT_TRUE(WaitForSlot(page, "t1", 0, Occupied).is_object()) << page.Seen();
    // A one-bar MIDI loop in the cell: A4 for three and a half of its four beats.
    ASSERT_EQ(
        Ask(page, {{"type", "cellAddEmptyMidiLayer"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"bars", 1}})
            .value("ok", false),
        true)
        << page.Seen();
    const json layers = WaitUntil(page, [](const json& m) {
        return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" && !m["layers"].empty();
    });
    ASSERT_TRUE(layers.is_object()) << page.Seen();
    const json notes = Ask(
        page, {{"type", "midiClip:setNotes"},
               {"trackId", "t1"},
               {"sceneId", "sc1"},
               {"layerId", std::to_string(layers["layers"][0].value("id", 0))},
               {"notes",
                {{{"pitch", 69}, {"channel", 0}, {"velocity", 100}, {"startBeat", 0}, {"lengthBeat", 3.5}}}},
               {"cc1", json::array()}});
    ASSERT_EQ(notes.value("ok", false), true) << notes << page.Seen();
    Ask(page, {{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    Ask(page, {{"type", "transportPlay"}});
    PlayOn(page, 1.5);

    auto record = [&](double seconds) {
        const size_t from = capture.Frames();
        PlayOn(page, seconds);
        return capture.Slice(from, capture.Frames());
    };
    // Two whole bars: the note sounds for most of each.
    const std::vector<float> playing = record(4.0);
    ASSERT_GT(playing.size(), static_cast<size_t>(kRate) * 3);
    EXPECT_GT(Peak(playing), 0.02f) << "the instrument is not heard on the master";
    const double at_a = PowerAt(playing, 440.0);
    for (double other : {220.0, 330.0, 550.0, 880.0}) {
        EXPECT_GT(at_a, 50.0 * PowerAt(playing, other))
            << "the sine is not at the note's pitch: " << other << " Hz";
    }

    // Bypassed, the instrument answers no note: the MIDI track is silent.
    Ask(page, {{"type", "trackSetPluginBypass"}, {"trackId", "t1"}, {"slot", 0}, {"bypassed", true}});
    PlayOn(page, 0.5);
    EXPECT_LT(Peak(record(2.5)), 1e-4f);
}

// The state values ("QVTS" and a float) of a saved test plug-in state file.
std::vector<float> StateValues(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values;
    for (size_t at = bytes.find("QVTS"); at != std::string::npos && at + 8 <= bytes.size();
         at = bytes.find("QVTS", at + 4)) {
        float v = 0.0f;
        std::memcpy(&v, bytes.data() + at + 4, 4);
        values.push_back(v);
    }
    return values;
}

void SetStateValue(const fs::path& file, float value) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
    for (size_t at = bytes.find("QVTS"); at != std::string::npos && at + 8 <= bytes.size();
         at = bytes.find("QVTS", at + 4)) {
        std::memcpy(bytes.data() + at + 4, &value, 4);
    }
    io.seekp(0);
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

json ReadDocument(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in, nullptr, false);
}

// A project on three tracks, each playing a constant through the gain plug-in, saves every plug-in
// with its state and plays back the same after a load; a plug-in whose bundle is gone loads as a
// placeholder, and one outside the library and the plug-in folders is not loaded.
TEST(PluginSlotsEndToEnd, ProjectsSaveAndRestorePluginsWithTheirStates) {
    PrivateJackServer server("quillvar-projplug-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    JackCapture capture(static_cast<size_t>(kRate) * 90, "quillvar-projplug-capture");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;
    TempAppData app_data;
    PluginHome home(app_data.base());
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());

    const fs::path folder = app_data.base() / "projects";
    fs::create_directories(folder / "audio");
    const std::vector<uint8_t> wav = ConstantWav(8 * kRate, 6000);
    std::ofstream(folder / "audio" / "5_qv_1_0.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    // A copy of the gain bundle outside every plug-in folder: a project may not make the program run it.
    const fs::path outside = app_data.base() / "elsewhere" / "Stray.vst3";
    fs::create_directories(outside.parent_path());
    fs::copy(fs::canonical(home.bundle("QvTestGain.vst3")), outside, fs::copy_options::recursive);
    const std::string gain = home.bundle("QvTestGain.vst3");
    json tracks = json::array();
    for (int id = 0; id < 3; ++id) {
        json slots = json::array({json{{"Id", 0}, {"Path", gain}, {"Bypassed", false}}});
        if (id == 1) slots.push_back(json{{"Id", 3}, {"Path", (folder / "Gone Away.vst3").string()}});
        if (id == 2) slots.push_back(json{{"Id", 4}, {"Path", outside.string()}});
        tracks.push_back(json{
            {"Id", id},
            {"Name", "T" + std::to_string(id)},
            {"ContentType", 0},
            {"QuantizeMode", 1},
            {"AudioOutputChannels", "master"},
            {"Volume", 1.0},
            {"Pan", 0.5},
            {"VSTPlugins", slots},
            {"Scenes",
             json::array({json{{"Id", 0},
                               {"StopButtonEnabled", true},
                               {"Layers", json::array({json{{"Id", 0},
                                                            {"ClipId", 5},
                                                            {"Volume", 1.0},
                                                            {"Pan", 0.5},
                                                            {"OriginalBars", 4.0},
                                                            {"OriginalBpm", 120.0},
                                                            {"PlaybackBpm", 120.0},
                                                            {"WarpEnabled", false}}})}}})}});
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
        {"TotalTracks", 3}}.dump();

    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "HOME=" + home.home.string()});
    PageClient page;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;

    int request = 0;
    // The latest slot summary of each track seen while the load ran.
    std::map<std::string, json> summaries;
    auto load = [&] {
        return LoadProjectNotingSlots(page, path, request, summaries) && capture.Connect(program.pid(), why);
    };
    auto save = [&] {
        const json ack = Ask(page, {{"type", "projectSave"}});
        return ack.is_object() && !(ack.contains("ok") && ack["ok"] == false);
    };
    // Plays every track's cell and answers the steady master value.
    auto play = [&] {
        for (const char* t : {"t1", "t2", "t3"})
            Ask(page, {{"type", "fireCell"}, {"trackId", t}, {"sceneId", "sc1"}});
        Ask(page, {{"type", "transportPlay"}});
        PlayOn(page, 1.5);
        const size_t from = capture.Frames();
        PlayOn(page, 1.0);
        const float value = SteadyValue(capture.Slice(from, capture.Frames()));
        Ask(page, {{"type", "transportStop"}});
        PlayOn(page, 0.5);
        return value;
    };
    auto state_files = [&] {
        const json d = ReadDocument(path);
        std::vector<fs::path> files;
        for (const json& t : d["AudioTracks"]) {
            for (const json& e : t.value("VSTPlugins", json::array())) {
                if (e.value("Id", -1) == 0 && e.contains("SnapshotPath"))
                    files.push_back(folder / "audio" / e["SnapshotPath"].get<std::string>());
            }
        }
        return files;
    };

    ASSERT_TRUE(load()) << why << page.Seen();
    // The load answered after the restores: the summaries show the plug-ins and the placeholders.
    const json& t2 = summaries["t2"];
    ASSERT_TRUE(t2.is_object()) << page.Seen();
    EXPECT_EQ(t2["occupied"][0], true) << t2;
    EXPECT_EQ(t2["missing"][3], true) << t2;
    EXPECT_EQ(t2["names"][3], "Gone Away") << t2;
    const json& t3 = summaries["t3"];
    ASSERT_TRUE(t3.is_object()) << page.Seen();
    EXPECT_EQ(t3["missing"][4], true) << t3;
    EXPECT_EQ(t3["names"][4], "Stray") << t3;
    const float defaults = play();
    ASSERT_GT(std::fabs(defaults), 0.01f) << "the tracks play their constants through the plug-ins";

    // The save writes one state file per plug-in and keeps the placeholders' entries.
    ASSERT_TRUE(save()) << page.Seen();
    std::vector<fs::path> files = state_files();
    ASSERT_EQ(files.size(), 3u) << ReadDocument(path).dump();
    const float values[3] = {0.45f, 0.35f, 0.05f};
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_FALSE(StateValues(files[i]).empty()) << files[i];
        EXPECT_EQ(StateValues(files[i])[0], 0.25f) << files[i];
        SetStateValue(files[i], values[i]);
    }
    json saved = ReadDocument(path);
    EXPECT_EQ(saved["AudioTracks"][1]["VSTPlugins"].size(), 2u) << saved["AudioTracks"][1];
    EXPECT_EQ(saved["AudioTracks"][2]["VSTPlugins"].size(), 2u) << saved["AudioTracks"][2];

    // Loaded with the changed states, the plug-ins play with them; saved and loaded again, identically.
    ASSERT_TRUE(load()) << why << page.Seen();
    const float changed = play();
    EXPECT_NEAR(changed / defaults, (0.9 + 0.7 + 0.1) / 1.5, 1e-3) << changed << " " << defaults;
    ASSERT_TRUE(save()) << page.Seen();
    files = state_files();
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(StateValues(files[i])[0], values[i]) << files[i];
    ASSERT_TRUE(load()) << why << page.Seen();
    EXPECT_EQ(play(), changed);

    // A duplicate of the first track loads its plug-in with its state, passed through a state file of
    // a private folder that is empty again afterwards.
    Ask(page, {{"type", "duplicateTrack"}, {"trackId", "t1"}});
    ASSERT_TRUE(WaitForSlot(page, "t2", 0, Occupied).is_object()) << page.Seen();
    bool saved_copy = false;
    for (int i = 0; i < 50 && !saved_copy; ++i) {
        saved_copy = save();
        if (!saved_copy) PlayOn(page, 0.1);
    }
    ASSERT_TRUE(saved_copy) << page.Seen();
    files = state_files();
    std::vector<float> states;
    for (const fs::path& file : files) {
        const std::vector<float> v = StateValues(file);
        ASSERT_FALSE(v.empty()) << file;
        states.push_back(v[0]);
    }
    EXPECT_EQ(states, (std::vector<float>{values[0], values[0], values[1], values[2]}));

    // Moves between tracks keep the very instance with its state; a swap exchanges two, and its undo
    // exchanges them back.
    const json bad = Ask(page, {{"type", "trackMovePlugin"},
                                {"fromTrackId", "t1"},
                                {"fromSlot", 0},
                                {"toTrackId", "t1"},
                                {"toSlot", 32}});
    EXPECT_EQ(bad["error"], "invalidPluginMoveRequest") << bad;
    Ask(page, {{"type", "trackMovePlugin"}, {"fromTrackId", "t4"}, {"fromSlot", 0}, {"toTrackId", "t1"}, {"toSlot", 5}});
    ASSERT_TRUE(WaitForSlot(page, "t1", 5, Occupied).is_object()) << page.Seen();
    Ask(page, {{"type", "trackMovePlugin"}, {"fromTrackId", "t1"}, {"fromSlot", 0}, {"toTrackId", "t3"}, {"toSlot", 0}});
    ASSERT_TRUE(WaitForSlot(page, "t3", 0, Occupied).is_object()) << page.Seen();
    auto slot_states = [&] {
        std::map<std::pair<std::string, int>, float> out;
        const json d = ReadDocument(path);
        for (const json& t : d["AudioTracks"]) {
            for (const json& e : t.value("VSTPlugins", json::array())) {
                if (!e.contains("SnapshotPath")) continue;
                const std::vector<float> v = StateValues(folder / "audio" / e["SnapshotPath"].get<std::string>());
                if (!v.empty()) out[{t.value("Name", ""), e.value("Id", -1)}] = v[0];
            }
        }
        return out;
    };
    auto save_when_quiet = [&] {
        for (int i = 0; i < 50; ++i) {
            if (save()) return true;
            PlayOn(page, 0.1);
        }
        return false;
    };
    ASSERT_TRUE(save_when_quiet()) << page.Seen();
    std::map<std::pair<std::string, int>, float> placed = slot_states();
    EXPECT_EQ(placed[std::make_pair(std::string("T0"), 0)], values[1]);
    EXPECT_EQ(placed[std::make_pair(std::string("T1"), 0)], values[0]);
    EXPECT_EQ(placed[std::make_pair(std::string("T0"), 5)], values[2]);
    EXPECT_EQ(placed.count(std::make_pair(std::string("T2"), 0)), 0u);
    Ask(page, {{"type", "sessionUndo"}});
    ASSERT_TRUE(save_when_quiet()) << page.Seen();
    placed = slot_states();
    EXPECT_EQ(placed[std::make_pair(std::string("T0"), 0)], values[0]);
    EXPECT_EQ(placed[std::make_pair(std::string("T1"), 0)], values[1]);

    // A copy into the duplicate ("t2") gets a second instance with the source's state; the source stays,
    // and the private folder of the state file is empty again afterwards.
    Ask(page, {{"type", "trackMovePlugin"},
               {"fromTrackId", "t1"},
               {"fromSlot", 0},
               {"toTrackId", "t2"},
               {"toSlot", 7},
               {"copy", true}});
    ASSERT_TRUE(WaitForSlot(page, "t2", 7, Occupied).is_object()) << page.Seen();
    ASSERT_TRUE(save_when_quiet()) << page.Seen();
    placed = slot_states();
    EXPECT_EQ(placed[std::make_pair(std::string("T0 Copy"), 7)], values[0]);
    EXPECT_EQ(placed[std::make_pair(std::string("T0"), 0)], values[0]);
    EXPECT_EQ(placed[std::make_pair(std::string("T1"), 0)], values[1]);
    const fs::path move_folder = app_data.base() / "Quillvar" / "MovePluginSnapshots";
    ASSERT_TRUE(fs::is_directory(move_folder));
    EXPECT_EQ(fs::status(move_folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(move_folder));

    const fs::path temp_folder = app_data.base() / "Quillvar" / "DuplicatedTrackPluginSnapshots";
    ASSERT_TRUE(fs::is_directory(temp_folder));
    EXPECT_EQ(fs::status(temp_folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(temp_folder));
}

}  // namespace
