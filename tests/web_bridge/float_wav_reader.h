// Reads the master recorder's files in the end-to-end tests: a 32-bit float stereo WAV file as
// interleaved frames. Test helper, run on the test's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The frames of a 32-bit float stereo WAV file at `rate`, interleaved; empty (with the reason) when it
// is not one.
inline std::vector<float> ReadFloatStereoWav(const std::filesystem::path& path, uint32_t rate,
                                             std::string& why) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&bytes](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        why = "not a RIFF WAVE file";
        return {};
    }
    bool is_float_stereo = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
            uint16_t format = 0, channels = 0, bits = 0;
            std::memcpy(&format, bytes.data() + at + 8, 2);
            std::memcpy(&channels, bytes.data() + at + 10, 2);
            std::memcpy(&bits, bytes.data() + at + 22, 2);
            is_float_stereo = format == 3 && channels == 2 && bits == 32 && u32(at + 12) == rate;
        }
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            if (!is_float_stereo) {
                why = "not 32-bit float stereo at the expected rate";
                return {};
            }
            const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 4;
            std::vector<float> samples(n);
            std::memcpy(samples.data(), bytes.data() + at + 8, n * 4);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    why = "no data chunk";
    return {};
}
