// Crash recovery against the real program on the JACK dummy server: an edited session is
// checkpointed into the recovery storage while the engine idles; killed with SIGKILL, the program
// started again offers the checkpoint to the page ("projectRecoveryPrompt"), and accepting it brings
// the edit back while the project's own files stay untouched; declining removes the storage. A
// damaged checkpoint is announced and kept aside; one whose clip files are cut short or missing is
// recovered with a box naming those clips.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackServerRunning;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;
using program_page::ToneWav;

namespace fs = std::filesystem;

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

bool IsMessageBox(const json& m) { return IsType(m, "dialog:show") && m.value("kind", "") == "messageBox"; }

// The program plays into its silent output: no JACK server answers to this name.
std::vector<std::string> NoJackServer() {
    return {program_page::NoJackServerEnv()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The folders a damaged storage was kept in, beside the per-user folder's "Recovery".
std::vector<fs::path> KeptAside(const fs::path& per_user) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(per_user))
        if (entry.path().filename().string().rfind("Recovery.damaged-", 0) == 0) kept.push_back(entry.path());
    return kept;
}

json ReadJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in, nullptr, false);
}

// Waits (bounded) for the checkpoint tick to commit a manifest.
bool WaitForManifest(const fs::path& manifest) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(manifest)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

TEST(ProjectRecoveryEndToEnd, AKilledSessionIsOfferedAtTheNextStartAndAcceptingBringsTheEditBack) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const fs::path folder = app_data.base() / "projects";
    fs::create_directories(folder / "audio");
    const std::vector<uint8_t> wav = ToneWav(44100);
    const fs::path asset = folder / "audio" / "5_qv_1_0.wav";
    std::ofstream(asset, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    const std::string path = (folder / "song.qvp").string();
    std::ofstream(path, std::ios::binary) << R"({
        "AudioClips": [{"Filename": "5_qv_1_0.wav", "Id": 5, "KeepInPool": false, "Name": "Tone"}],
        "AudioTracks": [{"Id": 0, "Name": "Loaded", "ContentType": 0, "QuantizeMode": 1, "Volume": 0.7,
                         "AudioOutputChannels": "master",
                         "Scenes": [{"Id": 0, "Layers": [{"Id": 0, "ClipId": 5, "OriginalBars": 1}]},
                                    {"Id": 1, "Layers": []}]}],
        "Master": {"Volume": 1.0, "ReturnLevels": [1.0, 1.0, 1.0, 1.0]},
        "MetroBPM": 120.0, "SceneNames": ["First", "Second"], "SongName": "song",
        "TotalScenes": 2, "TotalTracks": 1
    })";
    std::string project_before;
    {
        std::ifstream in(path, std::ios::binary);
        project_before.assign(std::istreambuf_iterator<char>(in), {});
    }
    const fs::path recovery = app_data.folder() / "Recovery";

    {
        Program program(app_data);
        PageClient page;
        std::string why;
        ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
        page.Send({{"type", "projectLoad"}, {"requestId", "c1"}, {"filepath", path}});
        ASSERT_TRUE(page.WaitFor([&](const json& m) {
                            return m.value("type", "") == "projectLoaded" && m.value("filepath", "") == path;
                        })
                        .is_object())
            << page.Seen();
        page.Send(
            {{"type", "setTrackName"}, {"requestId", "c2"}, {"trackId", "t1"}, {"name", "Unsaved Name"}});
        ASSERT_TRUE(page.WaitForAck("setTrackName").is_object()) << page.Seen();

        ASSERT_TRUE(WaitForManifest(recovery / "manifest.json")) << "no checkpoint was committed";
        const json manifest = ReadJson(recovery / "manifest.json");
        EXPECT_EQ(manifest["activeSlot"], "A") << manifest.dump();
        EXPECT_EQ(manifest["sourceSongPath"], path) << manifest.dump();
        EXPECT_FALSE(fs::exists(recovery / "manifest.json.tmp"));
        const json checkpoint = ReadJson(recovery / "slot_a" / "Recovery.qvp");
        ASSERT_TRUE(checkpoint.is_object());
        EXPECT_EQ(checkpoint["AudioTracks"][0]["Name"], "Unsaved Name");

        // The session still belongs to its project and its clips to their own file: a save now
        // writes the project, and a checkpoint never moved anything into the slot.
        EXPECT_TRUE(fs::exists(asset));
        program.Signal(SIGKILL);
        EXPECT_EQ(program.Wait(), -SIGKILL);
    }
    // The project on disk is as it was; the edit lives only in the checkpoint.
    {
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), project_before);
    }
    ASSERT_TRUE(fs::exists(recovery / "slot_a" / "Recovery.qvp"));

    Program again(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(again, page, why)) << why;
    const json offer =
        page.WaitFor([](const json& m) { return m.value("type", "") == "projectRecoveryPrompt"; });
    ASSERT_TRUE(offer.is_object()) << page.Seen();
    EXPECT_EQ(offer["title"], "Project recovery");
    EXPECT_NE(offer.value("message", "").find("Project: song"), std::string::npos) << offer.dump();
    page.Send({{"type", "projectRecoveryPromptResponse"},
               {"requestId", offer["requestId"]},
               {"action", "recover"}});
    page.Send({{"type", "getSession"}, {"requestId", "r1"}});
    const json session = page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    ASSERT_FALSE(session["tracks"].empty()) << session.dump();
    EXPECT_EQ(session["tracks"][0]["name"], "Unsaved Name") << session.dump();
    // The recovered session is the user's project again, unsaved; the checkpoint stays its only copy.
    EXPECT_TRUE(fs::exists(recovery / "manifest.json"));

    // A manual save makes the copy redundant: it goes at once.
    page.Send({{"type", "projectSave"}, {"requestId", "r2"}});
    const json ack = page.WaitForAck("projectSave");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack.value("path", ""), path) << ack.dump();
    EXPECT_FALSE(fs::exists(recovery));
    EXPECT_EQ(ReadJson(path)["AudioTracks"][0]["Name"], "Unsaved Name");
}

