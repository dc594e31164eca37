// Sampler: one voice that plays a loaded mono buffer, one sample per output frame, and the mix of a
// list of such voices. The metronome plays its click through one; a track owns eight for its scenes.
// Construction, loading and channel changes run off the audio path (the user-interface thread, or the
// core thread between blocks); trigger and nextSample run on the core thread inside a block and
// neither lock nor allocate.
#pragma once

#include <cstdint>
#include <vector>

class Sampler {
public:
    // A voice holding a copy of `buffer` (mono) at `rate` (44100 when below 1), with a zeroed scratch
    // frame of max(scratch_frames, 1) values.
    Sampler(const std::vector<float>& buffer, int rate, int scratch_frames);
    // An empty voice with max(1, channels) channels, no samples and no scratch frame.
    explicit Sampler(int channels);

    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // Starts the voice from its first sample with this gain (a sounding voice restarts); the gain is
    // kept even when nothing is loaded. Runs on the core thread inside a block: no locks, no allocation.
    void trigger(float new_gain);
    // The next sample times the trigger's gain, 0 when silent. Runs on the core thread inside a block:
    // no locks, no allocation.
    float nextSample();
    // Changes the channel count unless a loaded sample has another count (then logs and keeps it); a
    // positive frame count resizes the scratch frame.
    void setNumChannels(int channels, int frames);
    void resizeFrame(int n);

    int getNumChannels() const { return numChannels; }
    // Frames per channel the scratch frame holds.
    int getCapacityFrames() const {
        return numChannels > 0 ? static_cast<int>(frame.size()) / numChannels : 0;
    }

    int32_t loopMode = 0;  // 0 one-shot, 1 loop
    int32_t position = 0;
    bool playing = false;
    float gain = 1.0f;
    int32_t sampleCount = 0;
    int32_t numChannels = 1;
    int32_t sampleRate = 44100;
    std::vector<float> frame;
    std::vector<float> samples;
};

// Adds `steps` successive samples of every voice, then removes the voices that stopped playing (the
// rest keep their order). Runs on the core thread inside a block: erasing never allocates.
float MixSamplerVoices(std::vector<Sampler*>& voices, int steps);
