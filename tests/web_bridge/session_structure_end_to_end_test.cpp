// Structure edits from the page while a loop plays, with the real program on the JACK dummy server
// (scripts/jack-dummy.sh start): a WebSocket client adds, duplicates and deletes tracks and adds,
// renames and moves rows and moves tracks, and a JACK client of the test's own records the program's
// output ports meanwhile. Edits made between blocks must leave the loop without a gap; edits made with
// the stream paused may leave a gap no longer than the pause, after which the loop goes on from where
// it stopped (its level, which climbs through the clip, is the one it had before the gap).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/jack_disturbance.h"
#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

constexpr int kRate = 44100;
// Below this level a sample counts as silence; the quietest part of the test tone peaks at about 0.024.
constexpr float kSilence = 1e-4f;

using program_page::JackCapture;

struct Gap {
    size_t start = 0;
    size_t length = 0;
};

// The longest run of silent samples.
Gap LongestSilence(const std::vector<float>& s) {
    Gap best;
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        run = std::fabs(s[i]) < kSilence ? run + 1 : 0;
        if (run > best.length) best = {i + 1 - run, run};
    }
    return best;
}

// The peak level over `frames` frames from `from` (the tone's level there).
float Peak(const std::vector<float>& s, size_t from, size_t frames) {
    float peak = 0.0f;
    for (size_t i = from; i < std::min(s.size(), from + frames); ++i) peak = std::max(peak, std::fabs(s[i]));
    return peak;
}

