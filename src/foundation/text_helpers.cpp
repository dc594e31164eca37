// Text, time, number and random helpers. Any thread.
#include "foundation/text_helpers.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr char16_t kReplacementUnit = 0xFFFD;

void AppendUtf16(std::u16string& out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The generator: the classic C-runtime linear congruential step, whose bits 16..30 give the
// 15-bit result. The state is one atomic word advanced by compare-and-swap, so concurrent callers
// never share a draw and never block each other.
std::atomic<uint32_t> g_random_state{1};
std::once_flag g_random_seed_once;

uint32_t LcgStep(uint32_t s) { return s * 214013u + 2531011u; }

}  // namespace

std::u16string ToWide(std::string_view utf8) {
    std::u16string out;
    if (utf8.empty()) return out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte follow the table of well-formed
        // sequences; the narrowed second-byte ranges exclude overlongs, surrogates and values
        // above U+10FFFF. Any other lead byte is a maximal subpart of length one.
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(kReplacementUnit);
            ++i;
            continue;
        }
        uint32_t cp = b0 & (0xFF >> (len + 1));
        size_t j = i + 1;
        bool complete = true;
        for (int k = 1; k < len; ++k, ++j) {
            if (j >= n || s[j] < lo || s[j] > hi) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (complete) {
            AppendUtf16(out, cp);
        } else {
            // The lead and the continuation bytes accepted so far form one maximal subpart; the
            // byte that broke the sequence is decoded afresh.
            out.push_back(kReplacementUnit);
        }
        i = j;
    }
    return out;
}

std::string ToUtf8(std::u16string_view utf16) {
    std::string out;
    if (utf16.empty()) return out;
    out.reserve(utf16.size() * 3);
    const size_t n = utf16.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacementUnit);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::string MakeTimestampTag() { return MakeTimestampTag(std::time(nullptr)); }

std::string MakeTimestampTag(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return "000000_000000";
    // Years before 1900 would give a negative remainder; keep two digits regardless.
    const int yy = ((local.tm_year + 1900) % 100 + 100) % 100;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02d%02d%02d_%02d%02d%02d", yy, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

float MapRange(float value, float inMin, float inMax, float outMin, float outMax) {
    const float in_span = inMax - inMin;
    if (in_span == 0.0f) return outMin;
    return (outMax - outMin) * (value - inMin) / in_span + outMin;
}

void EnsureRandomSeeded() {
    try {
        std::call_once(g_random_seed_once, [] {
            const auto t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::steady_clock::now().time_since_epoch())
                                                     .count());
            const auto addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&g_random_seed_once));
            const uint32_t seed = static_cast<uint32_t>(t >> 32) ^ static_cast<uint32_t>(t) ^ addr;
            g_random_state.store(seed, std::memory_order_relaxed);
        });
    } catch (...) {
        // Without a working one-time initialisation the process cannot keep its guarantees.
        std::abort();
    }
}

int32_t NextRandom15() {
    EnsureRandomSeeded();
    uint32_t s = g_random_state.load(std::memory_order_relaxed);
    uint32_t next = LcgStep(s);
    while (!g_random_state.compare_exchange_weak(s, next, std::memory_order_relaxed)) next = LcgStep(s);
    return static_cast<int32_t>((next >> 16) & 0x7FFF);
}

float UnitFloatFromRandomDraw(int32_t r) {
    const double u = (static_cast<double>(r) + 0.5) * (1.0 / 32768.0);
    return static_cast<float>(u);
}

int32_t IntInRangeFromRandomDraw(int32_t a, int32_t b, int32_t r) {
    const int64_t lo = a < b ? a : b;
    const int64_t hi = a < b ? b : a;
    const double u = (static_cast<double>(r) + 0.5) * (1.0 / 32768.0);
    // The span is taken in 64 bits: hi - lo + 1 does not fit 32 bits for the widest ranges.
    const auto span = static_cast<double>(hi - lo + 1);
    int64_t v = lo + static_cast<int64_t>(std::floor(u * span));
    if (v > hi) v = hi;  // only reachable for a draw outside 0..32767
    if (v < lo) v = lo;
    return static_cast<int32_t>(v);
}

float RandomUnitFloat() { return UnitFloatFromRandomDraw(NextRandom15()); }

int32_t RandomIntInRange(int32_t a, int32_t b) { return IntInRangeFromRandomDraw(a, b, NextRandom15()); }
