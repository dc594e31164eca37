// Project save from the page against the real program on the JACK dummy server: a loaded project,
// changed from the page, is saved with "projectSave" (progress rows, the ack with the path and
// "projectSaved"); the file on disk carries the change and its audio asset, and the program started
// again opens it with the change. "projectSaveAs" asks the page for a file, and while its dialog is
// left unanswered, nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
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

bool IsSaveRow(const json& m, double progress) {
    return m.value("type", "") == "projectOperation" && m.value("operation", "") == "save" &&
           m["progress"].is_number() && std::abs(m["progress"].get<double>() - progress) < 1e-9;
}

json ReadJson(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in, nullptr, false);
}

// Loads `path` through the page and waits for the loaded session.
::testing::AssertionResult LoadThroughPage(PageClient& page, const std::string& path, const char* id) {
    page.Send({{"type", "projectLoad"}, {"requestId", id}, {"filepath", path}});
    json loaded = page.WaitFor([&](const json& m) {
        return m.value("type", "") == "projectLoaded" && m.value("filepath", "") == path;
    });
    if (!loaded.is_object()) return ::testing::AssertionFailure() << "no projectLoaded: " << page.Seen();
    return ::testing::AssertionSuccess();
}

TEST(ProjectSaveEndToEnd, ChangedProjectIsSavedFromThePageAndOpensAgain) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());

    const std::filesystem::path folder = app_data.base() / "projects";
    std::filesystem::create_directories(folder / "audio");
    const std::vector<uint8_t> wav = ToneWav(44100);
    std::ofstream(folder / "audio" / "5_qv_1_0.wav", std::ios::binary)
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

    {
        Program program(app_data);
        PageClient page;
        std::string why;
        ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
        ASSERT_TRUE(LoadThroughPage(page, path, "s1"));

        // Save As asks the page for a file; while that dialog is left open nothing is written and nothing
        // is answered.
        page.Send({{"type", "projectSaveAs"}, {"requestId", "s2"}});

        page.Send({{"type", "tempo:set"}, {"requestId", "s3"}, {"bpm", 98.5}});
        ASSERT_TRUE(page.WaitForAck("tempo:set").is_object()) << page.Seen();
        page.Send({{"type", "setTrackName"}, {"requestId", "s5"}, {"trackId", "t1"}, {"name", "Saved Name"}});
        ASSERT_TRUE(page.WaitForAck("setTrackName").is_object()) << page.Seen();
        page.Send({{"type", "projectSave"}, {"requestId", "s4"}});
        EXPECT_TRUE(page.WaitFor([](const json& m) { return IsSaveRow(m, 0.15) && m["visible"] == true; })
                        .is_object())
            << page.Seen();
        EXPECT_TRUE(page.WaitFor([](const json& m) { return IsSaveRow(m, 1.0) && m["visible"] == false; })
                        .is_object())
            << page.Seen();
        json ack = page.WaitForAck("projectSave");
        ASSERT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack.value("path", ""), path) << ack.dump();
        EXPECT_FALSE(ack.contains("ok") && ack["ok"] == false) << ack.dump();
        EXPECT_TRUE(page.WaitFor([&](const json& m) {
                            return m.value("type", "") == "projectSaved" && m.value("filepath", "") == path;
                        })
                        .is_object())
            << page.Seen();
        EXPECT_FALSE(page.Seen().find("\"op\":\"projectSaveAs\"") != std::string::npos) << page.Seen();
        {
            // Saved at once (nothing playing): the document has CR LF line breaks.
            std::ifstream crlf(path, std::ios::binary);
            std::stringstream first;
            first << crlf.rdbuf();
            EXPECT_NE(first.str().find("\r\n"), std::string::npos);
        }

        // While the transport plays, the page is asked first; "continue" saves, and the files are
        // written by the background writer while the audio runs on (its document has LF line breaks).
        page.Send({{"type", "transportPlay"}, {"requestId", "s6"}});
        ASSERT_TRUE(page.WaitForAck("transportPlay").is_object()) << page.Seen();
        ASSERT_TRUE(
            page.WaitFor([](const json& m) { return m.dump().find("\"playing\":true") != std::string::npos; })
                .is_object())
            << page.Seen();
        page.Send({{"type", "projectSave"}, {"requestId", "s7"}});
        json question =
            page.WaitFor([](const json& m) { return m.value("type", "") == "manualSaveAudioPrompt"; });
        ASSERT_TRUE(question.is_object()) << page.Seen();
        page.Send({{"type", "manualSaveAudioPromptResponse"},
                   {"requestId", question["requestId"]},
                   {"action", "continue"}});
        json second = page.WaitForAck("projectSave");
        ASSERT_TRUE(second.is_object()) << page.Seen();
        EXPECT_EQ(second.value("path", ""), path) << second.dump();
        std::ifstream lf(path, std::ios::binary);
        std::stringstream written;
        written << lf.rdbuf();
        EXPECT_EQ(written.str().find("\r\n"), std::string::npos) << "not written by the background writer";
        EXPECT_NE(written.str().find("Saved Name"), std::string::npos);
        page.Send({{"type", "transportStop"}, {"requestId", "s8"}});
        ASSERT_TRUE(page.WaitForAck("transportStop").is_object()) << page.Seen();
    }

    const json saved = ReadJson(path);
    ASSERT_TRUE(saved.is_object());
    EXPECT_DOUBLE_EQ(saved["MetroBPM"].get<double>(), 98.5);
    EXPECT_EQ(saved["AudioTracks"][0]["Name"], "Saved Name");
    ASSERT_EQ(saved["AudioClips"].size(), 1u) << saved.dump();
    const std::string asset = saved["AudioClips"][0]["Filename"].get<std::string>();
    EXPECT_NE(asset, "5_qv_1_0.wav");
    EXPECT_TRUE(std::filesystem::exists(folder / "audio" / asset)) << asset;
    // Saving over the project retired the asset of its previous version.
    EXPECT_FALSE(std::filesystem::exists(folder / "audio" / "5_qv_1_0.wav"));

    // Started again, the program opens the saved project with the change.
    Program again(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(again, page, why)) << why;
    page.Send({{"type", "projectLoad"}, {"requestId", "r1"}, {"filepath", path}});
    json session = page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    ASSERT_FALSE(session["tracks"].empty()) << session.dump();
    EXPECT_EQ(session["tracks"][0]["name"], "Saved Name") << session.dump();
}

