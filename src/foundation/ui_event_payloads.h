// Payload types of the UiEvent alternatives: news from the engine for the user-interface thread.
// The reserved numbers carry EmptyEvent so every alternative keeps its number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui_evt {

struct EmptyEvent {};

}  // namespace ui_evt

struct TransportChanged {
    bool playing = false;
    bool paused = false;
    bool recording = false;
    int64_t outputFrame = 0;
    bool loopEnabled = false;
    double loopStart = 0.0;
    double loopEnd = 0.0;
    int32_t bar = 0;
    int32_t beat = 0;
    int32_t eighth = 0;
    double phase = 0.0;
    // Beats in a bar of the bar clock: its beat counter wraps there and a bar line ends that many
    // beats. The clock keeps four today; the page counts down to the bar by it.
    int32_t beatsPerBar = 4;
    double bpm = 0.0;
    uint64_t transportEpoch = 0;
    double outputSeconds = 0.0;
};

// Whether two states show the same on the page (the output frame and time are not shown there).
inline bool SameShownTransport(const TransportChanged& a, const TransportChanged& b) {
    return a.playing == b.playing && a.paused == b.paused && a.recording == b.recording && a.bpm == b.bpm &&
           a.transportEpoch == b.transportEpoch && a.bar == b.bar && a.beat == b.beat &&
           a.eighth == b.eighth && a.phase == b.phase && a.beatsPerBar == b.beatsPerBar &&
           a.loopEnabled == b.loopEnabled && a.loopStart == b.loopStart && a.loopEnd == b.loopEnd;
}

struct TempoChanged {
    double bpm = 0.0;
};

struct GlobalTimeStretchChanged {
    bool enabled = false;
};

struct GlobalMidiSwingChanged {
    float ratio = 0.0f;
    int32_t resolution = 0;
};

struct MetronomeState {
    bool enabled = false;
    float volume = 0.0f;
    bool toPfl = false;
};

struct SessionStructureChanged {
    std::string reason;
};

struct InfoMessage {
    int32_t trackId = -1;
    int32_t code = 0;
    std::string text;
};

namespace ui_evt {

template <int K>
struct PayloadOf {
    using type = EmptyEvent;
};
template <> struct PayloadOf<0> { using type = TransportChanged; };
template <> struct PayloadOf<1> { using type = TempoChanged; };
template <> struct PayloadOf<2> { using type = GlobalTimeStretchChanged; };
template <> struct PayloadOf<3> { using type = GlobalMidiSwingChanged; };
template <> struct PayloadOf<6> { using type = MetronomeState; };
template <> struct PayloadOf<18> { using type = SessionStructureChanged; };
template <> struct PayloadOf<51> { using type = InfoMessage; };

}  // namespace ui_evt

// Alternative 29: the current and pending scene row and the scene-chain position.
struct SceneStateChanged {
    int32_t currentSceneIndex = 0;
    int32_t pendingSceneIndex = -1;
    bool hasPendingSceneLaunch = false;
    bool hasPendingSceneChange = false;
    bool pendingSceneChainAuto = false;
    uint64_t sceneRuntimeSerial = 0;
    int32_t sceneChainActiveStep = -1;
    bool sceneChainPaused = false;
    int32_t sceneChainCursor = 0;
};
namespace ui_evt {
template <> struct PayloadOf<29> { using type = SceneStateChanged; };
}  // namespace ui_evt

// Alternative 12: the host APIs, the audio devices of the selected host and the MIDI devices, with the
// selected names (empty when none or not listed).
struct AudioDeviceList {
    std::vector<std::string> hostApis;
    std::string selectedHost;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string selectedInput;
    std::string selectedOutput;
    std::vector<std::string> midiInputs;
    std::vector<std::string> midiOutputs;
    std::string selectedMidiInput;
    std::string selectedMidiOutput;
};
// Alternative 13: the open MIDI track inputs and the outcome of a routing apply.
struct MidiTrackInput {
    int32_t deviceId = -1;
    std::string name;
};
struct MidiRoutingChanged {
    std::vector<MidiTrackInput> midiTrackInputs;
    std::string selectedMidiInput;
    std::string selectedMidiOutput;
    bool inputOk = false;
    bool outputOk = false;
    bool changed = false;
};
namespace ui_evt {
template <> struct PayloadOf<12> { using type = AudioDeviceList; };
template <> struct PayloadOf<13> { using type = MidiRoutingChanged; };
}  // namespace ui_evt

