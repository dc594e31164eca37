// The master and PFL requests and session recording with the real program. The requests' replies and
// the state messages that follow them are checked on the program's own silent output. The recording
// runs on a JACK dummy server of the test's own: the program plays a dropped noise clip, a JACK client
// of the test keeps what the program's two outputs played, and the page starts, pauses, resumes and
// stops a session recording. Every frame of the WAV file must then equal, sample for sample, a frame
// of the captured output, in runs that follow the output in order (the pause leaves out a stretch;
// the dummy server may drop or repeat whole blocks under load, so a run may also restart there). Nor
// may starting and stopping the recorder leave a moment of silence at the output.
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/float_wav_reader.h"
#include "web_bridge/jack_disturbance.h"
#include "web_bridge/jack_test_client.h"
#include "web_bridge/program_jack_ports.h"
#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

constexpr int kRate = 44100;

TEST(MasterRequestsEndToEnd, RepliesAndStateMessagesFollowEachRequest) {
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), json{{"initSongMode", 2}, {"totalTracks", 1}}.dump());
    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    struct Case {
        json request;
        json reply;  // the keys the ack must carry
    };
    const std::vector<Case> cases = {
        {{{"type", "master:setParam"}, {"param", "volume"}, {"value", 0.5}},
         {{"ok", true}, {"param", "volume"}, {"value", 0.5}}},
        {{{"type", "master:setParam"}}, {{"ok", false}, {"error", "unsupportedMasterParam"}, {"param", ""}}},
        {{{"type", "master:setParam"}, {"param", "return_FX2"}, {"value", 1.5}},
         {{"ok", true}, {"param", "return_FX2"}, {"value", 1.0}}},
        {{{"type", "master:setParam"}, {"param", "loCutFreq"}, {"value", 5000}},
         {{"ok", true}, {"param", "loCutFreq"}, {"accepted", true}}},
        {{{"type", "master:setParam"}, {"param", "loCutOn"}, {"value", 1e39}},
         {{"ok", false}, {"error", "invalidValue"}, {"param", "loCutOn"}}},
        {{{"type", "master:setParam"}, {"param", "softLimiterThreshold"}, {"value", 1.5}},
         {{"ok", true}, {"param", "softLimiterThreshold"}, {"value", 0.9999f}}},
        {{{"type", "master:setParam"}, {"param", "volume"}, {"value", "loud"}}, {{"ok", false}}},
        // A level beyond the float range is refused rather than queued as an infinite gain.
        {{{"type", "master:setParam"}, {"param", "volume"}, {"value", 1e39}},
         {{"ok", false}, {"error", "invalidValue"}, {"param", "volume"}}},
        {{{"type", "master:setParam"}, {"param", "return_FX1"}, {"value", -0.2}},
         {{"ok", true}, {"param", "return_FX1"}, {"value", 0.0}}},
        {{{"type", "master:setParam"}, {"param", "softLimiterCeiling"}, {"value", 0}},
         {{"ok", true}, {"param", "softLimiterCeiling"}, {"value", 0.0}}},
        {{{"type", "master:setParam"}, {"param", "softLimiterOn"}}, {{"ok", true}, {"value", true}}},
        {{{"type", "master:setOutputChannels"}}, {{"ok", true}, {"channels", json::array()}}},
        {{{"type", "master:setOutputChannels"}, {"channels", {0, 1}}}, {{"ok", true}, {"channels", {0, 1}}}},
        {{{"type", "master:setOutputChannels"}, {"channels", {0, "x"}}}, {{"ok", false}}},
        {{{"type", "pfl:setParam"}, {"param", "pan"}}, {{"ok", false}, {"error", "unsupportedPflParam"}}},
        {{{"type", "pfl:setParam"}, {"param", "volume"}, {"value", 0.25}},
         {{"ok", true}, {"param", "volume"}, {"value", 0.25}}},
        {{{"type", "pfl:setOutputChannels"}, {"channels", {1, 0}}}, {{"ok", true}, {"channels", {1, 0}}}},
        // Channels the device does not have would leave the bus playing into nothing.
        {{{"type", "pfl:setOutputChannels"}, {"channels", {2, 99}}},
         {{"ok", false}, {"error", "invalidChannels"}}},
        {{{"type", "setUiLayoutState"}, {"masterInspectorWidth", 5000}},
         {{"ok", true}, {"masterInspectorWidth", 670}, {"persisted", true}}},
        {{{"type", "setUiLayoutState"}}, {{"ok", true}, {"masterInspectorWidth", 670}, {"persisted", false}}},
        {{{"type", "setUiLayoutState"}, {"masterInspectorWidth", 300.7}},
         {{"ok", true}, {"masterInspectorWidth", 300}, {"persisted", true}}},
    };
    for (const Case& c : cases) {
        const json ack = Ask(page, c.request);
        ASSERT_TRUE(ack.is_object()) << c.request << " " << page.Seen();
        for (const auto& [key, value] : c.reply.items()) {
            EXPECT_EQ(ack[key], value) << c.request << " -> " << ack;
        }
    }

    // The state messages: the master's volume and the clamped low split; the PFL's level and pair. (The
    // acks above were read past the messages that followed them, so each bus is asked once more.)
    Ask(page, {{"type", "master:setParam"}, {"param", "volume"}, {"value", 0.5}});
    const json master = WaitUntil(page, [](const json& m) {
        return IsType(m, "masterState") && m["masterLoCutFreq"] == 1000.0 && m["volume"] == 0.5 &&
               m["outChannels"] == json::array({0, 1});
    });
    ASSERT_TRUE(master.is_object()) << page.Seen();
    EXPECT_EQ(master["isRecording"], false);
    Ask(page, {{"type", "pfl:setParam"}, {"param", "volume"}, {"value", 0.125}});
    const json pfl =
        WaitUntil(page, [](const json& m) { return IsType(m, "pflState") && m["volume"] == 0.125; });
    ASSERT_TRUE(pfl.is_object()) << page.Seen();
    EXPECT_EQ(pfl["outChannels"], json::array({1, 0}));

    // The edits are in the history, and the written-back preferences reach the file.
    page.Send({{"type", "sessionUndo"}, {"requestId", "u1"}});
    EXPECT_TRUE(WaitUntil(page, [](const json& m) { return IsType(m, "pflState") && m["volume"] == 0.25; })
                    .is_object())
        << page.Seen();
    // The engine hands each written-back preference to the user-interface thread before it reports
    // the change, and that thread takes its work in order: by the time it answers a request sent
    // after the last report, every write-back has been merged and written.
    page.Send({{"type", "getPreferences"}, {"requestId", "g1"}});
    const json state = WaitUntil(
        page, [](const json& m) { return IsType(m, "preferencesState"); }, 30.0);
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state.value("masterLoCutFreq", 0.0), 1000.0) << state;
    EXPECT_EQ(state.value("masterInspectorWidth", 0), 300) << state;
    std::ifstream in(app_data.preferences());
    const json saved = json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.value("masterInspectorWidth", 0), 300) << saved;
    EXPECT_EQ(saved.value("masterLoCutFreq", 0.0), 1000.0) << saved;
    EXPECT_EQ(saved.value("masterReturnFx2", 0.0), 1.0) << saved;
    EXPECT_EQ(saved.value("masterSoftLimiterThreshold", -1.0), 0.0) << saved;
    EXPECT_EQ(saved.value("masterSoftLimiterCeiling", -1.0), 0.0) << saved;
}

