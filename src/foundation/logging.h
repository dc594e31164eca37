// Diagnostic logging: the call-site gate, the line under construction and the log writer thread.
// Lines are built on the calling thread (never on the core thread inside a block), committed to a
// fixed lock-free ring and written to "quillvar_log.txt" by the writer thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

bool IsDiagnosticLoggingEnabled();
// The current level, 1..3 (a stored value outside reads as the nearest bound).
int32_t GetDiagnosticLogLevel();

// Whether a call site gated at `gate` may build its line: logging on and the level at least `gate`.
inline bool DiagnosticLogAdmits(int32_t gate) {
    return IsDiagnosticLoggingEnabled() && GetDiagnosticLogLevel() >= gate;
}

// A line under construction. Formats into a fixed buffer on the caller's stack, so building a line
// never allocates; the destructor commits the text to the log ring and never throws or blocks.
class LogLine : public std::ostream {
public:
    static constexpr int kMaxTextBytes = 511;

    LogLine(int32_t label_level, const char* function_name, uint32_t source_line);
    ~LogLine() override;
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

private:
    class LineBuffer : public std::streambuf {
    public:
        LineBuffer();
        // Bytes kept (at most kMaxTextBytes) and whether more than that were written.
        int kept() const;
        bool overflowed() const { return overflowed_; }
        const char* data() const { return text_; }

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        char text_[kMaxTextBytes + 1];
        bool overflowed_ = false;
    };

    void WritePrefix_(int32_t label_level, const char* function_name, uint32_t source_line);
    void Commit_() noexcept;

    LineBuffer buffer_;
};

// Builds a line only when the gate admits it; `label` picks the printed level name. Usage:
//   QV_LOG(2) << "[CFG] applied rate=" << rate << std::endl;
//   QV_LOG_AS(3, 1) << "[DIAG] ..." << std::endl;   // gated at 3, printed as INFO
// Swallows the streamed line so the macro is one expression: an `if` at the call site needs no braces
// and an `else` after it binds to the caller's `if`.
struct LogLineVoidify {
    template <class Stream>
    void operator&(Stream&&) const noexcept {}
};
#define QV_LOG_AS(gate, label)                              \
    !::DiagnosticLogAdmits(gate) ? static_cast<void>(0)     \
                                 : ::LogLineVoidify() &     \
                                       ::LogLine((label), __func__, static_cast<uint32_t>(__LINE__))
#define QV_LOG(level) QV_LOG_AS(level, level)

// Full path of the log file: "quillvar_log.txt" in the per-user folder, or the bare name (the
// current folder) when there is none.
std::string GetDiagnosticLogFilePath();

// Start and stop the writer. Start opens (truncating) the file and starts the thread; stop drains
// the ring, joins the thread and closes the file. Both are serialised and idempotent.
void StartDiagnosticLogWriter();
void StopDiagnosticLogWriter();
void DiagnosticLogWriterMain();

// Owned by the preferences publication: exchanges the enabled flag and stores the (already
// clamped) level. Returns the previous enabled value.
bool ExchangeDiagnosticLoggingEnabled(bool enabled);
void StoreDiagnosticLogLevel(int32_t level);
