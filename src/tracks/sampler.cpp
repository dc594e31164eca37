// Sampler voices. Loading on the user-interface thread; playback on the core thread inside a block.
#include "tracks/sampler.h"

#include <algorithm>

#include "foundation/logging.h"

// Trigger rewinds a loaded voice and marks it playing, and each nextSample call then moves it one
// sample on until the buffer's end rewinds it or clears the flag. MixSamplerVoices drops voices by
// that flag but deletes none. No lock guards this state, so calls on one voice must not overlap.
Sampler::Sampler(const std::vector<float>& buffer, int rate, int scratch_frames)
    : sampleCount(static_cast<int32_t>(buffer.size())),
      numChannels(1),
      sampleRate(rate >= 1 ? rate : 44100),
      frame(static_cast<size_t>(std::max(scratch_frames, 1)), 0.0f),
      samples(buffer) {}

Sampler::Sampler(int channels) : numChannels(std::max(1, channels)) {}

void Sampler::trigger(float new_gain) {
    gain = new_gain;
    if (!samples.empty()) {
        position = 0;
        playing = true;
    }
}

float Sampler::nextSample() {
    if (!playing) return 0.0f;
    const int32_t size = static_cast<int32_t>(samples.size());
    if (position >= 0 && position < size) {
        const float v = samples[static_cast<size_t>(position)] * gain;
        ++position;
        if (position >= size) {
            if (loopMode == 1) {
                // Wrapping along with the last sample keeps the loop gapless: three samples play
                // as 0, 1, 2, 0.
                position = 0;
            } else {
                playing = false;
            }
        }
        return v;
    }
    // Reached when position lies outside the buffer: this call is silent, and a loop resumes at
    // the next.
    if (loopMode == 1) {
        position = 0;
    } else {
        playing = false;
    }
    return 0.0f;
}

void Sampler::setNumChannels(int channels, int frames) {
    const int c = std::max(channels, 1);
    const bool loaded = !samples.empty();
    // A mono buffer of 480 values matches as 1 * 480, so a request for 2 channels is refused.
    const bool layout_matches =
        static_cast<size_t>(numChannels) * static_cast<size_t>(sampleCount) == samples.size();
    if (!loaded || !layout_matches || c == numChannels) {
        numChannels = c;
    } else {
        QV_LOG_AS(3, 1) << "[Sampler] setNumChannels ignored: sample loaded with " << numChannels
                        << " ch; requested=" << c << std::endl;
    }
    // Follows the channel decision because resizeFrame multiplies by numChannels: 256 frames at 2
    // channels give 512 zeros.
    if (frames > 0) resizeFrame(frames);
    if (position < 0 || static_cast<size_t>(position) > samples.size()) position = 0;
}

void Sampler::resizeFrame(int n) {
    if (n > 0) frame.assign(static_cast<size_t>(n) * static_cast<size_t>(numChannels), 0.0f);
}

float MixSamplerVoices(std::vector<Sampler*>& voices, int steps) {
    float sum = 0.0f;
    for (Sampler* voice : voices) {
        if (voice == nullptr) continue;
        // A voice ending partway adds 0 for its remaining steps.
        for (int s = 0; s < steps; ++s) sum += voice->nextSample();
    }
    voices.erase(std::remove_if(voices.begin(), voices.end(),
                                [](const Sampler* voice) { return voice == nullptr || !voice->playing; }),
                 voices.end());
    return sum;
}
