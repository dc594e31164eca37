// A fixed audio configuration for tests: the device values a track or the Song reads, set directly.
#pragma once

#include "foundation/audio_config.h"

// Answers each query from four plain values given at construction, always reports a selected
// device, and returns empty names and null buffers, so it suits code that reads the configuration
// but no audio through it.
class FakeAudioConfig : public IAudioConfig {
public:
    FakeAudioConfig(double rate, int frames, int inputs, int outputs)
        : sample_rate(rate), frames_per_buffer(frames), inputs_count(inputs), outputs_count(outputs) {}

    double getSampleRate() const override { return sample_rate; }
    int getFramesPerBuffer() const override { return frames_per_buffer; }
    int getNumInputChannels() const override { return inputs_count; }
    int getNumOutputChannels() const override { return outputs_count; }
    bool hasSelectedDevice() const override { return true; }
    const float* const* getInputBuffer() const override { return nullptr; }
    float* const* getOutputBuffer() const override { return nullptr; }
    std::string getSelectedHostApiName() override { return {}; }
    std::string getSelectedInputName() override { return {}; }
    std::string getSelectedOutputName() override { return {}; }

    // Public and read anew by each getter, so a test can change a value after construction.
    double sample_rate;
    int frames_per_buffer;
    int inputs_count;
    int outputs_count;
};
