// Payload types of the UiCommand kinds (namespace ui_cmd). A kind without a payload type of its
// own carries RawPayload: plain bytes that its producer and the core thread agree on. Payloads
// that own memory (strings, vectors, shared pointers) get a type here so that the record's
// destruction and assignment release them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui_cmd {

inline constexpr std::size_t kPayloadBytes = 120;

struct RawPayload {
    unsigned char bytes[kPayloadBytes];
};

// Kind 0: start the transport. Set when every track already sits on the row it must start in (an
// armed track's take ended while stopped, or a scene-chain fire launched its step first).
struct TransportPlayPayload {
    uint8_t sceneAlreadyArranged = 0;
};

// Kind 57: publish one track's state from the core thread.
struct PublishTrackStatePayload {
    int32_t trackId = 0;
};

// A track built ahead of time off the core thread; the core thread adopts it.
struct PreparedTrack {
    virtual ~PreparedTrack() = default;
};

// Kind 59: add a track. `track` is the producer's reference to a track prepared off the core thread
// (may be empty); whoever holds the last reference destroys a track nobody adopted. The other fields
// are the requested id (taken only when free), quantise mode, record/monitor flag, content type
// (0 audio, 1 MIDI, 2 record/monitor), insert position (-1 appends) and monitor style.
struct PreparedTrackPayload {
    std::shared_ptr<PreparedTrack> track;
    int32_t trackId = -1;
    int32_t quantizeMode = 0;
    uint8_t isRecordMonitor = 0;
    int32_t contentType = 0;
    int32_t insertIndex = -1;
    int32_t monitorStyle = 2;
};

// Kind 108: change a track's quantise mode. `preparedGrowth` is a track built off the core thread whose
// cells hold the larger layer pools the new mode needs (empty when the track's pools are large enough);
// the core thread swaps those pools in and parks the track with the smaller ones for later disposal.
struct SetTrackQuantizeModePayload {
    int32_t trackId = -1;
    int32_t mode = 0;
    std::shared_ptr<PreparedTrack> preparedGrowth;
};

// Kind 60: fire a track now.
struct FireTrackNowPayload {
    int32_t trackId = 0;
    int32_t requestId = 0;
    int64_t timeMicros = 0;
};

// Kind 64: cancel a track's triggered recording.
struct CancelTriggeredRecordingPayload {
    int32_t trackId = 0;
};

// Kind 72: select a track.
struct SelectTrackPayload {
    int32_t trackId = 0;
};

// Kind 103: set continuous overdub for a list of tracks.
struct SetContinuousOverdubPayload {
    std::vector<int32_t> trackIds;
    uint8_t enabled = 0;
};

// Kind 185: a fire-track action started recording.
struct FireTrackRecordingStartedPayload {
    int32_t trackId = 0;
    int32_t scene = 0;
};

// Kind 220: a layer's recording ended, with or without material.
struct LayerRecordingEndedPayload {
    int32_t trackId = 0;
    int32_t sceneId = 0;
    int32_t layerId = 0;
    uint8_t recorded = 0;
    uint64_t songInstanceId = 0;
};

// Kind 225: load a plug-in into a track slot. deferredRestore is 1 when the project loader queued
// the restore of a saved plug-in, 0 for loads the page asked for. `secondary` is the state file to
// apply once the plug-in has arrived, `flag` opens its editor when ready, extra[0] is the bypass to
// give it.
struct LoadPluginPayload {
    int32_t trackId = 0;
    int32_t slot = 0;
    std::string path;
    std::string secondary;
    uint8_t flag = 0;
    uint8_t deferredRestore = 0;
    uint8_t extra[6] = {};
};

// Kinds 134 to 142 (filter, reverb, delay, EQ, phaser, chorus, flanger, gain, compressor): set one
// parameter of the built-in effect instance `instanceId` in a slot of a track or of the master (-2).
struct NativeEffectParameterPayload {
    int32_t trackId = 0;
    int32_t slot = 0;
    uint64_t instanceId = 0;
    int32_t parameter = 0;
    double value = 0.0;
};

