// Session history: the undo/redo entry (`SessionHistoryAction`), the release of what an entry owns, the
// merge and no-op rules, and the two stacks with their recording, gesture and continuous-drag merging
// and the 128-entry cap. Everything here runs on the core thread only and takes no lock; the stacks
// live for one run of the core thread's cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/midi_map_snapshot.h"
#include "foundation/ui_event_payloads.h"
#include "song/midi_mapping.h"
#include "tracks/midi_clip.h"
#include "warp/warp_markers.h"

class AudioClip;
class IPlugin;
class Layer;
class Scene;
class Song;
class Track;

enum SessionHistoryActionKind : int32_t {
    TrackRemoved = 0,
    TrackAdded = 1,
    SceneRemoved = 2,
    SceneAdded = 3,
    SceneOverwritten = 4,
    CellReplaced = 5,
    CellsSwapped = 6,
    LayerRemoved = 7,
    LayerAdded = 8,
    TrackCleared = 9,
    LayerMuteSolo = 10,
    MidiClipEdited = 11,
    ClipImported = 12,
    ClipRemoved = 13,
    RmTakeDeleted = 14,
    RmTakeRestored = 15,
    RmCaptureIssueCleared = 16,
    PluginEjected = 17,
    PluginRestored = 18,
    PluginLoaded = 19,
    PluginReplaced = 20,
    LayerFloatParam = 21,
    LayerTempoParam = 22,
    LayerModeParam = 23,
    LayerRange = 24,
    LayerWarp = 25,
    TrackFloatParam = 26,
    TrackToggleParam = 27,
    MasterFloatParam = 28,
    MasterOutputRouting = 29,
    SessionTempoParam = 30,
    MetronomeLevel = 31,
    MetronomeToggleParam = 32,
    TrackInputRouting = 33,
    TrackOutputRouting = 34,
    TrackInternalInputRouting = 35,
    TrackMidiInputDevice = 36,
    TrackRecordMonitor = 37,
    TrackRenamed = 38,
    SceneRenamed = 39,
    SceneChainIds = 40,
    SceneChainState = 41,
    PreferencesChanged = 42,
    PluginMoved = 43,
    PluginBypass = 44,
    PluginParameter = 45,
    PluginPreset = 46,
    TrackMoved = 47,
    SceneMoved = 48,
    MidiMapEdited = 49,
};

// A pointer that the move operations hand over and clear in the source; what it points to is owned or
// not depending on the action's kind (the pool clip of kind 12 is borrowed, that of kind 13 is held).
template <typename T>
struct HandedPointer {
    T* ptr = nullptr;
    HandedPointer() = default;
    HandedPointer(T* p) : ptr(p) {}  // NOLINT(google-explicit-constructor)
    HandedPointer(const HandedPointer&) = delete;
    HandedPointer& operator=(const HandedPointer&) = delete;
    HandedPointer(HandedPointer&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
    HandedPointer& operator=(HandedPointer&& other) noexcept {
        ptr = other.ptr;
        other.ptr = nullptr;
        return *this;
    }
    HandedPointer& operator=(T* p) {
        ptr = p;
        return *this;
    }
    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
};

// A whole scene row taken out of every track (delete) or a copy of one (overwrite): one cell per track.
struct SessionSceneRowSnapshot {
    int32_t index = -1;
    std::string name;
    std::vector<int32_t> trackIds;
    std::vector<std::unique_ptr<Scene>> scenes;  // owned; entries may be null
    std::vector<int32_t> currentScenes;
    // The session's row chain and current row from before the row left, given back as they were
    // (the chain may have named the row itself). Kept only when `shapeKept` is set.
    std::vector<std::string> chainIds;
    int32_t sessionCurrentScene = 0;
    bool shapeKept = false;
};

// One track whose internal input listened to a deleted or added track.
struct SessionHistoryInputRoute {
    Track* listeningTrack = nullptr;  // not owned
    int32_t listeningTrackId = -1;
    int32_t sourceTrackId = -1;
    int32_t tapPoint = 0;
};

// The data of one entry. Kept apart from the entry so that the member-wise moves are generated and the
// entry itself only adds the release rules.
struct SessionHistoryActionFields {
    // The preferences the session applies between blocks, as one undo step restores them.
    struct PreferencesRuntimeState {
        bool metronomeRouteToPfl = false;
        bool pflMutesTrack = false;
        int32_t bpmNoteMode = 0;
        int32_t bpmNoteRoot = 60;
        int32_t bpmNoteChannel = -1;
        double bpmNoteCaptureBase = 120.0;
        bool softLimiterEnabled = true;
        float softLimiterThreshold = 0.95f;
        float softLimiterCeiling = 0.99f;
        int32_t qRandomLayerSavePolicy = 0;
        int32_t qRandomLayerSaveFeedbackThresholdPercent = 100;
        bool operator==(const PreferencesRuntimeState&) const = default;
    };

