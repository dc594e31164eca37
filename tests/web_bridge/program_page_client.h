// The real program as the end-to-end tests drive it: started in a private per-user folder with its
// standard output on a pipe, a WebSocket client that logs in as a browser does (the launch address
// gives the session cookie, which every later request and the upgrade carry), and a private JACK
// server with a capture client that records the program's output. Test helper, run on the test's
// thread; every wait ends with a failure after a time limit, and the hang guard kills a program that
// outlives it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../persistence/temp_app_data.h"
#include "app/spawn_program.h"
#include "web_bridge/jack_disturbance.h"
#include "web_bridge/jack_registry_slot.h"
#include "web_bridge/jack_test_client.h"

extern char** environ;

namespace program_page {

using nlohmann::json;

// Only ends a broken run: the program is killed, which closes every pipe and socket the test waits
// on. No result depends on it.
constexpr auto kHangGuard = std::chrono::seconds(240);
// The longest a test waits for one message before it fails.
constexpr auto kWaitLimit = std::chrono::seconds(30);

inline bool JackServerRunning() {
    // A wedged server can leave the check waiting for ever; a test must fail or skip instead of hanging.
    // A name of its own: JACK names a client's notification socket after the client alone, and tests run
    // side by side ask at the same moment.
    const std::string command = "JACK_NO_START_SERVER=1 timeout -s KILL 10 jack_wait -c -n " +
                                TestJackClientName("quillvar-check") + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    return got && std::string(line).rfind("running", 0) == 0;
}

class Program {
public:
    explicit Program(const TempAppData& app_data, std::vector<std::string> extra_env = {})
        : log_file_(app_data.folder() / "quillvar_log.txt") {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        extra_env.push_back("JACK_NO_START_SERVER=1");
        pid_ = SpawnProgram(QUILLVAR_BINARY, app_data.base(), extra_env, out[1]);
        EXPECT_GT(pid_, 0);
        ::close(out[1]);
        out_ = out[0];
        guard_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, kHangGuard, [this] { return done_; })) {
                hung_ = true;
                ::kill(pid_, SIGKILL);
            }
        });
    }
    ~Program() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        guard_.join();
        ::close(out_);
        EXPECT_FALSE(hung_) << "the run hung and was ended";
        // A failure on a loaded machine is seldom reproduced by hand: what the program wrote last
        // tells where it stood.
        if (::testing::Test::HasFailure() || RetriedRunHasFailed()) PrintLogTail();
    }

    // The rest of the first output line that starts with `prefix`; empty when the output ends first.
    std::string WaitForLineStartingWith(const std::string& prefix) {
        for (;;) {
            const size_t end = stdout_.find('\n', scanned_);
            if (end != std::string::npos) {
                const std::string line = stdout_.substr(scanned_, end - scanned_);
                scanned_ = end + 1;
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return {};
            stdout_.append(buffer, static_cast<size_t>(n));
        }
    }
    pid_t pid() const { return pid_; }
    void Signal(int signo) { ::kill(pid_, signo); }
    int Wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
        return ExitCode(status);
    }
    // Waits at most `limit` for the program to end: false when it still runs (it is then killed when
    // this object goes), else true with its exit code as Wait gives it.
    bool WaitWithin(std::chrono::steady_clock::duration limit, int& code) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                exited_ = true;
                code = ExitCode(status);
                return true;
            }
            if ((got < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    static int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

    void PrintLogTail() const {
        constexpr size_t kLines = 80;
        std::ifstream log(log_file_);
        std::deque<std::string> tail;
        for (std::string line; std::getline(log, line);) {
            tail.push_back(std::move(line));
            if (tail.size() > kLines) tail.pop_front();
        }
        std::fprintf(stderr, "--- the program's log, last %zu lines ---\n", tail.size());
        for (const std::string& line : tail) std::fprintf(stderr, "%s\n", line.c_str());
    }

    std::filesystem::path log_file_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string stdout_;
    size_t scanned_ = 0;
    std::thread guard_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool hung_ = false;
};

// A page resource's answer: its status and body.
struct PageResource {
    int status = 0;
    std::string body;
};

// A browser's way in: the launch address gives the session cookie, which the upgrade carries with
// the page's origin. Its connection lives in its own source file, so that the network library is
// compiled once rather than in every test that talks to the program.
class PageClient {
public:
    PageClient();
    ~PageClient();
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    bool Connect(const std::string& address, std::string& why);
    // A second page of the same browser (a reload, another tab): the launch address is spent, so it
    // upgrades with the cookie the first page bought. The program makes it the view.
    bool ConnectAsAnotherPageOf(const PageClient& first, std::string& why);
    // The WebSocket upgrade with a session cookie, as the browser sends it.
    bool Upgrade(const std::string& cookie, std::string& why);
    void Send(const json& message);
    // Closes the socket without the WebSocket's closing handshake, as a browser tab that is killed or
    // loses its network does; the cookie stays for a page that comes after it.
    void Drop();
    // One page resource, fetched as the browser does after logging in.
    PageResource Fetch(const std::string& target);
    // Reads until a message satisfies `match`; null when the connection ends first or nothing matched
    // within `within` (the connection is then given up: a read cut short leaves the stream unusable).
    json WaitFor(const std::function<bool(const json&)>& match,
                 std::chrono::steady_clock::duration within = kWaitLimit);
    json WaitForAck(const std::string& op) {
        return WaitFor(
            [&](const json& m) { return m.value("type", "") == "ack" && m.value("op", "") == op; });
    }
    std::string Seen() const {
        std::string text;
        for (size_t i = seen_.size() > 40 ? seen_.size() - 40 : 0; i < seen_.size(); ++i)
            text += seen_[i] + " ";
        return text;
    }

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::string host_;
    std::string cookie_;
    uint16_t port_ = 0;
    std::vector<std::string> seen_;
    bool broken_ = false;
};

// A JACK server with the dummy backend for one test alone (the settings of scripts/jack-dummy.sh), so
// that no other program on the machine's server can be taken for the test's, hear its signal or load
// the graph it is timed by. The program finds it through JACK_DEFAULT_SERVER=name().
class PrivateJackServer {
public:
    // Returns once the server accepts clients (a few seconds at most), so that a program started next
    // finds it rather than falling back to the silent output.
    // `server_options` go to jackd itself, before its driver ("--port-max", "6").
    explicit PrivateJackServer(const std::string& prefix, std::vector<std::string> server_options = {})
        : name_(prefix + std::to_string(::getpid())), server_options_(std::move(server_options)) {
        pid_ = Spawn();
        if (pid_ > 0) WaitUntilAccepting();
    }
    ~PrivateJackServer() {
        Stop();
        if (killed_) Reclaim();
    }
    bool started() const { return pid_ > 0; }
    const std::string& name() const { return name_; }
    // Ends the server at once, as a crash would.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        Reap(pid_);
        pid_ = -1;
        killed_ = true;
    }
    // Holds the server still, as a machine too loaded to run it does, and lets it go on again.
    void Freeze() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void Thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

private:
    pid_t Spawn() {
        std::vector<std::string> args = {"jackd", "-n", name_, "--no-realtime"};
        args.insert(args.end(), server_options_.begin(), server_options_.end());
        for (const char* a : {"-d", "dummy", "-r", "44100", "-p", "256", "-C", "2", "-P", "2"})
            args.push_back(a);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = {"JACK_NO_AUDIO_RESERVATION=1"};
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        // The server goes with the test (as SIGTERM, so that it leaves JACK's registry in order): a test
        // ended by its time limit must not leave a server behind.
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execvpe("jackd", argv.data(), env.data());
            ::_exit(127);
        }
        if (devnull >= 0) ::close(devnull);
        return pid > 0 ? pid : -1;
    }
    static void Reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a frozen server takes the signal only once it runs
        Reap(pid_);
        pid_ = -1;
    }
    bool WaitUntilAccepting() {
        const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
        jack_client_t* client = nullptr;
        for (int attempt = 0; attempt < 100 && client == nullptr; ++attempt) {
            client = jack_client_open(TestJackClientName("quillvar-wait").c_str(), options, nullptr,
                                      name_.c_str());
            if (client == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (client == nullptr) return false;
        jack_client_close(client);
        return true;
    }
    // A killed server keeps its slot in JACK's registry (eight servers for all of the user's, on the
    // whole machine) until a server of the same name starts: this one starts, and ends in order.
    void Reclaim() {
        pid_ = Spawn();
        if (pid_ <= 0) return;
        WaitUntilAccepting();
        Stop();
        // The semaphores of the clients the killed server had, named after it, stay behind too.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind("jack_sem.", 0) == 0 && file.find("_" + name_ + "_") != std::string::npos)
                std::filesystem::remove(entry.path(), ec);
        }
    }

    JackRegistrySlot slot_;
    std::string name_;
    std::vector<std::string> server_options_;
    pid_t pid_ = -1;
    bool killed_ = false;
};

