// Project templates without the page: names made safe for a folder, the inside-the-folder test, the
// filtered copy (audio stripped, MIDI kept, copied clip files deleted only inside the template's
// files folder, an untouched copy when both are included) and the rescan that reconciles the stored
// list with the disk and moves the template path when its file has gone.
#include "requests/project/project_template_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../persistence/temp_app_data.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(ProjectTemplates, NamesAndFolders) {
    // Each reserved character becomes one underscore, so the length is kept. Trailing dots and
    // spaces are cut in any mix, and a name with nothing left falls back to Template.
    const std::pair<const char*, const char*> names[] = {
        {"Live: set", "Live_ set"}, {"a<b>c\"d/e\\f|g?h*i", "a_b_c_d_e_f_g_h_i"},
        {"Song. . ", "Song"},       {" .. ", "Template"},
        {"", "Template"},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(SanitizeTemplateName(in), out) << in;

    EXPECT_TRUE(IsPathInsideDirectory("/t/Live/Live.qvp", "/t"));
    EXPECT_TRUE(IsPathInsideDirectory("/t/Live", "/t/"));
    // As text this begins with /t, but it resolves to /etc, so the dot segments have to be worked
    // out before comparing.
    EXPECT_FALSE(IsPathInsideDirectory("/t/../etc", "/t"));
    // Whole path components count: /tx shares the letters of /t and is still another folder.
    EXPECT_FALSE(IsPathInsideDirectory("/tx/Live", "/t"));
    EXPECT_FALSE(IsPathInsideDirectory("", "/t"));
    EXPECT_TRUE(IsTemplateProjectFile("/a/b.QVP"));
    EXPECT_FALSE(IsTemplateProjectFile("/a/b.wav"));
}

// A template folder as it lies on disk: Live.qvp with its clips in `audio`, beside a folder
// `outside` that the clip deletion must not reach. SetUp writes it anew for each test, because the
// tests rewrite and delete files.
class TemplateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder = app.base() / "Templates" / "Live";
        fs::create_directories(folder / "audio");
        fs::create_directories(app.base() / "Templates" / "outside");
        for (const char* name : {"audio/7_qv_1_0.wav", "audio/9_qv_1_0.wav"})
            std::ofstream(folder / name) << "x";
        // Clip 8 names this file: from `audio`, ../../outside climbs past Live to Templates.
        std::ofstream(app.base() / "Templates" / "outside" / "keep.wav") << "x";
        file = folder / "Live.qvp";
        // Clip 9 has no file name, although 9_qv_1_0.wav is on disk. The first track has no
        // ContentType and is treated as audio; the second has 1 and is treated as MIDI. The
        // temporary stream closes at the end of the statement, so the text is written before a
        // test reads it.
        std::ofstream(file, std::ios::binary) << R"({
            "AudioClips": [{"Filename": "7_qv_1_0.wav", "Id": 7}, {"Filename": "../../outside/keep.wav", "Id": 8},
                           {"Id": 9}],
            "AudioTracks": [
                {"Id": 0, "RmTakeClipIds": [7], "RmTakeCounter": 2,
                 "Scenes": [{"Id": 0, "LastLayer": 0, "TotalLayers": 1, "Layers": [{"Id": 0, "ClipId": 7}]}]},
                {"Id": 1, "ContentType": 1,
                 "Scenes": [{"Id": 0, "LastLayer": 0, "TotalLayers": 1, "Layers": [{"Id": 0, "ClipId": -1}]}]}
            ],
            "MidiMap": [{"Name": "X"}]})";
    }
    TempAppData app;
    fs::path folder;
    fs::path file;
};