    int32_t kind = 0;
    std::unique_ptr<Track> detachedTrack;
    Track* track = nullptr;
    Track* trackB = nullptr;
    std::unique_ptr<Scene> sceneA;
    std::unique_ptr<Scene> sceneB;
    HandedPointer<Layer> layer;
    HandedPointer<AudioClip> clip;
    std::shared_ptr<IPlugin> plugin;
    std::weak_ptr<IPlugin> pluginRef;
    int32_t trackIndex = -1;
    int32_t trackId = -1;
    int32_t trackIdB = -1;
    int32_t sceneIndex = -1;
    int32_t sceneIndexB = -1;
    int32_t layerId = -1;
    int32_t clipId = -1;
    int32_t currentScene = -1;
    int32_t currentSceneB = -1;
    uint8_t layerState = 0;
    double prevTempo = 0.0;
    double prevOriginalSongSpeed = 0.0;
    uint64_t gestureId = 0;
    bool continuous = false;
    int32_t layerParam = 0;
    int32_t layerTempoParam = 1;
    int32_t layerModeParam = 0;
    int32_t trackParam = 0;
    int32_t masterParam = 0;
    int32_t sessionParam = 0;
    int32_t metronomeLevelParam = 0;
    int32_t metronomeParam = 0;
    int32_t trackToggleParam = 0;
    float newFloat = 0.0f, oldFloat = 0.0f;
    float newStart = 0.0f, oldStart = 0.0f, newEnd = 0.0f, oldEnd = 0.0f;
    float newPosition = 0.0f, oldPosition = 0.0f, newPlayStart = 0.0f, oldPlayStart = 0.0f;
    double newDouble = 0.0, oldDouble = 0.0;
    int32_t newInt = 0, oldInt = 0;
    int32_t index = -1;
    int32_t paramIndex = 0;
    int32_t slot = -1;
    int32_t slotB = -1;
    int32_t newContentType = 0, oldContentType = 0;
    int32_t newQuantizeMode = 0, oldQuantizeMode = 0;
    int32_t newCurrentScene = 0, oldCurrentScene = 0;
    bool newRecordMonitor = false, oldRecordMonitor = false, newArmed = false, oldArmed = false;
    int32_t newInputMode = 0, oldInputMode = 0, newInputSource = -1, oldInputSource = -1;
    int32_t newInputTap = 0, oldInputTap = 0;
    std::string newText, oldText;
    std::string newOutputTarget, oldOutputTarget;
    bool newChainEnabled = false, oldChainEnabled = false, newChainAuto = false, oldChainAuto = false;
    bool newChainLoop = false, oldChainLoop = false, newChainRecordLoop = false, oldChainRecordLoop = false;
    std::vector<int32_t> newInputChannels, oldInputChannels;
    std::vector<int32_t> newOutputChannels, oldOutputChannels;
    std::vector<std::string> newChainIds, oldChainIds;
    std::vector<uint64_t> muteSoloNow, muteSoloRestore;
    PreferencesRuntimeState newPreferences, oldPreferences;
    std::vector<MidiEvent> newNotes, oldNotes;
    bool newWarpEnabled = false, oldWarpEnabled = false, warpIncludesRange = false;
    std::vector<quillvar::warp::WarpMarker> newWarpMarkers, oldWarpMarkers;
    int32_t newClipLength = 0, oldClipLength = 0;
    int32_t newRmDropped = 0, oldRmDropped = 0, newRmStatus = 0, oldRmStatus = 0;
    std::vector<SessionHistoryInputRoute> inputRoutes;
    std::vector<std::unique_ptr<MidiMapping>> detachedMappings;
    // MIDI-map step: the map to put back and the map expected in place when the step is applied.
    MidiMappingSnapshot oldMidiMap, newMidiMap;
    uint64_t midiMapGeneration = 0;
    std::string midiMapLabel;
    uint64_t sessionGeneration = 0;
    std::vector<std::unique_ptr<Scene>> detachedScenes;
    SessionSceneRowSnapshot sceneSnapshot;
    // Structure, cell and layer edits (0 to 9): the tempo and master clip before the edit. Removing the last
    // material of a session resets both outside the history, so the apply that brings material back
    // gives them back too. A tempo of 0 means none was noted.
    double clockTempoBefore = 0.0;
    int32_t masterClipBefore = -1;
    // Track and row structure edits: the automatic names every track had (ids follow positions, and
    // renumbering renames "Track n" in a way a move back does not always reverse) and the row chain's
    // cursor, which follows the current row through row changes. Given back after the apply.
    std::vector<std::pair<Track*, std::string>> trackNamesBefore;  // addresses only compared
    int32_t chainCursorBefore = -1;

