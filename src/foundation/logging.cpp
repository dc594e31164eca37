// Diagnostic logging: the line prefix and commit (any calling thread), the fixed log ring, and the
// log writer thread that empties the ring into the per-user log file.
#include "foundation/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/folders.h"

namespace {

constexpr uint32_t kRingSlots = 8192;
constexpr uint32_t kRingMask = kRingSlots - 1;
constexpr int kSlotTextBytes = LogLine::kMaxTextBytes + 1;
constexpr const char* kLogFileName = "quillvar_log.txt";
static_assert((kRingSlots & kRingMask) == 0, "the ring is indexed by a mask");

struct LogSlot {
    std::atomic<bool> ready{false};
    int32_t length = 0;
    char text[kSlotTextBytes] = {};
};

// head and tail run freely and are masked on use: the full test (head - tail == 8191) is the same as
// with wrapped indexes, but a producer preempted between its reads and its compare-and-swap cannot
// be fooled by an index that has come round to the same value.
struct LogRing {
    LogSlot slots[kRingSlots];
    alignas(64) std::atomic<uint32_t> head{0};
    alignas(64) std::atomic<uint32_t> tail{0};
};

// Static storage, zeroed before any code runs, so a line can be committed from any static
// initialiser and a commit never allocates.
constinit LogRing g_ring;

constinit std::atomic<bool> g_logging_enabled{false};
constinit std::atomic<int32_t> g_log_level{1};
constinit std::atomic<bool> g_writer_running{false};
constinit std::atomic<bool> g_stop_requested{false};

struct WriterState {
    std::mutex start_stop;
    std::thread thread;
    std::ofstream file;
};

// Never destroyed: a writer still running when static destruction begins must not meet a destroyed
// stream or a joinable thread object (whose destructor would end the process).
WriterState& Writer() {
    static WriterState* const state = new WriterState();
    return *state;
}

const char* LabelFor(int32_t label_level) {
    switch (label_level) {
        case 1:
            return "INFO";
        case 2:
            return "DETAIL";
        case 3:
            return "VERBOSE";
        default:
            return "LOG";
    }
}

// Writes every ready slot in ring order. Only the writer thread calls this, so it alone owns tail.
void DrainRing(std::ofstream& file) {
    uint32_t tail = g_ring.tail.load(std::memory_order_relaxed);
    const uint32_t from = tail;
    while (tail != g_ring.head.load(std::memory_order_acquire)) {
        LogSlot& slot = g_ring.slots[tail & kRingMask];
        if (!slot.ready.load(std::memory_order_acquire)) break;  // its producer is still copying
        if (file.is_open()) {
            const size_t length = static_cast<size_t>(std::clamp(slot.length, 0, LogLine::kMaxTextBytes));
            const size_t shown = strnlen(slot.text, length);
            file.write(slot.text, static_cast<std::streamsize>(shown));
            // A zero byte inside the text ends what is written, but the line still ends where it
            // ended, so the next line starts on its own line.
            if (shown < length && slot.text[length - 1] == '\n') file.put('\n');
        }
        slot.ready.store(false, std::memory_order_relaxed);
        ++tail;
        g_ring.tail.store(tail, std::memory_order_release);
    }
    // What was drained reaches the file at once: a reader (or a crash) finds the log current.
    if (tail != from && file.is_open()) file.flush();
}

}  // namespace

bool IsDiagnosticLoggingEnabled() { return g_logging_enabled.load(std::memory_order_relaxed); }

int32_t GetDiagnosticLogLevel() {
    return std::clamp<int32_t>(g_log_level.load(std::memory_order_relaxed), 1, 3);
}

bool ExchangeDiagnosticLoggingEnabled(bool enabled) {
    return g_logging_enabled.exchange(enabled, std::memory_order_acq_rel);
}

void StoreDiagnosticLogLevel(int32_t level) { g_log_level.store(level, std::memory_order_relaxed); }

LogLine::LineBuffer::LineBuffer() { setp(text_, text_ + kMaxTextBytes); }

int LogLine::LineBuffer::kept() const { return static_cast<int>(pptr() - pbase()); }

LogLine::LineBuffer::int_type LogLine::LineBuffer::overflow(int_type ch) {
    // Only reached when the buffer is full: the character is counted as cut, and the stream stays
    // good so the caller's remaining insertions cost nothing.
    if (!traits_type::eq_int_type(ch, traits_type::eof())) overflowed_ = true;
    return traits_type::not_eof(ch);
}

std::streamsize LogLine::LineBuffer::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    const std::streamsize room = epptr() - pptr();
    const std::streamsize taken = std::min(n, room);
    if (taken > 0) {
        std::memcpy(pptr(), s, static_cast<size_t>(taken));
        pbump(static_cast<int>(taken));
    }
    if (taken < n) overflowed_ = true;
    return n;
}

LogLine::LogLine(int32_t label_level, const char* function_name, uint32_t source_line)
    : std::ostream(nullptr) {
    rdbuf(&buffer_);
    WritePrefix_(label_level, function_name, source_line);
}

LogLine::~LogLine() { Commit_(); }

