// Recording and overdubbing from the page with the real program on a JACK dummy server of the test's
// own (started as scripts/jack-dummy.sh does): a JACK client of the test plays a known noise signal
// into the program's inputs and records the program's first output, both on one frame counter; a
// WebSocket client arms a track, records two bars into a cell and overdubs a second layer. The
// program's output must then hold the sum of both takes at equal level, each looping every two bars
// with its loop start on a bar line; while the first take records nothing is heard (playback
// monitoring); a cleared cell is silent. The dummy server may lose or delay whole blocks under load
// (the program then ramps its output back in), so the alignment of input and output is found by
// correlation, block by block, and may move by whole blocks; the sum may not be wrong. A cycle the
// server runs without the program loses that period's input, and one it runs without the test's client
// feeds the program that client's previous block again: either puts a step into a take that the
// program cannot know of. Such a run is told by the cycles and xruns both sides saw, and run again.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/jack_disturbance.h"
#include "web_bridge/jack_test_client.h"
#include "web_bridge/program_jack_ports.h"
#include "web_bridge/program_page_client.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

extern char** environ;

namespace {

using program_page::JackCycleWatch;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::PrivateJackServer;
using program_page::Program;
using program_page::ProgramJackPorts;
using program_page::StartPageSession;

constexpr int kRate = 44100;
constexpr int64_t kBlock = 256;  // the dummy server's period
// The session plays at a tempo whose bar is a whole number of blocks (375 of 256 frames). Bar lines are
// handled between blocks, so at other tempos a take starts and ends on the first block edge after its
// bar line and loops at its own length, a few frames off the bar.
constexpr double kBpm = 110.25;
constexpr int64_t kBar = 96000;  // 4/4 at kBpm
static_assert(kBar == static_cast<int64_t>(4 * 60 * kRate / kBpm) && kBar % kBlock == 0);
constexpr int64_t kLoop = 2 * kBar;  // each take is two bars
// Alignment is found anew for every block of the test client: the server loses or delays whole
// blocks only, so a block holds the program's output at one offset from the input, or none at all.
constexpr int64_t kWindow = kBlock;
constexpr int64_t kMaxRoundTrip = 64 * kBlock;

// White noise as a function of the test client's frame counter: a window of it lines up with the
// output at one offset only.
float Noise(int64_t n, uint64_t seed) {
    uint64_t x = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull + seed;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<float>(static_cast<double>(x >> 40) / static_cast<double>(1ull << 24) * 2.0 - 1.0);
}
float SignalA(int64_t n) { return 0.3f * Noise(n, 1); }
float SignalB(int64_t n) { return 0.2f * Noise(n, 2); }
using Signal = float (*)(int64_t);

// Plays signal A, signal B or silence into the program's first two inputs and keeps what the program's
// first output played, frame for frame on the same counter. The buffer is sized before the client
// starts, so the process callback never allocates.
class SignalClient {
public:
    enum Mode { kSilence = 0, kA = 1, kB = 2 };