// Keeps what the program's first two outputs play, on one frame counter. The buffer is sized before
// the client starts, so the process callback never allocates.
class CaptureClient {
public:
    explicit CaptureClient(size_t frames) : left_(frames, 0.0f), right_(frames, 0.0f) {}
    ~CaptureClient() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool Open(const std::string& server, std::string& why) {
        client_ = program_page::OpenJackTestClient("quillvar-master-capture", server);
        if (client_ == nullptr) {
            why = "no JACK client on the test's server";
            return false;
        }
        in_[0] = jack_port_register(client_, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in_[1] = jack_port_register(client_, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &CaptureClient::Process, this);
        watch_.Attach(client_);
        if (in_[0] == nullptr || in_[1] == nullptr || jack_activate(client_) != 0) {
            why = "the test's ports could not be set up";
            return false;
        }
        return true;
    }
    // The program's first two outputs into ours, once its stream has registered them.
    bool Connect(std::string& why) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::vector<std::string> outputs = ProgramJackPorts(client_, JackPortIsOutput);
            if (outputs.size() >= 2) {
                const bool ok = jack_connect(client_, outputs[0].c_str(), jack_port_name(in_[0])) == 0 &&
                                jack_connect(client_, outputs[1].c_str(), jack_port_name(in_[1])) == 0;
                if (!ok) why = "could not connect to " + outputs[0];
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why = "the program has no two JACK output ports";
        return false;
    }
    int64_t Frames() const { return frames_.load(std::memory_order_acquire); }
    float L(int64_t n) const { return left_[static_cast<size_t>(n)]; }
    float R(int64_t n) const { return right_[static_cast<size_t>(n)]; }
    // The cycles this client missed and the server's xruns so far.
    JackCycleWatch::Counts Disturbances() const { return watch_.Now(); }

private:
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<CaptureClient*>(arg);
        self->watch_.Cycle(self->client_, frames);
        const auto* l = static_cast<const float*>(jack_port_get_buffer(self->in_[0], frames));
        const auto* r = static_cast<const float*>(jack_port_get_buffer(self->in_[1], frames));
        const int64_t start = self->frames_.load(std::memory_order_relaxed);
        const int64_t kept = std::clamp<int64_t>(static_cast<int64_t>(self->left_.size()) - start, 0, frames);
        std::copy(l, l + kept, self->left_.begin() + start);
        std::copy(r, r + kept, self->right_.begin() + start);
        self->frames_.store(start + kept, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_[2] = {nullptr, nullptr};
    std::vector<float> left_, right_;
    std::atomic<int64_t> frames_{0};
    JackCycleWatch watch_;
};

// The file is followed through what the server delivered: a block the server dropped, or one the
// program's output missed, is in one and not in the other. A run that saw either is noted in
// `disturbance`, and a failing one is run again.
void FileHoldsTheMasterOutput(std::string& disturbance) {
    PrivateJackServer server("quillvar-sessrec-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    CaptureClient capture(static_cast<size_t>(kRate) * 60);
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;

    TempAppData app_data;
    const fs::path folder = app_data.base() / "Session recordings";
    json prefs = JackSessionPreferences();
    prefs["sessionRecordLocation"] = "FIXED";
    prefs["sessionRecordFixedDir"] = folder.string();
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(capture.Connect(why)) << why;

    ASSERT_TRUE(DropAudioClip(page, "t1", "sc1", NoiseWav(8 * kRate), why).is_object()) << why;
    ASSERT_TRUE(FireAndPlay(page, "t1", "sc1").is_object()) << page.Seen();
    PlayOn(page, 0.5);

    auto recorder = [&page](bool recording, bool paused) {
        return WaitUntil(page, [=](const json& m) {
            return IsType(m, "masterState") && m["isRecording"] == recording && m["isPaused"] == paused;
        });
    };
    const fs::path log_file = app_data.folder() / "quillvar_log.txt";
    const JackCycleWatch::Counts watched_from = capture.Disturbances();
    const uint64_t lost_from = ProgramLostCycles(log_file);
    const uint64_t underflows_from = ProgramOutputUnderflows(log_file);
    page.Send({{"type", "sessionRecord:start"}, {"requestId", "s1"}});
    const json info = WaitUntil(page, [](const json& m) { return IsType(m, "sessionRecordInfo"); });
    ASSERT_TRUE(info.is_object()) << page.Seen();
    EXPECT_EQ(info["resolvedLocation"], "FIXED");
    EXPECT_EQ(info["requestedLocation"], "FIXED");
    EXPECT_EQ(info["unsavedProject"], false);
    EXPECT_EQ(info["rmFireQueuedCount"], 0);
    const fs::path path = info.value("recordingPath", "");
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_EQ(path.filename().string().rfind("Master_", 0), 0u) << path;
    ASSERT_TRUE(recorder(true, false).is_object()) << page.Seen();
    PlayOn(page, 1.0);
    page.Send({{"type", "sessionRecord:pause"}, {"requestId", "s2"}});
    ASSERT_TRUE(recorder(true, true).is_object()) << page.Seen();
    EXPECT_TRUE(WaitUntil(page,
                          [](const json& m) {
                              return IsType(m, "sessionRecordState") && m["paused"] == true &&
                                     m["elapsedSeconds"] > 0.5;
                          })
                    .is_object())
        << page.Seen();
    PlayOn(page, 0.5);
    page.Send({{"type", "sessionRecord:resume"}, {"requestId", "s3"}});
    ASSERT_TRUE(recorder(true, false).is_object()) << page.Seen();
    PlayOn(page, 1.0);
    page.Send({{"type", "sessionRecord:stop"}, {"requestId", "s4"}});
    ASSERT_TRUE(recorder(false, false).is_object()) << page.Seen();
    PlayOn(page, 0.3);
    const int64_t captured = capture.Frames();
    // The program logs its counts every half second.
    PlayOn(page, 0.3);
    disturbance =
        DescribeDisturbance(watched_from, capture.Disturbances(), ProgramLostCycles(log_file) - lost_from,
                            ProgramOutputUnderflows(log_file) - underflows_from);
    // Each cycle our own client missed is a period of the file that the capture lacks.
    const int64_t capture_lost = static_cast<int64_t>(capture.Disturbances().lost - watched_from.lost);

    // Two starts within one second get names of their own; the first file is closed, not overwritten.
    std::vector<std::string> quick;
    for (int i = 0; i < 2; ++i) {
        page.Send({{"type", "sessionRecord:start"}, {"requestId", "q" + std::to_string(i)}});
        const json again = WaitUntil(page, [](const json& m) { return IsType(m, "sessionRecordInfo"); });
        ASSERT_TRUE(again.is_object()) << page.Seen();
        quick.push_back(again.value("recordingPath", ""));
    }
    EXPECT_NE(quick[0], quick[1]);
    EXPECT_NE(quick[0], path.string());
    page.Send({{"type", "sessionRecord:stop"}, {"requestId", "s5"}});
    ASSERT_TRUE(recorder(false, false).is_object()) << page.Seen();
    EXPECT_TRUE(fs::exists(quick[0]) && fs::exists(quick[1]));

    // "Open folder" hands the last recording's folder to the desktop opener (recorded under test).
    page.Send({{"type", "sessionRecord:openFolder"}, {"requestId", "o1"}});
    const fs::path opened = app_data.base() / "opened.txt";
    for (int i = 0; i < 100 && TempAppData::Read(opened).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(TempAppData::Read(opened), "xdg-open\t" + fs::path(quick[1]).parent_path().string() + "\n");

    const std::vector<float> wav = ReadFloatStereoWav(path, kRate, why);
    ASSERT_FALSE(wav.empty()) << why;
    const int64_t frames = static_cast<int64_t>(wav.size() / 2);
    // About two seconds were recorded (one before the pause, one after).
    EXPECT_GT(frames, kRate * 3 / 2);
    EXPECT_LT(frames, kRate * 3);
    double energy = 0.0;
    for (float v : wav) energy += double(v) * v;
    ASSERT_GT(energy / static_cast<double>(wav.size()), 1e-4) << "the recording is silent";

    // Follows the file through the captured output: a run continues while the frames are equal; at a
    // break, the next 64 frames of the file are looked for anywhere in the capture.
    auto equal_at = [&](int64_t f, int64_t n) {
        return n >= 0 && n < captured && wav[2 * f] == capture.L(n) && wav[2 * f + 1] == capture.R(n);
    };
    auto find = [&](int64_t f) -> int64_t {
        const int64_t probe = std::min<int64_t>(64, frames - f);
        for (int64_t n = 0; n + probe <= captured; ++n) {
            int64_t k = 0;
            while (k < probe && equal_at(f + k, n + k)) ++k;
            if (k == probe) return n;
        }
        return -1;
    };
    // A block the program rendered but the dummy server dropped under load (its client was late) is in
    // the file and not in the capture: such gaps must be whole blocks of the renderer, and few.
    constexpr int64_t kBlock = 256;
    int runs = 0;
    int64_t unmatched = 0;
    int64_t gap = 0;
    int odd_gaps = 0;
    std::string gaps;
    int64_t n = -1;
    for (int64_t f = 0; f < frames; ++f, ++n) {
        if (equal_at(f, n)) continue;
        n = find(f);
        if (n < 0) {
            ++unmatched;
            ++gap;
            continue;
        }
        odd_gaps += gap % kBlock != 0 ? 1 : 0;
        if (gap > 0) gaps += " " + std::to_string(gap) + "@" + std::to_string(f);
        gap = 0;
        ++runs;
    }
    odd_gaps += gap % kBlock != 0 ? 1 : 0;
    if (gap > 0) gaps += " " + std::to_string(gap) + "@end";
    // Our own capture client can miss part of a period when the machine is loaded, once at most.
    EXPECT_LE(odd_gaps, 1) << "stretches of the file that the program never played are not lost blocks:"
                           << gaps << " (of " << frames << " frames)";
    EXPECT_LE(unmatched, (8 + capture_lost) * kBlock)
        << "frames of the file that the program never played (our client missed " << capture_lost
        << " cycles)";
    // One run before the pause and one after, plus a few where the dummy server lost blocks.
    EXPECT_GE(runs, 2);
    EXPECT_LE(runs, 10 + capture_lost);
}

TEST(SessionRecordEndToEnd, TheFileHoldsTheMasterOutputSampleForSampleAcrossAPause) {
    RetryDisturbedRuns(3, [] {
        std::string disturbance;
        FileHoldsTheMasterOutput(disturbance);
        return disturbance;
    });
}

// Starting and stopping a session recording while the song plays leaves the output playing: the
// recording's file is made and closed away from the engine, so the program's output never runs dry
// (which it follows with 60 ms of silence). The program plays a noise clip, whose samples are never
// zero for long; a JACK client of the test keeps its first output.
void RecorderLeavesTheOutputPlaying(std::string& disturbance) {
    PrivateJackServer server("quillvar-recout-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    JackCapture capture(static_cast<size_t>(kRate) * 60, "quillvar-recout-capture");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;

    TempAppData app_data;
    json prefs = JackSessionPreferences();
    prefs["sessionRecordLocation"] = "FIXED";
    prefs["sessionRecordFixedDir"] = (app_data.base() / "Session recordings").string();
    TempAppData::Write(app_data.preferences(), prefs.dump());
    const fs::path log_file = app_data.folder() / "quillvar_log.txt";
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    if (!capture.Connect(program.pid(), why)) {
        disturbance = ProgramRefusedByServer(log_file);
        FAIL() << why;
    }
    ASSERT_TRUE(DropAudioClip(page, "t1", "sc1", NoiseWav(8 * kRate), why).is_object()) << why;
    ASSERT_TRUE(FireAndPlay(page, "t1", "sc1").is_object()) << page.Seen();
    PlayOn(page, 0.5);

    const JackCycleWatch::Counts watched_from = capture.Disturbances();
    const uint64_t lost_from = ProgramLostCycles(log_file);
    const size_t from = capture.Frames();
    for (int round = 0; round < 2; ++round) {
        for (const bool recording : {true, false}) {
            page.Send({{"type", recording ? "sessionRecord:start" : "sessionRecord:stop"},
                       {"requestId", "r" + std::to_string(round) + (recording ? "start" : "stop")}});
            ASSERT_TRUE(WaitUntil(page,
                                  [&](const json& m) {
                                      return IsType(m, "masterState") && m["isRecording"] == recording;
                                  })
                            .is_object())
                << page.Seen();
            PlayOn(page, 0.3);
        }
    }
    // The program logs its missed cycles every half second.
    PlayOn(page, 0.6);
    const size_t to = capture.Frames();
    disturbance =
        DescribeDisturbance(watched_from, capture.Disturbances(), ProgramLostCycles(log_file) - lost_from);

    const std::vector<float> out = capture.Slice(from, to);
    ASSERT_GT(out.size(), static_cast<size_t>(kRate)) << "the output was not captured";
    size_t zeros = 0;
    size_t longest = 0;
    size_t longest_end = 0;
    for (size_t n = 0; n < out.size(); ++n) {
        zeros = out[n] == 0.0f ? zeros + 1 : 0;
        if (zeros > longest) longest = zeros, longest_end = n + 1;
    }
    EXPECT_LT(longest, 64u) << "the output fell silent for " << longest << " frames, ending " << longest_end
                            << " frames after the first start was sent"
                            << ProgramLogLines(
                                   log_file, {"CallbackOutputUnderflow", "[MasterRec]", "Recording stopped"});
}

TEST(SessionRecordEndToEnd, StartingAndStoppingLeavesTheOutputPlaying) {
    RetryDisturbedRuns(3, [] {
        std::string disturbance;
        RecorderLeavesTheOutputPlaying(disturbance);
        return disturbance;
    });
}

}  // namespace
