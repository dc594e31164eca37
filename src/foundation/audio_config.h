// The audio configuration as the session objects see it: the device's rate, block size, channel
// counts, the blocks being rendered and the selected device names. The audio server implements it;
// the Song holds a non-owning pointer and hands it to every track. Read on the core thread and, while
// tracks are built or a project loads, on the UI thread.
#pragma once

#include <string>

class IAudioConfig {
public:
    virtual ~IAudioConfig() = default;

    // Device sample rate in Hz; 0 or less while no device is configured.
    virtual double getSampleRate() const = 0;
    // Frames per audio block; 0 or less while no device is open (buffer rebuilds are then deferred).
    virtual int getFramesPerBuffer() const = 0;
    virtual int getNumInputChannels() const = 0;
    // Device output channels available for routing.
    virtual int getNumOutputChannels() const = 0;
    // False while neither an input nor an output device is selected; a track renders nothing then.
    virtual bool hasSelectedDevice() const = 0;
    // Per-channel pointers of the current input block (one per device input, each one block long),
    // or null; valid for the duration of one block render.
    virtual const float* const* getInputBuffer() const = 0;
    // Per-channel pointers of the output block being rendered, or null; same lifetime.
    virtual float* const* getOutputBuffer() const = 0;
    virtual std::string getSelectedHostApiName() = 0;
    virtual std::string getSelectedInputName() = 0;
    virtual std::string getSelectedOutputName() = 0;
};
