// The fatal-signal handlers and the text crash report. The report is written from inside a signal
// handler on the faulting thread: only async-signal-safe calls (open, write, close, clock_gettime,
// getpid, syscall, _exit, atomics) and fixed buffers; the backtrace facility is primed at install
// time so that its first use in the handler loads nothing.
#include "app/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "app/app_text.h"
#include "app/my_app.h"
#include "audio/audio_server.h"

namespace {

constexpr size_t kFolderMax = 1024;
char g_crash_folder[kFolderMax] = {};
bool g_reports_ready = false;
std::atomic<bool> g_report_written{false};
std::atomic<AudioServer*> g_crash_audio_server{nullptr};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

// A bounded text buffer on the stack; appends what fits and drops the rest.
struct Text {
    char data[2048];
    size_t size = 0;
    void Add(const char* s) {
        while (*s && size + 1 < sizeof data) data[size++] = *s++;
        data[size] = '\0';
    }
    void AddUnsigned(uint64_t v, int min_digits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 24);
        while (n < min_digits && n < 24) digits[n++] = '0';
        while (n > 0 && size + 1 < sizeof data) data[size++] = digits[--n];
        data[size] = '\0';
    }
    void AddHex(uint64_t v) {
        static const char kHex[] = "0123456789ABCDEF";
        Add("0x");
        char digits[16];
        int n = 0;
        do {
            digits[n++] = kHex[v & 0xF];
            v >>= 4;
        } while (v != 0 && n < 16);
        while (n > 0 && size + 1 < sizeof data) data[size++] = digits[--n];
        data[size] = '\0';
    }
};

const char* SignalName(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// How a sent signal was sent (si_code of 0 or less).
const char* SignalCodeName(int code) {
    switch (code) {
        case SI_USER:
            return "kill";
        case SI_QUEUE:
            return "sigqueue";
        case SI_TKILL:
            return "tkill";
        case SI_TIMER:
            return "timer";
        case SI_MESGQ:
            return "message queue";
        case SI_ASYNCIO:
            return "asynchronous I/O";
        case SI_SIGIO:
            return "SIGIO";
        default:
            return "sent";
    }
}

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The calendar date of a count of days since 1970-01-01 (the proleptic Gregorian calendar), so that
// the name needs no time-zone lookup, which is not safe here.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// One report per process: "Quillvar_<version>_<YYYYMMDD>_<HHMMSS>_<pid>_<tid>.txt" (UTC).
void WriteCrashReport(int signo, const siginfo_t* info) {
    if (!g_reports_ready) return;
    bool expected = false;
    if (!g_report_written.compare_exchange_strong(expected, true)) return;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t secs = now.tv_sec;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(secs / 86400, year, month, day);
    const int64_t in_day = secs % 86400;
    const uint64_t pid = static_cast<uint64_t>(::getpid());
    const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));

    Text path;
    path.Add(g_crash_folder);
    path.Add("/Quillvar_");
    path.Add(kAppVersion);
    path.Add("_");
    path.AddUnsigned(static_cast<uint64_t>(year), 4);
    path.AddUnsigned(month, 2);
    path.AddUnsigned(day, 2);
    path.Add("_");
    path.AddUnsigned(static_cast<uint64_t>(in_day / 3600), 2);
    path.AddUnsigned(static_cast<uint64_t>(in_day / 60 % 60), 2);
    path.AddUnsigned(static_cast<uint64_t>(in_day % 60), 2);
    path.Add("_");
    path.AddUnsigned(pid);
    path.Add("_");
    path.AddUnsigned(tid);
    path.Add(".txt");

    Text report;
    report.Add("Quillvar native exception report\r\nVersion: ");
    report.Add(kAppVersion);
    report.Add("\r\nSignal: ");
    report.AddUnsigned(static_cast<uint64_t>(signo));
    report.Add(" (");
    report.Add(SignalName(signo));
    report.Add(")\r\n");
    // A signal that another process (kill, a watchdog) or this one (raise, abort) sent carries no
    // fault: its si_addr holds the sender's pid and uid, which read as a meaningless address.
    if (info != nullptr && info->si_code <= 0) {
        const int code = info->si_code;
        report.Add("Fault address: none (the signal was sent, not caused by a fault)\r\nSent by: ");
        if (code != SI_USER && code != SI_QUEUE && code != SI_TKILL) {
            report.Add("no process named");  // timers and I/O carry no sender
        } else if (static_cast<uint64_t>(info->si_pid) == pid) {
            report.Add("this process (raise or abort)");
        } else {
            report.Add("another process, pid ");
            report.AddUnsigned(static_cast<uint64_t>(info->si_pid));
            report.Add(" uid ");
            report.AddUnsigned(static_cast<uint64_t>(info->si_uid));
        }
        report.Add(" (");
        report.Add(SignalCodeName(code));
        report.Add(")");
    } else {
        report.Add("Fault address: ");
        report.AddHex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    }
    report.Add("\r\nProcess ID: ");
    report.AddUnsigned(pid);
    report.Add("\r\nThread ID: ");
    report.AddUnsigned(tid);
    report.Add("\r\nMinidump: unavailable\r\nBacktrace:\r\n");

    // Never overwrites a report of the same name, and never follows a link planted in its place.
    const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        WriteAll(fd, report.data, report.size);
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    static const char kLine[] = "[DIAG] Unhandled native exception; see Quillvar CrashReports.\n";
    WriteAll(STDERR_FILENO, kLine, sizeof kLine - 1);
}

// The part of the emergency stop that is safe inside a signal handler: the device callback plays
// silence from the next buffer on. Closing the stream takes locks the faulting thread may hold; the
// sound server drops the client when the process ends a moment later.
void SilenceAudioFromSignal() {
    if (AudioServer* server = g_crash_audio_server.load()) server->markEngineNotReady();
}

void OnFatalSignal(int signo, siginfo_t* info, void*) {
    WriteCrashReport(signo, info);
    SilenceAudioFromSignal();
    ::_exit(kExitFault);
}

[[noreturn]] void OnTerminate() {
    // Not inside a signal handler: the whole stop is allowed before abort raises SIGABRT.
    EmergencyAudioStop();
    std::abort();
}

}  // namespace

void RememberAudioServerForCrash(AudioServer* server) { g_crash_audio_server.store(server); }

void InstallFatalSignalHandlers(const std::filesystem::path& crash_folder) {
    const std::string folder = crash_folder.string();
    if (!folder.empty() && folder.size() < kFolderMax - 128) {
        std::memcpy(g_crash_folder, folder.c_str(), folder.size() + 1);
        g_reports_ready = true;
    }
    // The first call loads the unwinder; later calls in a handler then allocate nothing.
    void* prime[2];
    (void)::backtrace(prime, 2);

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    alt.ss_flags = 0;
    ::sigaltstack(&alt, nullptr);

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : kFatalSignals) sigaddset(&action.sa_mask, signo);
    for (int signo : kFatalSignals) ::sigaction(signo, &action, nullptr);
    std::set_terminate(OnTerminate);
}

void RaiseTestFaultIfAsked() {
    const char* fault = std::getenv("QUILLVAR_TEST_FAULT");
    if (!fault) return;
    if (std::strcmp(fault, "segv") == 0) {
        ::raise(SIGSEGV);
    } else if (std::strcmp(fault, "abort") == 0) {
        std::abort();
    }
}
