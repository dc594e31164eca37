// Vst3Plugin: the IPlugin for a VST 3 module. Construction (user-interface thread) loads the module,
// creates and connects component, processor and controller, negotiates and activates the audio buses,
// prepares every buffer a block needs and classifies the plug-in as instrument or effect. Blocks,
// notes and controllers run on the core thread without locks or allocation; parameter values arrive
// from the user-interface thread through a lock-free ring; state snapshots and teardown run on the
// user-interface thread. Block processing and the user-interface side meet through two atomic flags
// with a set-then-recheck handshake, so a restore or a teardown never overlaps a running process call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/iplugin.h"
#include "plugins/vst3_abi.h"
#include "plugins/vst3_host_objects.h"

class Vst3Module;

class Vst3Plugin final : public IPlugin {
public:
    // Throws std::runtime_error("VST3 init failed") when the module cannot be hosted.
    Vst3Plugin(PluginFactory* owner, const std::wstring& path, EditorParentHandle parent, int sample_rate,
               int block_size);
    ~Vst3Plugin() override;

    bool load(const std::wstring& path_or_id) override;
    void cleanup() override;
    bool setTempo(double bpm) override;
    bool startProcessing() override;
    bool startTransport() override;
    bool stopProcessing() override;
    bool stopTransport() override;
    bool startTransportWithTempo(double bpm) override;
    void unload() override;
    bool SaveChunk(const char* path) override;
    bool CaptureProjectSnapshotBytes(std::string& bytes) override;
    bool setParameter(int index, double normalized) override;
    bool supportsParameterUndo() override { return true; }
    void LoadChunk(const char* path) override;
    // Runs on the core thread inside a block: no locks, no allocation.
    float** processChunk(float** channels, int channel_count, int output_channel_count, int frames) override;
    const std::wstring& getSourcePath() override { return path_; }
    const std::wstring& getPath() override { return path_; }
    // Runs on the core thread: no locks, no allocation.
    void sendMidiNote(int channel, int note, bool note_on, float velocity, int sample_offset) override;
    void sendMidiControlChange(int channel, int controller, int value, int sample_offset) override;
    std::wstring getName() override { return className_; }
    int getNumChannels() override;
    int getNumInputs() override { return totalIn_; }
    int getNumOutputs() override { return totalOut_; }
    double getTempo() override { return tempo_; }
    int64_t getSampleRate() override { return sampleRate_; }
    int64_t getBlockSize() override { return blockSize_; }
    int64_t getTransportPosition() override { return transportPosition_.load(std::memory_order_acquire); }
    bool isEditorOpen() override { return editorOpen_.load(std::memory_order_acquire); }
    // The editor operations work on the user-interface thread; other threads post them there.
    void UpdateWindowSize(int width, int height) override;
    void Show() override;
    void Hide() override;
    void OnEditorIdle() override;
    bool isEditorWindowVisible() override;
    bool reservedQueryA() override { return false; }
    bool reservedQueryB() override { return false; }
    bool reservedQueryC() override { return false; }
    bool reservedQueryD() override { return false; }
    void trackActiveNote(int channel, int note, int value_a, int value_b, int value_c) override;
    bool isInstrument() override { return isInstrument_; }
    bool isEffect() override { return isEffect_; }
    bool isTransportPlaying() override { return playing_.load(std::memory_order_acquire); }
    bool reservedVst2Query() override { return false; }

    // Releases held notes and sends all-notes-off on every channel, in one process call. Core thread
    // (the track's all-notes-off) or the transport operations.
    void releaseHeldNotes_();
    // A parameter value for the next block; dropped when the ring is full. Any thread.
    void pushParameterChange_(uint32_t id, double value);
    // performEdit from the plug-in's own controller.
    void pushParameterChangeFromEditor_(uint32_t id, double value);
    // Applies a state file; the silent warm-up follows for instruments when allowed.
    void loadChunkWithWarmupPolicy_(const char* path, bool allow_warmup);
    bool runSilentWarmupProcess_(const char* reason, bool force_playing);
    // For the host's component handler and plug frame.
    vst3::IEditController* editController_() const { return controller_; }
    bool hostSettingParameter() const { return hostSettingParameter_.load(std::memory_order_acquire); }
    void notePluginResizeRequest_() { pendingPluginResizes_.fetch_add(1); }
    // Takes the view out of its parent and frame and releases both. User-interface thread.
    void detachAndReleaseEditorViewOnUiThread_();
    // Gives the controller the processor's latest output parameter values (the editor's idle and its
    // opening do). User-interface thread.
    void applyOutputParametersToController_();
    uint64_t parameterRingFailedPushes() const { return parameterRing_ ? parameterRing_->failed_pushes() : 0; }

private:
    bool init_(int sample_rate, int block_size);
    void fail_(const char* code, int sample_rate, int block_size);
    void flushDeferredNoteOffs_();
    // Hands the plug-in empty output lists for the next process call.
    void clearOutputLists_();
    // Runs on the core thread inside a block: keeps the last value of each output parameter.
    void collectOutputParameters_();
    void addEvent_(vst3::Event& e);
    // Raises the user-interface side's hold and waits for a process call already under way.
    void beginHold_();
    void endHold_() { editorTransition_.store(false, std::memory_order_release); }
    bool applyComponentState_(const char* data, size_t size, const char* path);
    bool syncController_(const char* data, size_t size, const char* path);
    void freeBuses_();
    std::string pathUtf8_() const;

