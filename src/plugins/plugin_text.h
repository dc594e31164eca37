// Text conversions of the plug-in layer: wide plug-in paths and names (one code point per wchar_t,
// or UTF-16 code units where a caller built them so) to UTF-8 for log lines, and back. Any thread.
#pragma once

#include <string>

// Code points become UTF-8; a surrogate pair becomes one 4-byte sequence; a lone surrogate or an
// invalid code point becomes U+FFFD.
std::string Utf16ToUtf8Replacing(const std::wstring& wide);
// A plug-in path or built-in id as the plug-in host takes it (UTF-8 to one code point per wchar_t).
std::wstring WideFromUtf8(const std::string& utf8);
