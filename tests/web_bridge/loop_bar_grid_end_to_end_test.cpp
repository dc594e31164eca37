// Recorded loops stay on the bar, with the real program on a JACK dummy server of the test's own: a
// JACK client of the test finds the program's bar grid from its metronome, then plays one short click
// a bar into the program's inputs (between two beats, so no take's loop seam falls near it) and
// records the program's two outputs. From the page, track 1 (quantise mode 1) records a one-bar take
// and track 2 (mode 2) a four-bar take, panned to opposite sides; with the metronome off, each side
// then holds one loop alone. At 120 BPM (a bar of 88200 frames) and at 200 BPM (52920), neither a
// whole number of 256-frame blocks, every click each loop plays must come one bar within 1 ms after
// the one before, the two loops must click within 1 ms of each other in every bar, and nothing else may
// sound (no click at a loop seam). At 123 BPM a bar is 86 048.78 frames, no whole number of frames:
// a loop restarted at its own whole-frame length would drift by that fraction every bar, so there the
// clicks of the last bars must lie where those of the first bars did, to within four frames. The
// dummy server may lose whole cycles under load: that moves the rest of the recording by whole blocks,
// both sides alike, so the bar it lands in is left out when the server did drop cycles, and the run is
// only spoiled (run again) when too few bars are left.
#include <jack/jack.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/jack_disturbance.h"
#include "web_bridge/jack_test_client.h"
#include "web_bridge/program_page_client.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using program_page::JackCycleWatch;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::PrivateJackServer;
using program_page::Program;
using program_page::StartPageSession;

constexpr int kRate = 44100;
constexpr int64_t kClickFrames = 32;
constexpr float kClickLevel = 0.5f;
// 1 ms.
constexpr int64_t kTolerance = kRate / 1000;

