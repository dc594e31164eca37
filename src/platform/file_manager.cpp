// The desktop opener: xdg-open started through posix_spawnp with an argument vector. User-interface
// thread; the child is reaped by a detached thread so it never lingers as a zombie.
#include "platform/file_manager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

// Turns a path into an opener command and starts it. Both open functions share Open, which checks
// the path, picks the target and passes the command to LaunchExternalProgram; that uses the
// installed launcher, else the test log, else StartDetachedProgram. A true result means the start
// or the recording succeeded, not that the opener finished its work.
extern char** environ;

namespace fs = std::filesystem;

namespace {

ExternalProgramLauncher g_launcher;

// QUILLVAR_TEST_OPEN_LOG: the running program under test records what it would start.
bool RecordLaunch(const char* log, const std::vector<std::string>& argv) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    for (size_t i = 0; i < argv.size(); ++i) out << (i == 0 ? "" : "\t") << argv[i];
    out << '\n';
    // Flushing first makes a failed write show in the result; a log that could not be opened also
    // gives false.
    return static_cast<bool>(out.flush());
}

bool Open(const std::string& path, bool folder_of_file) {
    std::error_code ec;
    const fs::path p(path);
    // An embedded null character would cut the path short once it is handed over as a C string,
    // naming something else.
    if (path.empty() || !p.is_absolute() || path.find('\0') != std::string::npos) {
        std::cerr << "[DIAG] DesktopOpenRefused reason=notAbsolute" << std::endl;
        return false;
    }
    const fs::file_status status = fs::status(p, ec);
    if (ec || !fs::exists(status)) return false;
    // With the flag set, /a/b.mid gives /a, while a directory stands for itself; with it off, the
    // path is kept and only tidied, so /a/./b.mid becomes /a/b.mid.
    const std::string target = folder_of_file && !fs::is_directory(status) ? p.parent_path().string()
                                                                           : p.lexically_normal().string();
    const bool started = LaunchExternalProgram(DesktopOpenCommand(target));
    if (!started) std::cerr << "[DIAG] DesktopOpenFailed path=" << target << std::endl;
    return started;
}

}  // namespace

bool LaunchExternalProgram(const std::vector<std::string>& argv) {
    if (g_launcher) return g_launcher(argv);
    const char* log = std::getenv("QUILLVAR_TEST_OPEN_LOG");
    if (log != nullptr && *log != '\0') return RecordLaunch(log, argv);
    return StartDetachedProgram(argv);
}

std::vector<std::string> DesktopOpenCommand(const std::string& path) { return {"xdg-open", path}; }

bool OpenInExplorer(const std::string& path) { return Open(path, true); }

bool OpenWithDefaultProgram(const std::string& path) { return Open(path, false); }

void SetExternalProgramLauncher(ExternalProgramLauncher launcher) { g_launcher = std::move(launcher); }

bool StartDetachedProgram(const std::vector<std::string>& argv_text) {
    if (argv_text.empty()) return false;
    // The child must not inherit the program's blocked close signals or its ignored SIGPIPE.
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return false;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    // The pointers borrow the strings in `argv_text`, which outlives the spawn call; the null
    // added after them ends the vector.
    for (const auto& arg : argv_text) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool started = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ) == 0;
    ::posix_spawnattr_destroy(&attr);
    if (started) {
        // waitpid blocks until the child ends, so it gets its own thread; `pid` is copied because
        // this function may return first.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    return started;
}