    SessionHistoryActionFields();
    ~SessionHistoryActionFields();
    SessionHistoryActionFields(SessionHistoryActionFields&&) noexcept;
    SessionHistoryActionFields& operator=(SessionHistoryActionFields&&) noexcept;
};

// One undo/redo entry. Moves hand everything over; the destructor and move assignment release what the
// entry still owns, so every held object is released exactly once however the entry ends.
struct SessionHistoryAction : SessionHistoryActionFields {
    SessionHistoryAction() = default;
    ~SessionHistoryAction();
    SessionHistoryAction(SessionHistoryAction&& other) noexcept = default;
    SessionHistoryAction& operator=(SessionHistoryAction&& other) noexcept;
    SessionHistoryAction(const SessionHistoryAction&) = delete;
    SessionHistoryAction& operator=(const SessionHistoryAction&) = delete;
};

using SessionHistoryStack = std::vector<SessionHistoryAction>;

// Gives up everything the action still owns; afterwards it keeps its kind and ids only.
void ReleaseSessionHistoryActionResources(SessionHistoryAction& action);
// VST 3 instances and instances whose path or name holds "massive": unsafe to destroy while the
// engine runs.
bool IsProblematicHistoryPlugin(const std::shared_ptr<IPlugin>& plugin);
// Keeps the instance alive until the process ends (logged).
void RetireProblematicPluginForProcessLifetime(std::shared_ptr<IPlugin> plugin);
void DestroySessionHistoryActions(SessionHistoryStack& actions);
bool AnyHistoryActionHasPayload(SessionHistoryStack::const_iterator first,
                                SessionHistoryStack::const_iterator last);
// Value kinds only: float kinds 21, 26, 28, 31 and double kinds 22, 30, 45.
bool IsHistoryValueKind(int32_t kind);
bool IsNoOpHistoryAction(const SessionHistoryAction& action);
bool CanMergeHistoryActions(const SessionHistoryAction& older, const SessionHistoryAction& newer);
// Moves the actions that are not no-ops to the front, in order; returns the new end for the caller's erase.
SessionHistoryStack::iterator RemoveNoOpHistoryActions(SessionHistoryStack::iterator first,
                                                       SessionHistoryStack::iterator last);
// The label shown for the action on top of the undo stack (`for_redo` false) or the redo stack.
std::string SessionHistoryActionName(const SessionHistoryAction& action, bool for_redo);
// "Nothing to undo" / "Nothing to redo" for an empty stack; else the prefix, a blank when the prefix
// is not empty, and the name of the stack's newest action.
std::string DescribeHistoryTop(const std::string& prefix, const SessionHistoryStack& stack, bool undo_side);
// The steps of a stack from the newest on: a step is one action, or the run of directly older actions
// that share the newest one's non-zero gesture id; named after its newest action, valued with its size.
std::vector<SessionHistoryEntry> BuildHistoryEntryList(const SessionHistoryStack& stack, bool undo_side);

// Ids that commands use to group actions of several tracks themselves; they start above every id the
// page can send. Returns the next id.
uint64_t NextInternalGestureId();

// The history state of one run of the core thread's cycle and its recording rules.
class SessionHistory {
public:
    static constexpr size_t kMaxEntries = 128;
    static constexpr uint64_t kContinuousWindowNs = 350'000'000;
    static constexpr double kValueEpsilon = 1e-6;