// The remaining alternatives, in number order. Reserved numbers (4, 5, 7, 8, 9, 15, 16, 17, 27, 36, 37,
// 38, 41, 48, 49, 57) keep EmptyEvent.

// Alternative 10: the tempo base captured for BPM-by-note.
struct BpmNoteCaptureBaseAck {
    double baseBpm = 0.0;
};
// Alternative 11: the MIDI panic ran.
struct MidiPanicAck {};

// Alternative 14: the audio configuration in use (44100 Hz and 512 frames when there is no server).
struct AudioIoConfig {
    double sampleRate = 44100.0;
    int32_t framesPerBuffer = 512;
    double bufferMs = 0.0;  // frames x 1000 / rate, 0 when the rate is 0
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
    int32_t configValue = 0;
};

// Alternative 19: the session history's undo and redo state.
struct SessionHistoryEntry {
    std::string label;
    int64_t value = 0;
};
struct SessionHistoryState {
    bool canUndo = false;
    bool canRedo = false;
    std::string undoText;
    std::string redoText;
    uint64_t revision = 0;
    uint64_t sessionGeneration = 0;
    std::vector<SessionHistoryEntry> undoEntries;
    std::vector<SessionHistoryEntry> redoEntries;
};

// Alternative 20: the audio status, from the core thread's status record or the audio/MIDI settings;
// the pump rebuilds "audioConfig" from the live state and does not read these fields.
struct AudioStatusChanged {
    int32_t inputDeviceIndex = -1;
    int32_t outputDeviceIndex = -1;
    int64_t sampleRate = 0;
    int32_t framesPerBuffer = 0;
    std::string hostApiName;
    std::string inputDeviceName;
    std::string outputDeviceName;
};