    explicit SignalClient(size_t frames) : captured_(frames, 0.0f) {}
    ~SignalClient() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    // Opens the client on the server `server`, which may take a few seconds to come up.
    bool Open(const std::string& server, std::string& why) {
        client_ = program_page::OpenJackTestClient("quillvar-record-test", server);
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
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &SignalClient::Process, this);
        watch_.Attach(client_);
        if (out_[0] == nullptr || out_[1] == nullptr || in_ == nullptr || jack_activate(client_) != 0) {
            why = "the test's ports could not be set up";
            return false;
        }
        return true;
    }
    // Joins the program, the one client on the test's server besides the hardware stand-in and us: our
    // outputs into its first two inputs, its first output into ours. The program registers its ports
    // once its stream runs, so this waits a few seconds.
    bool Connect(std::string& why) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::vector<std::string> inputs = ProgramPorts(JackPortIsInput);
            const std::vector<std::string> outputs = ProgramPorts(JackPortIsOutput);
            if (inputs.size() >= 2 && !outputs.empty()) {
                bool ok = jack_connect(client_, jack_port_name(out_[0]), inputs[0].c_str()) == 0;
                ok = ok && jack_connect(client_, jack_port_name(out_[1]), inputs[1].c_str()) == 0;
                ok = ok && jack_connect(client_, outputs[0].c_str(), jack_port_name(in_)) == 0;
                if (!ok) why = "could not connect to " + inputs[0];
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why = "the program has no JACK input and output ports";
        return false;
    }
    void SetMode(Mode mode) { mode_.store(mode, std::memory_order_release); }
    int64_t Frames() const { return frames_.load(std::memory_order_acquire); }
    // The output at frame `n`; valid below Frames().
    float At(int64_t n) const { return captured_[static_cast<size_t>(n)]; }
    int64_t Capacity() const { return static_cast<int64_t>(captured_.size()); }
    // The cycles this client missed and the server's xruns so far.
    JackCycleWatch::Counts Disturbances() const { return watch_.Now(); }

private:
    std::vector<std::string> ProgramPorts(unsigned long flags) const {
        return ProgramJackPorts(client_, flags);
    }

    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<SignalClient*>(arg);
        self->watch_.Cycle(self->client_, frames);
        auto* l = static_cast<float*>(jack_port_get_buffer(self->out_[0], frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(self->out_[1], frames));
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->in_, frames));
        const int mode = self->mode_.load(std::memory_order_acquire);
        const int64_t start = self->frames_.load(std::memory_order_relaxed);
        const int64_t kept = std::clamp<int64_t>(self->Capacity() - start, 0, frames);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const int64_t n = start + i;
            const float v = mode == kA ? SignalA(n) : mode == kB ? SignalB(n) : 0.0f;
            l[i] = v;
            r[i] = v;
        }
        std::copy(in, in + kept, self->captured_.begin() + start);
        self->frames_.store(start + kept, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_[2] = {nullptr, nullptr};
    jack_port_t* in_ = nullptr;
    std::vector<float> captured_;
    std::atomic<int> mode_{kSilence};
    std::atomic<int64_t> frames_{0};
    JackCycleWatch watch_;
};

// out(n) ~ gain x signal(n - offset) over a window.
struct Alignment {
    int64_t offset = 0;
    double correlation = 0.0;
};

// The offset among `candidates` at which the window of output from `at` correlates best with the signal.
Alignment BestOffset(const SignalClient& out, Signal signal, int64_t at,
                     const std::vector<int64_t>& candidates) {
    constexpr int64_t length = kWindow;
    std::vector<float> y(static_cast<size_t>(length));
    double yy = 0.0;
    for (int64_t i = 0; i < length; ++i) {
        y[static_cast<size_t>(i)] = out.At(at + i);
        yy += double(y[static_cast<size_t>(i)]) * y[static_cast<size_t>(i)];
    }
    Alignment best;
    for (int64_t e : candidates) {
        double xy = 0.0, xx = 0.0;
        for (int64_t i = 0; i < length; ++i) {
            const double x = signal(at + i - e);
            xy += x * y[static_cast<size_t>(i)];
            xx += x * x;
        }
        const double r = xy / std::sqrt(xx * yy + 1e-30);
        if (r > best.correlation) best = {e, r};
    }
    return best;
}

// Offsets a take can play at: the round trip through the program plus a few whole loops.
std::vector<int64_t> AllOffsets() {
    std::vector<int64_t> all;
    for (int64_t loops = 0; loops <= 8; ++loops)
        for (int64_t e = 0; e < kMaxRoundTrip; ++e) all.push_back(loops * kLoop + e);
    return all;
}
// The offsets a known one can move to by whole lost or doubled blocks, or by one loop at a wrap.
std::vector<int64_t> Neighbours(int64_t offset) {
    std::vector<int64_t> near;
    for (int64_t loops = -1; loops <= 1; ++loops)
        for (int64_t blocks = -8; blocks <= 8; ++blocks)
            near.push_back(offset + loops * kLoop + blocks * kBlock);
    return near;
}

// The fit of one window of output to a sum of takes.
struct WindowFit {
    int64_t start = 0;
    std::vector<int64_t> offsets;  // one per signal
    std::vector<double> gains;
    double residual = 1.0;  // residual energy relative to the output's
    bool aligned = true;    // every signal correlated clearly
};