    // `song` gives the session instance id that merging compares; it may be null (no session).
    explicit SessionHistory(Song* song = nullptr);
    ~SessionHistory();
    SessionHistory(const SessionHistory&) = delete;
    SessionHistory& operator=(const SessionHistory&) = delete;

    void set_song(Song* song) { song_ = song; }
    Song* song() const { return song_; }
    // The state the page is shown, with the revision as it stands.
    SessionHistoryState build_state() const;
    // Called at every published history state (after `historyRevision` rose), unless a jump runs.
    void set_state_publisher(std::function<void(const SessionHistory&)> publisher) {
        publisher_ = std::move(publisher);
    }
    // Monotonic nanoseconds; the steady clock unless a test installs its own.
    void set_clock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

    // Releases and empties the redo stack; publishes only when it held something.
    void clear_redo_stack();
    // Without `merge` the action never joins an entry of a gesture or a continuous drag (the inverses
    // that undo and redo file).
    void push(SessionHistoryStack& stack, SessionHistoryAction&& action, bool merge = true);
    void pop(SessionHistoryStack& stack);
    // Clear redo, push, mark the Song modified.
    void record(SessionHistoryAction&& action);
    void publish_state();
    // Gesture bracket of the page (open, then close with the same id).
    void begin_gesture(uint64_t gesture_id);
    void end_gesture(uint64_t gesture_id);
    // Releases both stacks (end of the cycle).
    void clear_all();

    // Recorders: false, with nothing changed, when an object is missing or the values are equal.
    bool record_layer_added(Track* track, int32_t scene_index, Layer* layer);  // pushes only
    bool record_layer_float_edit(Track* track, int32_t scene_index, Layer* layer, int32_t param,
                                 float old_value, float new_value);
    bool record_layer_tempo_edit(Track* track, int32_t scene_index, Layer* layer, int32_t param,
                                 double old_value, double new_value);
    bool record_layer_mode_edit(Track* track, int32_t scene_index, Layer* layer, int32_t param,
                                int32_t old_value, int32_t new_value);
    bool record_track_float_edit(Track* track, int32_t param, float old_value, float new_value, int32_t index,
                                 bool continuous);
    bool record_track_toggle_edit(Track* track, int32_t param, int32_t old_value, int32_t new_value,
                                  int32_t index, uint64_t gesture_id);
    bool record_master_float_edit(int32_t param, float old_value, float new_value, int32_t index);
    // Kind 29: `bus` 0 is the master, 1 the PFL bus.
    bool record_master_output_routing_edit(int32_t bus, const std::vector<int32_t>& new_channels,
                                           const std::vector<int32_t>& old_channels);
    bool record_session_tempo_edit(int32_t param, double old_value, double new_value, bool continuous);
    bool record_metronome_level_edit(int32_t param, float old_value, float new_value);
    bool record_metronome_toggle_edit(int32_t param, int32_t old_value, int32_t new_value);

    SessionHistoryStack undoStack;
    SessionHistoryStack redoStack;
    uint64_t currentGestureId = 0;
    uint64_t gestureGeneration = 0;
    uint64_t lastContinuousTime = 0;
    uint64_t lastContinuousGeneration = 0;
    uint64_t historyRevision = 0;
    bool historyJumpActive = false;

private:
    uint64_t session_id_() const;
    uint64_t now_() const;
    bool try_gesture_merge_(SessionHistoryAction& action);
    bool try_continuous_merge_(SessionHistoryAction& action);
    void mark_modified_();

    Song* song_ = nullptr;
    std::function<void(const SessionHistory&)> publisher_;
    std::function<uint64_t()> clock_;
};