// Kinds 132 (eject) and 223 (editor toggle): one slot of a track, -2 for the master.
struct PluginSlotPayload {
    int32_t trackId = -1;
    int32_t slot = -1;
};
// Kind 143: a hosted plug-in reports an edit made in its own editor. The pointer only identifies the
// instance: the core thread looks for the slot that holds it and never follows it otherwise.
struct PluginParameterEditedPayload {
    const void* plugin = nullptr;
    uint64_t sessionInstanceId = 0;
    uint32_t parameter = 0;
    double oldValue = 0.0;
    double newValue = 0.0;
    uint8_t continuous = 0;
};
// Kind 133: a slot's bypass.
struct PluginBypassPayload {
    int32_t trackId = -1;
    int32_t slot = -1;
    uint8_t bypassed = 0;
};

// Request-side payloads of the transport, launch and scene commands; fields in queue order.
struct TempoSetPayload {  // kind 10
    double bpm = 120.0;
    uint8_t continuous = 0;
};
struct GlobalTimeStretchPayload {  // kind 11
    uint8_t enabled = 0;
};
struct GlobalMidiSwingPayload {  // kind 12
    float ratio = 0.5f;
    int32_t resolution = 0;
};
struct MetronomeVolumePayload {  // kind 15
    float volume = 1.0f;
};
struct MetronomeRoutePayload {  // kind 16
    uint8_t toPfl = 1;
};
struct MetronomeMutePayload {  // kind 18
    uint8_t muted = 0;
};
struct FireCellPayload {  // kind 61
    int32_t trackId = 0;
    int32_t sceneIndex = 0;
    uint64_t requestId = 0;
    int64_t timeMicros = 0;
};
struct RecordCellPayload {  // kind 62
    int32_t trackId = 0;
    int32_t sceneIndex = 0;
};
struct SetCellStopButtonPayload {  // kind 63
    int32_t trackId = 0;
    int32_t sceneIndex = 0;
    uint8_t enabled = 1;
};
struct StopTrackPayload {  // kind 65
    int32_t trackId = 0;
};
struct FireScenePayload {  // kind 155
    int32_t sceneIndex = 0;
    uint8_t disableSceneChain = 1;
    uint8_t fromSceneChain = 0;
    uint8_t applyStartRecordingPrefs = 1;
};
struct SceneIndexPayload {  // kinds 156 and 157
    int32_t sceneIndex = 0;
};

// Master and PFL bus kinds (45-54): the level, return, tone and output settings and the master
// recorder's start and pause. Kind 49 (stop) carries nothing.
struct MasterLevelPayload {  // kinds 45 (master volume) and 53 (PFL volume)
    float value = 1.0f;
};
struct MasterReturnLevelPayload {  // kind 46
    int32_t returnIndex = 0;
    float value = 0.0f;
};
struct MasterOutputChannelsPayload {  // kinds 47 (master) and 54 (PFL)
    std::vector<int32_t> channels;
};
struct MasterRecordStartPayload {  // kind 48
    std::string path;
    int32_t sampleRate = 44100;
};
struct MasterRecordPausePayload {  // kind 50
    uint8_t paused = 0;
};
struct MasterFilterParamPayload {  // kind 51
    int32_t param = 0;
    float value = 0.0f;
};

// One MIDI routing entry of the runtime preferences: a port name and whether it is used.
struct MidiRoutingEntryPayload {
    std::string name;
    uint8_t enabled = 0;
};

// Kind 17: the preferences the engine keeps in the Song, its master and its metronome, applied
// between blocks. `hasMidiRouting` false leaves the live MIDI routing as it is.
struct PreferencesRuntimePayload {
    uint8_t metronomeRouteToPfl = 1;
    uint8_t pflMutesTrack = 0;
    int32_t bpmNoteMode = 0;
    int32_t bpmNoteRoot = 60;
    int32_t bpmNoteChannel = -1;
    uint8_t softLimiterEnabled = 1;
    float softLimiterThreshold = 0.95f;
    float softLimiterCeiling = 0.99f;
    int32_t qRandomLayerSavePolicy = 0;
    int32_t qRandomLayerSaveFeedbackThresholdPercent = 100;
    uint8_t hasMidiRouting = 0;
    std::vector<MidiRoutingEntryPayload> midiInputRouting;
    std::vector<MidiRoutingEntryPayload> midiOutputRouting;
};

// Track parameter kinds (88-91, 112, 115, 116, 222): the track, the band or send it addresses, the value.
// `continuous` lets successive changes of the same value merge into one undo step (MIDI controls).
struct TrackParamPayload {
    int32_t trackId = -1;
    int32_t index = 0;
    float value = 0.0f;
    uint8_t continuous = 0;
};

