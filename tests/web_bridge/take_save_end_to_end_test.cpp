// Saving while a take records, against the real program on the JACK dummy server: the page arms a
// track, starts the transport and records into a cell, and saves meanwhile. A save whose folder cannot
// take files is refused before the audio is touched (no save barrier in the log) with the system's
// reason; a save that can be written answers ok, says that the take still recording is not in the file,
// and leaves a whole project without it. Disarming the track lets the take record on, as arming only
// decides whether a recording may start; once the take ends, the next save carries it, and the file
// loads back with its layer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "web_bridge/jack_disturbance.h"
#include "web_bridge/program_log_wait.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

json ReadJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in, nullptr, false);
}

bool IsTrack(const json& m) { return IsType(m, "trackState") && m.value("trackId", "") == "t1"; }

size_t LayersOf(const json& document) {
    size_t count = 0;
    for (const json& track : document.value("AudioTracks", json::array()))
        for (const json& scene : track.value("Scenes", json::array()))
            count += scene.value("Layers", json::array()).size();
    return count;
}

TEST(TakeSaveEndToEnd, ASaveDuringATakeIsWholeAndSaysWhatItLeftOut) {
    // A server of its own: a shared one that a loaded machine stalls leaves the program on its silent
    // output, where a take captures nothing and the transport may not run when the save is asked.
    PrivateJackServer server("quillvar-takesave-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    json prefs = JackSessionPreferences();
    prefs["diagnosticLoggingEnabled"] = true;
    prefs["diagnosticLogLevel"] = 1;
    TempAppData::Write(app_data.preferences(), prefs.dump());
    const fs::path log_file = app_data.folder() / "quillvar_log.txt";

    const fs::path folder = app_data.base() / "projects";
    fs::create_directories(folder);
    const std::string path = (folder / "set.qvp").string();
    std::ofstream(path, std::ios::binary) << R"({
        "AudioTracks": [{"Id": 0, "Name": "Takes", "ContentType": 0, "QuantizeMode": 0, "Volume": 1.0,
                         "AudioOutputChannels": "master", "AudioInputChannels": [0, 1],
                         "Scenes": [{"Id": 0, "Layers": []}, {"Id": 1, "Layers": []}]}],
        "Master": {"Volume": 1.0, "ReturnLevels": [1.0, 1.0, 1.0, 1.0]},
        "MetroBPM": 120.0, "SceneNames": ["First", "Second"], "SongName": "set",
        "TotalScenes": 2, "TotalTracks": 1
    })";

    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    page.Send({{"type", "projectLoad"}, {"requestId", "load"}, {"filepath", path}});
    ASSERT_TRUE(WaitUntil(
                    page, [](const json& m) { return IsType(m, "projectLoaded"); }, 30.0)
                    .is_object())
        << page.Seen();

    ASSERT_EQ(Ask(page, {{"type", "toggleTrackArm"}, {"trackId", "t1"}}).value("ok", false), true);
    ASSERT_TRUE(
        WaitUntil(page, [](const json& m) { return IsTrack(m) && m.value("armed", false); }).is_object())
        << page.Seen();
    Ask(page, {{"type", "transportPlay"}});
    Ask(page, {{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsTrack(m) && m.value("isRecording", false); })
                    .is_object())
        << page.Seen();
    // More than a bar into the take.
    PlayOn(page, 2.5);

    // The project's folder is replaced by a file: the save is refused with the system's reason, before
    // the barrier muted anything, and the take records on.
    fs::rename(folder, app_data.base() / "moved");
    std::ofstream(folder) << "not a folder";
    const json refused = SaveWhilePlaying(page, "refused");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
    EXPECT_EQ(refused.value("error", ""), "saveFailed") << refused.dump();
    EXPECT_EQ(refused.value("reason", ""), "Not a directory") << refused.dump();
    ASSERT_FALSE(WaitForLogLine(log_file, "ProjectSaveError code=target_not_writable").empty());
    EXPECT_TRUE(WaitForLogLine(log_file, "ProjectSaveBarrier begin").empty())
        << ProgramLogLines(log_file, {"ProjectSave"});
    fs::remove(folder);
    fs::rename(app_data.base() / "moved", folder);

    // Saved with the take still recording: ok, the answer says the take is not in the file, and the
    // file is whole without it.
    const json saved = SaveWhilePlaying(page, "during");
    ASSERT_TRUE(saved.is_object()) << page.Seen();
    EXPECT_NE(saved.value("ok", true), false) << saved.dump();
    EXPECT_EQ(saved.value("recordingsLeftOut", 0), 1) << saved.dump();
    const json during = ReadJson(path);
    ASSERT_TRUE(during.is_object());
    EXPECT_EQ(LayersOf(during), 0u) << during.dump();
    EXPECT_FALSE(during.contains("AudioClips")) << during.dump();

    // Disarmed, the track records on (arming decides only whether a recording may start), and the page
    // is told both.
    ASSERT_EQ(Ask(page, {{"type", "toggleTrackArm"}, {"trackId", "t1"}}).value("ok", false), true);
    const json disarmed =
        WaitUntil(page, [](const json& m) { return IsTrack(m) && !m.value("armed", true); });
    ASSERT_TRUE(disarmed.is_object()) << page.Seen();
    EXPECT_EQ(disarmed.value("isRecording", false), true) << disarmed.dump();

    // Stopped, the take becomes a layer that plays; the next save carries it and says nothing is left
    // out, and the file loads back with the layer.
    Ask(page, {{"type", "stopTrack"}, {"trackId", "t1"}});
    ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsTrack(m) && !m.value("isRecording", true); })
                    .is_object())
        << page.Seen();
    Ask(page, {{"type", "transportStop"}});
    ASSERT_TRUE(WaitUntil(page,
                          [](const json& m) {
                              return IsType(m, "stateChanged") && m.value("what", "") == "transport" &&
                                     !m.value("playing", true);
                          })
                    .is_object())
        << page.Seen();
    page.Send({{"type", "projectSave"}, {"requestId", "after"}});
    const json after = page.WaitForAck("projectSave");
    ASSERT_TRUE(after.is_object()) << page.Seen();
    EXPECT_NE(after.value("ok", true), false) << after.dump();
    EXPECT_FALSE(after.contains("recordingsLeftOut")) << after.dump();
    const json whole = ReadJson(path);
    ASSERT_TRUE(whole.is_object());
    // A server too loaded to keep the program's client leaves it on its silent output, where the take
    // captured nothing and there is no layer to save.
    if (LayersOf(whole) == 0) {
        const std::string refused = program_page::ProgramRefusedByServer(log_file);
        if (!refused.empty()) GTEST_SKIP() << refused << ": the take captured nothing";
    }
    EXPECT_EQ(LayersOf(whole), 1u) << whole.dump();
    ASSERT_EQ(whole.value("AudioClips", json::array()).size(), 1u) << whole.dump();
    EXPECT_TRUE(fs::exists(folder / "audio" / whole["AudioClips"][0].value("Filename", "")));
    // The reloaded cell's layer reaches the page with the load, before or after its answer.
    page.Send({{"type", "projectLoad"}, {"requestId", "again"}, {"filepath", path}});
    bool loaded = false;
    bool layer_shown = false;
    WaitUntil(
        page,
        [&](const json& m) {
            if (IsType(m, "projectLoaded")) loaded = true;
            if (IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
                !m.value("layers", json::array()).empty())
                layer_shown = true;
            return loaded && layer_shown;
        },
        30.0);
    EXPECT_TRUE(loaded) << page.Seen();
    EXPECT_TRUE(layer_shown) << page.Seen();
}

}  // namespace