// Fits each block of [from, to) to gain_k x signal_k(n - offset_k), following each offset from block to
// block. A silent block, the few after it, or one where a take lines up at no offset, is left out. (Takes
// start and end on bar lines, which fall on block edges, so no block holds a take's loop seam.)
std::vector<WindowFit> FitWindows(const SignalClient& out, const std::vector<Signal>& signals, int64_t from,
                                  int64_t to) {
    std::vector<WindowFit> fits;
    std::vector<std::optional<int64_t>> known(signals.size());
    int64_t last_silent = -kLoop;
    for (int64_t w = (from + kWindow - 1) / kWindow * kWindow; w + kWindow <= to; w += kWindow) {
        WindowFit fit;
        fit.start = w;
        bool silent = true;
        for (int64_t n = w; n < w + kWindow && silent; ++n) silent = out.At(n) == 0.0f;
        for (size_t k = 0; k < signals.size() && !silent; ++k) {
            Alignment best = BestOffset(out, signals[k], w, known[k] ? Neighbours(*known[k]) : AllOffsets());
            if (best.correlation < 0.3 && known[k]) best = BestOffset(out, signals[k], w, AllOffsets());
            fit.aligned = fit.aligned && best.correlation > 0.3;
            fit.offsets.push_back(best.offset);
            if (best.correlation > 0.3) known[k] = best.offset;
        }
        fit.aligned = fit.aligned && !silent;
        if (fit.aligned) {
            // Least squares for the gains (two takes at most: a 2x2 system).
            const size_t m = signals.size();
            double a[2][2] = {}, b[2] = {}, yy = 0.0;
            for (int64_t n = w; n < w + kWindow; ++n) {
                double x[2] = {};
                for (size_t k = 0; k < m; ++k) x[k] = signals[k](n - fit.offsets[k]);
                const double y = out.At(n);
                yy += y * y;
                for (size_t i = 0; i < m; ++i) {
                    b[i] += x[i] * y;
                    for (size_t j = 0; j < m; ++j) a[i][j] += x[i] * x[j];
                }
            }
            if (m == 1) {
                fit.gains = {b[0] / a[0][0]};
            } else {
                const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
                fit.gains = {(b[0] * a[1][1] - b[1] * a[0][1]) / det,
                             (a[0][0] * b[1] - a[1][0] * b[0]) / det};
            }
            double rr = 0.0;
            for (int64_t n = w; n < w + kWindow; ++n) {
                double e = out.At(n);
                for (size_t k = 0; k < m; ++k) e -= fit.gains[k] * signals[k](n - fit.offsets[k]);
                rr += e * e;
            }
            fit.residual = rr / (yy + 1e-30);
            // After blocks it could not fill in time the program ramps its output back in over a few
            // milliseconds.
            if (fit.residual >= 1e-4 && w - last_silent <= 4 * kWindow) fit.aligned = false;
        }
        if (silent) last_silent = w;
        fits.push_back(fit);
    }
    return fits;
}

// Where take `k` of a two-take fit starts its loop again: `at` is the output frame, `offset` the take's
// offset from there on, so `at - offset` is the input frame the take's first sample was recorded from.
// Noise at two offsets agrees within the tolerance now and then, so the frames right at the seam may fit
// both offsets: the seam then lies anywhere in [at, at + slack].
struct Seam {
    int64_t at = 0;
    int64_t offset = 0;
    int64_t slack = 0;
};

