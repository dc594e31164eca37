// The real program on its silent output (no audio device needed), driven as the page drives it: the
// stored preferences reach the running session and the page (zoom, metronome, master and PFL state),
// the engine's completions answer their requests, an edit shows as an undo step, a missing page file
// is answered with one zero byte, every log record keeps its own line, and the browser window opens at
// the stored placement and has the placement the page reports stored when the program closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

using namespace program_page;

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

TEST(ProgramSettingsEndToEnd, ThePreferencesReachTheSessionAndThePage) {
    TempAppData app_data;
    const json prefs = {{"initSongMode", 2},
                        {"totalTracks", 1},
                        {"totalScenes", 2},
                        {"metronomeOn", true},
                        {"metronomeRouteToPfl", false},
                        {"masterLoCutEnabled", true},
                        {"masterLoCutFreq", 200.0},
                        {"masterHiCutFreq", 9000.0},
                        {"pflOutputChannels", {4, 5}},
                        {"uiZoomPercent", 125},
                        {"diagnosticLoggingEnabled", true},
                        {"diagnosticLogLevel", 3}};
    TempAppData::Write(app_data.preferences(), prefs.dump());

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;

    // A new view starts at the stored zoom.
    json zoom = page.WaitFor([](const json& m) { return IsType(m, "zoomFactor"); });
    ASSERT_TRUE(zoom.is_object()) << page.Seen();
    EXPECT_DOUBLE_EQ(zoom["factor"].get<double>(), 1.25);

    // Nothing is cached yet: the engine itself answers with the metronome the preferences switched on.
    page.Send({{"type", "getMetronomeState"}, {"requestId", "m1"}});
    json metronome = page.WaitFor([](const json& m) { return IsType(m, "metronomeState"); });
    ASSERT_TRUE(metronome.is_object()) << page.Seen();
    EXPECT_EQ(metronome["enabled"], true);
    EXPECT_EQ(metronome["toPfl"], false);

    // The refresh after a rebuild brings the master and PFL states, as the preferences set them.
    page.Send({{"type", "rebuildSession"}, {"requestId", "r1"}});
    json master = page.WaitFor([](const json& m) { return IsType(m, "masterState"); });
    ASSERT_TRUE(master.is_object()) << page.Seen();
    EXPECT_EQ(master["masterLoCutEnabled"], true) << master.dump();
    EXPECT_EQ(master["masterHiCutEnabled"], false) << master.dump();
    EXPECT_DOUBLE_EQ(master["masterLoCutFreq"].get<double>(), 200.0) << master.dump();
    EXPECT_DOUBLE_EQ(master["masterHiCutFreq"].get<double>(), 9000.0) << master.dump();
    EXPECT_EQ(master["outChannels"], json::array({0, 1})) << master.dump();
    json pfl = page.WaitFor([](const json& m) { return IsType(m, "pflState"); });
    ASSERT_TRUE(pfl.is_object()) << page.Seen();
    EXPECT_EQ(pfl["outChannels"], json::array({4, 5})) << pfl.dump();

    // A cell's layer list is published (and logged) once a clip is dropped on it.
    page.Send({{"type", "addAudioClipFromDrop"},
               {"requestId", "d1"},
               {"trackId", "t1"},
               {"sceneId", "sc1"},
               {"fileName", "tone.wav"},
               {"where", "cell"},
               {"dataUrl", "data:audio/wav;base64," + Base64(ToneWav())}});
    json layers = page.WaitFor([](const json& m) {
        return IsType(m, "sceneLayersChanged") && !m.value("layers", json::array()).empty();
    });
    ASSERT_TRUE(layers.is_object()) << page.Seen();

    // The completions of the engine answer the two requests that have no reply of their own.
    page.Send({{"type", "midiPanic"}, {"requestId", "p1"}});
    json panic = page.WaitForAck("midiPanic");
    ASSERT_TRUE(panic.is_object()) << page.Seen();
    EXPECT_EQ(panic["ok"], true);
    page.Send({{"type", "bpmNote:captureBase"}, {"requestId", "b1"}});
    json base = page.WaitForAck("bpmNote:captureBase");
    ASSERT_TRUE(base.is_object()) << page.Seen();
    EXPECT_EQ(base["ok"], true);
    EXPECT_GT(base["baseBpm"].get<double>(), 0.0);

    // An edit that enters the session history shows on the page as an undo step.
    page.Send({{"type", "metronome:setEnabled"}, {"requestId", "h1"}, {"enabled", false}});
    json history = page.WaitFor([](const json& m) {
        return IsType(m, "sessionHistoryState") && m.value("undoText", "") == "Undo Toggle Metronome";
    });
    ASSERT_TRUE(history.is_object()) << page.Seen();
    EXPECT_EQ(history["canUndo"], true);
    EXPECT_EQ(history["undoEntries"][0], (json{{"steps", 1}, {"text", "Toggle Metronome"}}))
        << history.dump();

    const auto missing = page.Fetch("/no-such-file.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, std::string(1, '\0'));

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);

    // Every record of the log is a line of its own, also those whose caller streamed no line end.
    std::ifstream log(app_data.folder() / "quillvar_log.txt");
    ASSERT_TRUE(log.is_open());
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(INFO|DETAIL|VERBOSE|LOG)\] \[)");
    int lines = 0;
    bool layers_logged = false;
    for (std::string line; std::getline(log, line); ++lines) {
        const auto found =
            std::distance(std::sregex_iterator(line.begin(), line.end(), stamp), std::sregex_iterator());
        EXPECT_LE(found, 1) << "two records on one line: " << line;
        if (line.find("[DIAG] SceneLayersChanged scene=0") != std::string::npos) layers_logged = true;
    }
    EXPECT_GT(lines, 10);
    EXPECT_TRUE(layers_logged);
}