TEST_F(TemplateFiles, WithoutAudioTheClipsGoAndMidiStays) {
    // The flags are audio, then MIDI. The project is rewritten in place, hence the read after the
    // call.
    WriteFilteredTemplateProject(file.string(), (folder / "audio").string(), false, true);
    std::ifstream in(file);
    const json doc = json::parse(in);
    EXPECT_TRUE(doc["AudioClips"].empty());
    EXPECT_TRUE(doc["AudioTracks"][0]["RmTakeClipIds"].empty());
    EXPECT_EQ(doc["AudioTracks"][0]["RmTakeCounter"], 0);
    EXPECT_TRUE(doc["AudioTracks"][0]["Scenes"][0]["Layers"].empty());
    EXPECT_EQ(doc["AudioTracks"][0]["Scenes"][0]["LastLayer"], -1);
    EXPECT_EQ(doc["AudioTracks"][0]["Scenes"][0]["TotalLayers"], 0);
    EXPECT_EQ(doc["AudioTracks"][1]["Scenes"][0]["Layers"].size(), 1u);
    // The source gives this track no such key, and operator[] on a const json cannot add one, so
    // the writer has to have put in the empty list.
    EXPECT_TRUE(doc["AudioTracks"][1]["RmTakeClipIds"].empty());
    EXPECT_EQ(doc["MidiMap"][0]["Name"], "X");
    EXPECT_FALSE(fs::exists(folder / "audio" / "7_qv_1_0.wav"));
    EXPECT_TRUE(fs::exists(folder / "audio" / "9_qv_1_0.wav")) << "named by no clip";
    EXPECT_TRUE(fs::exists(app.base() / "Templates" / "outside" / "keep.wav")) << "outside the files folder";

    // Without MIDI too, the MIDI track's layers go as well.
    WriteFilteredTemplateProject(file.string(), (folder / "audio").string(), false, false);
    // The second run started from the output of the first, where the MIDI track still had its
    // layer.
    std::ifstream again(file);
    EXPECT_TRUE(json::parse(again)["AudioTracks"][1]["Scenes"][0]["Layers"].empty());
}

TEST_F(TemplateFiles, WithEverythingTheCopyIsUntouched) {
    // Comparing the text also catches JSON that was parsed and written back with other spacing or
    // key order.
    const std::string before = TempAppData::Read(file);
    WriteFilteredTemplateProject(file.string(), (folder / "audio").string(), true, true);
    EXPECT_EQ(TempAppData::Read(file), before);
    EXPECT_THROW(WriteFilteredTemplateProject((folder / "none.qvp").string(), "", false, true),
                 std::exception);
}

TEST_F(TemplateFiles, TheRescanFollowsTheDisk) {
    SongSettings s;
    // With no folder chosen, the first rescan stores the default one beside the preferences file and
    // finds the template there.
    EXPECT_TRUE(RescanProjectTemplates(s));
    // This is not the folder the fixture filled, so the list stays empty although the call returns
    // true.
    EXPECT_EQ(fs::path(s.templateBaseDir), app.folder() / "Templates");
    EXPECT_TRUE(s.projectTemplates.empty());

    s.templateBaseDir = (app.base() / "Templates").string();
    const fs::path second = app.base() / "Templates" / "B" / "B.qvp";
    fs::create_directories(second.parent_path());
    std::ofstream(second) << "{}";
    // B is listed twice and one entry has no file. The rescan keeps B once, drops the missing
    // entry and adds Live from the disk; `outside` adds nothing, as it holds only a wav.
    s.projectTemplates = {second.string(), (app.base() / "gone.qvp").string(), second.string()};
    s.default_song_path = (app.base() / "gone.qvp").string();
    EXPECT_TRUE(RescanProjectTemplates(s));
    EXPECT_EQ(s.projectTemplates, (std::vector<std::string>{second.string(), file.string()}));
    // The missing default moves to the first entry of the new list.
    EXPECT_EQ(s.default_song_path, second.string());
    EXPECT_FALSE(RescanProjectTemplates(s)) << "nothing changed since";

    // Now the default's own file goes: B leaves the list and the path moves on to Live, the one
    // entry left.
    fs::remove_all(second.parent_path());
    EXPECT_TRUE(RescanProjectTemplates(s));
    EXPECT_EQ(s.projectTemplates, (std::vector<std::string>{file.string()}));
    EXPECT_EQ(s.default_song_path, file.string());
}

}  // namespace
