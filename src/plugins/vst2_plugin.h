// Vst2Plugin: the IPlugin for a VST 2 module (a ".so" exporting "VSTPluginMain" or "main").
// Construction (user-interface thread) loads the module and opens the effect; blocks and the MIDI
// delivery run on the core thread without allocation (events queued from any thread are swapped in
// under the queue mutex); parameters, state files and the editor run on the user-interface thread; the
// host callback answers the plug-in on whatever thread it calls from. Block processing and the
// user-interface side meet through two atomic flags with a set-then-recheck handshake.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/iplugin.h"
#include "plugins/vst2_abi.h"

// Whether this build hosts VST 2 plug-ins (the build option); entry points refuse them otherwise.
bool Vst2SupportEnabled();

class Vst2Plugin final : public IPlugin {
public:
    // Throws std::runtime_error("Not a VST plugin") when the module gives no effect or a wrong magic
    // (the module is unloaded first). A module that cannot be opened or has no entry point leaves the
    // object not loaded.
    Vst2Plugin(PluginFactory* owner, const std::wstring& path, EditorParentHandle parent, int sample_rate,
               int block_size, int unused = 0);
    ~Vst2Plugin() override;

    bool load(const std::wstring& path_or_id) override;
    void cleanup() override;
    void OnEditorIdle() override;
    bool setTempo(double bpm) override;
    bool startProcessing() override;
    bool startTransport() override;
    bool stopProcessing() override;
    bool stopTransport() override;
    bool startTransportWithTempo(double bpm) override;
    void unload() override { cleanup(); }
    bool SaveChunk(const char* path) override;
    bool CaptureProjectSnapshotBytes(std::string& bytes) override { return false; }
    bool setParameter(int index, double normalized) override;
    bool supportsParameterUndo() override { return true; }
    void LoadChunk(const char* path) override;
    // Core thread inside a block: no allocation; the only lock is the MIDI queue swap.
    float** processChunk(float** channels, int channel_count, int output_channel_count, int frames) override;
    const std::wstring& getSourcePath() override { return path_; }
    const std::wstring& getPath() override { return path_; }
    void sendMidiNote(int channel, int note, bool note_on, float velocity, int sample_offset) override;
    void sendMidiControlChange(int channel, int controller, int value, int sample_offset) override;
    std::wstring getName() override { return effectName_; }
    int getNumChannels() override;
    int getNumInputs() override;
    int getNumOutputs() override;
    double getTempo() override { return tempo_; }
    int64_t getSampleRate() override { return static_cast<int64_t>(sampleRate_); }
    int64_t getBlockSize() override { return static_cast<int64_t>(blockSize_); }
    int64_t getTransportPosition() override {
        return static_cast<int64_t>(transportPosition_.load(std::memory_order_acquire));
    }
    bool isEditorOpen() override { return editorOpen_.load(std::memory_order_acquire); }
    void UpdateWindowSize(int width, int height) override;
    void Show() override;
    void Hide() override;
    bool isEditorWindowVisible() override;
    bool reservedQueryA() override { return false; }
    bool reservedQueryB() override { return false; }
    bool reservedQueryC() override { return false; }
    bool reservedQueryD() override { return false; }
    void trackActiveNote(int channel, int note, int value_a, int value_b, int value_c) override;
    bool isInstrument() override { return isInstrument_; }
    bool isEffect() override { return isEffect_; }
    bool isLoaded() override { return loaded_; }
    void setLoaded(bool value) override {
        loaded_ = value;
        loaded = value;
    }
    bool isTransportPlaying() override { return playing_.load(std::memory_order_acquire); }
    bool reservedVst2Query() override { return true; }

    intptr_t dispatcher(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    intptr_t hostCallback(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    // Releases held notes and silences all 16 channels; delivers on the calling thread.
    void sendAllNotesOff();
    // Hands the queued MIDI to the plug-in. Core thread.
    void processEvents();
    void refreshParameterCache();
    // The cached value of a parameter (0..1), or -1 when there is none.
    float cachedParameter(int index) const;
    int parameterCount() const { return paramCount_; }
    int32_t uniqueId() const { return aEffect != nullptr ? aEffect->uniqueID : 0; }

private:
    void waitForProcessing_();
    void queueEvent_(const vst2::VstMidiEvent& e);
    void applyParameters_(const std::vector<float>& values);

    uint64_t sampleRate_ = 44100;
    uint64_t blockSize_ = 64;
    std::string pathUtf8_;
    std::wstring effectName_;
    std::wstring path_;
    bool loaded_ = false;
    bool editorAttached_ = false;
    std::vector<HeldNote> heldNotes_;
    std::unique_ptr<std::atomic<float>[]> paramCache_;
    int32_t paramCount_ = 0;
    std::atomic<bool> hostSettingParameter_{false};
    bool isInstrument_ = false;
    bool isEffect_ = false;
    std::atomic<bool> editorTransition_{false};
    std::atomic<bool> editorOpen_{false};
    std::atomic<bool> processing_{false};
    std::atomic<bool> cleanupStarted_{false};
    std::atomic<bool> nullDispatchLogged_{false};
    void* moduleHandle_ = nullptr;
    vst2::AEffect* aEffect = nullptr;
    std::atomic<uint64_t> transportPosition_{0};
    vst2::VstTimeInfo timeInfo_{};
    std::string pluginDirectory_;
    std::vector<std::vector<float>> outputBuffers_;
    std::vector<vst2::VstMidiEvent> midiDelivery_;
    std::vector<uint8_t> eventBlock_;
    std::vector<vst2::VstMidiEvent> midiQueue_;
    std::mutex midiQueueMutex_;
    std::atomic<int32_t> midiQueueCount_{0};
    double tempo_ = 120.0;
    std::atomic<bool> playing_{false};
    int32_t timeSigNumerator_ = 4;
    int32_t timeSigDenominator_ = 4;
    bool lastReportedPlaying_ = false;
    bool effectClosed_ = false;
    std::vector<float*> inputPointers_;
    std::vector<float*> outputPointers_;
    std::vector<float> silence_;
};
