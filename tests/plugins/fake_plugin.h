// A plug-in that does nothing but answer the interface and report its own destruction, for tests of
// the slot holders and of the objects that own them.
#pragma once

#include <functional>
#include <string>

#include "plugins/iplugin.h"

// Answers the IPlugin interface mostly with fixed values, so code that owns plug-ins can be tested
// without loading one. The parts that react are the cleanup counter, the loaded and playing flags,
// the path and the on_destroy callback. cleanup() and unload() both raise the counter, while
// destruction only fires the callback, so a test can tell a cleaned-up plug-in from a destroyed
// one.
class FakePlugin : public IPlugin {
public:
    explicit FakePlugin(PluginFactory* owner_holder = nullptr, double rate = 44100.0, int block = 256)
        : IPlugin(owner_holder, rate, block) {}
    ~FakePlugin() override {
        // The check matters because calling an empty std::function throws. The callback runs while
        // this object's members still exist, and must not throw, since an exception leaving a
        // destructor ends the program.
        if (on_destroy) on_destroy();
    }

    // Succeeds for any argument and leaves path_ alone; setPath() is what changes the reported
    // path.
    bool load(const std::wstring& path_or_id) override { return true; }
    void cleanup() override {
        ++cleanups;
        loaded = false;
    }
    bool setTempo(double bpm) override { return true; }
    bool startProcessing() override { return true; }
    // An assignment, not a comparison: it sets playing and returns true.
    bool startTransport() override { return playing = true; }
    bool stopProcessing() override { return true; }
    bool stopTransport() override {
        playing = false;
        return true;
    }
    void unload() override { cleanup(); }
    bool SaveChunk(const char*) override { return false; }
    void LoadChunk(const char*) override {}
    // Hands back the caller's own channel pointers, so the audio passes through unchanged and no
    // buffer changes owner.
    float** processChunk(float** channels, int, int, int) override { return channels; }
    const std::wstring& getSourcePath() override { return path_; }
    const std::wstring& getPath() override { return path_; }
    void sendMidiNote(int, int, bool, float, int) override {}
    void sendMidiControlChange(int, int, int, int) override {}
    std::wstring getName() override { return L"Fake"; }
    int getNumChannels() override { return 2; }
    int getNumInputs() override { return 2; }
    int getNumOutputs() override { return 2; }
    double getTempo() override { return tempo; }
    int64_t getSampleRate() override { return static_cast<int64_t>(sampleRate); }
    int64_t getBlockSize() override { return blockSize; }
    int64_t getTransportPosition() override { return 0; }
    bool isEditorOpen() override { return false; }
    void UpdateWindowSize(int, int) override {}
    void Show() override {}
    void Hide() override {}
    bool isEditorWindowVisible() override { return false; }
    bool reservedQueryA() override { return false; }
    bool reservedQueryB() override { return false; }
    bool reservedQueryC() override { return false; }
    bool reservedQueryD() override { return false; }
    void trackActiveNote(int, int, int, int, int) override {}
    bool reservedVst2Query() override { return false; }

    void setPath(std::wstring path) { path_ = std::move(path); }

    int cleanups = 0;
    std::function<void()> on_destroy;

private:
    std::wstring path_ = L"fake";
};