// A recovery copy left by a crash, declined at the next start: the storage is removed with its log
// line and the start-up goes on with its ordinary project.
TEST(ProjectRecoveryEndToEnd, DecliningTheOfferRemovesTheStorage) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const fs::path recovery = app_data.folder() / "Recovery";
    fs::create_directories(recovery / "slot_b");
    std::ofstream(recovery / "slot_b" / "Recovery.qvp", std::ios::binary)
        << R"({"AudioTracks": [{"Id": 0, "Name": "Crashed"}], "SongName": "", "TotalScenes": 2,
              "TotalTracks": 1, "Master": {"Volume": 1.0}})";
    std::ofstream(recovery / "manifest.json", std::ios::binary)
        << R"({"activeSlot": "B", "schemaVersion": 1, "dirtyGeneration": 4})";

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    const json offer =
        page.WaitFor([](const json& m) { return m.value("type", "") == "projectRecoveryPrompt"; });
    ASSERT_TRUE(offer.is_object()) << page.Seen();
    EXPECT_NE(offer.value("message", "").find("Project: Untitled"), std::string::npos) << offer.dump();
    page.Send({{"type", "projectRecoveryPromptResponse"},
               {"requestId", offer["requestId"]},
               {"action", "discard"}});
    page.Send({{"type", "getSession"}, {"requestId", "d1"}});
    const json session = page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    EXPECT_TRUE(session["tracks"].empty() || session["tracks"][0]["name"] != "Crashed") << session.dump();
    EXPECT_FALSE(fs::exists(recovery));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    const std::string log = TempAppData::Read(app_data.folder() / "quillvar_log.txt");
    EXPECT_NE(log.find("[DIAG] ProjectRecoveryCleared reason=user_discarded entries="), std::string::npos)
        << log;
}