    std::wstring path_;
    std::wstring className_;
    std::shared_ptr<Vst3Module> module_;
    vst3::IComponent* stateComponent_ = nullptr;
    vst3::IEditController* controller_ = nullptr;
    // One object that is both: initialised and terminated once, through its component.
    bool controllerIsComponent_ = false;
    vst3::IComponent* component_ = nullptr;
    vst3::IAudioProcessor* processor_ = nullptr;
    vst3host::ComponentHandler* componentHandler_ = nullptr;
    vst3::IConnectionPoint* componentConnection_ = nullptr;
    vst3::IConnectionPoint* controllerConnection_ = nullptr;

    std::unique_ptr<vst3host::EventList> eventList_;
    std::unique_ptr<vst3host::RtParameterChanges> parameterChanges_;
    std::unique_ptr<vst3host::ParamChangeRing> parameterRing_;
    // What the plug-in writes back in a block: emptied before every process call.
    std::unique_ptr<vst3host::RtParameterChanges> outputParameterChanges_;
    std::unique_ptr<vst3host::EventList> outputEvents_;
    // The processor's output parameters, on their way to the controller.
    vst3host::OutputParamValues outputValues_;
    std::array<std::array<uint8_t, 128>, 16> deferredNoteOffs_{};
    std::array<bool, 16> deferredAllNotesOff_{};
    bool deferredReleasePending_ = false;
    std::atomic<bool> hostSettingParameter_{false};
    vst3::IPlugView* view_ = nullptr;
    vst3host::HostPlugFrame* plugFrame_ = nullptr;
    bool viewAttached_ = false;
    std::atomic<bool> editorOpen_{false};
    // Sizes the plug-in asked for itself that the window has not passed back yet.
    std::atomic<int32_t> pendingPluginResizes_{0};
    int32_t lastEditorWidth_ = 0;
    int32_t lastEditorHeight_ = 0;

    vst3::ProcessData processData_{};
    vst3::ProcessContext processContext_{};
    int sampleRate_ = 0;
    int blockSize_ = 0;
    double tempo_ = 120.0;
    std::atomic<bool> playing_{false};
    std::atomic<int64_t> transportPosition_{0};
    int32_t timeSigNumerator_ = 4;
    int32_t timeSigDenominator_ = 4;

    std::vector<vst3::AudioBusBuffers> inputBuses_, outputBuses_;
    std::vector<vst3::AudioBusBuffers> inputBusesDirect_, outputBusesDirect_;
    std::vector<std::vector<float*>> inputChannelPointers_, outputChannelPointers_;
    std::vector<std::vector<float>> outputScratch_;
    std::vector<float*> outputScratchPointers_;
    int totalIn_ = 0;
    int totalOut_ = 0;
    std::vector<HeldNote> heldNotes_;

    bool isInstrument_ = false;
    bool isEffect_ = false;
    std::atomic<bool> cleanupStarted_{false};
    bool processingStarted_ = false;
    // The handshake: the block raises processing_ and then checks the hold; the user-interface side
    // raises the hold and then waits for processing_ to fall. Either the block sees the hold and
    // keeps out, or the user-interface side sees the block and waits for it.
    std::atomic<bool> processing_{false};
    std::atomic<bool> editorTransition_{false};
};

// Whether path + " " + name, lower-cased, contains `needle` (lower-cased); false for an empty needle.
bool PathOrNameContains(const std::wstring& path, const std::wstring& name, const std::wstring& needle);
