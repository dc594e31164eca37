// Session history entries, their release, the merge and no-op rules and the two stacks with their
// recording procedure. Core thread only; nothing here is locked.
#include "core/session_history.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cwctype>
#include <mutex>

#include "foundation/logging.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_text.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

// Keeps the undo and redo entries and decides whether an edit becomes an entry of its own, joins
// an earlier one or is dropped. The record helpers refuse edits that change nothing, fill an
// action and pass it to record, which clears redo and goes on to push; record_layer_added calls
// push directly. Push tries the open gesture first, then a recent continuous edit, and otherwise
// appends the action and publishes. Both merges compare the Song's session generation, so edits
// from different generations stay apart. An entry may own tracks, cells, a held layer, a clip or a
// plug-in, and its destructor releases whatever it still holds.
SessionHistoryActionFields::SessionHistoryActionFields() = default;
SessionHistoryActionFields::~SessionHistoryActionFields() = default;
SessionHistoryActionFields::SessionHistoryActionFields(SessionHistoryActionFields&&) noexcept = default;
SessionHistoryActionFields& SessionHistoryActionFields::operator=(SessionHistoryActionFields&&) noexcept =
    default;

// Because each entry cleans up after itself, erasing, popping or swapping away a stack needs no
// separate release loop.
SessionHistoryAction::~SessionHistoryAction() { ReleaseSessionHistoryActionResources(*this); }

SessionHistoryAction& SessionHistoryAction::operator=(SessionHistoryAction&& other) noexcept {
    // Without this test a self-assignment would release the very resources it is meant to keep.
    if (this != &other) {
        // What this entry holds goes first: overwriting the raw clip or the held layer would lose
        // them without their release.
        ReleaseSessionHistoryActionResources(*this);
        SessionHistoryActionFields::operator=(std::move(other));
    }
    return *this;
}

