// The real program, started and stopped in a private per-user folder: first and second starts,
// single instance, concurrent starts, SIGINT, SIGTERM and SIGHUP during start-up and while running,
// a page port that is taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/spawn_program.h"
#include "persistence/temp_app_data.h"

extern char** environ;

namespace {

// Guards against a hang only; no result depends on it.
constexpr int kHangGuardMs = 60000;
constexpr const char* kRunningLine = "Startup: Creating main window...";

class Program {
public:
    explicit Program(const TempAppData& app_data, std::vector<std::string> extra_env = {}) {
        // These tests are about the program's start and end, not its sound. PortAudio asks the JACK
        // server for its devices while the program starts, and the server the other tests share stops
        // answering for up to half a minute while it tears down their clients: a signal's shut-down
        // then waited for that and the watchdog ended the program. A server of no such name answers at
        // once that it is not there, and the client library must not try to start one of that name.
        const bool named = std::any_of(extra_env.begin(), extra_env.end(), [](const std::string& e) {
            return e.rfind("JACK_DEFAULT_SERVER=", 0) == 0;
        });
        if (!named) extra_env.push_back("JACK_DEFAULT_SERVER=quillvar-none-" + std::to_string(::getpid()));
        extra_env.push_back("JACK_NO_START_SERVER=1");
        int out[2];
        int err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = SpawnProgram(QUILLVAR_BINARY, app_data.base(), extra_env, out[1], err[1]);
        EXPECT_GT(pid_, 0);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        ::close(out_);
        ::close(err_);
    }

    // Reads standard output until a line equal to `line` arrives (true) or the program closes its
    // output (false).
    bool WaitForLine(const std::string& line) {
        for (;;) {
            const size_t end = stdout_.find('\n', scanned_);
            if (end != std::string::npos) {
                const bool match = stdout_.compare(scanned_, end - scanned_, line) == 0;
                scanned_ = end + 1;
                if (match) return true;
                continue;
            }
            if (!ReadSome(out_, stdout_)) return false;
        }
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
            if (!ReadSome(out_, stdout_)) return {};
        }
    }
    void Signal(int signo) { ::kill(pid_, signo); }
    // The exit code as the parent sees it (0..255), or -signal when a signal ended the program.
    int Wait() {
        while (!hung_ && ReadSome(out_, stdout_)) {
        }
        while (!hung_ && ReadSome(err_, stderr_)) {
        }
        if (hung_) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

private:
    bool ReadSome(int fd, std::string& into) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kHangGuardMs) <= 0) {
            ADD_FAILURE() << "the program neither wrote nor closed its output";
            hung_ = true;
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    bool hung_ = false;
    std::string stdout_;
    std::string stderr_;
    size_t scanned_ = 0;
};

void WritePreferences(const TempAppData& app_data, const nlohmann::json& doc) {
    TempAppData::Write(app_data.preferences(), doc.dump());
}

TEST(AppProcess, FirstStartWritesThePreferencesAndSigtermEndsCleanly) {
    TempAppData app_data;
    std::filesystem::remove_all(app_data.folder());
    Program p(app_data);
    ASSERT_TRUE(p.WaitForLine("Quillvar 0.3.837 Beta"));
    ASSERT_TRUE(p.WaitForLine(kRunningLine));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.err();

    const std::string text = TempAppData::Read(app_data.preferences());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, 3), "{\r\n");
    EXPECT_EQ(text.back(), '}');
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc.size(), 107u);
    EXPECT_EQ(doc["allowMultipleAppInstances"], true);
    EXPECT_EQ(doc["internalAudioSaveFormat"], "WAV_FLOAT_32");
    EXPECT_FALSE(std::filesystem::exists(app_data.preferences().string() + ".tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(app_data.folder() / "CrashReports"));
}

TEST(AppProcess, SigintSigtermAndSighupShutDownInOrder) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        TempAppData app_data;
        WritePreferences(app_data, {{"diagnosticLoggingEnabled", true}, {"diagnosticLogLevel", 2}});
        Program p(app_data);
        ASSERT_TRUE(p.WaitForLine(kRunningLine));
        p.Signal(signo);
        EXPECT_EQ(p.Wait(), 0) << p.err();
        const std::string log = TempAppData::Read(app_data.folder() / "quillvar_log.txt");
        const std::vector<std::string> in_order = {
            "[SHUTDOWN] signal=" + std::to_string(signo) + " close requested",
            "[SHUTDOWN] audio stopped",
            "[SHUTDOWN] begin",
            "[SHUTDOWN] pause audio before teardown",
            "[SHUTDOWN] close plugin editors before UI runtime unpublish",
            "[SHUTDOWN] end"};
        size_t at = 0;
        for (const auto& line : in_order) {
            const size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << log;
            at = found;
        }
    }
}

