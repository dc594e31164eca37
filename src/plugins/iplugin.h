// IPlugin: the one interface through which the engine reaches a hosted plug-in instance (VST 2, VST 3
// or a built-in effect), and the small records it passes. An instance is owned by exactly one slot
// holder (PluginFactory) through a shared pointer. Threads: processChunk and the MIDI senders run on
// the core thread inside block rendering; editor calls run on the UI thread; names, paths and types
// may be read by the UI thread while the core thread processes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

class PluginFactory;

// Carried as a 32-bit integer in commands, events and project files.
enum class PluginType : int32_t {
    VST2 = 0,
    VST3 = 1,
    NATIVE = 2,
    Unset = 3,  // the base value before an implementation sets its kind
};

// "VST2", "VST3", "NATIVE" for the three kinds (the texts written in log lines), "NONE" otherwise.
const char* PluginTypeName(PluginType type);

// The window an editor is embedded in, copied as a whole.
struct EditorParentHandle {
    int32_t kind = 0;  // 0 none, 1 a native window
    void* window = nullptr;
};

// A sounding note remembered by the VST hosts so that an all-notes-off can release it.
struct HeldNote {
    int32_t note = 0;
    int32_t channel = 0;
    int32_t value_a = 0;  // passed through by the caller of trackActiveNote, unused by the hosts
    int32_t value_b = 0;
    int32_t value_c = 0;
    bool released = false;
};

class IPlugin {
public:
    IPlugin(PluginFactory* owner, double sample_rate, int block_size);
    virtual ~IPlugin();

    IPlugin(const IPlugin&) = delete;
    IPlugin& operator=(const IPlugin&) = delete;

    // Confirms that the instance answers to this path or built-in id.
    virtual bool load(const std::wstring& path_or_id) = 0;
    // Stops and releases the hosted module; the instance processes nothing afterwards.
    virtual void cleanup() = 0;
    // Periodic idle call while an editor is open (UI thread).
    virtual void OnEditorIdle() {}
    virtual void reservedHook() {}
    virtual bool setTempo(double bpm) = 0;
    virtual bool startProcessing() = 0;
    // Sets the playing flag and restarts the transport position at 0.
    virtual bool startTransport() = 0;
    virtual bool stopProcessing() = 0;
    virtual bool stopTransport() = 0;
    // Sets the tempo, restarts the position at 0 and sets the playing flag.
    virtual bool startTransportWithTempo(double bpm) { return true; }
    // Hides a visible editor where needed, then cleans up.
    virtual void unload() = 0;
    // Writes the instance state to a file (UTF-8 path); true on success.
    virtual bool SaveChunk(const char* path) = 0;
    // Fills `bytes` with the state to embed in a project; true on success.
    virtual bool CaptureProjectSnapshotBytes(std::string& bytes) { return false; }
    // Sets a hosted parameter; the value is clamped to 0..1.
    virtual bool setParameter(int index, double normalized) { return false; }
    // Edits made in the plug-in's own editor become undoable session history entries.
    virtual bool supportsParameterUndo() { return false; }
    // Applies state written by SaveChunk; reports nothing.
    virtual void LoadChunk(const char* path) = 0;
    // Processes one block in place and answers the channel buffers to read the result from (its own,
    // or the input pointers when it passes audio through), or null when the input is not usable.
    // Runs on the core thread inside a block: no locks, no allocation.
    virtual float** processChunk(float** channels, int channel_count, int output_channel_count,
                                 int frames) = 0;
    virtual const std::wstring& getSourcePath() = 0;
    // Module file path, or the built-in id such as "native:reverb".
    virtual const std::wstring& getPath() = 0;
    // Queue one event for the next processChunk.
    virtual void sendMidiNote(int channel, int note, bool note_on, float velocity, int sample_offset) = 0;
    virtual void sendMidiControlChange(int channel, int controller, int value, int sample_offset) = 0;
    virtual std::wstring getName() = 0;
    virtual int getNumChannels() = 0;
    virtual int getNumInputs() = 0;
    virtual int getNumOutputs() = 0;
    virtual double getTempo() = 0;
    virtual int64_t getSampleRate() = 0;
    virtual int64_t getBlockSize() = 0;
    // Frames processed since startTransport.
    virtual int64_t getTransportPosition() = 0;
    virtual bool isEditorOpen() = 0;
    virtual void UpdateWindowSize(int width, int height) = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual void setEditorParent(const EditorParentHandle& parent) { editorParent = parent; }
    virtual EditorParentHandle getEditorParent() { return editorParent; }
    virtual bool isEditorWindowVisible() = 0;
    virtual bool reservedQueryA() = 0;
    virtual bool reservedQueryB() = 0;
    virtual bool reservedQueryC() = 0;
    virtual bool reservedQueryD() = 0;
    // Remembers a sounding note so that an all-notes-off can release it.
    virtual void trackActiveNote(int channel, int note, int value_a, int value_b, int value_c) = 0;
    virtual bool isInstrument() { return false; }
    virtual bool isEffect() { return false; }
    virtual bool isLoaded() { return loaded; }
    virtual void setLoaded(bool value) { loaded = value; }
    virtual PluginType getType() { return type; }
    virtual bool isTransportPlaying() { return playing; }
    virtual bool reservedVst2Query() = 0;
    // Identity of a built-in effect instance within its class (from 1); 0 for the VST hosts.
    virtual uint64_t getNativeInstanceId() { return 0; }
    virtual bool setNativeParameter(int index, double value) { return false; }
    virtual double getNativeParameter(int index) { return 0.0; }
    // Writes the built-in effect's state text.
    virtual bool writeState(std::ostream& out) { return false; }

    // The slot holder that owns this instance; rewritten when the instance moves to another holder.
    PluginFactory* owner;
    double tempo = 120.0;
    uint64_t sampleRate;
    // The engine processes the instance only while it is loaded and its transport plays.
    bool playing = false;
    int64_t blockSize;
    EditorParentHandle editorParent;
    // Instance id of the song the plug-in works for; an edit reported under another id is ignored.
    uint64_t songInstanceId = 0;
    bool loaded = false;
    PluginType type = PluginType::Unset;
};
