// The debugger output channel of the page connection ("[WV2] ..." texts): standard error on this
// platform, kept apart from the diagnostic log file. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes the text as one write to standard error. Never throws.
void WriteDebuggerOutput(std::string_view text) noexcept;

// A copy of text from outside (a request type, a request path) that is safe inside one log line:
// control bytes and backslashes become \xHH escapes and the copy stops after max_bytes, marked with
// "...". Bytes of 0x80 and above are kept as they are.
std::string SanitizeForLogLine(std::string_view text, std::size_t max_bytes = 160);