// Records the left output port of one client into memory the callback never grows.
class JackCapture {
public:
    explicit JackCapture(size_t frames, std::string client_name = "quillvar-structure-test")
        : samples_(frames, 0.0f), client_name_(std::move(client_name)) {}
    ~JackCapture() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }

    // Opens the client; from then on the output ports of clients that appear are candidates.
    // The server `server` may take a few seconds to come up.
    bool Open(const std::string& server, std::string& why) {
        client_ = OpenJackTestClient(client_name_, server);
        if (client_ == nullptr) {
            why = "no JACK client on the test's server";
            return false;
        }
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackCapture::Process, this);
        watch_.Attach(client_);
        if (port_ == nullptr || jack_activate(client_) != 0) {
            why = "the capture port could not be set up";
            return false;
        }
        known_ = OutputPorts();
        return true;
    }

    // Connects the first output port of the program: the JACK client with its process id, or else the
    // one output port client that appeared since Open (the server may not know process ids). A load or
    // an edit that restarts the program's stream takes its ports away until the stream is open again,
    // so their return is waited for, as long as a loaded machine needs.
    bool Connect(pid_t pid, std::string& why) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::string by_pid;
            std::string appeared;
            for (const std::string& name : OutputPorts()) {
                const std::string client = name.substr(0, name.find(':'));
                if (by_pid.empty() && jack_get_client_pid(client.c_str()) == pid) by_pid = name;
                if (appeared.empty() && std::find(known_.begin(), known_.end(), name) == known_.end())
                    appeared = name;
            }
            const std::string source = by_pid.empty() ? appeared : by_pid;
            if (!source.empty()) {
                source_ = source;
                return Reconnect(why);
            }
            if (std::chrono::steady_clock::now() >= until) {
                why = "the program has no JACK output port";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The stream's stop takes the program's ports off every connection, so a capture that goes on
    // after a paused edit connects again.
    bool Reconnect(std::string& why) {
        const int error = jack_connect(client_, source_.c_str(), jack_port_name(port_));
        if (error != 0 && error != EEXIST) {
            why = "could not connect " + source_;
            return false;
        }
        return true;
    }

    size_t Frames() const { return written_.load(std::memory_order_acquire); }
    // The cycles this client missed and the server's xruns so far.
    JackCycleWatch::Counts Disturbances() const { return watch_.Now(); }
    // A copy of the frames [from, to).
    std::vector<float> Slice(size_t from, size_t to) const {
        to = std::min(to, Frames());
        return std::vector<float>(samples_.begin() + static_cast<long>(from),
                                  samples_.begin() + static_cast<long>(to));
    }

private:
    std::vector<std::string> OutputPorts() const {
        std::vector<std::string> names;
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) names.emplace_back(ports[i]);
        if (ports != nullptr) jack_free(ports);
        return names;
    }

    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackCapture*>(arg);
        self->watch_.Cycle(self->client_, frames);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->port_, frames));
        size_t at = self->written_.load(std::memory_order_relaxed);
        const size_t n = std::min<size_t>(frames, self->samples_.size() - at);
        std::copy(in, in + n, self->samples_.begin() + static_cast<long>(at));
        self->written_.store(at + n, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<float> samples_;
    std::vector<std::string> known_;
    std::string source_;
    std::string client_name_;
    std::atomic<size_t> written_{0};
    JackCycleWatch watch_;
};