// The first seam of take `k`: between two aligned windows whose offsets for it differ by one loop
// (give or take the few whole blocks the server may lose meanwhile), the frames from where 16 in a row
// fit only the later offset, right after 16 that fit only the earlier one (the other take may wrap in
// the same stretch). "Only" allows the other offset a few chance fits: a stretch must fit one offset
// throughout and the other in fewer than half its frames. A pair where a lost block and the seam fall
// together is passed over.
std::optional<Seam> LoopSeam(const SignalClient& out, const std::vector<Signal>& signals,
                             const std::vector<WindowFit>& fits, size_t k) {
    constexpr int64_t kRun = 16;
    const size_t o = 1 - k;
    for (size_t i = 0; i < fits.size(); ++i) {
        const WindowFit& a = fits[i];
        if (!a.aligned) continue;
        for (size_t j = i + 1; j < fits.size() && j <= i + 4; ++j) {
            const WindowFit& c = fits[j];
            if (!c.aligned) continue;
            const int64_t moved = c.offsets[k] - a.offsets[k] - kLoop;
            if (moved % kBlock != 0 || std::abs(moved) > 8 * kBlock) break;
            // Whether frame n is explained with take k at `ek` and the other take at either offset.
            auto explained = [&](int64_t n, int64_t ek) {
                for (int64_t eo : {a.offsets[o], c.offsets[o]}) {
                    const double model = c.gains[k] * signals[k](n - ek) + c.gains[o] * signals[o](n - eo);
                    if (std::fabs(out.At(n) - model) < 1e-3) return true;
                }
                return false;
            };
            auto only = [&](int64_t from, int64_t ek, int64_t other) {
                int64_t by_other = 0;
                for (int64_t n = from; n < from + kRun; ++n) {
                    if (!explained(n, ek)) return false;
                    if (explained(n, other)) ++by_other;
                }
                return by_other < kRun / 2;
            };
            auto seam_at = [&](int64_t n) {
                return only(n, c.offsets[k], a.offsets[k]) && only(n - kRun, a.offsets[k], c.offsets[k]);
            };
            for (int64_t n = a.start + kRun; n + kRun <= c.start + kWindow; ++n) {
                if (!seam_at(n)) continue;
                int64_t last = n;
                while (seam_at(last + 1)) ++last;
                return Seam{n, c.offsets[k], last - n};
            }
            break;
        }
    }
    return std::nullopt;
}

// The offset of take `k` in the first aligned block from frame `at` on.
std::optional<int64_t> OffsetAt(const std::vector<WindowFit>& fits, size_t k, int64_t at) {
    for (const WindowFit& f : fits)
        if (f.aligned && f.start >= at) return f.offsets[k];
    return std::nullopt;
}

// Take `k`'s offsets through `fits` as runs ("from frame: offset x windows", "-" for unaligned
// windows), for a failure message.
std::string DescribeOffsets(const std::vector<WindowFit>& fits, size_t k) {
    std::string out;
    size_t i = 0;
    while (i < fits.size()) {
        size_t j = i;
        const bool aligned = fits[i].aligned;
        const int64_t offset = aligned ? fits[i].offsets[k] : 0;
        while (j < fits.size() && fits[j].aligned == aligned && (!aligned || fits[j].offsets[k] == offset))
            ++j;
        out += "\n  " + std::to_string(fits[i].start) + ": " + (aligned ? std::to_string(offset) : "-") +
               " x" + std::to_string(j - i);
        i = j;
    }
    return out;
}

bool IsTrackState(const json& m) {
    return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1";
}