// The unsaved-changes questions: a load, a new project and the window's close each ask the page first
// when the session has changes; the answers cancel, save, discard or close as chosen.
TEST(ProjectSaveEndToEnd, UnsavedChangesAreAskedAboutBeforeLoadNewAndClose) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const std::filesystem::path folder = app_data.base() / "projects";
    std::filesystem::create_directories(folder / "audio");
    const std::string path = (folder / "plain.qvp").string();
    std::ofstream(path, std::ios::binary)
        << R"({"AudioTracks": [{"Id": 0, "Name": "Plain"}], "SceneNames": [], "SongName": "plain",
        "TotalScenes": 2, "TotalTracks": 1, "Master": {"Volume": 1.0}})";

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}, {"requestId", "u0"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object());
    // A change is made on the engine's thread; it counts once the page is told of it.
    const auto change = [&](const std::string& name, const char* id) {
        page.Send({{"type", "setTrackName"}, {"requestId", id}, {"trackId", "t1"}, {"name", name}});
        return page.WaitForAck("setTrackName").is_object() &&
               page.WaitFor([&](const json& m) {
                       return m.value("type", "") != "ack" && m.dump().find(name) != std::string::npos;
                   })
                   .is_object();
    };
    const auto prompt = [&](const std::string& transition) {
        return page.WaitFor([&](const json& m) {
            return m.value("type", "") == "unsavedProjectTransitionPrompt" &&
                   m.value("transition", "") == transition;
        });
    };
    // A clean session: the window's "new empty project" command creates one at once.
    page.Send({{"type", "shellCommand"}, {"requestId", "u00"}, {"id", 40002}});
    json created = page.WaitForAck("newProject");
    ASSERT_TRUE(created.is_object()) << page.Seen();
    EXPECT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["empty"], true) << created.dump();
    page.Send({{"type", "shellCommand"}, {"requestId", "u01"}, {"id", 40013}});
    ASSERT_TRUE(page.WaitForAck("shellCommand").is_object()) << page.Seen();
    ASSERT_TRUE(
        page.WaitFor([](const json& m) { return m.dump().find("\"t1\"") != std::string::npos; }).is_object())
        << page.Seen();
    ASSERT_TRUE(change("Changed", "u1"));

    // Load: the page is asked; "cancel" keeps the session.
    page.Send({{"type", "projectLoad"}, {"requestId", "u2"}, {"filepath", path}});
    json asked = prompt("projectLoad");
    ASSERT_TRUE(asked.is_object()) << page.Seen();
    EXPECT_EQ(asked["hasUnsavedChanges"], true);
    EXPECT_EQ(asked["interruptsPlayback"], false);
    page.Send({{"type", "unsavedProjectTransitionPromptResponse"},
               {"requestId", asked["requestId"]},
               {"action", "cancel"}});
    json cancelled = page.WaitForAck("projectLoad");
    ASSERT_TRUE(cancelled.is_object()) << page.Seen();
    EXPECT_EQ(cancelled["reason"], "userCancelled") << cancelled.dump();

    // New project: "save" on a session without a file asks the page for one; the page cancels the
    // dialog, so nothing is thrown away.
    page.Send({{"type", "newProject"}, {"requestId", "u4"}});
    asked = prompt("newProject");
    ASSERT_TRUE(asked.is_object()) << page.Seen();
    page.Send({{"type", "unsavedProjectTransitionPromptResponse"},
               {"requestId", asked["requestId"]},
               {"action", "save"}});
    json save_dialog = page.WaitFor([](const json& m) {
        return m.value("type", "") == "dialog:show" && m.value("kind", "") == "saveFile";
    });
    ASSERT_TRUE(save_dialog.is_object()) << page.Seen();
    page.Send({{"type", "dialog:answer"},
               {"requestId", "u5"},
               {"dialogId", save_dialog["dialogId"]},
               {"cancelled", true}});
    json refused = page.WaitForAck("newProject");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused["reason"], "saveFailed") << refused.dump();

    // Load again and answer "discard": the project is loaded.
    page.Send({{"type", "projectLoad"}, {"requestId", "u6"}, {"filepath", path}});
    asked = prompt("projectLoad");
    ASSERT_TRUE(asked.is_object()) << page.Seen();
    page.Send({{"type", "unsavedProjectTransitionPromptResponse"},
               {"requestId", asked["requestId"]},
               {"action", "discard"}});
    EXPECT_TRUE(
        page.WaitFor([&](const json& m) { return m.value("type", "") == "projectLoaded"; }).is_object())
        << page.Seen();

    // A save that cannot write its file answers the page with a failure, never with success.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    ASSERT_TRUE(change("Unsaved", "u11"));
    page.Send({{"type", "projectSave"}, {"requestId", "u12"}});
    json failed = page.WaitForAck("projectSave");
    ASSERT_TRUE(failed.is_object()) << page.Seen();
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    EXPECT_EQ(failed["error"], "saveFailed") << failed.dump();
    std::filesystem::remove(path);

    // Close: asked once however often it is requested; a stale answer changes nothing; "save" writes
    // the project to its file and the program ends.
    ASSERT_TRUE(change("Closing", "u8"));
    page.Send({{"type", "windowClose"}, {"requestId", "u9"}});
    json closing = page.WaitFor([](const json& m) { return m.value("type", "") == "unsavedClosePrompt"; });
    ASSERT_TRUE(closing.is_object()) << page.Seen();
    EXPECT_EQ(closing["projectName"], "plain");
    page.Send({{"type", "windowClose"}, {"requestId", "u10"}});
    page.Send({{"type", "unsavedClosePromptResponse"}, {"requestId", 0}, {"action", "save"}});
    page.Send(
        {{"type", "unsavedClosePromptResponse"}, {"requestId", closing["requestId"]}, {"action", "save"}});
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(page.Seen().find("unsavedClosePrompt", page.Seen().find("unsavedClosePrompt") + 1),
              std::string::npos)
        << page.Seen();
    const json saved = ReadJson(path);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["AudioTracks"][0]["Name"], "Closing") << saved.dump();
}

