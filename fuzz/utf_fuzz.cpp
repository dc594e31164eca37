// Fuzz target for the UTF-8 <-> UTF-16 conversions: any input converts without failing, the
// output is always well formed, and well-formed input survives the round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/text_helpers.h"

namespace {

// A validator written independently of the converter, straight from the table of well-formed
// byte sequences.
bool IsWellFormedUtf8(const std::string& s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    auto in = [&](size_t k, unsigned lo, unsigned hi) {
        return i + k < n && b[i + k] >= lo && b[i + k] <= hi;
    };
    while (i < n) {
        const unsigned c = b[i];
        if (c <= 0x7F) {
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF && in(1, 0x80, 0xBF)) {
            i += 2;
        } else if (c == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) {
            i += 3;
        } else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && in(1, 0x80, 0xBF) &&
                   in(2, 0x80, 0xBF)) {
            i += 3;
        } else if (c == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) {
            i += 3;
        } else if (c == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) {
            i += 4;
        } else if (c >= 0xF1 && c <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) {
            i += 4;
        } else if (c == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) {
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

bool IsWellFormedUtf16(const std::u16string& w) {
    for (size_t i = 0; i < w.size(); ++i) {
        const char16_t u = w[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::u16string wide = ToWide(bytes);
    Check(IsWellFormedUtf16(wide));
    Check(wide.size() <= bytes.size());
    const std::string back = ToUtf8(wide);
    Check(IsWellFormedUtf8(back));
    if (IsWellFormedUtf8(bytes)) Check(back == bytes);
    // Decoding already-repaired text changes nothing more.
    Check(ToWide(back) == wide);

    // The same bytes read as UTF-16 code units.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    const std::string narrow = ToUtf8(units);
    Check(IsWellFormedUtf8(narrow));
    if (IsWellFormedUtf16(units)) Check(ToWide(narrow) == units);
    return 0;
}