// One run of the test on a JACK server of its own; `disturbance` tells what the server dropped from
// the first take on (empty when nothing).
void RecordAndOverdub(int run, std::string& disturbance) {
    PrivateJackServer server("quillvar-record-" + std::to_string(run) + "-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    SignalClient signal(static_cast<size_t>(kRate) * 100);
    std::string why;
    ASSERT_TRUE(signal.Open(server.name(), why)) << why;

    TempAppData app_data;
    // Takes that start and end on bar lines (quantise mode 2; mode 1 would cut every take to one bar)
    // and have no fades, so the output is the input itself, scaled.
    // Level 1 diagnostics: the program logs the device cycles it missed.
    json prefs = JackSessionPreferences();
    prefs.update({{"diagnosticLoggingEnabled", true},
                  {"diagnosticLogLevel", 1},
                  {"quantize_modes", {2}},
                  {"layerFadeInMs", 0},
                  {"layerFadeOutMs", 0}});
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(signal.Connect(why)) << why;

    int sent = 0;
    auto request = [&](json r) {
        const std::string type = r["type"];
        r["requestId"] = "q" + std::to_string(++sent);
        page.Send(r);
        const json ack = page.WaitForAck(type);
        EXPECT_EQ(ack.value("ok", false), true) << type << ": " << ack << " " << page.Seen();
    };
    // Waits a few seconds at most for the track's state to satisfy `pred`.
    auto wait_state = [&page](const char* what, const std::function<bool(const json&)>& pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        json last;
        bool seen = false;
        page.WaitFor([&](const json& s) {
            if (IsTrackState(s)) {
                last = s;
                seen = pred(s);
            }
            return seen || std::chrono::steady_clock::now() >= until;
        });
        EXPECT_TRUE(seen) << what << "; last track state: " << last;
        return seen;
    };
    // Keeps reading the page's messages while the session plays on.
    auto play_on = [&page](double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        page.WaitFor([until](const json&) { return std::chrono::steady_clock::now() >= until; });
    };

    request({{"type", "toggleTrackArm"}, {"trackId", "t1"}});
    ASSERT_TRUE(wait_state("armed", [](const json& s) { return s["armed"] == true; }));
    request({{"type", "toggleTrackLayersRandomPanning"}, {"trackId", "t1"}});
    request({{"type", "setTrackInputChannels"}, {"trackId", "t1"}, {"channels", {0, 1}}});
    // Playback monitoring: the input is never heard, only the takes.
    request({{"type", "setTrackMonitorStyle"}, {"trackId", "t1"}, {"mode", 2}});
    ASSERT_TRUE(wait_state("set up", [](const json& s) {
        return s["layersRandomPanning"] == false && s["inChannels"] == json::array({0, 1}) &&
               s["quantizeMode"] == 2 && s["monitorStyle"] == 2;
    }));
    request({{"type", "tempo:set"}, {"bpm", kBpm}});
    request({{"type", "transportPlay"}});

    // A take of two bars: it starts on the next bar line and the second press, made inside its second
    // bar, ends it on the bar line after. Returns the test client's frames at start and end.
    struct Take {
        int64_t started = 0;
        int64_t ended = 0;
    };
    auto take = [&](SignalClient::Mode mode) -> std::optional<Take> {
        signal.SetMode(mode);
        Take t;
        request({{"type", "fireTrack"}, {"trackId", "t1"}});
        if (!wait_state("recording", [](const json& s) { return s["isRecording"] == true; }))
            return std::nullopt;
        t.started = signal.Frames();
        play_on(1.25 * kBar / kRate);
        request({{"type", "fireTrack"}, {"trackId", "t1"}});
        if (!wait_state("take ended",
                        [](const json& s) { return s["isRecording"] == false && s["isPlaying"] == true; }))
            return std::nullopt;
        t.ended = signal.Frames();
        signal.SetMode(SignalClient::kSilence);
        return t;
    };
    // What the server drops from here on can put a step into a take or its playback.
    const std::filesystem::path log_file = app_data.folder() / "quillvar_log.txt";
    const JackCycleWatch::Counts watched_from = signal.Disturbances();
    const uint64_t program_lost_from = program_page::ProgramLostCycles(log_file);
    const uint64_t underflows_from = program_page::ProgramOutputUnderflows(log_file);
    bool measured = false;
    auto measure = [&] {
        if (measured) return;
        measured = true;
        // The program logs its count every half second.
        play_on(0.7);
        disturbance = program_page::DescribeDisturbance(
            watched_from, signal.Disturbances(),
            program_page::ProgramLostCycles(log_file) - program_lost_from,
            program_page::ProgramOutputUnderflows(log_file) - underflows_from);
    };
    struct AtExit {
        std::function<void()> f;
        ~AtExit() { f(); }
    } measure_at_exit{measure};
    const std::optional<Take> first = take(SignalClient::kA);
    ASSERT_TRUE(first.has_value());
    play_on(1.0);
    const std::optional<Take> second = take(SignalClient::kB);
    ASSERT_TRUE(second.has_value());
    play_on(3.2 * kLoop / kRate);
    const int64_t end = signal.Frames();
    ASSERT_LT(end, signal.Capacity());
    measure();
    // Where a failing block lies against the takes tells a fault of the overdub from one of the loop.
    SCOPED_TRACE("test client frames: first take " + std::to_string(first->started) + ".." +
                 std::to_string(first->ended) + ", overdub " + std::to_string(second->started) + ".." +
                 std::to_string(second->ended));

    // While the first take records, playback monitoring plays nothing of it.
    float while_recording = 0.0f;
    for (int64_t n = first->started + kRate / 4; n < first->ended - kRate / 2; ++n)
        while_recording = std::max(while_recording, std::fabs(signal.At(n)));
    EXPECT_EQ(while_recording, 0.0f) << "the input was heard while the first take recorded";

    // The first take alone, from after it ended until the overdub ends: one signal, one gain.
    const std::vector<WindowFit> alone =
        FitWindows(signal, {SignalA}, first->ended + kRate / 4, second->ended);
    ASSERT_FALSE(alone.empty());
    double gain = 0.0;
    int aligned_alone = 0;
    for (const WindowFit& f : alone) {
        if (!f.aligned) continue;
        ++aligned_alone;
        if (gain == 0.0) gain = f.gains[0];
        EXPECT_LT(f.residual, 1e-4) << "the first take is not all the output at " << f.start;
        EXPECT_NEAR(f.gains[0], gain, 0.01 * gain) << "at " << f.start;
    }
    ASSERT_GT(aligned_alone, static_cast<int>(alone.size() * 9 / 10)) << "the first take does not play";
    EXPECT_GT(gain, 0.1);

    // After the overdub: both takes, at the first take's level, and nothing else.
    const int64_t both_from = second->ended + kRate / 4;
    const std::vector<WindowFit> both = FitWindows(signal, {SignalA, SignalB}, both_from, end);
    int aligned_both = 0;
    for (const WindowFit& f : both) {
        if (!f.aligned) continue;
        ++aligned_both;
        EXPECT_LT(f.residual, 1e-4) << "the output is not the sum of the takes at " << f.start;
        EXPECT_NEAR(f.gains[0], gain, 0.01 * gain) << "first take at " << f.start;
        EXPECT_NEAR(f.gains[1], gain, 0.01 * gain) << "second take at " << f.start;
    }
    ASSERT_GT(aligned_both, static_cast<int>(both.size() * 9 / 10)) << "the takes do not both play";

    // Each take loops every two bars and both were recorded from a bar line on, so their loops start
    // again a whole number of bars apart in the program's time. The output's time differs from it by
    // the blocks the server lost or delayed in between, which move the first take's offset by as much.
    const std::optional<Seam> seam_a = LoopSeam(signal, {SignalA, SignalB}, both, 0);
    const std::optional<Seam> seam_b = LoopSeam(signal, {SignalA, SignalB}, both, 1);
    ASSERT_TRUE(seam_a.has_value()) << "the first take's loop seam was not found; its offsets:"
                                    << DescribeOffsets(both, 0);
    ASSERT_TRUE(seam_b.has_value()) << "the second take's loop seam was not found; its offsets:"
                                    << DescribeOffsets(both, 1);
    const std::optional<int64_t> a_at_b = OffsetAt(both, 0, seam_b->at);
    ASSERT_TRUE(a_at_b.has_value());
    const int64_t growth = *a_at_b - seam_a->offset;
    const int64_t lost =
        growth - kLoop * static_cast<int64_t>(std::llround(static_cast<double>(growth) / kLoop));
    const int64_t apart = seam_b->at - seam_a->at - lost;
    EXPECT_EQ(lost % kBlock, 0) << "the first take moved by " << lost << " frames";
    const int64_t off_bar = ((apart % kBar) + kBar) % kBar;
    const int64_t slack = seam_a->slack + seam_b->slack;
    EXPECT_TRUE(off_bar <= slack || kBar - off_bar <= slack)
        << "the takes start again " << apart << " frames apart (give or take " << slack << ")";

    request({{"type", "cellClear"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) {
                        return m.value("type", "") == "sceneLayersChanged" &&
                               m.value("sceneId", "") == "sc1" && m["layers"].empty();
                    })
                    .is_object())
        << page.Seen();
    const int64_t cleared = signal.Frames();
    play_on(1.5);
    float loudest = 0.0f;
    for (int64_t n = cleared + kRate / 2; n < signal.Frames(); ++n)
        loudest = std::max(loudest, std::fabs(signal.At(n)));
    EXPECT_EQ(loudest, 0.0f) << "the cleared cell still plays";

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

TEST(RecordOverdubEndToEnd, TwoTakesLoopAsTheirSumOnTheBarAndAClearedCellIsSilent) {
    int run = 0;
    program_page::RetryDisturbedRuns(3, [&run] {
        std::string disturbance;
        RecordAndOverdub(++run, disturbance);
        return disturbance;
    });
}

}  // namespace