// A page that connects again (a reload, another tab) finds the open project's file and whether it has
// unsaved changes, both when it becomes the view and with the session document it asks for: after the
// load, after an edit and after a save.
TEST(ProjectSaveEndToEnd, AReconnectedPageLearnsTheProjectsFileAndItsUnsavedMark) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const std::filesystem::path folder = app_data.base() / "projects";
    std::filesystem::create_directories(folder / "audio");
    const std::string path = (folder / "stage.qvp").string();
    std::ofstream(path, std::ios::binary)
        << R"({"AudioTracks": [{"Id": 0, "Name": "Plain"}], "SceneNames": [], "SongName": "stage",
        "TotalScenes": 2, "TotalTracks": 1, "Master": {"Volume": 1.0}})";

    Program program(app_data);
    std::vector<std::unique_ptr<PageClient>> pages;
    pages.push_back(std::make_unique<PageClient>());
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, *pages.back(), why)) << why;
    ASSERT_TRUE(LoadThroughPage(*pages.back(), path, "p0"));

    const auto is_state = [](const json& m) { return m.value("type", "") == "projectState"; };
    struct Step {
        const char* what;
        std::function<bool(PageClient&)> act;
        bool modified;
    };
    const std::vector<Step> steps = {
        {"loaded", [](PageClient&) { return true; }, false},
        {"edited",
         [](PageClient& page) {
             page.Send(
                 {{"type", "setTrackName"}, {"requestId", "p1"}, {"trackId", "t1"}, {"name", "Edited"}});
             // The engine makes the change; it counts once the page is told of it.
             return page.WaitForAck("setTrackName").is_object() &&
                    page.WaitFor([](const json& m) {
                            return m.value("type", "") == "trackState" && m.value("name", "") == "Edited";
                        })
                        .is_object();
         },
         true},
        {"saved",
         [&](PageClient& page) {
             page.Send({{"type", "projectSave"}, {"requestId", "p2"}});
             return page
                 .WaitFor([&](const json& m) {
                     return m.value("type", "") == "projectSaved" && m.value("filepath", "") == path;
                 })
                 .is_object();
         },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.act(*pages.back())) << pages.back()->Seen();
        const PageClient& first = *pages.front();
        pages.push_back(std::make_unique<PageClient>());
        PageClient& page = *pages.back();
        ASSERT_TRUE(page.ConnectAsAnotherPageOf(first, why)) << why;
        json on_connect = page.WaitFor(is_state);
        ASSERT_TRUE(on_connect.is_object()) << page.Seen();
        EXPECT_EQ(on_connect.value("filepath", ""), path) << on_connect;
        EXPECT_EQ(on_connect.value("modified", !step.modified), step.modified) << on_connect;
        page.Send({{"type", "getSession"}, {"requestId", "g"}});
        ASSERT_TRUE(
            page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
            << page.Seen();
        json with_session = page.WaitFor(is_state);
        ASSERT_TRUE(with_session.is_object()) << page.Seen();
        // Each message has its own sequence number.
        with_session.erase("uiStateSeq");
        on_connect.erase("uiStateSeq");
        EXPECT_EQ(with_session, on_connect);
    }
}

}  // namespace
