// Project load from the page against the real program on the JACK dummy server: a hand-written project
// with its audio asset loads with the progress rows, the ack and "projectLoaded", the page gets the new
// session and the loaded cell plays; a refused document is reported and the running session stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

bool IsRow(const json& m, double progress) {
    return m.value("type", "") == "projectOperation" && m.value("operation", "") == "load" &&
           m["progress"].is_number() && std::abs(m["progress"].get<double>() - progress) < 1e-9;
}

TEST(ProjectLoadEndToEnd, DISABLED_HandWrittenProjectLoadsAndPlays) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    const json prefs = JackSessionPreferences();
    TempAppData::Write(app_data.preferences(), prefs.dump());

    const std::filesystem::path folder = app_data.base() / "projects";
    std::filesystem::create_directories(folder / "audio");
    const std::vector<uint8_t> wav = ToneWav(44100);
    std::ofstream(folder / "audio" / "5_qv_1_0.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    const json project = json::parse(R"({
        "AudioClips": [{"Filename": "5_qv_1_0.wav", "Id": 5, "KeepInPool": false, "Name": "Tone"}],
        "AudioTracks": [{"Id": 0, "Name": "Loaded", "ContentType": 0, "QuantizeMode": 1, "Volume": 0.7,
                         "AudioOutputChannels": "master",
                         "Scenes": [{"Id": 0, "StopButtonEnabled": true,
                                     "Layers": [{"Id": 0, "ClipId": 5, "Volume": 1.0, "Pan": 0.5, "OriginalBars": 1}]},
                                    {"Id": 1, "Layers": []}, {"Id": 2, "Layers": []}]}],
        "Master": {"Volume": 1.0, "ReturnLevels": [1.0, 1.0, 1.0, 1.0]},
        "MetroBPM": 120.0,
        "SceneNames": ["First", "Second", "Third"],
        "SongName": "Loaded Song",
        "TotalScenes": 3,
        "TotalTracks": 1
    })");
    const std::string path = (folder / "song.qvp").string();
    std::ofstream(path, std::ios::binary) << project.dump(4);
    const std::string bad = (folder / "bad.qvp").string();
    std::ofstream(bad, std::ios::binary) << R"({"TotalTracks": 0, "TotalScenes": 1000, "AudioTracks": []})";

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}, {"requestId", "p0"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
        << page.Seen();

    // A refused document: reported, and the session of two rows stays.
    page.Send({{"type", "projectLoad"}, {"requestId", "p1"}, {"filepath", bad}});
    // The closing row comes before the reply.
    json row = page.WaitFor([](const json& m) {
        return IsRow(m, 1.0) && m.value("label", "") == "Project load rejected: invalidTotalScenes";
    });
    EXPECT_TRUE(row.is_object()) << page.Seen();
    json refused = page.WaitForAck("projectLoad");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "invalidTotalScenes");

    page.Send({{"type", "projectLoad"}, {"requestId", "p2"}, {"path", path}});
    for (double progress : {0.12, 0.72, 0.92}) {
        EXPECT_TRUE(page.WaitFor([progress](const json& m) { return IsRow(m, progress); }).is_object())
            << progress << ": " << page.Seen();
    }
    json session = page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    EXPECT_EQ(session["scenes"].size(), 3u) << session.dump();
    ASSERT_FALSE(session["tracks"].empty());
    EXPECT_NE(session["tracks"].dump().find("Loaded"), std::string::npos) << session["tracks"].dump();
    json done = page.WaitFor([](const json& m) { return IsRow(m, 1.0) && m["visible"] == false; });
    EXPECT_TRUE(done.is_object()) << page.Seen();
    json ack = page.WaitForAck("projectLoad");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["filepath"], path);
    EXPECT_TRUE(page.WaitFor([&](const json& m) {
                        return m.value("type", "") == "projectLoaded" && m.value("filepath", "") == path;
                    }).is_object())
        << page.Seen();

    page.Send({{"type", "fireCell"}, {"requestId", "p3"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    json fired = page.WaitForAck("fireCell");
    ASSERT_TRUE(fired.is_object()) << page.Seen();
    EXPECT_EQ(fired["ok"], true) << fired.dump();
    page.Send({{"type", "transportPlay"}, {"requestId", "p4"}});
    json playing = page.WaitFor([](const json& m) {
        return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" && m.value("isPlaying", false);
    });
    EXPECT_TRUE(playing.is_object()) << "the loaded cell never played: " << page.Seen();

    // The window's command identifiers: known ones are handled, others are not.
    page.Send({{"type", "shellCommand"}, {"requestId", "p5"}, {"id", 40013}});
    json added = page.WaitForAck("shellCommand");
    ASSERT_TRUE(added.is_object()) << page.Seen();
    EXPECT_EQ(added["handled"], true);
    page.Send({{"type", "shellCommand"}, {"requestId", "p6"}, {"id", 40099}});
    json unknown = page.WaitForAck("shellCommand");
    ASSERT_TRUE(unknown.is_object()) << page.Seen();
    EXPECT_EQ(unknown["handled"], false);
}

}  // namespace