void LogLine::WritePrefix_(int32_t label_level, const char* function_name, uint32_t source_line) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const int64_t ms_since_epoch =
        duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t seconds = ms_since_epoch / 1000;
    int64_t millis = ms_since_epoch % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }

    char stamp[48];
    size_t used = 0;
    const std::time_t as_time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&as_time, &local) != nullptr) {
        used = std::strftime(stamp, sizeof(stamp) - 4, "%Y-%m-%d %H:%M:%S", &local);
    }
    stamp[used++] = '.';
    stamp[used++] = static_cast<char>('0' + millis / 100);
    stamp[used++] = static_cast<char>('0' + millis / 10 % 10);
    stamp[used++] = static_cast<char>('0' + millis % 10);
    buffer_.sputn(stamp, static_cast<std::streamsize>(used));
    // The milliseconds are zero-filled, and the fill stays '0' for the caller's text of this line.
    fill('0');

    const char* label = LabelFor(label_level);
    const char* name = function_name != nullptr ? function_name : "?";
    char line_digits[16];
    const auto digits = std::to_chars(line_digits, line_digits + sizeof(line_digits), source_line);
    buffer_.sputn(" [", 2);
    buffer_.sputn(label, static_cast<std::streamsize>(std::strlen(label)));
    buffer_.sputn("] [", 3);
    buffer_.sputn(name, static_cast<std::streamsize>(std::strlen(name)));
    buffer_.sputn(":", 1);
    buffer_.sputn(line_digits, digits.ptr - line_digits);
    buffer_.sputn("]: ", 3);
}

// Lock-free commit: claims one slot by compare-and-swap on head, or drops the line when 8191 wait.
void LogLine::Commit_() noexcept {
    int length = buffer_.kept();
    if (length <= 0) return;
    bool cut = buffer_.overflowed();

    uint32_t head = g_ring.head.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t tail = g_ring.tail.load(std::memory_order_acquire);
        if (head - tail >= kRingSlots - 1) {
            // Either the ring is full, or head was read before other producers and the writer moved
            // on (tail then lies past the stale head). Only an unchanged head proves it full.
            const uint32_t fresh = g_ring.head.load(std::memory_order_acquire);
            if (fresh == head) return;
            head = fresh;
            continue;
        }
        if (g_ring.head.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
            break;
        }
    }

    LogSlot& slot = g_ring.slots[head & kRingMask];
    // Text from outside (a request's fields, a file name) must never start a line of its own in the
    // file nor hide what follows it: every control character except the line's own end is written
    // as "\xHH".
    static constexpr char kHex[] = "0123456789abcdef";
    const char* in = buffer_.data();
    const bool ends_line = !cut && in[length - 1] == '\n';
    const int body = ends_line ? length - 1 : length;
    const int room = kMaxTextBytes - 1;  // one byte stays for the end of line
    int out = 0;
    for (int i = 0; i < body; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // A zero byte stays: the writer ends the text there.
        if ((c >= 0x20 && c != 0x7f) || c == 0) {
            if (out + 1 > room) {
                cut = true;
                break;
            }
            slot.text[out++] = static_cast<char>(c);
        } else {
            if (out + 4 > room) {
                cut = true;
                break;
            }
            slot.text[out++] = '\\';
            slot.text[out++] = 'x';
            slot.text[out++] = kHex[c >> 4];
            slot.text[out++] = kHex[c & 0xf];
        }
    }
    // Every record ends its own line, whether or not its caller streamed a line end and also when it
    // was cut, so that two records never run together in the file.
    slot.text[out++] = '\n';
    length = out;
    slot.text[length] = '\0';
    slot.length = length;
    slot.ready.store(true, std::memory_order_release);
}

std::string GetDiagnosticLogFilePath() {
    try {
        const std::filesystem::path folder = GetPerUserFolder();
        if (folder.empty()) return kLogFileName;
        return (folder / kLogFileName).string();
    } catch (...) {
        return kLogFileName;
    }
}

void DiagnosticLogWriterMain() {
    WriterState& writer = Writer();
    while (!g_stop_requested.load(std::memory_order_acquire)) {
        DrainRing(writer.file);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    DrainRing(writer.file);
}

void StartDiagnosticLogWriter() {
    WriterState& writer = Writer();
    std::lock_guard<std::mutex> lock(writer.start_stop);
    bool was_running = false;
    if (!g_writer_running.compare_exchange_strong(was_running, true, std::memory_order_acq_rel)) return;
    g_stop_requested.store(false, std::memory_order_release);
    // Loads the time zone now rather than inside the first line built afterwards.
    tzset();
    // The ring is not cleared: lines committed since logging was switched on go to the new file.
    // The file is made anew, private and never through a link someone left under its name; only
    // then does the stream open it.
    const std::string path = GetDiagnosticLogFilePath();
    ::unlink(path.c_str());
    const int fd = CreatePrivateFileExclusive(path);
    if (fd >= 0) {
        ::close(fd);
        writer.file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    }
    try {
        writer.thread = std::thread(DiagnosticLogWriterMain);
    } catch (...) {
        // Leave the writer cleanly stopped so that a later start can try again.
        if (writer.file.is_open()) writer.file.close();
        writer.file.clear();
        g_writer_running.store(false, std::memory_order_release);
        throw;
    }
}

void StopDiagnosticLogWriter() {
    WriterState& writer = Writer();
    std::lock_guard<std::mutex> lock(writer.start_stop);
    if (!g_writer_running.load(std::memory_order_acquire)) return;
    g_stop_requested.store(true, std::memory_order_release);
    if (writer.thread.joinable()) writer.thread.join();
    writer.thread = std::thread();
    if (writer.file.is_open()) writer.file.close();
    writer.file.clear();
    g_writer_running.store(false, std::memory_order_release);
}
