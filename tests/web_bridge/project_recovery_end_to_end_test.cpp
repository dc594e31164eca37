// Crash recovery against the real program on the JACK dummy server: an edited session is
// checkpointed into the recovery storage while the engine idles; killed with SIGKILL, the program
// started again offers the checkpoint to the page ("projectRecoveryPrompt"), and accepting it brings
// the edit back while the project's own files stay untouched; declining removes the storage.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
