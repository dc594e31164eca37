// The core thread's handlers of one track's mixer settings, flags, routing, arm, selection and
// record/monitor options, and of the track-level layer undo and redo. Core thread only, inside the
// command batch (never inside a block).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/command_index.h"
#include "core/core_shared_routines.h"
#include "foundation/ui_command.h"

class Track;

// What the selection remembers about the arm it changed (armBehavior "FOLLOW_SELECTION"): the track
// the selection armed last, each such track's arm before, and the tracks whose arm the user changed
// by hand while they were the follow track.
struct TrackArmFollowState {
    int32_t followTrackId = -1;
    std::map<int32_t, bool> armedBefore;
    std::set<int32_t> armedBySelection;
    std::set<int32_t> changedByHand;
    void forget(int32_t track_id) {
        armedBefore.erase(track_id);
        armedBySelection.erase(track_id);
        changedByHand.erase(track_id);
        if (followTrackId == track_id) followTrackId = -1;
    }
};

// Kinds 66-102, 104-107, 109-119 but 103 and 108; false for any other kind.
bool ExecuteTrackMixerCommandCore(CoreCommandContext& ctx, TrackArmFollowState& follow, UiCommand& cmd);

// Kind 103, the Song's global continuous-overdub toggle: every listed track that exists and is neither a
// return nor a record/monitor track gets continuous overdub `enabled`, its state queued for the page;
// the changes are one gesture of the session history, undone as one step.
void ApplyTracksContinuousOverdub(CoreCommandContext& ctx, const std::vector<int32_t>& track_ids,
                                  bool enabled);

// The arm behaviour of the preferences applied to a newly selected track (0 manual, 1 exclusive,
// 2 follow the selection).
void ApplyArmBehaviorForSelection(CoreCommandContext& ctx, TrackArmFollowState& follow, Track* selected,
                                  int arm_behavior);
// A hand-made arm change of the follow track keeps the arm when the selection moves on.
void NoteManualArmChange(TrackArmFollowState& follow, const Track* track, int arm_behavior);
// Sets the PFL flag; under the Song's "pflMutesTrack" rule pre-listening mutes an unmuted track and
// remembers it, and ending it unmutes only a track it muted.
void ApplyTrackPfl(Track* track, bool on);

// Kind 108. A track that records, waits to record or play, or has a take pending keeps its mode.
bool TrackBlocksQuantizeModeChange(const Track& track);

// Quantise-mode changes held until their track is idle, oldest first, at most one per track. Owned by
// the core thread's command state; emptied when the engine cycle ends.
struct DeferredQuantizeModeChanges {
    struct Change {
        int32_t trackId = -1;
        int32_t mode = 0;
        std::shared_ptr<ui_cmd::PreparedTrack> growth;
    };
    std::vector<Change> waiting;
};

// Sets a track's quantise mode; when the new mode needs larger layer pools they are swapped in from
// `growth` (a track prepared off the core thread), which is rejected when missing or of the wrong
// shape. A busy track keeps its mode: with `allow_deferral` and a deferral list in the context the
// change waits there (replacing an earlier one for the track), else it is dropped. `growth` is handed
// back to the Song's parked tracks unless the change waits. True when applied.
bool ApplyTrackQuantizeModeChange(CoreCommandContext& ctx, int32_t track_id, int32_t mode,
                                  std::shared_ptr<ui_cmd::PreparedTrack>& growth, bool allow_deferral = true);
// Engine-cycle upkeep: applies the oldest waiting change whose track is gone or idle (without a Song,
// the oldest). True when one was taken from the list.
bool ApplyNextDeferredQuantizeModeChange(CoreCommandContext& ctx);
// Hands every waiting change's prepared track back and empties the list (end of the engine cycle).
void DropDeferredQuantizeModeChanges(CoreCommandContext& ctx);

void InstallTrackMixerCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