// Plays a click a bar into the program's first two inputs once told where, and keeps the program's
// first two outputs, frame for frame on the client's counter. The buffers are sized before the client
// starts, so the process callback never allocates.
class ClickClient {
public:
    explicit ClickClient(size_t frames) : left_(frames, 0.0f), right_(frames, 0.0f) {}
    ~ClickClient() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool Open(const std::string& server, std::string& why) {
        client_ = program_page::OpenJackTestClient("quillvar-bar-grid-test", server);
        if (client_ == nullptr) {
            why = "no JACK client on the test's server";
            return false;
        }
        if (static_cast<int>(jack_get_sample_rate(client_)) != kRate) {
            why = "the JACK server does not run at 44100 Hz";
            return false;
        }
        out_[0] = jack_port_register(client_, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        out_[1] = jack_port_register(client_, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in_[0] = jack_port_register(client_, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in_[1] = jack_port_register(client_, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &ClickClient::Process, this);
        watch_.Attach(client_);
        if (out_[0] == nullptr || out_[1] == nullptr || in_[0] == nullptr || in_[1] == nullptr ||
            jack_activate(client_) != 0) {
            why = "the test's ports could not be set up";
            return false;
        }
        return true;
    }
    // Our outputs into the program's first two inputs, its first two outputs into ours. The program
    // registers its ports once its stream runs.
    bool Connect(std::string& why) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::vector<std::string> inputs = ProgramPorts(JackPortIsInput);
            const std::vector<std::string> outputs = ProgramPorts(JackPortIsOutput);
            if (inputs.size() >= 2 && outputs.size() >= 2) {
                bool ok = true;
                for (int k = 0; k < 2; ++k) {
                    ok = ok && jack_connect(client_, jack_port_name(out_[k]), inputs[k].c_str()) == 0;
                    ok = ok && jack_connect(client_, outputs[k].c_str(), jack_port_name(in_[k])) == 0;
                }
                if (!ok) why = "could not connect to the program's ports";
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why = "the program has no two JACK inputs and outputs";
        return false;
    }
    // Clicks from frame `first` on, one a bar of `bar` frames (each on the first frame at or past its
    // line); a negative `first` stops them.
    void Click(int64_t first, double bar) {
        bar_.store(bar, std::memory_order_release);
        first_.store(first, std::memory_order_release);
    }
    int64_t Frames() const { return frames_.load(std::memory_order_acquire); }
    int64_t Capacity() const { return static_cast<int64_t>(left_.size()); }
    const std::vector<float>& Side(int k) const { return k == 0 ? left_ : right_; }
    JackCycleWatch::Counts Disturbances() const { return watch_.Now(); }

private:
    std::vector<std::string> ProgramPorts(unsigned long flags) const {
        std::vector<std::string> names;
        const std::string self = jack_get_client_name(client_);
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
        for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
            const std::string name = ports[i];
            const std::string owner = name.substr(0, name.find(':'));
            if (owner != self && owner != "system") names.push_back(name);
        }
        if (ports != nullptr) jack_free(ports);
        return names;
    }

    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<ClickClient*>(arg);
        self->watch_.Cycle(self->client_, frames);
        const int64_t first = self->first_.load(std::memory_order_acquire);
        const double bar = self->bar_.load(std::memory_order_acquire);
        const int64_t start = self->frames_.load(std::memory_order_relaxed);
        for (int k = 0; k < 2; ++k) {
            auto* out = static_cast<float*>(jack_port_get_buffer(self->out_[k], frames));
            for (jack_nframes_t i = 0; i < frames; ++i) {
                const int64_t n = start + i;
                bool click = false;
                if (first >= 0 && bar > 0.0 && n >= first) {
                    const double line = std::floor(static_cast<double>(n - first) / bar) * bar;
                    click = n - first - static_cast<int64_t>(std::ceil(line)) < kClickFrames;
                }
                out[i] = click ? kClickLevel : 0.0f;
            }
        }
        const int64_t kept = std::clamp<int64_t>(self->Capacity() - start, 0, frames);
        for (int k = 0; k < 2; ++k) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->in_[k], frames));
            std::vector<float>& side = k == 0 ? self->left_ : self->right_;
            std::copy(in, in + kept, side.begin() + start);
        }
        self->frames_.store(start + kept, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_[2] = {nullptr, nullptr};
    jack_port_t* in_[2] = {nullptr, nullptr};
    std::vector<float> left_;
    std::vector<float> right_;
    std::atomic<int64_t> first_{-1};
    std::atomic<double> bar_{0.0};
    std::atomic<int64_t> frames_{0};
    JackCycleWatch watch_;
};

// A sound that starts after a stretch of silence: its first frame and its loudest level.
struct Onset {
    int64_t at = 0;
    float peak = 0.0f;
};