TEST(AppProcess, SigtermDuringStartupStillShutsDownCleanly) {
    TempAppData app_data;
    Program p(app_data);
    // The title is printed in stage one, before the start-up timer has run stage two.
    ASSERT_TRUE(p.WaitForLine("Quillvar 0.3.837 Beta"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.err();
}

TEST(AppProcess, ASecondInstanceIsRefusedOnlyWhenTheSettingSaysSo) {
    TempAppData app_data;
    WritePreferences(app_data, {{"allowMultipleAppInstances", false}});
    Program first(app_data);
    ASSERT_TRUE(first.WaitForLine(kRunningLine));

    Program refused(app_data);
    EXPECT_EQ(refused.Wait(), 255);
    EXPECT_NE(refused.err().find("Quillvar is already running"), std::string::npos) << refused.err();
    EXPECT_NE(refused.err().find("Quillvar is configured to allow only one running instance."),
              std::string::npos);
    EXPECT_EQ(refused.out().find(kRunningLine), std::string::npos);

    // Spanish start-up messages follow the early language.
    WritePreferences(app_data, {{"allowMultipleAppInstances", false}, {"uiLanguage", "ES"}});
    Program refused_es(app_data);
    EXPECT_EQ(refused_es.Wait(), 255);
    EXPECT_NE(refused_es.err().find("Quillvar ya se está ejecutando"), std::string::npos) << refused_es.err();

    // With several instances allowed the next one runs beside the first.
    WritePreferences(app_data, {{"allowMultipleAppInstances", true}});
    Program second(app_data);
    ASSERT_TRUE(second.WaitForLine(kRunningLine));
    second.Signal(SIGTERM);
    first.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.Wait(), 0);
}

TEST(AppProcess, OfConcurrentStartsExactlyOneRunsWhenOnlyOneIsAllowed) {
    TempAppData app_data;
    WritePreferences(app_data, {{"allowMultipleAppInstances", false}});
    std::vector<std::unique_ptr<Program>> programs;
    for (int i = 0; i < 4; ++i) programs.push_back(std::make_unique<Program>(app_data));
    // Nobody is stopped before every start has been decided: a late starter must still find the
    // running one.
    std::vector<bool> runs;
    for (auto& p : programs) runs.push_back(p->WaitForLine(kRunningLine));
    int running = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
        if (runs[i]) {
            ++running;
            programs[i]->Signal(SIGTERM);
            EXPECT_EQ(programs[i]->Wait(), 0);
        } else {
            EXPECT_EQ(programs[i]->Wait(), 255);
        }
    }
    EXPECT_EQ(running, 1);
}

TEST(AppProcess, ATakenPagePortEndsTheProgramWithAClearMessage) {
    // Someone else listens on the port the environment fixes.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    TempAppData app_data;
    Program p(app_data, {"QUILLVAR_UI_PORT=" + port});
    EXPECT_EQ(p.Wait(), 4) << p.err();
    EXPECT_NE(p.err().find("the page could not be served"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find(port), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("Quillvar UI:"), std::string::npos) << p.out();
    ::close(taken);
}

// A user click whose file has gone: the start falls back to the built-in click and says so once, in
// the box titled "Metronome sound" (standard error while no page is connected), in the language of
// the preferences; the next start, whose preferences now hold the built-in click, says nothing.
TEST(AppProcess, AMissingUserClickIsReportedOnceInTheMetronomeSoundBox) {
    constexpr const char* kFallback =
        ": No se encontró la claqueta externa seleccionada. Se ha restaurado la claqueta por defecto.";
    struct Case {
        const char* language;
        const char* caption;
    };
    for (const Case& c : {Case{"EN", "Metronome sound"}, Case{"ES", "Sonido del metrónomo"}}) {
        SCOPED_TRACE(c.language);
        TempAppData app_data;
        WritePreferences(
            app_data,
            {{"metronomeSoundId", "USER"}, {"metronomeUserSampleName", "Gone"}, {"uiLanguage", c.language}});
        Program first(app_data);
        ASSERT_TRUE(first.WaitForLine(kRunningLine));
        first.Signal(SIGTERM);
        EXPECT_EQ(first.Wait(), 0) << first.err();
        const std::string box = std::string(c.caption) + kFallback;
        const size_t at = first.err().find(box);
        EXPECT_NE(at, std::string::npos) << first.err();
        EXPECT_EQ(first.err().find(box, at + 1), std::string::npos) << "shown once: " << first.err();
        const auto saved = nlohmann::json::parse(TempAppData::Read(app_data.preferences()));
        EXPECT_EQ(saved["metronomeSoundId"], "ORIGINAL");

        Program second(app_data);
        ASSERT_TRUE(second.WaitForLine(kRunningLine));
        second.Signal(SIGTERM);
        EXPECT_EQ(second.Wait(), 0) << second.err();
        EXPECT_EQ(second.err().find(kFallback), std::string::npos) << second.err();
    }
}

// What a hostile local process or a careless hand can leave as the preferences: a FIFO (whose read
// never returned), a link to another file (which was written through), audio values that took
// gigabytes or stalled the start. The program starts, runs and closes in order each time.
TEST(AppProcess, HostilePreferencesNeitherHangNorLeakTheStart) {
    struct Case {
        const char* name;
        const char* audio_midi;  // null: the entry is made by `fifo` or `link`
        bool fifo;
        bool link;
    };
    const Case cases[] = {
        {"fifo", nullptr, true, false},
        {"link", nullptr, false, true},
        {"block of 2^31 frames", R"({"AudioBufferSize": 2147483647})", false, false},
        {"rate of 1 Hz", R"({"AudioSampleRate": 1})", false, false},
        {"rate of 1e308", R"({"AudioSampleRate": 1e308, "AudioBufferSize": 1e308})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppData app_data;
        const std::filesystem::path elsewhere = app_data.base() / "elsewhere.json";
        TempAppData::Write(elsewhere, "{\"mine\": 1}");
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(app_data.preferences().c_str(), 0600), 0);
        }
        if (c.link) std::filesystem::create_symlink(elsewhere, app_data.preferences());
        if (c.audio_midi != nullptr) {
            TempAppData::Write(app_data.preferences(), std::string(R"({"audioMidi": )") + c.audio_midi + "}");
        }
        Program p(app_data);
        ASSERT_TRUE(p.WaitForLine(kRunningLine)) << p.err();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0) << p.err();
        EXPECT_EQ(TempAppData::Read(elsewhere), "{\"mine\": 1}");
        // Replaced by a file of the program's own, or (a link nobody needed to rewrite) left alone.
        const auto status = std::filesystem::symlink_status(app_data.preferences());
        EXPECT_TRUE(std::filesystem::is_regular_file(status) ||
                    (c.link && std::filesystem::is_symlink(status)));
    }
}

}  // namespace