// Layer parameter kinds (189-217): the layer address (track id, scene row, layer id or slot index),
// up to two values (flags and modes travel as whole numbers), and the identity of the page request
// that asked for it (empty when none did). `op` and `param` name the acknowledgement; they point at
// string literals (null: the kind's own names).
struct LayerParamPayload {
    int32_t trackId = -1;
    int32_t sceneId = -1;
    int32_t layerId = -1;
    double value = 0.0;
    double value2 = 0.0;
    std::string requestId;
    const char* op = nullptr;
    const char* param = nullptr;
};

template <int K>
struct PayloadOf {
    using type = RawPayload;
};
template <> struct PayloadOf<0> { using type = TransportPlayPayload; };
template <> struct PayloadOf<10> { using type = TempoSetPayload; };
template <> struct PayloadOf<11> { using type = GlobalTimeStretchPayload; };
template <> struct PayloadOf<12> { using type = GlobalMidiSwingPayload; };
template <> struct PayloadOf<15> { using type = MetronomeVolumePayload; };
template <> struct PayloadOf<16> { using type = MetronomeRoutePayload; };
template <> struct PayloadOf<18> { using type = MetronomeMutePayload; };
template <> struct PayloadOf<17> { using type = PreferencesRuntimePayload; };
template <> struct PayloadOf<45> { using type = MasterLevelPayload; };
template <> struct PayloadOf<46> { using type = MasterReturnLevelPayload; };
template <> struct PayloadOf<47> { using type = MasterOutputChannelsPayload; };
template <> struct PayloadOf<48> { using type = MasterRecordStartPayload; };
template <> struct PayloadOf<50> { using type = MasterRecordPausePayload; };
template <> struct PayloadOf<51> { using type = MasterFilterParamPayload; };
template <> struct PayloadOf<53> { using type = MasterLevelPayload; };
template <> struct PayloadOf<54> { using type = MasterOutputChannelsPayload; };
template <> struct PayloadOf<57> { using type = PublishTrackStatePayload; };
template <> struct PayloadOf<59> { using type = PreparedTrackPayload; };
template <> struct PayloadOf<60> { using type = FireTrackNowPayload; };
template <> struct PayloadOf<61> { using type = FireCellPayload; };
template <> struct PayloadOf<62> { using type = RecordCellPayload; };
template <> struct PayloadOf<63> { using type = SetCellStopButtonPayload; };
template <> struct PayloadOf<64> { using type = CancelTriggeredRecordingPayload; };
template <> struct PayloadOf<65> { using type = StopTrackPayload; };
template <> struct PayloadOf<72> { using type = SelectTrackPayload; };
template <> struct PayloadOf<103> { using type = SetContinuousOverdubPayload; };
template <> struct PayloadOf<108> { using type = SetTrackQuantizeModePayload; };
template <> struct PayloadOf<155> { using type = FireScenePayload; };
template <> struct PayloadOf<156> { using type = SceneIndexPayload; };
template <> struct PayloadOf<157> { using type = SceneIndexPayload; };
template <> struct PayloadOf<185> { using type = FireTrackRecordingStartedPayload; };
template <> struct PayloadOf<220> { using type = LayerRecordingEndedPayload; };
template <> struct PayloadOf<225> { using type = LoadPluginPayload; };
template <> struct PayloadOf<134> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<135> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<136> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<137> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<138> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<139> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<140> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<141> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<142> { using type = NativeEffectParameterPayload; };
template <> struct PayloadOf<132> { using type = PluginSlotPayload; };
template <> struct PayloadOf<133> { using type = PluginBypassPayload; };
template <> struct PayloadOf<223> { using type = PluginSlotPayload; };
template <> struct PayloadOf<143> { using type = PluginParameterEditedPayload; };

// One event of kind 180, laid out like the layer's MIDI event: status, data 1, data 2, frame offset.
struct MidiClipImportEvent {
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t sampleOffset = 0;
};
// Kind 180: a Standard MIDI File read on the user-interface thread, to become a MIDI layer of the cell.
struct MidiClipImportCommandPayload {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    std::string filePath;
    std::vector<MidiClipImportEvent> events;
    uint32_t lengthSamples = 0;
    double lengthQuarters = 0.0;
    double tempoBpm = 120.0;
};
template <> struct PayloadOf<180> { using type = MidiClipImportCommandPayload; };