namespace {

// A layer still held for undo becomes a free slot for good.
void ReleaseHeldLayer_(Layer* layer) {
    // A layer that is not held is left alone, which also makes a second release of the same layer
    // do nothing.
    if (layer == nullptr || layer->held == 0) return;
    layer->active = 0;
    layer->free = 1;
    layer->held = 0;
    layer->release_material();
}

// Kinds whose values sit in oldFloat and newFloat. A kind must be in this list or the next, not
// both, since the no-op test and the value copy choose their fields by it.
bool IsFloatKind_(int32_t kind) {
    return kind == LayerFloatParam || kind == TrackFloatParam || kind == MasterFloatParam ||
           kind == MetronomeLevel;
}

// Kinds whose values sit in oldDouble and newDouble.
bool IsDoubleKind_(int32_t kind) {
    return kind == LayerTempoParam || kind == SessionTempoParam || kind == PluginParameter;
}

// Both references are locked for the comparison, so neither object can go away during it. An
// expired reference does not match a living plug-in.
bool SamePlugin_(const std::weak_ptr<IPlugin>& a, const std::weak_ptr<IPlugin>& b) {
    std::shared_ptr<IPlugin> sa = a.lock();
    std::shared_ptr<IPlugin> sb = b.lock();
    return sa.get() == sb.get();  // two expired references count as the same
}

// Only the new value moves over; the old one stays, so undo returns to the start of the run.
// Merging 0.6 to 0.7 into 0.5 to 0.6 leaves 0.5 to 0.7.
void CopyNewValue_(SessionHistoryAction& into, const SessionHistoryAction& from) {
    if (IsDoubleKind_(from.kind))
        into.newDouble = from.newDouble;
    else
        into.newFloat = from.newFloat;
}

// The steady clock does not jump when the system time is changed, so the merge window measures
// real elapsed time.
uint64_t SteadyNowNs_() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

// Tells whether an instance must be kept instead of destroyed on release. Every VST 3 plug-in
// counts; others are judged by path and name.
bool IsProblematicHistoryPlugin(const std::shared_ptr<IPlugin>& plugin) {
    if (!plugin) return false;
    if (plugin->getType() == PluginType::VST3) return true;
    // Takes its text by value because it lowers the case in place. The match is a plain substring
    // search, so a folder of that name in the path is enough.
    auto named = [](std::wstring text) {
        for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        return (text.size() > 8 && text.find(L"massive x") != std::wstring::npos) ||
               (text.size() >= 7 && text.find(L"massive") != std::wstring::npos);
    };
    return named(plugin->getPath()) || named(plugin->getName());
}

void RetireProblematicPluginForProcessLifetime(std::shared_ptr<IPlugin> plugin) {
    if (!plugin) return;
    QV_LOG(1) << "[DIAG] SessionHistoryProblematicPluginRetired path=" << Utf16ToUtf8Replacing(plugin->getPath())
              << std::endl;
    // Never destroyed: the list and its mutex outlive every static that could still release into them.
    static std::mutex* mutex = new std::mutex();
    static std::vector<std::shared_ptr<IPlugin>>* retired = new std::vector<std::shared_ptr<IPlugin>>();
    std::lock_guard<std::mutex> lock(*mutex);
    // Nothing takes entries out of this list again, so each retired instance keeps its memory
    // until the process ends.
    retired->push_back(std::move(plugin));
}

// Frees what the entry owns according to its kind, then empties the remaining fields. The kind
// itself stays as it was. A second call finds only null pointers and empty containers, which push
// relies on when it releases the oldest entry and then erases it.
void ReleaseSessionHistoryActionResources(SessionHistoryAction& action) {
    if (action.kind == TrackRemoved) action.detachedTrack.reset();
    if (action.kind == CellReplaced || action.kind == CellsSwapped) {
        action.sceneA.reset();
        action.sceneB.reset();
    }
    // Must run before the pointer is cleared below. Other kinds only drop their pointer and leave
    // the layer's state alone.
    if (action.kind == LayerRemoved) ReleaseHeldLayer_(action.layer.get());
    action.layer = nullptr;
    // The kind decides ownership: only for this one does the entry delete the clip.
    if (action.kind == ClipRemoved) {
        // The clip left the pool with this entry; nothing else references it any more.
        delete action.clip.get();
    }
    action.clip = nullptr;
    // A VST 3 instance (or one that names itself "massive") may block or crash when torn down while the
    // engine runs: it is kept until the process ends instead.
    if (IsProblematicHistoryPlugin(action.plugin)) {
        RetireProblematicPluginForProcessLifetime(std::move(action.plugin));
    }
    // After a retirement the pointer is already empty. For other plug-ins this drops the entry's
    // reference and destroys the instance if it was the last.
    action.plugin.reset();
    action.inputRoutes.clear();
    action.detachedMappings.clear();
    action.oldMidiMap.clear();
    action.newMidiMap.clear();
    action.midiMapLabel.clear();
    action.muteSoloNow.clear();
    action.muteSoloRestore.clear();
    action.newPreferences = {};
    action.oldPreferences = {};
    action.newNotes.clear();
    action.oldNotes.clear();
    action.newWarpMarkers.clear();
    action.oldWarpMarkers.clear();
    action.newWarpEnabled = action.oldWarpEnabled = action.warpIncludesRange = false;
    action.newClipLength = action.oldClipLength = 0;
    action.newRmDropped = action.oldRmDropped = action.newRmStatus = action.oldRmStatus = 0;
    action.detachedScenes.clear();
    action.sceneSnapshot.scenes.clear();
    action.sceneSnapshot.trackIds.clear();
    action.sceneSnapshot.currentScenes.clear();
    // Owned objects outside their kind's rules would otherwise leak: nothing but the kinds above fills
    // them, but an entry must never keep anything after its release.
    action.detachedTrack.reset();
    action.sceneA.reset();
    action.sceneB.reset();
}

// The temporary takes the entries and destroys them at the end of the statement, so the stack is
// already empty while their destructors run. Its capacity goes too, and push reserves it again.
void DestroySessionHistoryActions(SessionHistoryStack& actions) { SessionHistoryStack().swap(actions); }

// Take deletion and restoration count by kind alone, since they show none of the owned objects
// tested here.
bool AnyHistoryActionHasPayload(SessionHistoryStack::const_iterator first,
                                SessionHistoryStack::const_iterator last) {
    return std::any_of(first, last, [](const SessionHistoryAction& a) {
        return a.detachedTrack || a.sceneA || a.sceneB || a.kind == RmTakeDeleted ||
               a.kind == RmTakeRestored || !a.detachedScenes.empty() || !a.sceneSnapshot.scenes.empty();
    });
}

// These seven kinds also appear in CanMergeHistoryActions and in try_gesture_merge_; a new value
// kind has to be added in all of these places to merge.
bool IsHistoryValueKind(int32_t kind) { return IsFloatKind_(kind) || IsDoubleKind_(kind); }

// Kinds without a float or double value are never a no-op here, so a toggle switched on and off
// again keeps both entries.
bool IsNoOpHistoryAction(const SessionHistoryAction& action) {
    if (IsFloatKind_(action.kind))
        return std::fabs(static_cast<double>(action.newFloat) - static_cast<double>(action.oldFloat)) <=
               SessionHistory::kValueEpsilon;
    if (IsDoubleKind_(action.kind))
        return std::fabs(action.newDouble - action.oldDouble) <= SessionHistory::kValueEpsilon;
    return false;
}

// Two actions merge when they change the same value of the same object. The index is compared for
// every kind, so edits of one parameter at different indexes stay separate.
bool CanMergeHistoryActions(const SessionHistoryAction& older, const SessionHistoryAction& newer) {
    if (older.kind != newer.kind || older.index != newer.index) return false;
    switch (older.kind) {
        case LayerFloatParam:
            return older.layer.get() == newer.layer.get() && older.layerParam == newer.layerParam;
        case LayerTempoParam:
            return older.layer.get() == newer.layer.get() && older.layerTempoParam == newer.layerTempoParam;
        case TrackFloatParam:
            return older.track == newer.track && older.trackParam == newer.trackParam;
        case MasterFloatParam:
            return older.masterParam == newer.masterParam;
        case SessionTempoParam:
            return older.sessionParam == newer.sessionParam;
        case MetronomeLevel:
            return older.metronomeLevelParam == newer.metronomeLevelParam;
        case PluginParameter:
            // The track id is compared besides the pointer, so another track that reuses the same
            // address does not match.
            return older.track == newer.track && older.trackId == newer.trackId && older.slot == newer.slot &&
                   older.paramIndex == newer.paramIndex && SamePlugin_(older.pluginRef, newer.pluginRef);
        default:
            return false;
    }
}

// Only moves the kept entries forward and returns the new end; the caller still has to erase from
// there to the old end.
SessionHistoryStack::iterator RemoveNoOpHistoryActions(SessionHistoryStack::iterator first,
                                                       SessionHistoryStack::iterator last) {
    return std::remove_if(first, last, [](const SessionHistoryAction& a) { return IsNoOpHistoryAction(a); });
}

// Names an entry for the menu text. Kinds that add or remove something swap their names on the
// redo side: TrackAdded reads "Add Track" for undo and "Delete Track" for redo.
std::string SessionHistoryActionName(const SessionHistoryAction& a, bool for_redo) {
    // Looks a name up by parameter number, so the order of each list below is tied to those
    // numbers. Layer parameter 2 gives "Set Layer Gain"; 5 or -1 falls back to "Edit Layer".
    auto pick = [](int32_t v, std::initializer_list<const char*> names, const char* other) -> std::string {
        if (v >= 0 && static_cast<size_t>(v) < names.size()) return *(names.begin() + v);
        return other;
    };
    switch (a.kind) {
        case TrackRemoved:
            return for_redo ? "Add Track" : "Delete Track";
        case TrackAdded:
            return for_redo ? "Delete Track" : "Add Track";
        case SceneRemoved:
            return for_redo ? "Add Scene" : "Delete Scene";
        case SceneAdded:
            return for_redo ? "Delete Scene" : "Add Scene";
        case SceneOverwritten:
            return "Overwrite Scene";
        case CellReplaced:
            return "Edit Cell";
        case CellsSwapped:
            return "Move Cell";
        case LayerRemoved:
            return for_redo ? "Add Layer" : "Delete Layer";
        case LayerAdded:
            return for_redo ? "Delete Layer" : "Add Layer";
        case TrackCleared:
            // A clear that also changed the content type is shown as a conversion.
            return a.newContentType == a.oldContentType ? "Clear Track" : "Convert Track To Audio";
        case LayerMuteSolo:
            return "Set Layer Mute/Solo";
        case MidiClipEdited:
            return "Edit MIDI Clip";
        case ClipImported:
            return for_redo ? "Remove Clip" : "Import Clip";
        case ClipRemoved:
            return for_redo ? "Import Clip" : "Remove Clip";
        case RmTakeDeleted:
            return for_redo ? "Restore RM Take" : "Delete RM Take";
        case RmTakeRestored:
            return for_redo ? "Delete RM Take" : "Restore RM Take";
        case RmCaptureIssueCleared:
            return "Clear RM Capture Issue";
        case PluginEjected:
            return for_redo ? "Load Plugin" : "Eject Plugin";
        case PluginRestored:
        case PluginLoaded:
            return for_redo ? "Eject Plugin" : "Load Plugin";
        case PluginReplaced:
            return "Copy Plugin";
        case LayerFloatParam:
            return pick(a.layerParam,
                        {"Set Layer Volume", "Set Layer Pan", "Set Layer Gain", "Set Layer Fade In",
                         "Set Layer Fade Out"},
                        "Edit Layer");
        case LayerTempoParam:
            return pick(a.layerTempoParam,
                        {"Set Layer Original BPM", "Set Layer Playback BPM", "Set Layer Tune",
                         "Set Layer Playback Bars", "Set Layer Original Bars"},
                        "Edit Layer");
        case LayerModeParam:
            return pick(a.layerModeParam,
                        {"Toggle Layer Reverse", "Set Layer Play Mode", "Set Layer Start Mode",
                         "Set Layer Time Stretch", "Set Layer Use Selection", "Set MIDI Note Tails",
                         "Set MIDI Tail Overlap Mode"},
                        "Edit Layer");
        case LayerRange:
            return "Set Layer Range";
        case LayerWarp:
            return "Edit Layer Warp";
        case TrackFloatParam:
            return pick(a.trackParam,
                        {"Set Track Volume", "Set Track Pan", "Set Track Gain", "Set Track Feedback",
                         "Set Track Monitor Level", "Set Track Fade In", "Set Track Fade Out", "Set Track EQ",
                         "Set Track FX Send"},
                        "Edit Track");
        case TrackToggleParam:
            // Position 9, "Set Track Continuous Overdub", is the parameter for which
            // record_track_toggle_edit keeps a gesture id; inserting a name before it would shift
            // the labels.
            return pick(
                a.trackToggleParam,
                {"Toggle Track Mute", "Toggle Track Solo", "Set Track Reverse", "Reverse Track Layers",
                 "Set Track Arm", "Set Track Play Lock", "Set Track Quantize Mode", "Set Track Auto Spread",
                 "Set Track Random Panning", "Set Track Continuous Overdub", "Toggle Track PFL",
                 "Set Track Monitor Mode", "Set Track Monitor AUTO Behavior", "Set MIDI Output Mode",
                 "Set Track FX Pre/Post", "Set RM Start With Master", "Set RM Start With Transport",
                 "Set RM Link Start", "Set RM Max Record Seconds"},
                "Edit Track");
        case MasterFloatParam:
            return pick(
                a.masterParam,
                {"Set Master Volume", "Set PFL Volume", "Set Master Return Level", "Set Master Filter"},
                "Edit Master");
        case MasterOutputRouting:
            return "Set Master Output Routing";
        case SessionTempoParam:
            return pick(a.sessionParam, {"Set BPM", "Capture BPM Note Base", "Set Original Song Speed"},
                        "Edit Session");
        case MetronomeLevel:
            return a.metronomeLevelParam == 0 ? "Set Metronome Volume" : "Edit Session";
        case MetronomeToggleParam:
            return pick(a.metronomeParam, {"Toggle Metronome", "Set Metronome Route", "Set Master Clip"},
                        "Edit Session");
        case TrackInputRouting:
            return "Set Track Input Routing";
        case TrackOutputRouting:
            return "Set Track Output Routing";
        case TrackInternalInputRouting:
            return "Set Track Internal Input Routing";
        case TrackMidiInputDevice:
            return "Set Track MIDI Input Device";
        case TrackRecordMonitor:
            return "Set Track Record Monitor";
        case TrackRenamed:
            return "Rename Track";
        case SceneRenamed:
            return "Rename Scene";
        case SceneChainIds:
            return "Set Scene Chain IDs";
        case SceneChainState:
            return "Set Scene Chain State";
        case PreferencesChanged:
            return "Change Preferences";
        case PluginMoved:
            return "Move Plugin";
        case PluginBypass:
            return "Set Plugin Bypass";
        case PluginParameter:
            return "Edit Plugin Parameter";
        case PluginPreset:
            return "Change Plugin Preset";
        case TrackMoved:
            return "Move Track";
        case SceneMoved:
            return "Move Scene";
        case MidiMapEdited:
            // The entry may bring its own label, and the fixed text is used when that is empty.
            return a.midiMapLabel.empty() ? "Edit MIDI Mapping" : a.midiMapLabel;
        default:
            return "Session Action";
    }
}

uint64_t NextInternalGestureId() {
    // Starting at 2^62 keeps these ids far from any counted up from small numbers, and away from
    // 0, which means no gesture.
    static std::atomic<uint64_t> next{uint64_t{1} << 62};
    // Relaxed order is enough, because the ids only need to be unique and order no other data.
    return next.fetch_add(1, std::memory_order_relaxed);
}

SessionHistory::SessionHistory(Song* song) : song_(song) {}

SessionHistory::~SessionHistory() { clear_all(); }

// Returns 0 without a Song; both merge paths also test the Song itself, so that 0 never lets a
// merge through.
uint64_t SessionHistory::session_id_() const {
    return song_ != nullptr ? song_->projectSessionGeneration : 0;
}

// A clock that has been set replaces the steady clock, and the merge window then follows its time.
uint64_t SessionHistory::now_() const { return clock_ ? clock_() : SteadyNowNs_(); }

void SessionHistory::mark_modified_() {
    if (song_ != nullptr) song_->mark_modified();
}

// Describes the newest entry, for example "Undo Set BPM". An empty prefix gives the bare name.
std::string DescribeHistoryTop(const std::string& prefix, const SessionHistoryStack& stack, bool undo_side) {
    if (stack.empty()) return undo_side ? "Nothing to undo" : "Nothing to redo";
    const std::string name = SessionHistoryActionName(stack.back(), !undo_side);
    return prefix.empty() ? name : prefix + " " + name;
}

// Walks from newest to oldest and folds neighbouring entries of one gesture into a row named after
// its newest entry. The row's value is the number of steps: gestures 0, 7, 7, 0 give rows of 1, 2
// and 1.
std::vector<SessionHistoryEntry> BuildHistoryEntryList(const SessionHistoryStack& stack, bool undo_side) {
    std::vector<SessionHistoryEntry> entries;
    for (auto it = stack.rbegin(); it != stack.rend();) {
        SessionHistoryEntry entry;
        entry.label = SessionHistoryActionName(*it, !undo_side);
        const uint64_t gesture = it->gestureId;
        int64_t steps = 1;
        ++it;
        // Id 0 means no gesture, so neighbouring entries without one keep their own rows.
        if (gesture != 0) {
            for (; it != stack.rend() && it->gestureId == gesture; ++it) ++steps;
        }
        entry.value = steps;
        entries.push_back(std::move(entry));
    }
    return entries;
}

SessionHistoryState SessionHistory::build_state() const {
    SessionHistoryState state;
    state.canUndo = !undoStack.empty();
    state.canRedo = !redoStack.empty();
    state.undoText = DescribeHistoryTop("Undo", undoStack, true);
    state.redoText = DescribeHistoryTop("Redo", redoStack, false);
    state.revision = historyRevision;
    state.sessionGeneration = session_id_();
    state.undoEntries = BuildHistoryEntryList(undoStack, true);
    state.redoEntries = BuildHistoryEntryList(redoStack, false);
    return state;
}

void SessionHistory::publish_state() {
    // During a history jump neither the revision nor the publisher moves, so the single steps of
    // the jump stay unseen.
    if (historyJumpActive) return;
    // Raised before the call so that a state built by the publisher already carries the new
    // revision.
    ++historyRevision;
    if (publisher_) publisher_(*this);
}

void SessionHistory::clear_redo_stack() {
    // Returning early avoids an extra publish for each edit recorded while there is nothing to
    // redo.
    if (redoStack.empty()) return;
    DestroySessionHistoryActions(redoStack);
    publish_state();
}

// Also forgets the open gesture and the continuous run, so a later edit cannot be matched against
// entries that are gone. Unlike clear_redo_stack it does not publish.
void SessionHistory::clear_all() {
    DestroySessionHistoryActions(undoStack);
    DestroySessionHistoryActions(redoStack);
    currentGestureId = gestureGeneration = 0;
    lastContinuousTime = lastContinuousGeneration = 0;
}

// Does not publish; a caller that wants the change seen does so itself, as try_continuous_merge_
// does.
void SessionHistory::pop(SessionHistoryStack& stack) {
    if (!stack.empty()) stack.pop_back();
}

// Returns true when the action was folded into an entry of the open gesture. On false the action
// may still have been given the gesture's id, and push then stores it as a new member of that
// gesture.
bool SessionHistory::try_gesture_merge_(SessionHistoryAction& action) {
    const bool gesture_kind = action.kind == LayerFloatParam || action.kind == LayerTempoParam ||
                              action.kind == TrackFloatParam || action.kind == MasterFloatParam ||
                              action.kind == SessionTempoParam || action.kind == MetronomeLevel ||
                              action.kind == PluginParameter;
    // Actions that bring their own gesture id or are marked continuous stay out, as do edits made
    // after the session generation changed.
    if (action.gestureId != 0 || action.continuous || currentGestureId == 0 || song_ == nullptr ||
        session_id_() != gestureGeneration || !gesture_kind)
        return false;
    action.gestureId = currentGestureId;
    // Searches the unbroken run of this gesture at the top of the stack and stops at the first
    // other entry. A drag that changes A, B and A again thus ends as two entries, not three.
    for (auto it = undoStack.rbegin(); it != undoStack.rend() && it->gestureId == currentGestureId; ++it) {
        if (CanMergeHistoryActions(*it, action)) {
            // Nothing is published here, since the number of entries and their labels stay the
            // same.
            CopyNewValue_(*it, action);
            return true;
        }
    }
    return false;
}

// Joins rapid edits outside a gesture. Only the newest entry is considered, so any other entry on
// top of it ends the run.
bool SessionHistory::try_continuous_merge_(SessionHistoryAction& action) {
    if (!action.continuous || currentGestureId != 0 || undoStack.empty()) return false;
    SessionHistoryAction& newest = undoStack.back();
    if (!newest.continuous || newest.gestureId != 0 || !CanMergeHistoryActions(newest, action)) return false;
    const uint64_t now = now_();
    // A stored time of 0 means no run is open. The test for a clock that went backwards comes
    // before the subtraction, which would otherwise wrap to a huge unsigned value.
    if (song_ == nullptr || session_id_() != lastContinuousGeneration || lastContinuousTime == 0 ||
        now < lastContinuousTime || now - lastContinuousTime > kContinuousWindowNs)
        return false;
    CopyNewValue_(newest, action);
    // A run that returns to its start disappears: 120 to 121 followed by 121 to 120 leaves 120 to
    // 120, which is popped. The run is closed as well, so the next edit starts an entry of its
    // own.
    if (IsNoOpHistoryAction(newest)) {
        pop(undoStack);
        lastContinuousTime = 0;
        lastContinuousGeneration = 0;
        publish_state();
    } else {
        // The window restarts with each merged edit, so a long sweep stays one entry as long as no
        // single gap exceeds it.
        lastContinuousTime = now;
    }
    return true;
}

// Appends an action or merges it into an existing one. Merging applies to the undo stack alone,
// and an action that was merged ends its life here.
void SessionHistory::push(SessionHistoryStack& stack, SessionHistoryAction&& incoming, bool merge) {
    // Take the action over at once: whatever happens below, it is released exactly once.
    SessionHistoryAction action(std::move(incoming));
    // The stack is recognised by address, so a copy of the undo stack would not merge.
    const bool is_undo = &stack == &undoStack;
    if (is_undo && merge) {
        if (try_gesture_merge_(action)) return;
        if (try_continuous_merge_(action)) return;
        // Opens a new run for the next continuous edit. Other actions leave the old stamp alone,
        // because the merge also requires the newest entry to be continuous.
        if (action.continuous) {
            lastContinuousTime = now_();
            lastContinuousGeneration = session_id_();
        }
    }
    // Room is made before the append, so the stack never grows past kMaxEntries. The oldest entry
    // loses what it owned: a removed layer still held there becomes a free slot.
    if (stack.size() >= kMaxEntries) {
        // Drop the oldest: everything after it moves down by one and the last slot goes.
        ReleaseSessionHistoryActionResources(stack.front());
        stack.erase(stack.begin());
        while (stack.size() >= kMaxEntries) stack.erase(stack.begin());
    }
    // Reserving the full size once means later appends do not move all the entries to new memory.
    if (stack.capacity() < kMaxEntries) stack.reserve(kMaxEntries);
    stack.push_back(std::move(action));
    publish_state();
}

// Entry point for a fresh edit. Redo goes first because its entries describe a state the new edit
// has left behind. The Song is marked modified even when push merges the action or cancels it out.
void SessionHistory::record(SessionHistoryAction&& action) {
    clear_redo_stack();
    push(undoStack, std::move(action));
    mark_modified_();
}

// Remembers the session generation along with the id, and edits merge only while it is unchanged.
// Beginning another gesture replaces this one, and an end for the earlier id is then ignored.
void SessionHistory::begin_gesture(uint64_t gesture_id) {
    currentGestureId = gesture_id;
    gestureGeneration = session_id_();
}

void SessionHistory::end_gesture(uint64_t gesture_id) {
    // An end for a gesture that is not the current one, or for id 0, changes nothing.
    if (gesture_id == 0 || gesture_id != currentGestureId) return;
    currentGestureId = 0;
    gestureGeneration = 0;
    // Entries of the gesture that came back to their starting value are dropped, wherever they sit.
    auto new_end =
        std::remove_if(undoStack.begin(), undoStack.end(), [gesture_id](const SessionHistoryAction& a) {
            // Only value kinds can be a no-op, so toggles that share the gesture id remain in the
            // stack.
            return a.gestureId == gesture_id && IsNoOpHistoryAction(a);
        });
    // Publishes only if something was dropped; otherwise the stack is as it was.
    if (new_end != undoStack.end()) {
        undoStack.erase(new_end, undoStack.end());
        publish_state();
    }
}

// Pushes directly instead of through record, so the redo stack and the modified mark are not
// touched here. False means a null track or layer and no entry.
bool SessionHistory::record_layer_added(Track* track, int32_t scene_index, Layer* layer) {
    if (track == nullptr || layer == nullptr) return false;
    SessionHistoryAction a;
    a.kind = LayerAdded;
    a.track = track;
    a.trackId = track->id;
    a.sceneIndex = scene_index;
    a.layer = layer;
    a.layerId = layer->Id;
    // Keeps the layer's active value as it is at the time of recording.
    a.layerState = layer->active;
    push(undoStack, std::move(a));
    return true;
}

namespace {
// Fills the fields common to the layer edits. It reads both pointers without a test, so callers
// must check them first. The ids are stored beside the pointers.
SessionHistoryAction LayerAction_(int32_t kind, Track* track, int32_t scene_index, Layer* layer) {
    SessionHistoryAction a;
    a.kind = kind;
    a.track = track;
    a.trackId = track->id;
    a.sceneIndex = scene_index;
    a.layer = layer;
    a.layerId = layer->Id;
    return a;
}
// Uses the same inclusive tolerance as IsNoOpHistoryAction, so what one accepts as a change the
// other does not drop. A NaN on either side counts as a change.
bool FloatsEqual_(double a, double b) { return std::fabs(a - b) <= SessionHistory::kValueEpsilon; }
}  // namespace

// False means that nothing was recorded. True only says that the edit was passed on; push may have
// merged it into an earlier entry.
bool SessionHistory::record_layer_float_edit(Track* track, int32_t scene_index, Layer* layer, int32_t param,
                                             float old_value, float new_value) {
    if (track == nullptr || layer == nullptr || FloatsEqual_(old_value, new_value)) return false;
    SessionHistoryAction a = LayerAction_(LayerFloatParam, track, scene_index, layer);
    a.layerParam = param;
    a.oldFloat = old_value;
    a.newFloat = new_value;
    record(std::move(a));
    return true;
}

// Takes doubles and fills the double fields, as IsDoubleKind_ expects for this kind.
bool SessionHistory::record_layer_tempo_edit(Track* track, int32_t scene_index, Layer* layer, int32_t param,
                                             double old_value, double new_value) {
    if (track == nullptr || layer == nullptr || FloatsEqual_(old_value, new_value)) return false;
    SessionHistoryAction a = LayerAction_(LayerTempoParam, track, scene_index, layer);
    a.layerTempoParam = param;
    a.oldDouble = old_value;
    a.newDouble = new_value;
    record(std::move(a));
    return true;
}

// Modes are compared exactly and do not merge, so each change is an undo step of its own.
bool SessionHistory::record_layer_mode_edit(Track* track, int32_t scene_index, Layer* layer, int32_t param,
                                            int32_t old_value, int32_t new_value) {
    if (track == nullptr || layer == nullptr || old_value == new_value) return false;
    SessionHistoryAction a = LayerAction_(LayerModeParam, track, scene_index, layer);
    a.layerModeParam = param;
    a.oldInt = old_value;
    a.newInt = new_value;
    record(std::move(a));
    return true;
}

// The index is stored with the parameter and takes part in the merge test, so edits at two indexes
// become two entries.
bool SessionHistory::record_track_float_edit(Track* track, int32_t param, float old_value, float new_value,
                                             int32_t index, bool continuous) {
    if (track == nullptr || FloatsEqual_(old_value, new_value)) return false;
    SessionHistoryAction a;
    a.kind = TrackFloatParam;
    a.track = track;
    a.trackId = track->id;
    a.trackParam = param;
    a.index = index;
    a.oldFloat = old_value;
    a.newFloat = new_value;
    // Marks the edit for the time window instead of the gesture: while a gesture is open, a
    // continuous edit merges with neither.
    a.continuous = continuous;
    record(std::move(a));
    return true;
}

bool SessionHistory::record_track_toggle_edit(Track* track, int32_t param, int32_t old_value,
                                              int32_t new_value, int32_t index, uint64_t gesture_id) {
    if (track == nullptr || old_value == new_value) return false;
    SessionHistoryAction a;
    a.kind = TrackToggleParam;
    a.track = track;
    a.trackId = track->id;
    a.trackToggleParam = param;
    a.index = index;
    a.oldInt = old_value;
    a.newInt = new_value;
    // With a shared id, entries for several tracks fold into one row in BuildHistoryEntryList. For
    // other parameters the argument is ignored, and push does not add an id either, since toggles
    // are not a gesture kind.
    if (param == 9) a.gestureId = gesture_id;  // multi-track continuous overdub groups itself
    record(std::move(a));
    return true;
}

// There is no track to identify, so parameter and index alone decide which edits merge.
bool SessionHistory::record_master_float_edit(int32_t param, float old_value, float new_value,
                                              int32_t index) {
    if (FloatsEqual_(old_value, new_value)) return false;
    SessionHistoryAction a;
    a.kind = MasterFloatParam;
    a.masterParam = param;
    a.index = index;
    a.oldFloat = old_value;
    a.newFloat = new_value;
    record(std::move(a));
    return true;
}

bool SessionHistory::record_master_output_routing_edit(int32_t bus, const std::vector<int32_t>& new_channels,
                                                       const std::vector<int32_t>& old_channels) {
    // The lists are compared element by element, so the same channels in another order count as a
    // change.
    if (new_channels == old_channels) return false;
    SessionHistoryAction a;
    a.kind = MasterOutputRouting;
    // The bus number travels in the general index field.
    a.index = bus;
    a.newOutputChannels = new_channels;
    a.oldOutputChannels = old_channels;
    record(std::move(a));
    return true;
}

// Here continuous lets a quick series of tempo changes become one undo step, as long as no gesture
// is open.
bool SessionHistory::record_session_tempo_edit(int32_t param, double old_value, double new_value,
                                               bool continuous) {
    if (FloatsEqual_(old_value, new_value)) return false;
    SessionHistoryAction a;
    a.kind = SessionTempoParam;
    a.sessionParam = param;
    a.oldDouble = old_value;
    a.newDouble = new_value;
    a.continuous = continuous;
    record(std::move(a));
    return true;
}

// A level is a float value kind, so repeated changes within one gesture merge into a single entry.
bool SessionHistory::record_metronome_level_edit(int32_t param, float old_value, float new_value) {
    if (FloatsEqual_(old_value, new_value)) return false;
    SessionHistoryAction a;
    a.kind = MetronomeLevel;
    a.metronomeLevelParam = param;
    a.oldFloat = old_value;
    a.newFloat = new_value;
    record(std::move(a));
    return true;
}

// Toggles do not merge: switching on and off again leaves two entries, each undone separately.
bool SessionHistory::record_metronome_toggle_edit(int32_t param, int32_t old_value, int32_t new_value) {
    if (old_value == new_value) return false;
    SessionHistoryAction a;
    a.kind = MetronomeToggleParam;
    a.metronomeParam = param;
    a.oldInt = old_value;
    a.newInt = new_value;
    record(std::move(a));
    return true;
}
