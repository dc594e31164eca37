// Helpers of the track block tests: an audio configuration with scripted device inputs, an instrument
// that records the MIDI it is sent, and a private per-user folder for take files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/audio_config.h"
#include "plugins/fake_plugin.h"

class ScriptedInputConfig : public IAudioConfig {
public:
    ScriptedInputConfig(double rate, int frames, int inputs) : rate_(rate), frames_(frames) {
        channels_.assign(static_cast<size_t>(inputs), std::vector<float>(static_cast<size_t>(frames), 0.0f));
        for (auto& c : channels_) pointers_.push_back(c.data());
    }
    double getSampleRate() const override { return rate_; }
    int getFramesPerBuffer() const override { return frames_; }
    int getNumInputChannels() const override { return static_cast<int>(channels_.size()); }
    int getNumOutputChannels() const override { return 2; }
    bool hasSelectedDevice() const override { return true; }
    const float* const* getInputBuffer() const override {
        return pointers_.empty() ? nullptr : pointers_.data();
    }
    float* const* getOutputBuffer() const override { return nullptr; }
    std::string getSelectedHostApiName() override { return {}; }
    std::string getSelectedInputName() override { return {}; }
    std::string getSelectedOutputName() override { return {}; }

    std::vector<float>& channel(size_t c) { return channels_[c]; }
    const float* const* inputs() const { return getInputBuffer(); }
    int count() const { return getNumInputChannels(); }

private:
    double rate_;
    int frames_;
    std::vector<std::vector<float>> channels_;
    std::vector<const float*> pointers_;
};

// An instrument plug-in that keeps every note and controller it receives (room reserved up front, so
// recording allocates nothing inside a block).
class RecordingInstrument : public FakePlugin {
public:
    struct Message {
        bool controller;
        int channel;
        int number;  // note or controller
        int value;   // velocity (0 for note-off) or controller value
        bool on;
        int offset;
        bool operator==(const Message&) const = default;
    };
    RecordingInstrument() {
        loaded = true;
        messages.reserve(100000);
    }
    bool isInstrument() override { return true; }
    void sendMidiNote(int channel, int note, bool on, float velocity, int offset) override {
        messages.push_back({false, channel, note, static_cast<int>(velocity), on, offset});
    }
    void sendMidiControlChange(int channel, int controller, int value, int offset) override {
        messages.push_back({true, channel, controller, value, false, offset});
    }
    bool startTransportWithTempo(double bpm) override {
        restarts.push_back(bpm);
        return true;
    }
    std::vector<Message> messages;
    std::vector<double> restarts;
};

// Points LOCALAPPDATA at a fresh folder for the life of the object.
class PrivateUserFolder {
public:
    PrivateUserFolder() {
        char pattern[] = "/tmp/qv-rm-XXXXXX";
        root_ = mkdtemp(pattern);
        const char* old = getenv("LOCALAPPDATA");
        had_old_ = old != nullptr;
        if (had_old_) old_ = old;
        setenv("LOCALAPPDATA", root_.c_str(), 1);
    }
    ~PrivateUserFolder() {
        if (had_old_) {
            setenv("LOCALAPPDATA", old_.c_str(), 1);
        } else {
            unsetenv("LOCALAPPDATA");
        }
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    bool had_old_ = false;
    std::string old_;
};