// Transport, cell-clear and scene-chain commands executed by the core thread.
struct TransportRewindPayload {  // kind 7
    double position = 0.0;
};
struct OriginalSongSpeedPayload {  // kind 23
    double bpm = 120.0;
};
struct ClearTrackPayload {  // kind 126
    int32_t trackId = -1;
};
struct ClearCellPayload {  // kind 127
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
};
struct AddEmptyMidiLayerPayload {  // kind 128
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    double bars = 4.0;
};
struct SceneChainIdsPayload {  // kind 158
    std::vector<std::string> sceneChainIds;
};
struct SceneChainStatePayload {  // kind 159
    uint8_t sceneChainEnabled = 0;
    uint8_t sceneChainAutoEnabled = 0;
    uint8_t sceneChainLoopEnabled = 0;
    uint8_t sceneChainRecordLoopEnabled = 0;
    std::string sceneChainAutoMode;
    int32_t sceneChainCursor = 0;
};
struct SceneChainPausedPayload {  // kind 160
    uint8_t paused = 0;
};
struct SceneChainStepPayload {  // kind 163
    int32_t stepIndex = 0;
};
template <> struct PayloadOf<7> { using type = TransportRewindPayload; };
template <> struct PayloadOf<23> { using type = OriginalSongSpeedPayload; };
template <> struct PayloadOf<126> { using type = ClearTrackPayload; };
template <> struct PayloadOf<127> { using type = ClearCellPayload; };
template <> struct PayloadOf<128> { using type = AddEmptyMidiLayerPayload; };
template <> struct PayloadOf<158> { using type = SceneChainIdsPayload; };
template <> struct PayloadOf<159> { using type = SceneChainStatePayload; };
template <> struct PayloadOf<160> { using type = SceneChainPausedPayload; };
template <> struct PayloadOf<163> { using type = SceneChainStepPayload; };
template <> struct PayloadOf<88> { using type = TrackParamPayload; };
template <> struct PayloadOf<89> { using type = TrackParamPayload; };
template <> struct PayloadOf<90> { using type = TrackParamPayload; };
template <> struct PayloadOf<91> { using type = TrackParamPayload; };
template <> struct PayloadOf<112> { using type = TrackParamPayload; };
template <> struct PayloadOf<115> { using type = TrackParamPayload; };
template <> struct PayloadOf<116> { using type = TrackParamPayload; };
template <> struct PayloadOf<222> { using type = TrackParamPayload; };
template <> struct PayloadOf<189> { using type = LayerParamPayload; };
template <> struct PayloadOf<190> { using type = LayerParamPayload; };
template <> struct PayloadOf<191> { using type = LayerParamPayload; };
template <> struct PayloadOf<193> { using type = LayerParamPayload; };
template <> struct PayloadOf<195> { using type = LayerParamPayload; };
template <> struct PayloadOf<196> { using type = LayerParamPayload; };
template <> struct PayloadOf<198> { using type = LayerParamPayload; };
template <> struct PayloadOf<199> { using type = LayerParamPayload; };
template <> struct PayloadOf<207> { using type = LayerParamPayload; };
template <> struct PayloadOf<208> { using type = LayerParamPayload; };
template <> struct PayloadOf<209> { using type = LayerParamPayload; };
template <> struct PayloadOf<210> { using type = LayerParamPayload; };
template <> struct PayloadOf<211> { using type = LayerParamPayload; };
template <> struct PayloadOf<212> { using type = LayerParamPayload; };
template <> struct PayloadOf<213> { using type = LayerParamPayload; };
template <> struct PayloadOf<214> { using type = LayerParamPayload; };

