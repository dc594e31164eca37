// Reaches into an AudioServer for the ring and callback tests: sets up a configured server without a
// device and reads or sets what is kept private to the server, the callback and the renderer.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "audio/audio_callback.h"
#include "audio/audio_server.h"
#include "audio/audio_stream.h"

class AudioServerTestPeer {
public:
    explicit AudioServerTestPeer(AudioServer& server) : s(server) {}

    // Rings for the shape, engine ready and the callback's view of a running stream.
    void configure(int rate, int frames, int inputs, int outputs) {
        s.init(rate, frames, inputs, outputs);
        s.setChannelMaps({}, {}, {}, {});
        s.markEngineReady();
    }

    // The renderer's part: fill the next output block with `value` on every channel and publish it.
    bool publishBlock(float value) {
        const int32_t slot = s.acquireOutputSlot();
        if (slot < 0) return false;
        float** block = s.outputBlockAt(slot);
        for (int ch = 0; ch < s.getNumOutputChannels(); ++ch) {
            for (int i = 0; i < s.getFramesPerBuffer(); ++i) block[ch][i] = value;
        }
        s.publishOutputSlot(slot);
        return true;
    }

    // One device callback with interleaved buffers of the given stream widths.
    void callback(const float* input, float* output, unsigned long frames, int streamIn, int streamOut,
                  unsigned long flags = 0) {
        RunAudioCallback(s, input, output, frames, flags, streamIn, streamOut);
    }

    // A stream of the test's own in place of a device's, taken as started and running.
    void setStream(std::unique_ptr<AudioStreamBackend> stream) {
        s.stream_ = std::move(stream);
        s.streamRunning_.store(true);
        s.streamStarted_.store(true);
        s.markEngineReady();
    }
    void setStreamCallLimit(std::chrono::milliseconds limit) { s.streamCallLimit_ = limit; }

    // A stream start, as far as the callback's record of the device clock goes.
    void restartDeviceClock() { s.resetDeviceClock_(); }
    int32_t blocksPer60Ms() const { return s.blocksPer60Ms_.load(); }
    int32_t blocksPer6Ms() const { return s.blocksPer6Ms_.load(); }
    void setImmediatePlay(int32_t n) { s.immediatePlayCount_.store(n); }
    void setOutputDrop(int32_t n) { s.outputDropCount_.store(n); }
    void setStreamRunning(bool running) { s.streamRunning_.store(running); }
    void setStreamStarted(bool started) { s.streamStarted_.store(started); }
    void setCurrentOutputIndex(int32_t i) { s.currentOutputIndex_.store(i); }
    void setOutputChannelMap(std::vector<int32_t> map) { s.outputChannelMap_ = std::move(map); }
    void setInputChannelMap(std::vector<int32_t> map) { s.inputChannelMap_ = std::move(map); }
    void setOpenedInputChannels(int32_t n) { s.openedInputChannels_.store(n); }
    void setCallbacksInFlight(int32_t n) { s.callbacksInFlight_.store(n); }
    void setOutputPaused(bool paused) { s.outputPaused_.store(paused); }
    int32_t fadeMode() const { return s.fadeMode_.load(); }
    void setFade(int32_t mode, int32_t frames) {
        s.fadeMode_.store(mode);
        s.fadeFramesRemaining_.store(frames);
    }
    float** inputBlock(int32_t slot) const { return s.inputRing_[slot]; }
    int32_t lastInputIndexWritten() const { return s.lastInputIndexWritten_.load(); }
    const std::vector<int32_t>& inputChannelMap() const { return s.inputChannelMap_; }
    const std::vector<int32_t>& outputChannelMap() const { return s.outputChannelMap_; }
    int32_t inputGraceBlocks() const { return s.inputGraceBlocks_.load(); }
    void setInputGraceBlocks(int32_t n) { s.inputGraceBlocks_.store(n); }

    AudioServer& s;
};
