// WAV file writer, by hand: the header must be exactly the plain 44-byte form (no extension block, no
// "fact" chunk for float, no other chunks), which a general-purpose library does not promise.
// Runs on the caller's thread; no state.
#include "media_files/wav_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/atomic_file.h"

static_assert(std::endian::native == std::endian::little,
              "the float data block is written straight from the caller's samples");

namespace {

constexpr uint32_t kRiffHeaderBytes = 44;
constexpr uint32_t kMaxSampleCount = 0x7fffffffu;
// Converted 16-bit samples go out in blocks of this many values, so a long asset does not need a
// second full-size array.
constexpr size_t kPcmBlockSamples = 16384;

void PutU16(unsigned char* at, uint32_t v) {
    at[0] = static_cast<unsigned char>(v & 0xff);
    at[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

void PutU32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
    }
}

}  // namespace

int16_t WavPcm16FromFloat(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= -1.0f) {
        return -32768;
    }
    if (value >= 1.0f) {
        return 32767;
    }
    return static_cast<int16_t>(std::lround(static_cast<double>(value) * 32767.0));
}

bool WriteWavFile(const char* path, int sampleRate, const float* samples, uint32_t sampleCount, int channels,
                  int sampleFormat, bool* ok) {
    if (ok != nullptr) {
        *ok = false;
    }
    if (path == nullptr || samples == nullptr || sampleRate <= 0 || sampleCount == 0 ||
        sampleCount > kMaxSampleCount || channels <= 0 ||
        sampleCount % static_cast<uint32_t>(channels) != 0) {
        return false;
    }
    const bool is_float = sampleFormat == kWavSampleFormatFloat32;
    const uint32_t format_tag = is_float ? 3 : 1;
    const uint32_t bits = is_float ? 32 : 16;
    const uint64_t frames = sampleCount / static_cast<uint32_t>(channels);

    // Every header field has a fixed width; a shape that overflows one would produce a file that
    // claims something other than what it holds, so it is refused rather than written wrong.
    const uint64_t block_align = static_cast<uint64_t>(channels) * bits / 8;
    const uint64_t bytes_per_second = static_cast<uint64_t>(sampleRate) * block_align;
    const uint64_t data_bytes = frames * block_align;
    if (channels > 0xffff || block_align > 0xffff || bytes_per_second > 0xffffffffull ||
        data_bytes + (kRiffHeaderBytes - 8) > 0xffffffffull) {
        return false;
    }

    // Built under a temporary name and renamed over the target once complete: a full disk or a
    // crash never leaves half a file in place of a good one.
    AtomicFileWriter file{std::filesystem::path(path)};
    if (!file.ok()) {
        return false;
    }

    unsigned char header[kRiffHeaderBytes];
    std::memcpy(header + 0, "RIFF", 4);
    PutU32(header + 4, static_cast<uint32_t>(36 + data_bytes));
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    PutU32(header + 16, 16);
    PutU16(header + 20, format_tag);
    PutU16(header + 22, static_cast<uint32_t>(channels));
    PutU32(header + 24, static_cast<uint32_t>(sampleRate));
    PutU32(header + 28, static_cast<uint32_t>(bytes_per_second));
    PutU16(header + 32, static_cast<uint32_t>(block_align));
    PutU16(header + 34, bits);
    std::memcpy(header + 36, "data", 4);
    PutU32(header + 40, static_cast<uint32_t>(data_bytes));
    bool written = file.Write(header, sizeof header);
    if (written && is_float) {
        written = file.Write(samples, static_cast<size_t>(data_bytes));
    } else if (written) {
        std::unique_ptr<int16_t[]> block(new int16_t[kPcmBlockSamples]);
        for (size_t done = 0; written && done < sampleCount;) {
            const size_t n = std::min(kPcmBlockSamples, static_cast<size_t>(sampleCount) - done);
            for (size_t i = 0; i < n; ++i) {
                block[i] = WavPcm16FromFloat(samples[done + i]);
            }
            written = file.Write(block.get(), n * sizeof(int16_t));
            done += n;
        }
    }
    const bool success = written && file.Commit();
    if (ok != nullptr) {
        *ok = success;
    }
    return success;
}