// Kind 200: a layer's warp flag and markers (at most 8192; order, range and positivity are the core
// thread's check). Kind 201 asks for the layer's warp state and carries only the address.
struct WarpMarkerPayload {
    uint64_t sourceFrame = 0;
    double targetBeat = 0.0;
};
struct LayerSetWarpStatePayload {
    int32_t trackId = -1;
    int32_t sceneId = -1;
    int32_t layerId = -1;
    uint8_t enabled = 0;
    uint8_t preserveMusicalSelection = 0;
    std::vector<WarpMarkerPayload> markers;
    std::string requestId;
};
template <>
struct PayloadOf<200> {
    using type = LayerSetWarpStatePayload;
};
template <>
struct PayloadOf<201> {
    using type = LayerParamPayload;
};
template <> struct PayloadOf<215> { using type = LayerParamPayload; };
template <> struct PayloadOf<192> { using type = LayerParamPayload; };
template <> struct PayloadOf<194> { using type = LayerParamPayload; };
template <> struct PayloadOf<197> { using type = LayerParamPayload; };
template <> struct PayloadOf<203> { using type = LayerParamPayload; };
template <> struct PayloadOf<204> { using type = LayerParamPayload; };
template <> struct PayloadOf<205> { using type = LayerParamPayload; };
template <> struct PayloadOf<206> { using type = LayerParamPayload; };
template <> struct PayloadOf<216> { using type = LayerParamPayload; };
template <> struct PayloadOf<217> { using type = LayerParamPayload; };

// Clip pool, import and take commands. Audio arrives decoded: the import record carries the finished
// interleaved buffer, which the core thread takes over without copying.
struct AudioImportRecord {
    std::string path;
    std::vector<float> samples;
    int32_t frames = 0;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    std::string codec;
    int32_t sourceBitDepth = 0;
    int32_t sourceBitRateKbps = 0;
};
struct ClipImportCommandPayload {  // kind 178
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    AudioImportRecord import;
};
struct SetMasterClipPayload {  // kind 227
    int32_t clipId = -1;
};
struct ImportFileToClipsPoolPayload {  // kind 228
    std::string path;
};
struct AddBufferToClipsPoolPayload {  // kind 229
    AudioImportRecord import;
};
struct RemoveClipsPoolClipPayload {  // kind 230
    int32_t clipId = -1;
};
struct PlaceClipFromPoolPayload {  // kind 231
    int32_t clipId = -1;
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    uint64_t songInstanceId = 0;
};
struct RmTakeDeletePayload {  // kind 232
    int32_t trackId = -1;
    int32_t clipId = -1;
};
struct RmTakePromotePayload {  // kind 233
    int32_t sourceTrackId = -1;
    int32_t clipId = -1;
    int32_t targetTrackId = -1;
    int32_t targetSceneIndex = -1;
};
template <> struct PayloadOf<178> { using type = ClipImportCommandPayload; };
template <> struct PayloadOf<227> { using type = SetMasterClipPayload; };
template <> struct PayloadOf<228> { using type = ImportFileToClipsPoolPayload; };
template <> struct PayloadOf<229> { using type = AddBufferToClipsPoolPayload; };
template <> struct PayloadOf<230> { using type = RemoveClipsPoolClipPayload; };
template <> struct PayloadOf<231> { using type = PlaceClipFromPoolPayload; };
template <> struct PayloadOf<232> { using type = RmTakeDeletePayload; };
template <> struct PayloadOf<233> { using type = RmTakePromotePayload; };

// Kind 122: jump several steps through the session history, computed by the page from the history
// state of `revision`; refused when that state or the session is no longer current.
struct SessionHistoryJumpPayload {
    uint8_t redo = 0;
    uint32_t steps = 0;
    uint64_t revision = 0;
    uint64_t sessionGeneration = 0;
};
// Kinds 123 and 124: the start and the end of one undo gesture of the page.
struct UndoGesturePayload {
    uint64_t gestureId = 0;
};
template <> struct PayloadOf<122> { using type = SessionHistoryJumpPayload; };
template <> struct PayloadOf<123> { using type = UndoGesturePayload; };
template <> struct PayloadOf<124> { using type = UndoGesturePayload; };

}  // namespace ui_cmd

#include "foundation/ui_command_track_payloads.h"
#include "foundation/ui_command_midi_clip_payloads.h"
#include "foundation/ui_command_structure_payloads.h"
#include "foundation/ui_command_layer_structure_payloads.h"
#include "foundation/ui_command_setup_payloads.h"
#include "foundation/midi_map_snapshot.h"

namespace ui_cmd {
// Kind 125: one MIDI-map edit as an undo step, recorded when the project is still the one edited.
struct MidiMapHistoryPayload {
    uint64_t generation = 0;
    MidiMappingSnapshot before;
    MidiMappingSnapshot after;
    std::string label;
};
template <> struct PayloadOf<125> { using type = MidiMapHistoryPayload; };
}  // namespace ui_cmd
