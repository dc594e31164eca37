// Fuzz target for decoding audio bytes from memory (the path dropped and uploaded files take).
// The first byte picks the decoder (WAV, FLAC or MP3 by the name's extension); the rest is the file.
// Every result must be internally consistent: either a failure with zeroed outputs, or exactly
// frames x channels samples, all finite, within the loader's limits.
// The loader prints a line per failure: run with -close_fd_mask=3 to keep the output quiet (crash
// reports still get through).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media_files/audio_file_loader.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const char* const kNames[] = {"fuzz.wav", "fuzz.flac", "fuzz.mp3"};
    const char* name = kNames[data[0] % 3];
    int frames = -1;
    int channels = -1;
    int rate = -1;
    AudioFileInfo info;
    const std::vector<float> samples =
        LoadAudioFileFromMemory(data + 1, size - 1, name, frames, channels, rate, &info);
    if (samples.empty()) {
        Check(frames == 0 && channels == 0 && rate == 0 && !info.error.empty());
        return 0;
    }
    Check(channels >= 1 && channels <= kMaxAudioFileChannels);
    Check(rate >= 1 && rate <= kMaxAudioFileSampleRate);
    Check(frames >= 1);
    Check(static_cast<int64_t>(frames) * channels == static_cast<int64_t>(samples.size()));
    Check(static_cast<int64_t>(samples.size()) <= kMaxAudioFileSamples);
    for (float s : samples) {
        Check(std::isfinite(s));
    }
    return 0;
}
