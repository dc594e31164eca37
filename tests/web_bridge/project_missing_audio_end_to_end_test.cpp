// A project whose audio files are not there (a sample drive not mounted), against the real program:
// the load keeps every clip and layer, shows them as missing and tells the page which files it did not
// find; a save over the project and a save into another folder name every file again with every layer
// setting, and once the files are in place each project loads with its audio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "persistence/project_loader.h"
#include "web_bridge/program_page_client.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;
using program_page::ToneWav;

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

json ReadJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in, nullptr, false);
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Seven clips, more than the notice names: six played by layers of three cells, one only kept in the
// pool. Every layer carries settings away from the reader's defaults, values a float holds exactly.
constexpr int kClips = 7;
std::string ClipFile(int id) { return std::to_string(id) + "_qv_1_0.wav"; }

json LayerSettings(int id, int clip) {
    return json{{"Id", id},
                {"ClipId", clip},
                {"Volume", 0.5},
                {"Gain", 2.0},
                {"Pan", 0.25},
                {"OriginalBpm", 96.0},
                {"PlaybackBpm", 128.0},
                {"OriginalBars", 2.0},
                {"PlaybackBars", 3.0},
                {"Reverse", true},
                {"ReverseSyncMode", 1},
                {"TimeStretchEnabled", true},
                {"TuneSemitones", -3.0},
                {"PlayMode", 2},
                {"FadeIn", 64},
                {"FadeOut", 128},
                {"StartPoint", 100.0},
                {"EndPoint", 30000.0 + id},
                {"UseSelection", true},
                {"PlayStart", 200.0},
                {"WaveformZoomX", 4.0},
                {"WaveformViewCenter", 0.25},
                {"WarpEnabled", true},
                {"WarpMarkers", json::array({json{{"SourceFrame", 0}, {"TargetBeat", 0.0}},
                                             json{{"SourceFrame", 44100}, {"TargetBeat", 2.0}}})},
                {"FeedbackCounter", 0.0},
                {"Mute", true},
                {"AllowMidiNoteTailsAcrossLoop", true},
                {"MidiTailOverlapMode", 1}};
}

json Project() {
    json clips = json::array();
    for (int id = 1; id <= kClips; ++id)
        clips.push_back({{"Filename", ClipFile(id)},
                         {"Id", id},
                         {"KeepInPool", id == kClips},
                         {"Name", "Take " + std::to_string(id)}});
    json scenes = json::array();
    for (int cell = 0; cell < 3; ++cell) {
        json layers = json::array({LayerSettings(0, 2 * cell + 1), LayerSettings(1, 2 * cell + 2)});
        scenes.push_back({{"Id", cell}, {"StopButtonEnabled", true}, {"Layers", layers}});
    }
    return json{{"AudioClips", clips},
                {"AudioTracks", json::array({json{{"Id", 0},
                                                  {"Name", "Drive"},
                                                  {"ContentType", 0},
                                                  {"QuantizeMode", 1},
                                                  {"AudioOutputChannels", "master"},
                                                  {"Scenes", scenes}}})},
                {"Master", {{"Volume", 1.0}, {"ReturnLevels", {1.0, 1.0, 1.0, 1.0}}}},
                {"MetroBPM", 120.0},
                {"SceneNames", {"A", "B", "C"}},
                {"SongName", "song"},
                {"TotalScenes", 3},
                {"TotalTracks", 1}};
}

// What a load told the page: the missing-files notices, and each cell's last layer list.
struct Loaded {
    std::vector<json> notices;
    std::map<std::string, json> cells;  // sceneId -> layers
};

class ProjectMissingAudioEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        fs::create_directories(folder / "audio");
        std::ofstream(song, std::ios::binary) << Project().dump(4);
        // The program plays into its silent output: no JACK server answers to this name.
        program = std::make_unique<Program>(
            app_data,
            std::vector<std::string>{program_page::NoJackServerEnv()});
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
    }
    // Loads `path` and reads on until the new session has listed each of its three cells: the notice
    // is queued during the load, before the cells' layers, so it has arrived by then if there is one.
    ::testing::AssertionResult Load(const fs::path& path, Loaded& out) {
        page.Send({{"type", "projectLoad"},
                   {"requestId", "load-" + std::to_string(++requests)},
                   {"filepath", path.string()}});
        bool loaded = false;
        const json last = page.WaitFor([&](const json& m) {
            if (IsType(m, "infoMessage") && m.value("code", 0) == kMissingAudioFilesNoticeCode)
                out.notices.push_back(m);
            // The layers listed before the new session's document are the old session's.
            if (IsType(m, "sessionInit")) out.cells.clear();
            if (IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1")
                out.cells[m.value("sceneId", "")] = m["layers"];
            if (IsType(m, "projectLoaded") && m.value("filepath", "") == path.string()) loaded = true;
            return loaded && out.cells.size() == 3;
        });
        if (!last.is_object())
            return ::testing::AssertionFailure() << "no load with its three cells: " << page.Seen();
        return ::testing::AssertionSuccess();
    }
    json Save(json request) {
        request["requestId"] = "save-" + std::to_string(++requests);
        const std::string type = request["type"];
        page.Send(request);
        return page.WaitForAck(type);
    }

    TempAppData app_data;
    const fs::path folder = app_data.base() / "projects";
    const fs::path song = folder / "song.qvp";
    std::unique_ptr<Program> program;
    PageClient page;
    int requests = 0;
};