// A connection to the page port that never completes its request headers is closed by the program
// within seconds, not held for the whole request time; the program goes on serving and ends cleanly.
TEST(AppProcess, APageConnectionWithoutRequestHeadersIsClosedSoon) {
    TempAppData app_data;
    Program p(app_data);
    const std::string address = p.WaitForLineStartingWith("Quillvar UI: ");
    ASSERT_FALSE(address.empty()) << p.out();
    const size_t colon = address.find(':', address.find("//"));
    const int port = std::stoi(address.substr(colon + 1));
    auto connect_page = [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    const int silent = connect_page();
    const int partial = connect_page();
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    ASSERT_EQ(::send(partial, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    // Well inside the 30 s a request may take once its headers are in; the header limit is 5 s.
    constexpr int kCloseBoundMs = 25000;
    for (int fd : {silent, partial}) {
        pollfd pfd{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, kCloseBoundMs), 1) << "the connection was still open";
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the server sent data instead of closing";
        ::close(fd);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.err();
}

// A fault after start-up leaves one text report in "CrashReports", silences the audio on its way
// and ends the program with a non-zero code instead of the signal's default death. A signal that was
// sent rather than caused by a fault says who sent it instead of a meaningless fault address.
TEST(AppProcess, AFatalSignalWritesACrashReportAndExitsNonZero) {
    const std::string killer = "Sent by: another process, pid " + std::to_string(::getpid()) + " uid " +
                               std::to_string(::getuid()) + " (kill)\r\n";
    struct Case {
        const char* fault;  // null: the test sends the signal with kill
        const char* signal_line;
        std::string sender_line;
    };
    for (const Case& c :
         {Case{"segv", "Signal: 11 (SIGSEGV)\r\n", "Sent by: this process (raise or abort) (tkill)\r\n"},
          Case{"abort", "Signal: 6 (SIGABRT)\r\n", "Sent by: this process (raise or abort) (tkill)\r\n"},
          Case{nullptr, "Signal: 11 (SIGSEGV)\r\n", killer}}) {
        SCOPED_TRACE(c.fault ? c.fault : "kill -SEGV");
        TempAppData app_data;
        // The sanitizer must leave the fault to the program's own handler.
        std::vector<std::string> env{"ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0"};
        if (c.fault) env.push_back(std::string("QUILLVAR_TEST_FAULT=") + c.fault);
        Program p(app_data, env);
        ASSERT_TRUE(p.WaitForLine(kRunningLine));
        if (!c.fault) p.Signal(SIGSEGV);
        EXPECT_EQ(p.Wait(), 1) << p.err();
        EXPECT_NE(p.err().find("[DIAG] Unhandled native exception; see Quillvar CrashReports."),
                  std::string::npos);

        std::vector<std::filesystem::path> reports;
        for (const auto& entry : std::filesystem::directory_iterator(app_data.folder() / "CrashReports")) {
            reports.push_back(entry.path());
        }
        ASSERT_EQ(reports.size(), 1u);
        const std::string name = reports[0].filename().string();
        EXPECT_EQ(name.rfind("Quillvar_0.3.837_", 0), 0u) << name;
        EXPECT_EQ(reports[0].extension(), ".txt");
        const std::string text = TempAppData::Read(reports[0]);
        EXPECT_EQ(text.rfind("Quillvar native exception report\r\nVersion: 0.3.837\r\n", 0), 0u) << text;
        EXPECT_NE(text.find(c.signal_line), std::string::npos) << text;
        EXPECT_NE(text.find("Fault address: none (the signal was sent, not caused by a fault)\r\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.sender_line), std::string::npos) << text;
        EXPECT_NE(text.find("Backtrace:\r\n"), std::string::npos) << text;
        struct stat st {};
        ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}
