// The command branches of the transport, tempo and metronome family, the cell launch family and the
// scene and scene-chain family, and the session history the core thread's commands record into.
// Installed into the command index before the core thread starts; run on the core thread.
#pragma once

#include <array>
#include <atomic>

#include "core/command_index.h"
#include "core/core_shared_routines.h"

class CoreThread;
class SessionHistory;

// Stores the branches of the three families into the index's table (kinds that have a branch only).
void InstallLaunchCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);

// The session history of the core thread's cycle, created on first use. The history and the context
// belong to the CoreThread object, so a new core thread (or a new Song) never sees an older one's.
SessionHistory* CoreSessionHistory(CoreThread& core);
// Releases the history when the cycle ends (stop, shutdown, save barrier); parking keeps it.
void DiscardCoreSessionHistory(CoreThread& core);
// Whether the core thread's history holds undo or redo entries. Read on the core thread (or while no
// cycle runs) it looks at the stacks; from another thread it answers whether a history exists at all.
bool CoreSessionHistoryHoldsEntries(CoreThread& core);

// The handlers' view of the core thread.
CoreCommandContext& CoreCommandContextOf(CoreThread& core);
// The track selection's arm bookkeeping of the core thread.
struct TrackArmFollowState;
TrackArmFollowState& CoreArmFollowState(CoreThread& core);
// The deferred-state clearing forgets which arm the selection changed.
void ForgetCoreArmFollowState(CoreThread& core);
// Marks the calling thread as the one running `core`'s cycle (null when the cycle ends).
void SetCoreCycleThread(CoreThread* core);