// Every clip of the original names its file again, and every layer is there with each of its settings.
void ExpectSameContent(const json& saved, const fs::path& original_files, bool moved) {
    const json original = Project();
    ASSERT_TRUE(saved.is_object());
    ASSERT_EQ(saved.value("AudioClips", json::array()).size(), static_cast<size_t>(kClips)) << saved.dump();
    for (int i = 0; i < kClips; ++i) {
        const json& want = original["AudioClips"][i];
        const json& got = saved["AudioClips"][i];
        SCOPED_TRACE(want.dump());
        for (const char* key : {"Filename", "Id", "KeepInPool", "Name"})
            EXPECT_EQ(got.value(key, json()), want[key]) << key;
        // In another folder the bare name would point into the new files folder: the file's place goes
        // along.
        if (moved)
            EXPECT_EQ(got.value("SourcePath", ""),
                      (original_files / want["Filename"].get<std::string>()).string());
        else
            EXPECT_FALSE(got.contains("SourcePath")) << got;
    }
    const json& cells = saved.at("AudioTracks").at(0).at("Scenes");
    for (int cell = 0; cell < 3; ++cell) {
        const json& want = original["AudioTracks"][0]["Scenes"][cell]["Layers"];
        const json& got = cells.at(cell).at("Layers");
        ASSERT_EQ(got.size(), want.size()) << cells[cell];
        EXPECT_EQ(cells[cell].value("TotalLayers", json()), want.size());
        for (size_t l = 0; l < want.size(); ++l)
            for (const auto& [key, value] : want[l].items())
                EXPECT_EQ(got[l].value(key, json()), value)
                    << "cell " << cell << " layer " << l << " " << key;
    }
}

TEST_F(ProjectMissingAudioEndToEnd, MissingFilesAreKeptSavedAndComeBackWhenThere) {
    // Not one file is there: the load succeeds, says which files it did not find, and lists every
    // layer as missing.
    Loaded first;
    ASSERT_TRUE(Load(song, first));
    ASSERT_EQ(first.notices.size(), 1u) << page.Seen();
    const std::string text = first.notices[0].value("text", "");
    EXPECT_NE(text.find("7 audio files"), std::string::npos) << text;
    for (int id = 1; id <= static_cast<int>(kMissingAudioFilesNamed); ++id)
        EXPECT_NE(text.find(ClipFile(id)), std::string::npos) << text;
    EXPECT_EQ(text.find(ClipFile(kClips)), std::string::npos) << "only the first few are named: " << text;
    EXPECT_NE(text.find("and 2 more"), std::string::npos) << text;
    ASSERT_EQ(first.cells.size(), 3u) << page.Seen();
    for (const auto& [scene, layers] : first.cells) {
        ASSERT_EQ(layers.size(), 2u) << scene << " " << layers;
        for (const json& layer : layers) EXPECT_EQ(layer.value("clipMissing", false), true) << layer;
    }

    // The drive comes back between the load and the save: the save over the project names the same
    // files and must not take the one that turned up for a file of its own earlier version.
    WriteBytes(folder / "audio" / ClipFile(1), ToneWav(4410));
    json ack = Save({{"type", "projectSave"}});
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    ASSERT_NE(ack.value("ok", true), false) << ack.dump();
    ExpectSameContent(ReadJson(song), folder / "audio", false);
    EXPECT_TRUE(fs::exists(folder / "audio" / ClipFile(1)));

    // Save As into another folder: nothing to copy, so each clip keeps pointing at its file.
    const fs::path elsewhere = app_data.base() / "elsewhere" / "moved.qvp";
    fs::create_directories(elsewhere.parent_path());
    page.Send({{"type", "projectSaveAs"}, {"requestId", "save-as"}});
    const json shown = page.WaitFor([](const json& m) { return IsType(m, "dialog:show"); });
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    page.Send({{"type", "dialog:answer"},
               {"dialogId", shown["dialogId"]},
               {"requestId", "answer"},
               {"path", elsewhere.string()}});
    ack = page.WaitForAck("projectSaveAs");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    ASSERT_NE(ack.value("ok", true), false) << ack.dump();
    ExpectSameContent(ReadJson(elsewhere), folder / "audio", true);

    // Every file in place: both projects load with their audio and without a notice.
    for (int id = 2; id <= kClips; ++id) WriteBytes(folder / "audio" / ClipFile(id), ToneWav(4410));
    for (const fs::path& path : {song, elsewhere}) {
        SCOPED_TRACE(path.string());
        Loaded again;
        ASSERT_TRUE(Load(path, again));
        EXPECT_TRUE(again.notices.empty()) << again.notices[0];
        for (const auto& [scene, layers] : again.cells) {
            ASSERT_EQ(layers.size(), 2u) << scene << " " << layers;
            for (const json& layer : layers) {
                EXPECT_FALSE(layer.contains("clipMissing")) << layer;
                EXPECT_EQ(layer.value("durationSec", 0), 4410) << layer;
            }
        }
    }
    // The moved project, saved now, carries the audio in its own files folder.
    ack = Save({{"type", "projectSave"}});
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    ASSERT_NE(ack.value("ok", true), false) << ack.dump();
    const json moved = ReadJson(elsewhere);
    ASSERT_EQ(moved.value("AudioClips", json::array()).size(), static_cast<size_t>(kClips)) << moved;
    for (const json& clip : moved["AudioClips"]) {
        EXPECT_FALSE(clip.contains("SourcePath")) << clip;
        EXPECT_TRUE(fs::exists(elsewhere.parent_path() / "audio" / clip.value("Filename", ""))) << clip;
    }
}

}  // namespace
