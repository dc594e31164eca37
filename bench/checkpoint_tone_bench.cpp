// The crash-recovery checkpoint beside live playing, on the real program: a tone played into the
// program's inputs and monitored through its tracks with the transport stopped, one unsaved edit made
// over the page's WebSocket, and the program's outputs read for three minutes. A checkpoint falls due
// eight seconds after the edit; one written while the tone is heard stops the stream for as long as the
// save takes (it used to, for 0.16 to 0.7 s every minute). Counted: the output blocks (one JACK period
// each) whose peak stays below -80 dBFS while the tone plays, the longest run of them, and what each run
// came with (a save of the program, or cycles the server dropped); then, with the tone ended and the
// outputs silent, how long the checkpoint takes to be written and whether it holds the edit.
// The program runs on a JACK dummy server of the benchmark's own (44.1 kHz, 256 frames, real-time
// scheduling; QV_BENCH_JACK_NO_REALTIME=1 runs it as the tests' server runs), with a per-user folder of
// its own; the tone and the measurement are the benchmark's own JACK client, the page is
// bench/checkpoint_page_client.mjs (Node.js with the page's `ws` package). The program has no preference
// for the checkpoint's timing, so the run lasts the full three minutes (QV_BENCH_CHECKPOINT_TONE_SECONDS
// shortens it for a trial).
// Exits non-zero when a save began while the tone played, when a silent block came that no cycle
// dropped by the server explains (those are the machine's load, as the end-to-end tests judge them),
// when the checkpoint never fell due during the tone (the run would prove nothing), or when no
// checkpoint holding the edit came once the outputs were silent.
// The process callback of the client runs on JACK's thread (no lock, no allocation); everything else on
// the benchmark's thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/jack_registry_slot.h"
#include "web_bridge/program_jack_ports.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kPeriod = 256;
// A block is silent when no sample of either output reaches -80 dBFS; the program itself counts a
// period as heard from the same level on.
constexpr float kSilentPeak = 1.0e-4f;
// Every track of the default session monitors the first inputs: eight of them add up.
constexpr double kToneLevel = 0.1;
constexpr double kToneHz = 441.0;
constexpr const char* kEditedName = "Checkpoint Bench Edit";

bool g_failed = false;

// Wall-clock time in nanoseconds, the clock the program's log lines are stamped with; read through the
// vDSO, so the process callback may read it.
int64_t WallNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double BlocksToMs(uint64_t blocks) { return 1000.0 * static_cast<double>(blocks) * kPeriod / kRate; }

double SecondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Waits (polling, bounded) until `done` holds; false when `seconds` passed first.
bool WaitFor(double seconds, const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process of the benchmark's: started with an argument vector (never a shell), ended with it (the
// kernel sends it SIGTERM when the benchmark goes, so that a killed run leaves no server or program
// behind), and ended in order by End.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { End(); }

    // `env` entries ("NAME=value") replace the benchmark's variables of the same name. Standard input
    // and output are the given descriptors, /dev/null when -1; standard error is the benchmark's own
    // when `err` is -1.
    bool Start(std::vector<std::string> args, const std::vector<std::string>& env, int in = -1, int out = -1,
               int err = -1) {
        std::vector<std::string> env_text = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(env.begin(), env.end(),
                             [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
                env_text.push_back(entry);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec: the benchmark has threads (JACK's).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(in >= 0 ? in : devnull, 0);
            ::dup2(out >= 0 ? out : devnull, 1);
            if (err >= 0) ::dup2(err, 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (devnull >= 0) ::close(devnull);
        pid_ = pid > 0 ? pid : -1;
        return pid_ > 0;
    }
    // True while the process runs; reaps it once it has ended.
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // SIGTERM, and SIGKILL when it has not ended within `seconds`.
    void End(double seconds = 30.0) {
        if (!Running()) return;
        ::kill(pid_, SIGTERM);
        if (!WaitFor(seconds, [this] { return !Running(); })) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Plays the tone (or silence) into the program's first two inputs and measures the program's first two
// outputs, one JACK period at a time. It also counts the server's cycles it was left out of and the
// xruns the server reports: a loaded machine drops cycles, which is the server's fault, not the
// program's.
class ToneMeter {
public:
    ~ToneMeter() { Close(); }

    bool Open(const std::string& server) {
        const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
        // Not the server's name: JACK names a client's notification socket the way it names the
        // server's own, so a client of the same name takes the server's place for every later client.
        const std::string name = "qv-checkpoint-tone-" + std::to_string(::getpid());
        // The server refuses clients for a moment after it starts; JACK's complaint about each refusal
        // would bury the figures.
        jack_set_error_function([](const char*) {});
        WaitFor(20.0, [&] {
            client_ = jack_client_open(name.c_str(), options, nullptr, server.c_str());
            return client_ != nullptr;
        });
        jack_set_error_function(nullptr);
        if (client_ == nullptr) return false;
        out_[0] = jack_port_register(client_, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        out_[1] = jack_port_register(client_, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in_[0] = jack_port_register(client_, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in_[1] = jack_port_register(client_, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &ToneMeter::Process, this);
        jack_set_xrun_callback(client_, &ToneMeter::OnXrun, this);
        return out_[0] != nullptr && out_[1] != nullptr && in_[0] != nullptr && in_[1] != nullptr &&
               jack_activate(client_) == 0;
    }
    void Close() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
        client_ = nullptr;
    }
    jack_nframes_t ServerRate() const { return jack_get_sample_rate(client_); }
    jack_nframes_t ServerPeriod() const { return jack_get_buffer_size(client_); }

    // Our outputs into the program's first two inputs, its first two outputs (or its only one) into
    // ours, making the connections that are missing; false while the program has no such ports. Asked
    // again until the tone is heard: ports the program registers anew (a stream it reopens) come without
    // connections the program did not know of.
    bool Connect() {
        const std::vector<std::string> inputs = program_page::ProgramJackPorts(client_, JackPortIsInput);
        const std::vector<std::string> outputs = program_page::ProgramJackPorts(client_, JackPortIsOutput);
        if (inputs.size() < 2 || outputs.empty()) return false;
        const auto link = [this](jack_port_t* own, const std::string& other, bool from_own) {
            if (jack_port_connected_to(own, other.c_str())) return true;
            return from_own ? jack_connect(client_, jack_port_name(own), other.c_str()) == 0
                            : jack_connect(client_, other.c_str(), jack_port_name(own)) == 0;
        };
        bool ok = link(out_[0], inputs[0], true) && link(out_[1], inputs[1], true);
        for (size_t i = 0; ok && i < std::min<size_t>(2, outputs.size()); ++i)
            ok = link(in_[i], outputs[i], false);
        return ok;
    }

    void SetTone(bool on) { tone_.store(on); }
    void SetMeasuring(bool on) { measuring_.store(on); }

    struct Figures {
        uint64_t blocks = 0;       // measured blocks
        uint64_t silent = 0;       // of them silent
        uint64_t longestRun = 0;   // the longest run of silent blocks
        int64_t firstSilent = -1;  // the measured block the first silent one was, -1 none
        float lowestPeak = 1.0f;   // the lowest block peak measured
        uint64_t heardRun = 0;     // blocks heard in a row up to now (measured or not)
        uint64_t quietRun = 0;     // silent blocks in a row up to now (measured or not)
        uint64_t skipped = 0;      // server cycles this client was left out of
        uint64_t xruns = 0;        // xruns the server reported
    };
    // When each run of silent blocks began and how long it was, and when the server dropped cycles:
    // read once the measurement is off. The first kKept of each are kept.
    struct Run {
        int64_t startNs = 0;
        uint32_t blocks = 0;
    };
    std::vector<Run> SilentRuns() const {
        std::vector<Run> runs;
        for (uint32_t i = 0; i < std::min<uint32_t>(runCount_.load(), kKept); ++i)
            runs.push_back({runs_[i].startNs.load(), runs_[i].blocks.load()});
        return runs;
    }
    std::vector<int64_t> DisturbedAt() const {
        std::vector<int64_t> times;
        for (uint32_t i = 0; i < std::min<uint32_t>(disturbedCount_.load(), kKept); ++i)
            times.push_back(disturbedAt_[i].load());
        return times;
    }
    bool Realtime() const { return jack_is_realtime(client_) != 0; }

    Figures Now() const {
        Figures f;
        f.blocks = blocks_.load();
        f.silent = silent_.load();
        f.longestRun = longestRun_.load();
        f.firstSilent = firstSilent_.load();
        f.lowestPeak = lowestPeak_.load();
        f.heardRun = heardRun_.load();
        f.quietRun = quietRun_.load();
        f.skipped = skipped_.load();
        f.xruns = xruns_.load();
        return f;
    }

private:
    // Runs on JACK's process thread: no lock, no allocation.
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<ToneMeter*>(arg);
        const jack_nframes_t start = jack_last_frame_time(self->client_);
        if (self->started_ && start != self->next_ && frames > 0) {
            // The frame clock may also step back (a resync after an xrun): that counts as one.
            const auto ahead = static_cast<int32_t>(start - self->next_);
            const int64_t skipped = ahead > 0 ? ahead / static_cast<int32_t>(frames) : 0;
            self->skipped_.fetch_add(skipped > 0 ? static_cast<uint64_t>(skipped) : 1,
                                     std::memory_order_relaxed);
            self->NoteDisturbance();
        }
        self->started_ = true;
        self->next_ = start + frames;

        // The measurement is switched off before the tone: a block measured never follows the tone's end.
        const bool tone = self->tone_.load();
        const bool measuring = self->measuring_.load();
        auto* l = static_cast<float*>(jack_port_get_buffer(self->out_[0], frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(self->out_[1], frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(self->phase_ + i) / kRate;
            const float v = tone ? static_cast<float>(kToneLevel * std::sin(2.0 * M_PI * kToneHz * t)) : 0.0f;
            l[i] = v;
            r[i] = v;
        }
        // 441 Hz at 44.1 kHz repeats every 100 frames, so every second: the phase stays small and exact.
        self->phase_ = (self->phase_ + frames) % kRate;

        float peak = 0.0f;
        for (jack_port_t* port : self->in_) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(port, frames));
            for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::abs(in[i]));
        }
        const bool silent = peak < kSilentPeak;
        self->quietRun_.store(silent ? self->quietRun_.load(std::memory_order_relaxed) + 1 : 0,
                              std::memory_order_relaxed);
        self->heardRun_.store(silent ? 0 : self->heardRun_.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
        if (!measuring) {
            self->run_ = 0;
            return 0;
        }
        const uint64_t block = self->blocks_.load(std::memory_order_relaxed);
        self->blocks_.store(block + 1, std::memory_order_relaxed);
        if (peak < self->lowestPeak_.load(std::memory_order_relaxed))
            self->lowestPeak_.store(peak, std::memory_order_relaxed);
        if (!silent) {
            self->run_ = 0;
            return 0;
        }
        if (self->firstSilent_.load(std::memory_order_relaxed) < 0)
            self->firstSilent_.store(static_cast<int64_t>(block), std::memory_order_relaxed);
        self->silent_.fetch_add(1, std::memory_order_relaxed);
        const uint32_t runs = self->runCount_.load(std::memory_order_relaxed);
        if (self->run_ == 0) {
            self->runKept_ = runs < kKept;
            if (self->runKept_) {
                self->runs_[runs].startNs.store(WallNs(), std::memory_order_relaxed);
                self->runs_[runs].blocks.store(1, std::memory_order_relaxed);
                self->runCount_.store(runs + 1, std::memory_order_release);
            }
        } else if (self->runKept_) {
            self->runs_[runs - 1].blocks.fetch_add(1, std::memory_order_relaxed);
        }
        ++self->run_;
        if (self->run_ > self->longestRun_.load(std::memory_order_relaxed))
            self->longestRun_.store(self->run_, std::memory_order_relaxed);
        return 0;
    }
    static int OnXrun(void* arg) {
        auto* self = static_cast<ToneMeter*>(arg);
        self->xruns_.fetch_add(1, std::memory_order_relaxed);
        self->NoteDisturbance();
        return 0;
    }
    // From the process thread and from the notification thread: each takes its own slot.
    void NoteDisturbance() {
        const uint32_t slot = disturbedCount_.fetch_add(1, std::memory_order_acq_rel);
        if (slot < kKept) disturbedAt_[slot].store(WallNs(), std::memory_order_release);
    }

    static constexpr uint32_t kKept = 4096;
    struct KeptRun {
        std::atomic<int64_t> startNs{0};
        std::atomic<uint32_t> blocks{0};
    };

    jack_client_t* client_ = nullptr;
    jack_port_t* out_[2] = {nullptr, nullptr};
    jack_port_t* in_[2] = {nullptr, nullptr};
    std::atomic<bool> tone_{false};
    std::atomic<bool> measuring_{false};
    // The process thread's own.
    bool started_ = false;
    jack_nframes_t next_ = 0;
    uint64_t phase_ = 0;
    uint64_t run_ = 0;
    bool runKept_ = false;
    // Written by the process thread only.
    std::atomic<uint64_t> blocks_{0};
    std::atomic<uint64_t> silent_{0};
    std::atomic<uint64_t> longestRun_{0};
    std::atomic<int64_t> firstSilent_{-1};
    std::atomic<float> lowestPeak_{1.0f};
    std::atomic<uint64_t> heardRun_{0};
    std::atomic<uint64_t> quietRun_{0};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> xruns_{0};
    std::array<KeptRun, kKept> runs_{};
    std::atomic<uint32_t> runCount_{0};
    // Written by the process and the notification threads.
    std::array<std::atomic<int64_t>, kKept> disturbedAt_{};
    std::atomic<uint32_t> disturbedCount_{0};
};

// What the program's diagnostic log says about the run.
struct ProgramLog {
    uint64_t lostCycles = 0;    // device cycles the program missed ("DeviceCyclesLost total=")
    uint64_t underflows = 0;    // blocks the device found nothing rendered for ("seq=" counts them all)
    uint64_t heldForSound = 0;  // checkpoints held back because sound was heard
    uint64_t saveBarriers = 0;  // saves that brought the engine to rest
    uint64_t committed = 0;     // checkpoints written
    // When the program reported missed cycles or under-runs (its diagnostics report them within a
    // second), and when a save began, in wall-clock nanoseconds.
    std::vector<int64_t> disturbedAt;
    std::vector<int64_t> savesAt;

    static ProgramLog Read(const fs::path& log_file) {
        ProgramLog log;
        std::ifstream in(log_file);
        const std::string lost_key = "[DIAG] DeviceCyclesLost total=";
        const std::string underflow_key = "[DIAG] CallbackOutputUnderflow seq=";
        for (std::string line; std::getline(in, line);) {
            const int64_t at_ns = LineTime(line);
            if (const size_t at = line.find(lost_key); at != std::string::npos) {
                log.lostCycles = std::strtoull(line.c_str() + at + lost_key.size(), nullptr, 10);
                log.disturbedAt.push_back(at_ns);
            }
            if (const size_t at = line.find(underflow_key); at != std::string::npos) {
                log.underflows = std::strtoull(line.c_str() + at + underflow_key.size(), nullptr, 10);
                log.disturbedAt.push_back(at_ns);
            }
            if (line.find("ProjectRecoveryCheckpointSkipped reason=sound_heard") != std::string::npos)
                ++log.heldForSound;
            if (line.find("[DIAG] ProjectSaveBarrier begin") != std::string::npos) {
                ++log.saveBarriers;
                log.savesAt.push_back(at_ns);
            }
            if (line.find("ProjectRecoveryCheckpointCommitted") != std::string::npos) ++log.committed;
        }
        return log;
    }

private:
    // A line's stamp ("2026-12-17 07:53:12.048", local time) in wall-clock nanoseconds; 0 without one.
    static int64_t LineTime(const std::string& line) {
        std::tm t{};
        int ms = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                        &t.tm_min, &t.tm_sec, &ms) != 7)
            return 0;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&t)) * 1000000000 + static_cast<int64_t>(ms) * 1000000;
    }
};

// Why a run of silent blocks came, judged by what happened around it.
enum class SilenceCause { kSave, kDisturbance, kUnexplained };

SilenceCause CauseOf(const ToneMeter::Run& run, const std::vector<int64_t>& client_disturbed,
                     const ProgramLog& log) {
    const int64_t start = run.startNs;
    const int64_t end = start + static_cast<int64_t>(BlocksToMs(run.blocks) * 1.0e6);
    const auto any_in = [](const std::vector<int64_t>& times, int64_t from, int64_t to) {
        return std::any_of(times.begin(), times.end(), [&](int64_t t) { return t >= from && t <= to; });
    };
    constexpr int64_t kSecond = 1000000000;
    // A save stops the stream before the silence is heard, and for as long as it writes.
    if (any_in(log.savesAt, start - kSecond, end)) return SilenceCause::kSave;
    // A cycle the server dropped comes just before the silence it causes; the program reports its
    // own missed cycles and under-runs at its next diagnostics pass, up to a second later.
    if (any_in(client_disturbed, start - kSecond * 3 / 10, end) ||
        any_in(log.disturbedAt, start - kSecond / 5, end + kSecond))
        return SilenceCause::kDisturbance;
    return SilenceCause::kUnexplained;
}

// One line from `fd`, waiting at most `seconds`; empty when none came.
std::string ReadLine(int fd, double seconds) {
    std::string line;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return {};
}

// The checkpoint the manifest names, when it holds a track of the edited name.
bool CheckpointHoldsTheEdit(const fs::path& recovery) {
    const json manifest = json::parse(ReadFile(recovery / "manifest.json"), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("activeSlot")) return false;
    const std::string slot = manifest["activeSlot"] == "B" ? "slot_b" : "slot_a";
    const json project = json::parse(ReadFile(recovery / slot / "Recovery.qvp"), nullptr, false);
    if (!project.is_object() || !project.contains("AudioTracks") || !project["AudioTracks"].is_array())
        return false;
    for (const json& track : project["AudioTracks"])
        if (track.is_object() && track.value("Name", "") == kEditedName) return true;
    return false;
}
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

double Decibels(float peak) { return 20.0 * std::log10(std::max(peak, 1.0e-9f)); }

// One run: the server, the program, the tone, the page's edit, the measurement and the checkpoint, in
// a per-user folder of its own. Each step says why it could not go on: `skipped` when the machine lacks
// what the run needs, `failed` when the program did not do what it should.
class CheckpointRun {
public:
    CheckpointRun() {
        char pattern[] = "/tmp/qv-checkpoint-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            skipped = "no temporary folder";
            return;
        }
        base_ = pattern;
        app_ = base_ / "Quillvar";
        std::error_code ec;
        fs::create_directories(app_, ec);
        fs::permissions(app_, fs::perms::owner_all, ec);
        log_file_ = app_ / "quillvar_log.txt";
        recovery_ = app_ / "Recovery";
    }
    ~CheckpointRun() {
        EndPage();
        program_.End();
        meter_.Close();
        jackd_.End();
        if (base_.empty()) return;
        if (!failed.empty()) {
            std::printf("  the run's per-user folder and the program's output are kept in %s\n",
                        base_.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    bool StartServer() {
        if (base_.empty()) return false;
        // The server reports every cycle a loaded machine makes it miss: kept with the run's files. It
        // runs with real-time scheduling, as a performer's does (the program's core thread asks for it
        // too): left to share the processors with a busy machine's builds, the server drops cycles by
        // the hundred and the silences they cause would hide what the program does.
        const int out =
            ::open((base_ / "jackd-output.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        const std::string server = "qv-checkpoint-server-" + std::to_string(::getpid());
        std::vector<std::string> args = {"jackd", "-n", server};
        if (std::getenv("QV_BENCH_JACK_NO_REALTIME") != nullptr) args.push_back("--no-realtime");
        args.insert(args.end(), {"-d", "dummy", "-r", std::to_string(kRate), "-p", std::to_string(kPeriod),
                                 "-C", "2", "-P", "2"});
        const bool started = jackd_.Start(args, {"JACK_NO_AUDIO_RESERVATION=1"}, -1, out, out);
        if (out >= 0) ::close(out);
        if (!started || !meter_.Open(server)) {
            skipped = "no JACK dummy server could be started (package jackd2)";
            return false;
        }
        if (meter_.ServerRate() != kRate || meter_.ServerPeriod() != kPeriod) {
            skipped = "the JACK server runs at another rate or period than asked";
            return false;
        }
        server_ = server;
        realtime = meter_.Realtime();
        return true;
    }

    // The program on the server with the default session (8 tracks, 12 scenes), whose tracks monitor
    // their input while the transport is stopped ("monitorAutoIndependentOfArm" keeps its default).
    // Its diagnostic lines at level 2 say when the checkpoint was held back and when it missed cycles.
    bool StartProgram() {
        const json preferences = {{"diagnosticLoggingEnabled", true},
                                  {"diagnosticLogLevel", 2},
                                  {"initSongMode", 2},
                                  {"totalTracks", 8},
                                  {"totalScenes", 12},
                                  {"audioMidi",
                                   {{"HostApiName", "JACK Audio Connection Kit"},
                                    {"AudioOutputDeviceName", "system"},
                                    {"AudioInputDeviceName", "system"},
                                    {"AudioSampleRate", kRate},
                                    {"AudioBufferSize", kPeriod}}}};
        std::ofstream(app_ / "SettingsPreferences.xml") << preferences.dump();
        const fs::path output = base_ / "program-output.txt";
        const int program_out = ::open(output.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        program_.Start({QUILLVAR_BINARY},
                       {"LOCALAPPDATA=" + base_.string(), "QUILLVAR_NO_BROWSER=1", "JACK_NO_START_SERVER=1",
                        "JACK_DEFAULT_SERVER=" + server_},
                       -1, program_out, program_out);
        if (program_out >= 0) ::close(program_out);
        const std::string key = "Quillvar UI: ";
        WaitFor(120.0, [&] {
            const std::string text = ReadFile(output);
            const size_t at = text.find(key);
            const size_t end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos) address_ = text.substr(at + key.size(), end - at - key.size());
            return !address_.empty() || !program_.Running();
        });
        if (address_.empty()) {
            failed = "the program never served its page";
            return false;
        }
        // The page first, as a performer's is: its session comes once the program's start-up is over,
        // the stream it opens (and reopens for the new session) with it.
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
            page_.Start({"node", (fs::path(QUILLVAR_BENCH_DIR) / "checkpoint_page_client.mjs").string(),
                         address_, "t1", kEditedName},
                        {}, in[0], out[1]);
        }
        for (int fd : {in[0], out[1]})
            if (fd >= 0) ::close(fd);
        page_in_ = in[1];
        page_out_ = out[0];
        const json ready = page_out_ >= 0 ? json::parse(ReadLine(page_out_, 120.0), nullptr, false) : json();
        if (!ready.is_object()) {
            skipped = "the page client gave no answer (are node and web/node_modules there?)";
            return false;
        }
        if (!ready.value("ready", false)) {
            failed = "the page got no session: " + ready.value("error", ready.dump());
            return false;
        }
        // The program registers its ports once its stream runs, which on a loaded machine takes a while.
        if (!WaitFor(120.0, [&] { return meter_.Connect(); })) {
            failed = "the program registered no JACK input and output ports";
            return false;
        }
        return true;
    }

    // The tone on, until half a second of it came out of the program's outputs whole.
    bool PlayTone() {
        meter_.SetTone(true);
        if (WaitFor(60.0, [&] {
                meter_.Connect();
                return meter_.Now().heardRun >= static_cast<uint64_t>(kRate / 2 / kPeriod);
            }))
            return true;
        failed = "the monitored tone never reached the program's outputs";
        return false;
    }

    // The measurement starts, then the page renames a track: an unsaved edit, whose checkpoint falls due
    // eight seconds later. The tone plays on for `seconds` after the edit.
    bool EditAndPlayOn(double seconds) {
        meter_.SetMeasuring(true);
        const Clock::time_point measured_from = Clock::now();
        measured_from_ns = WallNs();
        log_from = ProgramLog::Read(log_file_);
        const bool asked = ::write(page_in_, "edit\n", 5) == 5;
        const json edit = asked ? json::parse(ReadLine(page_out_, 120.0), nullptr, false) : json();
        bool ok = false;
        if (!edit.is_object()) {
            failed = "the page client gave no answer to the edit";
        } else if (!edit.contains("edit")) {
            failed = "the page could not make its edit: " + edit.value("error", edit.dump());
        } else if (!edit["edit"].value("accepted", false)) {
            failed = "the program did not take the edit: " + edit["edit"].dump();
        } else {
            std::printf("tone heard, edit made %.1f s into the measurement; playing on for %.0f s\n",
                        SecondsSince(measured_from), seconds);
            std::fflush(stdout);
            WaitFor(seconds, [&] { return !program_.Running(); });
            ok = program_.Running();
            if (!ok) failed = "the program ended while the tone played";
        }
        // Off before the tone: no block after the tone's end is measured.
        meter_.SetMeasuring(false);
        during = meter_.Now();
        log_during = ProgramLog::Read(log_file_);
        silent_runs = meter_.SilentRuns();
        client_disturbed = meter_.DisturbedAt();
        return ok;
    }

    // The tone ends; once the outputs (and so the monitored inputs) are silent, the checkpoint is due.
    bool EndToneAndWaitForCheckpoint() {
        written_during_tone = fs::exists(recovery_ / "manifest.json");
        meter_.SetTone(false);
        Clock::time_point silent_at;
        const bool quiet = WaitFor(60.0, [&] {
            const ToneMeter::Figures f = meter_.Now();
            if (f.quietRun < 4) return false;
            silent_at = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(BlocksToMs(f.quietRun) / 1000.0));
            return true;
        });
        if (!quiet) {
            failed = "the outputs did not fall silent after the tone ended";
            return false;
        }
        if (!WaitFor(120.0, [&] { return fs::exists(recovery_ / "manifest.json"); })) {
            failed = "no checkpoint within 120 s after the outputs fell silent";
            return false;
        }
        silence_to_checkpoint = SecondsSince(silent_at);
        holds_edit = CheckpointHoldsTheEdit(recovery_);
        return true;
    }

    // The page's figures: how many messages it got and the longest gap between two.
    void EndPage() {
        if (page_in_ >= 0) {
            ::close(page_in_);
            page_in_ = -1;
            page = json::parse(ReadLine(page_out_, 30.0), nullptr, false);
        }
        if (page_out_ >= 0) ::close(page_out_);
        page_out_ = -1;
        page_.End(10.0);
    }

    // The faults the measurement shows. A silence the server's dropped cycles explain is the machine's
    // load (as in the end-to-end tests, which run such a measurement again); one at a save, or one
    // nothing explains, is the program's.
    void Judge() {
        for (const ToneMeter::Run& run : silent_runs) {
            const SilenceCause cause = CauseOf(run, client_disturbed, log_during);
            (cause == SilenceCause::kSave          ? at_save
             : cause == SilenceCause::kDisturbance ? disturbed
                                                   : unexplained) += run.blocks;
        }
        if (!failed.empty() || !skipped.empty()) return;
        if (log_during.saveBarriers != log_from.saveBarriers) {
            failed = "a save began while the tone played";
        } else if (during.silent > disturbed) {
            failed = std::to_string(during.silent - disturbed) +
                     " silent blocks while the tone played that no dropped cycle of the server explains";
        } else if (log_during.heldForSound == log_from.heldForSound) {
            // Held back, or (as it used to be) written, which the save check above finds.
            failed = "the checkpoint never fell due while the tone played: the run proves nothing";
        } else if (!holds_edit) {
            failed = "the checkpoint does not hold the edit";
        }
    }

    std::string LogLines(const std::vector<std::string>& keys) const {
        std::ifstream in(log_file_);
        std::string found;
        for (std::string line; std::getline(in, line);) {
            if (std::any_of(keys.begin(), keys.end(),
                            [&](const std::string& k) { return line.find(k) != std::string::npos; }))
                found += "    " + line + "\n";
        }
        return found;
    }

    std::string skipped;
    std::string failed;
    ToneMeter::Figures during;
    ProgramLog log_from;
    ProgramLog log_during;
    double silence_to_checkpoint = -1.0;
    bool written_during_tone = false;
    bool holds_edit = false;
    json page;
    std::vector<ToneMeter::Run> silent_runs;
    std::vector<int64_t> client_disturbed;
    bool realtime = false;
    int64_t measured_from_ns = 0;
    // The silent blocks by cause.
    uint64_t at_save = 0;
    uint64_t disturbed = 0;
    uint64_t unexplained = 0;

private:
    fs::path base_, app_, log_file_, recovery_;
    program_page::JackRegistrySlot slot_;
    Child jackd_;
    std::string server_;
    ToneMeter meter_;
    Child program_;
    std::string address_;
    Child page_;
    int page_in_ = -1;
    int page_out_ = -1;
};

void BM_CheckpointBesideMonitoredTone(benchmark::State& state) {
    double tone_seconds = 180.0;
    if (const char* s = std::getenv("QV_BENCH_CHECKPOINT_TONE_SECONDS"); s != nullptr && std::atof(s) > 0.0)
        tone_seconds = std::atof(s);
    for (auto _ : state) {
        const std::string load_before = LoadAverage();
        CheckpointRun run;
        (void)(run.StartServer() && run.StartProgram() && run.PlayTone() && run.EditAndPlayOn(tone_seconds) &&
               run.EndToneAndWaitForCheckpoint());
        run.EndPage();
        run.Judge();
        if (!run.skipped.empty()) {
            state.SkipWithError(run.skipped.c_str());
            continue;
        }
        const ToneMeter::Figures& d = run.during;
        const double measured_s = BlocksToMs(d.blocks) / 1000.0;
        state.counters["measured_s"] = measured_s;
        state.counters["silent_blocks"] = static_cast<double>(d.silent);
        state.counters["longest_silent_ms"] = BlocksToMs(d.longestRun);
        state.counters["checkpoint_after_silence_s"] = run.silence_to_checkpoint;
        const auto count = [](uint64_t to, uint64_t from) {
            return static_cast<unsigned long long>(to - from);
        };
        std::printf(
            "monitored tone (441 Hz, -20 dBFS) through the default 8 x 12 session, transport stopped, one "
            "unsaved edit, on a JACK dummy server of its own (44.1 kHz, 256 frames, %s):\n",
            run.realtime ? "real-time" : "not real-time");
        std::printf(
            "  measured %.1f s (%llu blocks): %llu silent (peak below -80 dBFS), the longest run %llu "
            "blocks (%.1f ms)%s; the lowest block peak %.1f dBFS\n",
            measured_s, count(d.blocks, 0), count(d.silent, 0), count(d.longestRun, 0),
            BlocksToMs(d.longestRun),
            d.firstSilent < 0
                ? ""
                : Format(", the first %.2f s in", BlocksToMs(static_cast<uint64_t>(d.firstSilent)) / 1000.0)
                      .c_str(),
            d.blocks > 0 ? Decibels(d.lowestPeak) : 0.0);
        if (d.silent > 0) {
            std::printf(
                "  the silent blocks by cause: %llu at a save, %llu beside cycles the server dropped, %llu "
                "unexplained; the %zu runs:",
                count(run.at_save, 0), count(run.disturbed, 0),
                count(d.silent - run.at_save - run.disturbed, 0), run.silent_runs.size());
            size_t shown = 0;
            for (const ToneMeter::Run& r : run.silent_runs) {
                if (++shown > 12) {
                    std::printf(" ...");
                    break;
                }
                const SilenceCause cause = CauseOf(r, run.client_disturbed, run.log_during);
                std::printf(" %.2f s in %u (%s)", static_cast<double>(r.startNs - run.measured_from_ns) / 1e9,
                            r.blocks,
                            cause == SilenceCause::kSave          ? "save"
                            : cause == SilenceCause::kDisturbance ? "dropped cycles"
                                                                  : "unexplained");
            }
            std::printf("\n");
        }
        std::printf(
            "  the checkpoint while the tone played: held back for the sound (%llu log lines), saves "
            "begun %llu, checkpoints written %llu\n",
            count(run.log_during.heldForSound, run.log_from.heldForSound),
            count(run.log_during.saveBarriers, run.log_from.saveBarriers),
            count(run.log_during.committed, run.log_from.committed));
        std::printf("  once the outputs fell silent: %s\n",
                    run.silence_to_checkpoint < 0.0 ? "no checkpoint"
                    : run.written_during_tone
                        ? Format("the checkpoint had been written while the tone played, %s the edit",
                                 run.holds_edit ? "holding" : "without")
                              .c_str()
                        : Format("the checkpoint was written %.2f s later, %s the edit",
                                 run.silence_to_checkpoint, run.holds_edit ? "holding" : "without")
                              .c_str());
        std::printf(
            "  disturbances while measured: %llu cycles the bench's client was left out of, %llu xruns "
            "of the server, %llu cycles the program missed, %llu output under-runs of the program\n",
            count(d.skipped, 0), count(d.xruns, 0), count(run.log_during.lostCycles, run.log_from.lostCycles),
            count(run.log_during.underflows, run.log_from.underflows));
        std::printf("  the page meanwhile: %s\n",
                    run.page.is_object() ? run.page.dump().c_str() : "no figures");
        std::printf("  load average before %s, after %s\n", load_before.c_str(), LoadAverage().c_str());
        if (!run.failed.empty()) {
            g_failed = true;
            state.SetLabel("failed: " + run.failed);
            std::printf("FAILED: %s\n  the program's lines on the checkpoint, saves and audio:\n%s",
                        run.failed.c_str(),
                        run.LogLines({"ProjectRecovery", "ProjectSave", "[AUDIO]"}).c_str());
        }
        std::fflush(stdout);
    }
}

}  // namespace

BENCHMARK(BM_CheckpointBesideMonitoredTone)->Iterations(1)->Unit(benchmark::kSecond);

// Google Benchmark's own main always ends with 0; this one says whether the run found a fault.
int main(int argc, char** argv) {
    // A page client that ended early must not end the benchmark with it when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
