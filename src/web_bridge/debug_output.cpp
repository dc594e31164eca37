// Debugger output and log-line sanitising for the page connection. Any thread.
#include "web_bridge/debug_output.h"

#include <unistd.h>

#include <cerrno>

// Loops because a write may take only part of the text; empty text makes no call.
void WriteDebuggerOutput(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Any other failure drops the remaining text without telling the caller.
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string SanitizeForLogLine(std::string_view text, std::size_t max_bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The limit counts input bytes, so escapes can stretch the result to four times max_bytes,
        // plus the dots.
        if (i >= max_bytes) {
            out += "...";
            break;
        }
        // Where char is signed, bytes from 0x80 up would otherwise be negative and get escaped
        // below.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            // High half first: a newline, 0x0a, gives '0' then 'a'.
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