// A checkpoint that cannot be used, announced at start-up: the storage is moved aside whole, never
// removed, and the box says where it went. One the load would refuse is judged before any question,
// so the start never waits for an answer about it: the page is told, not asked, and gets its session.
TEST(ProjectRecoveryEndToEnd, ADamagedCheckpointIsAnnouncedAndKeptAside) {
    const std::string good_manifest = R"({"activeSlot": "A", "schemaVersion": 1, "dirtyGeneration": 3})";
    const struct {
        const char* what;
        std::string manifest;
        std::string payload;
    } cases[] = {
        {"unreadable manifest", "{\"schemaVersion\": 1, \"activeSl", R"({"AudioTracks": []})"},
        {"project that is not JSON", good_manifest, std::string("\x00\x17qvp garbage", 13)},
        {"project whose tracks are no list", good_manifest, R"({"AudioTracks": {"Id": 0}})"},
        {"project the load refuses", good_manifest,
         R"({"AudioTracks": [{"Id": 0, "Scenes": [{"Id": 9, "Layers": []}]}], "TotalScenes": 2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppData app_data;
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        const fs::path recovery = app_data.folder() / "Recovery";
        fs::create_directories(recovery / "slot_a");
        TempAppData::Write(recovery / "manifest.json", c.manifest);
        TempAppData::Write(recovery / "slot_a" / "Recovery.qvp", c.payload);

        Program run(app_data, NoJackServer());
        PageClient view;
        std::string why;
        ASSERT_TRUE(ConnectToProgram(run, view, why)) << why;
        const json box =
            view.WaitFor([](const json& m) { return IsMessageBox(m) || IsType(m, "projectRecoveryPrompt"); });
        ASSERT_TRUE(IsMessageBox(box)) << view.Seen();
        EXPECT_EQ(box["icon"], "error") << box.dump();
        const std::vector<fs::path> kept = KeptAside(app_data.folder());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(box.value("text", "").find("kept in:\n" + kept[0].string()), std::string::npos)
            << box.dump();
        EXPECT_FALSE(fs::exists(recovery));
        EXPECT_EQ(TempAppData::Read(kept[0] / "manifest.json"), c.manifest);
        EXPECT_EQ(TempAppData::Read(kept[0] / "slot_a" / "Recovery.qvp"), c.payload);
        view.Send({{"type", "getSession"}, {"requestId", "s1"}});
        EXPECT_TRUE(view.WaitFor([](const json& m) { return IsType(m, "sessionInit"); }).is_object())
            << view.Seen();
        run.Signal(SIGTERM);
        EXPECT_EQ(run.Wait(), 0);
        const std::string log = TempAppData::Read(app_data.folder() / "quillvar_log.txt");
        EXPECT_NE(log.find("[DIAG] ProjectRecoveryKeptAside reason="), std::string::npos) << log;
        EXPECT_EQ(log.find("ProjectRecoveryCleared"), std::string::npos) << log;
    }
}

// A checkpoint whose clip files were cut short or lost by the crash: the session comes back with
// what could be read, and the box names each clip that is missing or cut short, and no other.
TEST(ProjectRecoveryEndToEnd, ACheckpointWithDamagedAudioIsRecoveredNamingTheClips) {
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const fs::path recovery = app_data.folder() / "Recovery";
    const fs::path audio = recovery / "slot_a" / "audio";
    fs::create_directories(audio);
    const std::vector<uint8_t> tone = ToneWav(44100);
    WriteBytes(audio / "whole.wav", tone);
    WriteBytes(audio / "cut.wav", std::vector<uint8_t>(tone.begin(), tone.begin() + tone.size() / 2));
    WriteBytes(audio / "empty.wav", {});
    TempAppData::Write(recovery / "slot_a" / "Recovery.qvp", R"({
        "AudioClips": [{"Filename": "whole.wav", "Id": 1, "Name": "Whole Take"},
                       {"Filename": "cut.wav", "Id": 2, "Name": "Cut Take"},
                       {"Filename": "empty.wav", "Id": 3, "Name": "Empty Take"},
                       {"Filename": "gone.wav", "Id": 4}],
        "AudioTracks": [{"Id": 0, "Name": "Kept", "ContentType": 0, "AudioOutputChannels": "master",
                         "Scenes": [{"Id": 0, "Layers": [{"Id": 0, "ClipId": 1, "OriginalBars": 1},
                                                         {"Id": 1, "ClipId": 2, "OriginalBars": 1}]}]}],
        "Master": {"Volume": 1.0}, "SongName": "", "TotalScenes": 1, "TotalTracks": 1})");
    TempAppData::Write(recovery / "manifest.json", R"({"activeSlot": "A", "schemaVersion": 1})");

    Program run(app_data, NoJackServer());
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(run, page, why)) << why;
    const json offer = page.WaitFor([](const json& m) { return IsType(m, "projectRecoveryPrompt"); });
    ASSERT_TRUE(offer.is_object()) << page.Seen();
    page.Send({{"type", "projectRecoveryPromptResponse"},
               {"requestId", offer["requestId"]},
               {"action", "recover"}});
    const json box = page.WaitFor(IsMessageBox);
    ASSERT_TRUE(box.is_object()) << page.Seen();
    const std::string text = box.value("text", "");
    EXPECT_EQ(box["icon"], "warning") << box.dump();
    for (const char* named : {"\nCut Take (cut.wav)", "\nEmpty Take (empty.wav)", "\ngone.wav"})
        EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
    EXPECT_EQ(text.find("whole.wav"), std::string::npos) << text;
    page.Send({{"type", "getSession"}, {"requestId", "s1"}});
    const json session = page.WaitFor([](const json& m) { return IsType(m, "sessionInit"); });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    // The recovered track comes first, ahead of the session's return tracks.
    ASSERT_FALSE(session["tracks"].empty()) << session.dump();
    EXPECT_EQ(session["tracks"][0]["name"], "Kept");
    // The storage stays the session's only copy until a save.
    EXPECT_TRUE(fs::exists(recovery / "manifest.json"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    // What was read of the cut clip is in the session; the others could not be read at all.
    const std::string log = TempAppData::Read(app_data.folder() / "quillvar_log.txt");
    for (const char* line : {"ProjectClipUnreadable id=2 file=cut.wav reason=truncated",
                             "ProjectClipUnreadable id=3 file=empty.wav reason=unreadable",
                             "ProjectClipUnreadable id=4 file=gone.wav reason=unreadable"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("ProjectClipUnreadable id=1 "), std::string::npos);
}

}  // namespace