// Alternative 21: the master bus.
struct MasterState {
    double volume = 1.0;
    std::vector<int32_t> outChannels;
    bool isRecording = false;
    bool isPaused = false;
    bool masterLoCutEnabled = false;
    bool masterHiCutEnabled = false;
    float masterLoCutAmount = 0.0f;
    float masterHiCutAmount = 0.0f;
    float masterLoCutFreq = 0.0f;
    float masterHiCutFreq = 0.0f;
};
// Alternative 22: the pre-fader listening bus.
struct PflState {
    double volume = 1.0;
    std::vector<int32_t> outChannels;
};
// Alternative 23: the master bus's four filter settings.
struct MasterFilterState {
    float params[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
// Alternative 24: the answer to a cell level query (fixed levels).
struct CellLevelsReply {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    float rmsDbL = -18.0f;
    float rmsDbR = -18.0f;
    float peakDbL = -3.0f;
    float peakDbR = -3.0f;
    int32_t flags = 0;
};
// Alternative 25: the track names in track order.
struct TrackNameEntry {
    int32_t trackId = -1;
    std::string name;
};
struct TrackNameList {
    std::vector<TrackNameEntry> tracks;
    std::vector<int32_t> values;
};

// Alternative 26: one track's settings and transport flags; filled by the track (Track::publish_state)
// or by the core thread. fadeIn and fadeOut are not sent to the page.
struct TrackState {
    int32_t trackId = -1;
    std::string name;
    bool isRecording = false;
    bool isPlaying = false;
    bool isTriggeredForRecording = false;
    bool isTriggeredForPlaying = false;
    int32_t pendingCellScene = -1;
    bool muted = false;
    bool solo = false;
    bool armed = false;
    bool reverse = false;
    int32_t reverseSyncMode = 0;
    bool autoSpread = false;
    bool layersRandomPanning = false;
    bool playLock = false;
    bool continuousOverdub = false;
    bool pfl = false;
    bool selected = false;
    int32_t quantizeMode = 0;
    int32_t monitorStyle = 0;
    int32_t monitorAutoBehavior = -1;
    float volume = 1.0f;
    float gain = 1.0f;
    float pan = 0.0f;
    float mon = 0.0f;
    float feedback = 0.0f;
    int32_t fadeIn = 0;
    int32_t fadeOut = 0;
    int32_t currentScene = 0;
    int32_t numLayers = 0;
    int32_t currentLayerId = -1;
    bool canUndoLayer = false;
    bool canRedoLayer = false;
    float fx[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t fxPreMask = 0;
    float eq[3] = {0.0f, 0.0f, 0.0f};
    std::vector<int32_t> inChannels;
    std::vector<int32_t> outChannels;
    bool outToMaster = true;
    bool isRecordMonitor = false;
    bool rmStartWithMaster = false;
    bool rmStartWithTransport = false;
    bool rmLinkStart = false;
    int32_t rmMaxRecordSeconds = 120;
    uint64_t rmCaptureWrittenFrames = 0;
    int32_t rmCaptureSampleRate = 44100;
    int32_t rmCaptureDroppedFrames = 0;
    int32_t rmCaptureIssueMask = 0;
    float rmsVolL = 0.0f;
    float rmsVolR = 0.0f;
    int32_t internalInputSourceTrackId = -1;
    int32_t internalInputTapPoint = 0;
};

// Alternative 28: the scene row the session moved to.
struct SceneChanged {
    int32_t sceneIndex = 0;
    int32_t sceneChainCursor = 0;
    int32_t pendingSceneIndex = -1;
    bool hasPendingSceneLaunch = false;
    bool hasPendingSceneChange = false;
    bool pendingSceneChainAuto = false;
    uint64_t sceneRuntimeSerial = 0;
};

// One layer of a cell as the page lists it (element of SceneLayersChanged). The playback views keep
// their defaults (-1, range 0..1, invalid) unless a current snapshot was read.
struct SceneLayerEntry {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t id = -1;  // the layer's id, or its slot position when the id is negative
    int32_t clipId = -1;
    std::string name;
    std::string clipName;
    int32_t clipChannels = 0;
    bool clipMissing = false;  // the clip's file was not found when the project loaded
    bool isPlaying = false;
    bool isRecording = false;
    float gain = 1.0f;
    float volume = 0.7f;
    float pan = 0.0f;  // -1 left .. +1 right
    bool mute = false;
    bool solo = false;
    bool reverse = false;
    int32_t reverseSyncMode = 0;
    bool timeStretchEnabled = false;
    double tuneSemitones = 0.0;
    int32_t playMode = 1;
    double originalBpm = 120.0;
    double originalBars = 0.0;
    double playbackBpm = 120.0;
    double playbackBars = 1.0;
    int32_t fadeIn = 0;
    int32_t fadeOut = 0;
    int32_t durationSec = 0;  // frames, despite the name
    float startPoint = 0.0f;
    float endPoint = -1.0f;
    bool useSelection = true;
    bool allowMidiNoteTailsAcrossLoop = false;
    int32_t midiTailOverlapMode = 0;
    float playStartPoint = 0.0f;
    int32_t startMode = 0;
    double midiPlaybackHeadBeats = -1.0;
    double midiPlaybackLoopBeats = -1.0;
    double midiPlaybackPhase01 = -1.0;
    double midiPlaybackRangeStart01 = 0.0;
    double midiPlaybackRangeEnd01 = 1.0;
    double midiPlaybackAnchorBeat = -1.0;
    uint64_t midiPlaybackTransportEpoch = 0;
    uint64_t midiPlaybackPhaseRevision = 0;
    bool midiPlaybackSnapshotValid = false;
    bool midiPlaybackLoopEnabled = true;
    double audioPlaybackHeadFrame = -1.0;
    double audioPlaybackHeadNormalized = -1.0;
    double audioPlaybackHeadBeats = -1.0;
    double audioPlaybackLoopBeats = -1.0;
    double audioPlaybackPhase01 = -1.0;
    double audioPlaybackRangeStart01 = 0.0;
    double audioPlaybackRangeEnd01 = 1.0;
    double audioPlaybackWarpTargetPhase01 = -1.0;
    double audioPlaybackWarpTargetLoopBeats = -1.0;
    bool audioPlaybackWarpTargetValid = false;
    double audioPlaybackAnchorBeat = -1.0;
    uint64_t audioPlaybackTransportEpoch = 0;
    uint64_t audioPlaybackPhaseRevision = 0;
    bool audioPlaybackSnapshotValid = false;
    double waveformZoomX = 1.0;
    double waveformViewCenter = 0.5;
    bool warpEnabled = false;
    int32_t warpMarkerCount = 0;
};
// Alternative 30: the layers of one cell.
struct SceneLayersChanged {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    std::vector<SceneLayerEntry> layers;
};

// Alternative 31: a layer's warp flag and markers.
struct LayerWarpMarkerEntry {
    uint64_t sourceFrame = 0;
    double targetBeat = 0.0;
};
struct LayerWarpStateChanged {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    bool enabled = false;
    std::vector<LayerWarpMarkerEntry> markers;
};

// Alternative 32: a cell's stop button.
struct CellStopButtonChanged {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    bool enabled = true;
};

// Alternative 33: a request completed on the core thread.
struct CoreRequestAck {
    std::string requestId;
    std::string op;
    std::string param;
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    uint64_t phaseRevision = 0;
    uint64_t transportEpoch = 0;
    bool phaseSnapshotReady = false;
    bool corrected = false;
    bool applied = false;
    std::string error;
};

// Alternative 34: peaks of a layer's audio clip (min/max pairs per channel).
struct LayerWaveformPeakData {
    std::vector<float> channel0;
    std::vector<float> channel1;
};
struct LayerWaveformPeaks {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    int32_t requestValue = 0;
    std::shared_ptr<const LayerWaveformPeakData> peaks;  // empty when the layer has no audio clip
    int32_t status = 0;                                  // 1 when the layer has no audio clip
    int32_t sampleRate = 44100;
};
// Alternative 35: the next free layer number of a cell.
struct LayerNameSuggestion {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t nextLayerNumber = 0;
};

// The plug-in slots of one track or of the master bus (trackId -2): flags, names and the parameter
// tables of the built-in effects per slot. About 17.8 KB, so it never sits in a ring cell itself:
// alternative 39 carries a PluginSlotsChangedRef to a slot of a preallocated pool (ui_event_pool.h).
struct PluginSlotsChanged {
    static constexpr int kSlots = 32;
    template <int N>
    using ParamTable = std::array<std::array<double, N>, kSlots>;
    using InstanceIds = std::array<uint64_t, kSlots>;

    int32_t trackId = -1;
    std::array<bool, kSlots> occupied{};
    std::array<bool, kSlots> missing{};
    std::array<bool, kSlots> bypassed{};
    std::array<std::string, kSlots> names;
    InstanceIds filterInstanceIds{};
    ParamTable<4> filterParams{};
    InstanceIds reverbInstanceIds{};
    ParamTable<9> reverbParams{};
    InstanceIds delayInstanceIds{};
    ParamTable<9> delayParams{};
    InstanceIds eqInstanceIds{};
    ParamTable<8> eqParams{};
    InstanceIds phaserInstanceIds{};
    ParamTable<6> phaserParams{};
    InstanceIds chorusInstanceIds{};
    ParamTable<6> chorusParams{};
    InstanceIds flangerInstanceIds{};
    ParamTable<6> flangerParams{};
    InstanceIds gainInstanceIds{};
    ParamTable<1> gainParams{};
    InstanceIds compressorInstanceIds{};
    ParamTable<7> compressorParams{};
    int32_t changedSlot = -1;
};
// Owns one pool slot holding a PluginSlotsChanged record and gives it back when destroyed; moves hand
// the slot over, so the event stays a few bytes wide in every ring cell. Empty (null) after a move.
class PluginSlotsChangedRef {
public:
    PluginSlotsChangedRef() noexcept = default;
    explicit PluginSlotsChangedRef(PluginSlotsChanged* slot) noexcept : slot_(slot) {}
    PluginSlotsChangedRef(PluginSlotsChangedRef&& other) noexcept : slot_(other.slot_) {
        other.slot_ = nullptr;
    }
    PluginSlotsChangedRef& operator=(PluginSlotsChangedRef&& other) noexcept;
    PluginSlotsChangedRef(const PluginSlotsChangedRef&) = delete;
    PluginSlotsChangedRef& operator=(const PluginSlotsChangedRef&) = delete;
    ~PluginSlotsChangedRef();

    PluginSlotsChanged* get() const noexcept { return slot_; }
    PluginSlotsChanged* operator->() const noexcept { return slot_; }
    PluginSlotsChanged& operator*() const noexcept { return *slot_; }
    explicit operator bool() const noexcept { return slot_ != nullptr; }

private:
    PluginSlotsChanged* slot_ = nullptr;
};

// Alternative 40: a plug-in editor window opened or closed.
struct PluginWindowState {
    int32_t trackId = -1;
    int32_t slot = -1;
    int32_t open = 0;
};

// Alternatives 42 and 43: outcomes of take requests of record/monitor tracks.
struct RmTakeDeleteResult {
    bool ok = false;
    int32_t trackId = -1;
    int32_t clipId = -1;
    bool deletedFromPool = false;
    bool deletedFromDisk = false;
    bool quiet = false;
    std::string error;
};
struct RmTakePromoteResult {
    bool ok = false;
    int32_t trackId = -1;
    int32_t clipId = -1;
    int32_t targetTrackId = -1;
    int32_t targetSceneIndex = -1;
    int32_t layerId = -1;
    std::string error;
};

// Alternatives 44, 45 and 46: a track's undo, redo or clear finished.
struct TrackUndoDone {
    int32_t trackId = -1;
};
struct TrackRedoDone {
    int32_t trackId = -1;
};
struct TrackClearDone {
    int32_t trackId = -1;
};

// Alternative 47: the clip pool.
struct ClipsPoolItem {
    int32_t clipId = -1;
    std::string name;
    int32_t uses = 0;
    bool keepInPool = false;
};
struct ClipsPoolState {
    std::vector<ClipsPoolItem> items;
    int32_t value = 0;
    uint64_t projectSessionGeneration = 0;
};

// Alternative 50: the session's master clip.
struct MasterClipChanged {
    int32_t masterClipId = -1;
};

// Alternatives 52 to 56: the MIDI map.
struct MidiMapCreated {
    std::string controlName;
    std::string msgType;
    std::string messageKind;
    int32_t note = -1;
    int32_t channel = -1;
    int32_t parentTrackIndex = -1;
    int32_t trackId = -1;
    uint64_t projectSessionGeneration = 0;
    uint64_t captureId = 0;
};
struct MidiLearnRejected {
    std::string text;
    uint64_t projectSessionGeneration = 0;
    uint64_t captureId = 0;
};
struct MidiMapDeleted {
    std::string controlName;
    int32_t parentTrackIndex = -1;
    int32_t trackId = -1;
    uint64_t projectSessionGeneration = 0;
};
struct MidiMapGlobalCleared {
    int32_t deletedCount = 0;
    uint64_t projectSessionGeneration = 0;
};
struct MidiMapListChanged {
    uint64_t projectSessionGeneration = 0;
};

namespace ui_evt {
template <> struct PayloadOf<10> { using type = BpmNoteCaptureBaseAck; };
template <> struct PayloadOf<11> { using type = MidiPanicAck; };
template <> struct PayloadOf<14> { using type = AudioIoConfig; };
template <> struct PayloadOf<19> { using type = SessionHistoryState; };
template <> struct PayloadOf<20> { using type = AudioStatusChanged; };
template <> struct PayloadOf<21> { using type = MasterState; };
template <> struct PayloadOf<22> { using type = PflState; };
template <> struct PayloadOf<23> { using type = MasterFilterState; };
template <> struct PayloadOf<24> { using type = CellLevelsReply; };
template <> struct PayloadOf<25> { using type = TrackNameList; };
template <> struct PayloadOf<26> { using type = TrackState; };
template <> struct PayloadOf<28> { using type = SceneChanged; };
template <> struct PayloadOf<30> { using type = SceneLayersChanged; };
template <> struct PayloadOf<31> { using type = LayerWarpStateChanged; };
template <> struct PayloadOf<32> { using type = CellStopButtonChanged; };
template <> struct PayloadOf<33> { using type = CoreRequestAck; };
template <> struct PayloadOf<34> { using type = LayerWaveformPeaks; };
template <> struct PayloadOf<35> { using type = LayerNameSuggestion; };
template <> struct PayloadOf<39> { using type = PluginSlotsChangedRef; };
template <> struct PayloadOf<40> { using type = PluginWindowState; };
template <> struct PayloadOf<42> { using type = RmTakeDeleteResult; };
template <> struct PayloadOf<43> { using type = RmTakePromoteResult; };
template <> struct PayloadOf<44> { using type = TrackUndoDone; };
template <> struct PayloadOf<45> { using type = TrackRedoDone; };
template <> struct PayloadOf<46> { using type = TrackClearDone; };
template <> struct PayloadOf<47> { using type = ClipsPoolState; };
template <> struct PayloadOf<50> { using type = MasterClipChanged; };
template <> struct PayloadOf<52> { using type = MidiMapCreated; };
template <> struct PayloadOf<53> { using type = MidiLearnRejected; };
template <> struct PayloadOf<54> { using type = MidiMapDeleted; };
template <> struct PayloadOf<55> { using type = MidiMapGlobalCleared; };
template <> struct PayloadOf<56> { using type = MidiMapListChanged; };
}  // namespace ui_evt
