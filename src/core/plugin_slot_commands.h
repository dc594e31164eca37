// The plug-in slot commands of the core thread (load, eject, bypass, editor toggle, slot summary),
// the chain rule a freshly loaded plug-in must pass, the slot summaries published to the page, and
// the pending-load phase that finishes loads created on the user-interface thread one at a time.
// Thread: the core thread (its command batch and the phase right after it).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/command_index.h"

class IPlugin;
class Master;
class Track;
class Song;
class CoreThread;
struct PluginSlotsChanged;

struct PendingPluginLoad {
    int32_t trackId = -1;
    int32_t slot = -1;
    std::string path;
    std::string snapshotPath;
    bool openWindowWhenReady = false;
    bool projectLoad = false;
    int64_t startedAtNs = 0;
    bool deleteSnapshotWhenDone = false;
    bool dispatched = false;
    bool snapshotDispatched = false;
    bool readyLogged = false;
    bool bypassed = false;
    bool recordHistory = false;
    bool restoreReplacedOnFailure = false;
    std::shared_ptr<IPlugin> replacedPlugin;
    uint64_t replacedBypassed = 0;
    Track* track = nullptr;
    uint64_t sessionInstanceId = 0;
};

// The core thread's queue of pending loads (front first) and its pacing deadline.
// One queued editor auto-open of a freshly loaded plug-in.
struct PendingPluginGuiOpen {
    int32_t trackId = 0;
    int32_t slot = 0;
    std::weak_ptr<IPlugin> plugin;
    int64_t queuedAtNs = 0;
    int64_t nextAttemptNs = 0;
    int32_t attempts = 0;
};

// The source of a copy in progress, out of its slot until the copy's state has reached the new instance
// (or the copy ends otherwise), so that its state cannot change while it is read back.
struct ParkedCopySource {
    int32_t trackId = -1;
    int32_t slot = -1;
    Track* track = nullptr;
    std::shared_ptr<IPlugin> plugin;
    bool bypassed = false;
    int32_t toTrackId = -1;
    int32_t toSlot = -1;
    uint64_t sessionInstanceId = 0;
};

struct PluginLoadQueue {
    std::vector<PendingPluginLoad> loads;
    int64_t notBeforeNs = 0;
    std::vector<PendingPluginGuiOpen> guiOpens;
    std::vector<ParkedCopySource> copySources;
};

// The editor auto-open queue: queued when a load with "open when ready" commits, attempted with
// back-off until the editor is confirmed open, given up after 12 s. Core thread.
void QueuePendingPluginGuiOpen(CoreThread& core, int32_t track_id, int32_t slot,
                               const std::shared_ptr<IPlugin>& plugin);
// The slot that holds this very instance: the master's slots first, then each track's in order.
std::shared_ptr<IPlugin> FindPluginSlot(Song& song, const void* instance, int32_t& track_id, int32_t& slot,
                                        Track*& track);
// Undo and redo of an edit made in a plug-in's editor: the value goes back through the plug-in's
// parameter setter on the user-interface thread.
struct SessionHistoryAction;
// Undo and redo of an eject (17), the restore that undid it (18), a load into an empty slot (19), a
// load that replaced a plug-in (20) and a bypass (44): false, changing nothing, when the slot no longer
// holds what the action expects.
bool ApplyPluginSlotHistory(CoreThread& core, const SessionHistoryAction& action, SessionHistoryAction& inverse);
bool ApplyPluginParameterHistory(Song& song, const SessionHistoryAction& action,
                                 SessionHistoryAction& inverse);
void DropPendingPluginGuiOpens(CoreThread& core, int32_t track_id, int32_t slot);
void ProcessPendingPluginGuiOpens(CoreThread& core);

inline constexpr int64_t kPluginLoadTimeoutNs = 20'000'000'000LL;

// Fills the summary's per-slot fields from a track's or the master's 32 holders (either may be null).
void BuildTrackPluginSlotsSnapshot(PluginSlotsChanged& summary, Track* track);
void BuildMasterPluginSlotsSnapshot(PluginSlotsChanged& summary, Master* master);
// Publishes the summary of a track (-2: the master) with the slot that changed (-1: a refresh).
void PublishPluginSlotsSnapshot(CoreThread& core, int32_t track_id, int32_t changed_slot);

// True when the plug-in may not stay in the slot; `reason` then holds the rule's code.
bool CheckPluginChainRules(Track* track, Master* master, int slot, const std::shared_ptr<IPlugin>& plugin,
                           std::string& reason);

// Drops every pending load of a slot or of a whole track (the newest request wins; a deleted track
// leaves none behind).
void CancelPendingPluginLoadsForTarget(CoreThread& core, int32_t track_id, int32_t slot);
void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t track_id);

// A plug-in of a track being duplicated: what the copy's slot loads, and the state file it applies.
struct DuplicatedPluginRecord {
    int32_t slot = -1;
    std::string path;
    std::string snapshotPath;
    bool snapshotSaved = false;
    bool bypassed = false;
};

// The name of a new, empty state file for a duplicated track's plug-in, in the private folder
// "DuplicatedTrackPluginSnapshots" of the per-user folder (created 0700; the file is created there
// exclusively and never through a symbolic link); empty when no such file can be made.
std::string MakeTrackDuplicateSnapshotPath(int32_t source_track_id, int32_t copy_track_id, int32_t slot);
// The occupied slots of `source`; with `save_state`, every plug-in that reports itself loaded has its
// state saved into a new state file. Called with the Song's mutex held and the stream paused.
std::vector<DuplicatedPluginRecord> CollectDuplicatedPlugins(const Track& source, int32_t copy_track_id,
                                                             bool save_state);
// Queues the copy's plug-in loads as restores (paced one at a time, placeholders on failure).
void QueueDuplicatedPluginLoads(CoreThread& core, int32_t copy_track_id,
                                const std::vector<DuplicatedPluginRecord>& records);

// The earliest time of the next pending plug-in load after a track duplicate: at 16 frames or fewer a
// running stream gets 150 ms before the copy's first plug-in is created, so the creation does not land
// on the copy's first rendered blocks. Otherwise `not_before_ns` stays.
int64_t PluginLoadNotBeforeAfterDuplicate(bool stream_running, int frames_per_buffer, int64_t now_ns,
                                          int64_t not_before_ns);
// Applies the above to the core thread's load queue.
void HoldPluginLoadsAfterDuplicate(CoreThread& core);

// The name of a new, empty state file for a plug-in copy, in the private folder "MovePluginSnapshots"
// of the per-user folder (made as the duplicate's files are); empty when no such file can be made.
std::string MakePluginMoveSnapshotPath(int32_t from_track_id, int32_t from_slot, int32_t to_track_id,
                                       int32_t to_slot);
// Puts back every parked copy source whose copy has no pending load any more; a source whose slot was
// taken meanwhile or whose track is gone is released.
void RestoreParkedCopySources(CoreThread& core);

// Moves a slot's plug-in into another slot while the audio runs (the two plug-ins swap when both are
// occupied), with its bypass; publishes the summaries. A copy starts a new instance of the source's
// module in the destination, which receives the source's state through a temporary state file; the
// destination's former plug-in comes back when the copy fails. False (logged) when nothing happened.
bool HandleTrackMovePlugin(CoreThread& core, int32_t from_track, int32_t from_slot, int32_t to_track,
                           int32_t to_slot, bool copy);

// Runs once per engine cycle after the command batch.
void ProcessPendingPluginLoads(CoreThread& core);

void InstallPluginSlotCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