// Preferences for a session of one audio track and two rows that plays on the JACK server at
// 44.1 kHz with 256-frame blocks.
// An environment entry that leaves the program without a JACK server (none answers to this name), so
// that it plays into its silent output: for tests that need no device, which a shared server stalled
// by a loaded machine would otherwise fail.
inline std::string NoJackServerEnv() { return "JACK_DEFAULT_SERVER=quillvar-none-" + std::to_string(::getpid()); }

inline json JackSessionPreferences() {
    // Logged in detail: tests read the program's lines, and a failure prints where it stood.
    return {{"diagnosticLoggingEnabled", true},
            {"diagnosticLogLevel", 2},
            {"initSongMode", 2},
            {"totalTracks", 1},
            {"totalScenes", 2},
            {"audioMidi",
             {{"HostApiName", "JACK Audio Connection Kit"},
              {"AudioOutputDeviceName", "system"},
              {"AudioInputDeviceName", "system"},
              {"AudioSampleRate", 44100},
              {"AudioBufferSize", 256}}}};
}

// Waits for the program's page address and logs the page client in; `why` says what failed.
inline bool ConnectToProgram(Program& program, PageClient& page, std::string& why) {
    const std::string address = program.WaitForLineStartingWith("Quillvar UI: ");
    if (address.empty()) {
        why = "the program ended before serving the page";
        return false;
    }
    return page.Connect(address, why);
}