class StructureEdits : public ::testing::Test {
protected:
    // Starts a run: a JACK server, the capture client and the program with its page->
    void Start(int run) {
        Finish();
        started = false;
        server = std::make_unique<program_page::PrivateJackServer>("quillvar-structure-" +
                                                                   std::to_string(run) + "-");
        if (!server->started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
        app_data = std::make_unique<TempAppData>();
        capture = std::make_unique<JackCapture>(static_cast<size_t>(kRate) * 120);
        page = std::make_unique<program_page::PageClient>();
        // Level 1 diagnostics: the program reports how long each paused edit held the stream, the device
        // cycles it missed and its output underflows.
        const json prefs = {{"initSongMode", 2},
                            {"diagnosticLoggingEnabled", true},
                            {"diagnosticLogLevel", 1},
                            {"totalTracks", 2},
                            {"totalScenes", 2},
                            {"audioMidi",
                             {{"HostApiName", "JACK Audio Connection Kit"},
                              {"AudioOutputDeviceName", "system"},
                              {"AudioInputDeviceName", "system"},
                              {"AudioSampleRate", kRate},
                              {"AudioBufferSize", 256}}}};
        TempAppData::Write(app_data->preferences(), prefs.dump());
        std::string why;
        ASSERT_TRUE(capture->Open(server->name(), why)) << why;
        program = std::make_unique<program_page::Program>(
            *app_data, std::vector<std::string>{"JACK_DEFAULT_SERVER=" + server->name()});
        const std::string address = program->WaitForLineStartingWith("Quillvar UI: ");
        ASSERT_FALSE(address.empty()) << "the program ended before serving the page";
        ASSERT_TRUE(page->Connect(address, why)) << why;
        started = true;
    }
    void Finish() {
        Stop();
        page.reset();
        capture.reset();
        app_data.reset();
        server.reset();
    }
    void TearDown() override { Finish(); }

    // The run's body; `disturbance` tells what the server dropped while the edits made between blocks
    // were measured.
    void LoopPlaysOnThroughEdits(std::string& disturbance);

    std::filesystem::path LogFile() const { return app_data->folder() / "quillvar_log.txt"; }

    json Session(const std::function<bool(const json&)>& match = nullptr) {
        return page->WaitFor(
            [&](const json& m) { return m.value("type", "") == "sessionInit" && (!match || match(m)); });
    }

    // Sends the request, expects its answer "ok" and the structure refresh that shows `tracks` tracks
    // and `scenes` rows.
    json Edit(json request, size_t tracks, size_t scenes) {
        const std::string type = request["type"];
        request["requestId"] = "edit-" + type;
        page->Send(request);
        json ack = page->WaitForAck(type);
        EXPECT_TRUE(ack.is_object()) << page->Seen();
        EXPECT_EQ(ack.value("ok", false), true) << ack.dump();
        json session = Session(
            [&](const json& m) { return m["tracks"].size() == tracks && m["scenes"].size() == scenes; });
        EXPECT_TRUE(session.is_object()) << type << ": no session refresh: " << page->Seen();
        return session;
    }

    // How long the program reported its stream stood still for the edit, in frames (read once the
    // program has ended and its log is complete).
    size_t ReportedPauseFrames(const std::string& edit) {
        const std::string key = "[DIAG] StructureEditPause edit=" + edit + " pausedUs=";
        std::ifstream log(LogFile());
        std::string line;
        while (std::getline(log, line)) {
            const size_t at = line.find(key);
            if (at != std::string::npos)
                return static_cast<size_t>(std::stoll(line.substr(at + key.size())) * kRate / 1000000);
        }
        ADD_FAILURE() << "no pause reported for " << edit;
        return 0;
    }

    void Stop() {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
        program.reset();
    }

    void WaitFrames(size_t frames) {
        const size_t until = capture->Frames() + frames;
        for (int i = 0; i < 500 && capture->Frames() < until; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(capture->Frames(), until) << "the JACK server stopped delivering blocks";
    }

    // One run's server, folder, program, page and capture; a run disturbed by the server is made again
    // from scratch.
    std::unique_ptr<program_page::PrivateJackServer> server;
    std::unique_ptr<TempAppData> app_data;
    std::unique_ptr<JackCapture> capture;
    std::unique_ptr<program_page::Program> program;
    std::unique_ptr<program_page::PageClient> page;
    bool started = false;
};

TEST_F(StructureEdits, TheLoopPlaysOnThroughTrackAndRowEdits) {
    int run = 0;
    program_page::RetryDisturbedRuns(3, [&] {
        std::string disturbance;
        Start(++run);
        if (started) LoopPlaysOnThroughEdits(disturbance);
        Finish();
        return disturbance;
    });
}

void StructureEdits::LoopPlaysOnThroughEdits(std::string& disturbance) {
    page->Send({{"type", "rebuildSession"}, {"requestId", "r1"}});
    json session = Session();
    ASSERT_TRUE(session.is_object()) << page->Seen();
    const size_t n = session["tracks"].size();
    ASSERT_GE(n, 2u);
    ASSERT_EQ(session["tracks"][0]["contentType"], 0);

    // A two-second loop (one bar at 120) whose level climbs through the clip.
    page->Send({{"type", "addAudioClipFromDrop"},
                {"requestId", "r2"},
                {"trackId", "t1"},
                {"sceneId", "sc1"},
                {"fileName", "ramp.wav"},
                {"where", "cell"},
                {"dataUrl", "data:audio/wav;base64," + Base64(program_page::ToneWav(2 * kRate, true))}});
    json dropped = page->WaitForAck("addAudioClipFromDrop");
    ASSERT_TRUE(dropped.is_object()) << page->Seen();
    ASSERT_EQ(dropped["ok"], true) << dropped.dump();
    page->Send({{"type", "fireCell"}, {"requestId", "r3"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    page->Send({{"type", "transportPlay"}, {"requestId", "r4"}});
    ASSERT_TRUE(page->WaitFor([](const json& m) {
                        return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" &&
                               m.value("isPlaying", false);
                    })
                    .is_object())
        << "the loop never played: " << page->Seen();

    std::string why;
    ASSERT_TRUE(capture->Connect(program->pid(), why)) << why;
    WaitFrames(kRate * 3);
    // The baseline: two seconds of the loop before any edit. A single stretch of silence there is
    // reported and measured again (the dummy server's capture can miss a period on a loaded machine);
    // a loop that keeps gapping fails.
    std::string baseline_gaps;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) WaitFrames(kRate * 2);
        const size_t baseline_end = capture->Frames();
        const std::vector<float> baseline = capture->Slice(baseline_end - kRate * 2, baseline_end);
        ASSERT_GT(Peak(baseline, 0, baseline.size()), 0.1f) << "the loop is not on the program's output";
        const Gap gap = LongestSilence(baseline);
        if (gap.length < 64u) break;
        baseline_gaps += " " + std::to_string(gap.length) + " frames at capture frame " +
                         std::to_string(baseline_end - kRate * 2 + gap.start) + ";";
        ASSERT_LT(attempt, 2) << "the loop has gaps of its own:" << baseline_gaps;
    }
    if (!baseline_gaps.empty()) std::printf("baseline measured again after a gap:%s\n", baseline_gaps.c_str());

    // Edits between blocks: the loop goes on without a gap.
    const size_t live_start = capture->Frames();
    const program_page::JackCycleWatch::Counts watched_from = capture->Disturbances();
    const uint64_t program_lost_from = program_page::ProgramLostCycles(LogFile());
    json s = Edit({{"type", "addTrack"}, {"insertIndex", 1}}, n + 1, 2);
    s = Edit({{"type", "duplicateTrack"}, {"trackId", "t3"}}, n + 2, 2);
    ASSERT_TRUE(s.is_object());
    EXPECT_NE(s["tracks"][3]["name"].get<std::string>().find(" Copy"), std::string::npos) << s["tracks"];
    s = Edit({{"type", "deleteTrack"}, {"trackIds", {"t2", "t4"}}}, n, 2);
    s = Edit({{"type", "setSceneName"}, {"sceneId", "sc2"}, {"name", "Chorus"}}, n, 2);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["scenes"][1]["name"], "Chorus");
    WaitFrames(kRate / 2);
    const std::vector<float> live = capture->Slice(live_start, capture->Frames());
    // The program logs the cycles it missed every half second.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    disturbance =
        program_page::DescribeDisturbance(watched_from, capture->Disturbances(),
                                          program_page::ProgramLostCycles(LogFile()) - program_lost_from);
    const Gap live_gap = LongestSilence(live);
    // The program's account of the edits and of its output: what each edit cost the core thread, the
    // blocks the device found nothing rendered for (each is followed by 60 ms of silence) and the cycles
    // it missed.
    const std::string account = program_page::ProgramLogLines(
        LogFile(), {"TrackAddCoreCommit", "TrackDuplicate src", "TrackDeleteBatch", "CallbackOutputUnderflow",
                    "DeviceCyclesLost", "ENGINE_LATE", "XRUN"});
    EXPECT_LT(live_gap.length, 64u) << "a gap of " << live_gap.length << " frames at "
                                    << (live_start + live_gap.start)
                                    << " during edits made between blocks; the program's log:" << account;

    // Edits with the stream paused: a gap as long as the pause, then the loop where it left off.
    struct Paused {
        json request;
        const char* edit;
        size_t tracks;
        size_t scenes;
    };
    const Paused paused[] = {
        {{{"type", "reorderTracks"}, {"fromIndex", 1}, {"toIndex", 0}}, "track-reorder", n, 2},
        {{{"type", "addScene"}}, "scene-create", n, 3},
    };
    std::vector<Gap> gaps;
    std::vector<float> levels_before;
    std::vector<float> levels_after;
    for (const Paused& p : paused) {
        const size_t start = capture->Frames();
        s = Edit(p.request, p.tracks, p.scenes);
        std::string why;
        ASSERT_TRUE(capture->Reconnect(why)) << why;
        WaitFrames(kRate / 2);
        const std::vector<float> around = capture->Slice(start, capture->Frames());
        const Gap gap = LongestSilence(around);
        gaps.push_back(gap);
        EXPECT_LT(gap.start + gap.length + 512, around.size()) << p.edit << ": the loop did not come back";
        float before = 0.0f;
        float after = 0.0f;
        if (gap.length >= 64 && gap.start >= 512 && gap.start + gap.length + 512 <= around.size()) {
            before = Peak(around, gap.start - 512, 512);
            after = Peak(around, gap.start + gap.length, 512);
        }
        levels_before.push_back(before);
        levels_after.push_back(after);
    }
    Stop();
    for (size_t i = 0; i < std::size(paused); ++i) {
        SCOPED_TRACE(paused[i].edit);
        // The stream stands still from its stop to its restart; the device's buffers, the silence a
        // restart queues (about 50 ms) and the capture's own reconnection come on top of that.
        const size_t pause = ReportedPauseFrames(paused[i].edit);
        EXPECT_LE(gaps[i].length, pause + kRate / 6)
            << "a gap of " << gaps[i].length << " frames for a pause of " << pause;
        // The level climbs by 0.45 of its range per second: a restart or a skip would show as a jump.
        EXPECT_NEAR(levels_after[i], levels_before[i], 0.05f + 0.02f * levels_before[i])
            << "the loop did not resume where it stopped";
    }
}

}  // namespace