// A stand-in browser records the arguments it is started with; the page reports its window.
TEST(ProgramSettingsEndToEnd, TheBrowserWindowOpensAtTheStoredPlacementAndItsReportIsStoredAtClose) {
    TempAppData app_data;
    const std::filesystem::path bin = app_data.base() / "bin";
    const std::filesystem::path args_file = app_data.base() / "browser-args.txt";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "chromium");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QV_BROWSER_ARGS\"\n";
    }
    std::filesystem::permissions(bin / "chromium", std::filesystem::perms::owner_all);
    const json prefs = {
        {"mainFramePosX", 10}, {"mainFramePosY", 20}, {"mainFrameWidth", 1300}, {"mainFrameHeight", 900}};
    TempAppData::Write(app_data.preferences(), prefs.dump());

    const char* path = std::getenv("PATH");
    Program program(app_data, {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"), "DISPLAY=:97",
                               "QUILLVAR_NO_BROWSER=", "QV_BROWSER_ARGS=" + args_file.string()});
    const std::string address = program.WaitForLineStartingWith("Quillvar UI: ");
    ASSERT_FALSE(address.empty()) << "the program ended before serving the page";

    std::vector<std::string> args;
    for (int i = 0; i < 100 && args.size() < 3; ++i) {
        args.clear();
        std::ifstream in(args_file);
        for (std::string line; std::getline(in, line);) args.push_back(line);
        if (args.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(args, (std::vector<std::string>{"--window-size=1300,900", "--window-position=10,20",
                                              "--app=" + address}));

    PageClient page;
    std::string why;
    ASSERT_TRUE(page.Connect(address, why)) << why;
    page.Send({{"type", "windowPlacement"}, {"requestId", "w0"}, {"x", "left"}, {"y", 0}});
    json refused = page.WaitForAck("windowPlacement");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "invalidPlacement");
    page.Send({{"type", "windowPlacement"},
               {"requestId", "w1"},
               {"x", 40},
               {"y", 50},
               {"width", 1400},
               {"height", 950},
               {"maximized", true}});
    json taken = page.WaitForAck("windowPlacement");
    ASSERT_TRUE(taken.is_object()) << page.Seen();
    EXPECT_EQ(taken["ok"], true);

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    const json stored = json::parse(TempAppData::Read(app_data.preferences()), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["mainFramePosX"], 40);
    EXPECT_EQ(stored["mainFramePosY"], 50);
    EXPECT_EQ(stored["mainFrameWidth"], 1400);
    EXPECT_EQ(stored["mainFrameHeight"], 950);
    EXPECT_EQ(stored["mainFrameMaximized"], true);
}

}  // namespace