// A 16-bit stereo PCM WAV file at 44100 Hz whose frame i is `frame(i)` (left, right).
inline std::vector<uint8_t> Pcm16StereoWav(int frames,
                                           const std::function<std::pair<int16_t, int16_t>(int)>& frame) {
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    put(36 + frames * 4, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(44100, 4);
    put(44100 * 4, 4);
    put(4, 2);
    put(16, 2);
    tag("data");
    put(frames * 4, 4);
    for (int i = 0; i < frames; ++i) {
        const auto [left, right] = frame(i);
        put(static_cast<uint16_t>(left), 2);
        put(static_cast<uint16_t>(right), 2);
    }
    return b;
}

// Noise, 16-bit stereo PCM at 44100 Hz (left and right differ), long enough that no stretch of it
// repeats within the recording.
inline std::vector<uint8_t> NoiseWav(int frames) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<int16_t>(static_cast<int64_t>(x % 12000) - 6000);
    };
    return Pcm16StereoWav(frames, [&next](int) {
        const int16_t left = next();
        return std::make_pair(left, next());
    });
}

// A 440 Hz stereo tone, 16-bit PCM at 44100 Hz: half a second by default. With `rising` its level
// climbs steadily from a tenth to the full level over the clip, so a position in the clip can be told
// from the level it plays at.
inline std::vector<uint8_t> ToneWav(int frames = 22050, bool rising = false) {
    return Pcm16StereoWav(frames, [frames, rising](int i) {
        const double level = rising ? 0.1 + 0.9 * i / frames : 1.0;
        const auto s = static_cast<int16_t>(8000.0 * level * std::sin(2.0 * M_PI * 440.0 * i / 44100.0));
        return std::make_pair(s, s);
    });
}

}  // namespace program_page
