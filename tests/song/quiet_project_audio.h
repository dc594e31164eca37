// An audio service for session resets without a device: the stream reports itself open and running,
// buffers stay deferred, and every engine call does nothing. Test helper.
#pragma once

#include <string>

#include "foundation/audio_config.h"
#include "song/session_services.h"

class DeferredAudioConfig : public IAudioConfig {
public:
    double getSampleRate() const override { return 44100.0; }
    int getFramesPerBuffer() const override { return 0; }  // buffer builds stay deferred
    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return 2; }
    bool hasSelectedDevice() const override { return true; }
    const float* const* getInputBuffer() const override { return nullptr; }
    float* const* getOutputBuffer() const override { return nullptr; }
    std::string getSelectedHostApiName() override { return {}; }
    std::string getSelectedInputName() override { return {}; }
    std::string getSelectedOutputName() override { return {}; }
};

struct QuietProjectAudio : INewProjectAudio {
    IAudioConfig* config() override { return &cfg; }
    bool isStreamOpen() override { return true; }
    bool isStreamRunning() override { return true; }
    bool isEngineReady() override { return true; }
    void pauseEngine() override {}
    void markEngineNotReady() override {}
    void resumeEngine() override {}
    void stopAndCloseStream() override {}
    int startAudio() override { return 0; }
    void setSong(Song*) override {}
    void setHasSelectedDevice(bool) override {}
    void raiseTrackChange() override {}
    DeferredAudioConfig cfg;
};