// The onsets in [from, to): a frame above `threshold` after at least `gap` frames at or below it.
std::vector<Onset> Onsets(const std::vector<float>& x, int64_t from, int64_t to, float threshold,
                          int64_t gap) {
    std::vector<Onset> found;
    int64_t quiet = gap;
    for (int64_t n = from; n < to; ++n) {
        const float v = std::fabs(x[static_cast<size_t>(n)]);
        if (v > threshold) {
            if (quiet >= gap) found.push_back({n, v});
            if (!found.empty()) found.back().peak = std::max(found.back().peak, v);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

bool IsTrackState(const json& m, const char* track) {
    return m.value("type", "") == "trackState" && m.value("trackId", "") == track;
}

// One run at `bpm` on a server of its own; `disturbance` tells what the server dropped meanwhile, and
// `drifted` the larger drift of the two loops in frames (-1 when not measured).
void LoopsOnTheGrid(double bpm, int bars_played, int run, std::string& disturbance, double& drifted) {
    drifted = -1.0;
    // The bar in frames, with its fraction; `bar` is the nearest whole number.
    const double exact_bar = 4.0 * 60.0 * kRate / bpm;
    const auto bar = static_cast<int64_t>(std::llround(exact_bar));
    ASSERT_NE(bar % 256, 0) << "the bar must not be a whole number of blocks";
    // Whole bars in frames, fraction and all, rounded to the frame.
    auto bars_of = [exact_bar](int64_t bars) {
        return static_cast<int64_t>(std::llround(static_cast<double>(bars) * exact_bar));
    };

    PrivateJackServer server("quillvar-bar-grid-" + std::to_string(run) + "-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    ClickClient clicks(static_cast<size_t>(kRate * 120 + bars_played * bar));
    std::string why;
    ASSERT_TRUE(clicks.Open(server.name(), why)) << why;

    TempAppData app_data;
    // No fades: a take plays back its own samples. Level 1 diagnostics: the program logs the device
    // cycles it missed.
    json prefs = JackSessionPreferences();
    prefs.update({{"diagnosticLoggingEnabled", true},
                  {"diagnosticLogLevel", 1},
                  {"totalTracks", 2},
                  {"quantize_modes", {1, 2}},
                  {"metronomeOn", true},
                  {"layerFadeInMs", 0},
                  {"layerFadeOutMs", 0}});
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(clicks.Connect(why)) << why;

    int sent = 0;
    auto request = [&](json r) {
        const std::string type = r["type"];
        r["requestId"] = "q" + std::to_string(++sent);
        page.Send(r);
        const json ack = page.WaitForAck(type);
        EXPECT_EQ(ack.value("ok", false), true) << type << ": " << ack << " " << page.Seen();
    };
    // Reads the page's messages until `pred` holds (null after a generous wait).
    auto wait_for = [&page](const std::function<bool(const json&)>& pred, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        json found;
        page.WaitFor([&](const json& m) {
            if (pred(m)) found = m;
            return found.is_object() || std::chrono::steady_clock::now() >= until;
        });
        return found;
    };
    auto play_on = [&](double seconds) { wait_for([](const json&) { return false; }, seconds); };
    // Waits until the test's client has kept frame `n`.
    auto frames_until = [&](int64_t n) {
        while (clicks.Frames() < n) play_on(0.1);
    };

    for (const char* track : {"t1", "t2"}) {
        request({{"type", "toggleTrackArm"}, {"trackId", track}});
        request({{"type", "toggleTrackLayersRandomPanning"}, {"trackId", track}});
        request({{"type", "setTrackInputChannels"}, {"trackId", track}, {"channels", {0, 1}}});
        // Playback monitoring: the input is never heard, only the takes.
        request({{"type", "setTrackMonitorStyle"}, {"trackId", track}, {"mode", 2}});
    }
    request({{"type", "setTrackPan"}, {"trackId", "t1"}, {"value", -1.0}});
    request({{"type", "setTrackPan"}, {"trackId", "t2"}, {"value", 1.0}});
    request({{"type", "tempo:set"}, {"bpm", bpm}});
    request({{"type", "metronome:setEnabled"}, {"enabled", true}});
    request({{"type", "metronome:setRoute"}, {"toPfl", false}});
    request({{"type", "transportPlay"}});

    // What the server drops from here on moves the program's time against the test's.
    const std::filesystem::path log_file = app_data.folder() / "quillvar_log.txt";
    const JackCycleWatch::Counts watched_from = clicks.Disturbances();
    const uint64_t program_lost_from = program_page::ProgramLostCycles(log_file);
    const uint64_t underflows_from = program_page::ProgramOutputUnderflows(log_file);
    bool measured = false;
    auto measure = [&] {
        if (measured) return;
        measured = true;
        play_on(0.7);  // the program logs its count every half second
        disturbance = program_page::DescribeDisturbance(
            watched_from, clicks.Disturbances(),
            program_page::ProgramLostCycles(log_file) - program_lost_from,
            program_page::ProgramOutputUnderflows(log_file) - underflows_from);
    };
    struct AtExit {
        std::function<void()> f;
        ~AtExit() { f(); }
    } measure_at_exit{measure};

    // The bar grid, from the metronome: its accent (full level) on each bar line, the beats at half.
    const int64_t listen_from = clicks.Frames() + bar / 2;
    frames_until(listen_from + 3 * bar);
    const std::vector<Onset> metronome =
        Onsets(clicks.Side(0), listen_from, listen_from + 3 * bar, 1e-3f, bar / 8);
    ASSERT_GE(metronome.size(), 8u) << "the metronome is not heard";
    float loudest = 0.0f;
    for (const Onset& o : metronome) loudest = std::max(loudest, o.peak);
    int64_t grid = -1;  // a bar line, in the client's frames
    for (const Onset& o : metronome)
        if (o.peak > 0.75f * loudest) grid = o.at;
    ASSERT_GE(grid, 0);
    request({{"type", "metronome:setEnabled"}, {"enabled", false}});
    // Three eighths into the bar: the takes' seams, on the bar lines, stay far from the click whatever
    // the program's latency.
    const int64_t first_click = grid + bars_of((clicks.Frames() - grid) / bar + 1) + 3 * bar / 8;
    clicks.Click(first_click, exact_bar);
    // The program hears the clicks before any take starts.
    frames_until(first_click + bar);

    const JackCycleWatch::Counts takes_watched_from = clicks.Disturbances();
    const uint64_t takes_lost_from = program_page::ProgramLostCycles(log_file);
    const uint64_t takes_underflows_from = program_page::ProgramOutputUnderflows(log_file);
    // Track 1: a one-bar take, from the next bar line to the one after.
    request({{"type", "fireTrack"}, {"trackId", "t1"}});
    ASSERT_TRUE(wait_for([](const json& m) { return IsTrackState(m, "t1") && m["isRecording"] == true; }, 10)
                    .is_object())
        << page.Seen();
    ASSERT_TRUE(wait_for(
                    [](const json& m) {
                        return IsTrackState(m, "t1") && m["isRecording"] == false && m["isPlaying"] == true;
                    },
                    10)
                    .is_object())
        << "the one-bar take did not end: " << page.Seen();
    const int64_t one_bar_from = clicks.Frames();

    // Track 2: a four-bar take; the second press, in its fourth bar, ends it on the line after.
    request({{"type", "fireTrack"}, {"trackId", "t2"}});
    bool recording = false;
    int bar_at_start = -1;
    ASSERT_TRUE(wait_for(
                    [&](const json& m) {
                        if (IsTrackState(m, "t2") && m["isRecording"] == true) recording = true;
                        if (recording && m.value("type", "") == "stateChanged" &&
                            m.value("what", "") == "transport")
                            bar_at_start = m.value("bar", -1);
                        return bar_at_start >= 0;
                    },
                    10)
                    .is_object())
        << page.Seen();
    ASSERT_TRUE(wait_for(
                    [&](const json& m) {
                        return m.value("type", "") == "stateChanged" && m.value("what", "") == "transport" &&
                               m.value("bar", -1) >= bar_at_start + 3 && m.value("phase", 1.0) < 0.5;
                    },
                    20)
                    .is_object())
        << page.Seen();
    request({{"type", "fireTrack"}, {"trackId", "t2"}});
    ASSERT_TRUE(wait_for(
                    [](const json& m) {
                        return IsTrackState(m, "t2") && m["isRecording"] == false && m["isPlaying"] == true;
                    },
                    10)
                    .is_object())
        << "the four-bar take did not end: " << page.Seen();
    const int64_t four_bars_from = clicks.Frames();
    clicks.Click(-1, exact_bar);
    // A cycle lost while the takes were cut moves one take's click against the other's.
    play_on(0.7);  // the program logs its count every half second
    const std::string takes_disturbed = program_page::DescribeDisturbance(
        takes_watched_from, clicks.Disturbances(),
        program_page::ProgramLostCycles(log_file) - takes_lost_from,
        program_page::ProgramOutputUnderflows(log_file) - takes_underflows_from);

    // The loops play on alone.
    const int64_t end = four_bars_from + bars_played * bar;
    ASSERT_LT(end, clicks.Capacity());
    frames_until(end);
    measure();
    const bool disturbed = !disturbance.empty();

    // Each side holds one loop: its clicks come whole bars apart within 1 ms, and nothing else sounds
    // between them (a seam click, a doubled or a drifting click would). A cycle lost meanwhile moves the
    // rest of the recording by whole blocks (or repeats one, or leaves one silent), both sides alike: a
    // step of whole blocks is let through only when the server did drop cycles. The bars are not whole
    // blocks, so a loop cut or closed on a block boundary instead of the bar line still shows. The first
    // bar after a take ended may start inside the loop: it is left out.
    struct Side {
        const char* what;
        int k;
        int64_t from;
    };
    // The distance of `a` from the nearest whole number of blocks.
    auto off_blocks = [](int64_t a) { return a - (a >= 0 ? a + 128 : a - 128) / 256 * 256; };
    std::vector<Onset> heard[2];
    for (const Side& side :
         {Side{"one-bar loop", 0, one_bar_from + bar}, Side{"four-bar loop", 1, four_bars_from + bar}}) {
        SCOPED_TRACE(side.what);
        const std::vector<float>& x = clicks.Side(side.k);
        heard[side.k] = Onsets(x, side.from, end, 0.02f, bar / 4);
        const std::vector<Onset>& h = heard[side.k];
        ASSERT_GE(h.size() * 2, static_cast<size_t>((end - side.from) / bar))
            << "the loop does not play a click a bar";
        int exact = 0;
        int moved = 0;
        int off = 0;
        std::vector<int64_t> aways;  // of the clicks on their bars, in order
        // Where the clicks should lie: whole bars on from the first, moved by the whole blocks each
        // lost cycle moved the recording.
        int64_t anchor = h.front().at;
        int64_t bars_on = 0;
        for (size_t i = 1; i < h.size(); ++i) {
            bars_on += std::max<int64_t>(1, (h[i].at - h[i - 1].at + bar / 2) / bar);
            const int64_t away = h[i].at - anchor - bars_of(bars_on);
            const int64_t blocks = away - off_blocks(away);
            if (std::abs(away) <= kTolerance) {
                ++exact;
                aways.push_back(away);
            } else if (disturbed && std::abs(away - blocks) <= kTolerance && std::abs(blocks) <= bar / 8) {
                ++moved;
                anchor += blocks;
                aways.push_back(away - blocks);
            } else {
                if (off++ < 5)
                    ADD_FAILURE() << "the click at frame " << h[i].at << " is " << away
                                  << " frames off the bar it should lie on (bar " << bar << ")";
                anchor = h[i].at;
                bars_on = 0;
            }
            // A repeated cycle may copy a click into the blocks right after it; nothing else may sound.
            const int64_t copies = disturbed ? bar / 8 : 0;
            float stray = 0.0f;
            int64_t stray_at = -1;
            for (int64_t n = h[i - 1].at + kClickFrames + kTolerance + copies; n < h[i].at - kTolerance;
                 ++n) {
                const float v = std::fabs(x[static_cast<size_t>(n)]);
                if (v > stray) {
                    stray = v;
                    stray_at = n;
                }
            }
            EXPECT_LT(stray, 1e-3f) << "a sound at frame " << stray_at << " between the clicks at "
                                    << h[i - 1].at << " and " << h[i].at;
        }
        EXPECT_EQ(off, 0) << "clicks off the bar";
        // A loop drifting off the grid by a fraction of a frame a bar stays inside 1 ms for many bars:
        // its clicks then lie ever later (or earlier) than the grid puts them. Those of the last eight
        // bars must lie where those of the first eight did, to within a few frames of onset jitter
        // (at 123 BPM a loop restarted at its own length drifts by 7 frames or more over these bars).
        double drift = 0.0;
        if (aways.size() >= 16) {
            for (size_t k = 0; k < 8; ++k)
                drift += static_cast<double>(aways[aways.size() - 1 - k] - aways[k]) / 8.0;
            EXPECT_LE(std::fabs(drift), 4.0) << "the loop drifts off the bar grid over " << aways.size()
                                             << " bars (bar " << exact_bar << " frames)";
            drifted = std::max(drifted, std::fabs(drift));
        }
        std::printf("%.0f BPM, %s: %d bars exact, %d moved by lost cycles (%s), drift %.1f frames\n", bpm,
                    side.what, exact, moved, disturbed ? disturbance.c_str() : "no cycle lost", drift);
        std::fflush(stdout);
    }
    // Both loops click at the same place in every bar they share: both takes were cut from the same
    // click on the same bar lines, and a cycle lost while they play moves both sides alike. A cycle lost
    // while the takes were cut moves a click within its take by whole blocks; then the four-bar loop's
    // distance from the one-bar loop is whole blocks, and the same four bars later.
    {
        std::vector<std::pair<int64_t, int64_t>> apart;  // bar, distance
        int off = 0;
        for (const Onset& one : heard[0]) {
            if (one.at < four_bars_from + bar) continue;
            int64_t nearest = -1;
            for (const Onset& four : heard[1])
                if (nearest < 0 || std::abs(four.at - one.at) < std::abs(nearest - one.at)) nearest = four.at;
            const int64_t d = nearest - one.at;
            const int64_t bar_index = (one.at - four_bars_from + bar / 2) / bar;
            const bool ok = takes_disturbed.empty()
                                ? std::abs(d) <= kTolerance
                                : std::abs(off_blocks(d)) <= kTolerance && std::abs(d) < bar / 4;
            if (!ok && off++ < 5)
                ADD_FAILURE() << "the one-bar loop clicks at frame " << one.at
                              << ", the four-bar loop nearest at " << nearest;
            for (const auto& [b, before] : apart)
                if (b == bar_index - 4 && std::abs(d - before) > kTolerance && off++ < 5)
                    ADD_FAILURE() << "the four-bar loop is " << d << " frames from the one-bar loop in bar "
                                  << bar_index << ", " << before << " four bars before";
            apart.emplace_back(bar_index, d);
        }
        EXPECT_EQ(off, 0) << "the loops click at different places in the bar";
        EXPECT_GE(apart.size(), static_cast<size_t>(bars_played / 2)) << "the loops do not play together";
        std::printf("%.0f BPM: %zu bars compared between the loops%s\n", bpm, apart.size(),
                    takes_disturbed.empty()
                        ? ""
                        : (", to whole blocks: " + takes_disturbed + " while the takes were cut").c_str());
        std::fflush(stdout);
    }

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

struct GridCase {
    const char* what;
    double bpm;
    int bars_played;  // after the four-bar take ended
};

class LoopBarGridEndToEnd : public ::testing::TestWithParam<GridCase> {};

TEST_P(LoopBarGridEndToEnd, RecordedLoopsClickOnTheBarGridForEveryBar) {
    const GridCase& c = GetParam();
    int run = 0;
    // The drift is measured with the whole blocks lost cycles moved taken out, so a run the server
    // disturbed still shows it: a drift in every run that measured one fails even when each run was
    // disturbed (and so only retried).
    double least_drift = -1.0;
    program_page::RetryDisturbedRuns(3, [&] {
        std::string disturbance;
        double drifted = -1.0;
        LoopsOnTheGrid(c.bpm, c.bars_played, ++run, disturbance, drifted);
        if (drifted >= 0.0) least_drift = least_drift < 0.0 ? drifted : std::min(least_drift, drifted);
        return disturbance;
    });
    EXPECT_LE(least_drift, 4.0) << "the loops drift off the bar grid in every run";
}

// A bar of 88200 frames is 344.53 blocks of 256, one of 52920 is 206.72, one of 86048.78 (a whole
// number of frames neither) 336.13.
INSTANTIATE_TEST_SUITE_P(Tempos, LoopBarGridEndToEnd,
                         ::testing::Values(GridCase{"At120Bpm", 120.0, 10}, GridCase{"At200Bpm", 200.0, 16},
                                           GridCase{"At123Bpm", 123.0, 40}),
                         [](const ::testing::TestParamInfo<GridCase>& info) { return info.param.what; });

}  // namespace
