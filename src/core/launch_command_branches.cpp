// Branches of the transport, cell launch and scene families, the context they run in and the core
// thread's session history. Core thread only (installation happens before the thread starts).
#include "core/launch_command_branches.h"

#include <memory>

#include "audio/audio_server.h"
#include "core/core_commands.h"
#include "core/core_thread.h"
#include "core/plugin_slot_commands.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "core/track_mixer_commands.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"

// What the core thread's command branches keep between commands: the context they run in and the
// session history. Owned by the CoreThread object; the history lives for one run of its cycle.
struct CoreCommandState {
    // Null until StateOf first builds it and again after DiscardCoreSessionHistory. `ctx.history`
    // is a raw pointer to the same object, so the two must change together.
    std::unique_ptr<SessionHistory> history;
    // Filled once, when the state is created. It holds pointers to `armFollow` and
    // `deferredQuantizeModes` below, so this struct must stay at one address for its whole life.
    CoreCommandContext ctx;
    // The arm the track selection changed; kept while the CoreThread object lives.
    TrackArmFollowState armFollow;
    // Lives as long as the state, so discarding the history does not clear it.
    DeferredQuantizeModeChanges deferredQuantizeModes;
};

// The delete stands here because CoreCommandState is a complete type only in this file; the owner
// of the slot needs just the deleter's declaration.
void CoreCommandStateDeleter::operator()(CoreCommandState* state) const { delete state; }

namespace {

// One copy per thread: it is null on a thread that has not called SetCoreCycleThread, which lets
// CoreSessionHistoryHoldsEntries tell the cycle's own thread from the others.
thread_local CoreThread* t_cycleCore = nullptr;

// Builds in two stages with different lifetimes: the context once per CoreThread object, the
// history again after each discard. Every caller therefore gets a live history, and code that must
// not create one reads the slot directly instead.
CoreCommandState& StateOf(CoreThread& core) {
    std::unique_ptr<CoreCommandState, CoreCommandStateDeleter>& slot = core.commandStateSlot_();
    if (!slot) {
        slot.reset(new CoreCommandState());
        CoreCommandContext& ctx = slot->ctx;
        CoreThread* c = &core;
        // Read once and not refreshed by later calls, so the context stays tied to the song the
        // core thread had on first use. The same holds for the audio server below.
        ctx.song = core.song();
        ctx.mark_track_state_dirty = [c](int32_t id) { c->markTrackStateDirty_(id); };
        ctx.mark_scene_layers_dirty = [c](int32_t id, int32_t scene) { c->markSceneLayersDirty_(id, scene); };
        ctx.deferred_stop_busy = [c] { return c->deferredTransportStopBusy_(); };
        ctx.begin_deferred_stop = [c] { c->beginDeferredTransportStop_(); };
        ctx.request_transport_start_prefill = [c] { c->requestTransportStartPrefill_(); };
        ctx.remember_tempo = [c](double bpm) { c->rememberAppliedTempo_(bpm); };
        ctx.schedule_layer_warp_render = [c](Layer* layer) { c->scheduleLayerWarpRender_(layer); };
        ctx.queue_layer_ack = [c](const std::string& request_id, const char* op, const char* param,
                                  int32_t track_id, int32_t scene_index, int32_t layer_id, Layer* layer) {
            c->queueLayerPlaybackPhaseAck_(request_id, op, param, track_id, scene_index, layer_id, layer);
        };
        ctx.cancel_pending_plugin_loads = [c](int32_t id) { CancelPendingPluginLoadsForTrack(*c, id); };
        ctx.clear_pending_for_structure_change = [c](const char* reason) {
            c->clearPendingUiSnapshotDirtyForStructureChange_(reason);
        };
        ctx.audio_server = core.audioServer();
        ctx.arm_follow = &slot->armFollow;
        ctx.deferred_quantize_modes = &slot->deferredQuantizeModes;
        // Without an audio server these four callbacks keep their default value.
        if (AudioServer* server = core.audioServer()) {
            ctx.engine_sample_rate = [server] { return server->getSampleRate(); };
            ctx.engine_sample_count = [server] { return server->counters().framesPlayed; };
            ctx.reset_audio_rings = [server] { server->resetRingBuffers(); };
            ctx.prime_transport_start_edge = [server](Song* song) {
                server->primeTransportStartEdgeWithSilence(song);
            };
        }
    }
    CoreCommandState& st = *slot;
    // Tested outside the block above because a discard empties the history but leaves the slot
    // filled; the next command then gets a fresh history and keeps its context.
    if (!st.history) {
        st.history = std::make_unique<SessionHistory>(core.song());
        // Every change of the stacks reaches the page, which shows the undo and redo steps from it.
        st.history->set_state_publisher([](const SessionHistory& history) {
            // A history can change while no event ring exists; the change is then not published.
            if (GetUiEventRing() != nullptr) PublishSessionHistoryStateEvent(history.build_state());
        });
        // Lets other threads learn that a history exists without touching its stacks.
        core.setHasSessionHistory_(true);
    }
    // Set on every call, since a discard nulls this pointer and a rebuilt history has a new
    // address.
    st.ctx.history = st.history.get();
    return st;
}

void TransportBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteTransportCommandCore(CoreCommandContextOf(core), cmd);
}
void CellLaunchBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteCellLaunchCommandCore(CoreCommandContextOf(core), cmd);
}
void SceneLaunchBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteSceneLaunchCommandCore(CoreCommandContextOf(core), cmd);
}
void SessionHistoryBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteSessionHistoryCommandCore(CoreCommandContextOf(core), cmd);
}
void SessionStructureBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteSessionStructureCommandCore(CoreCommandContextOf(core), cmd);
}

}  // namespace

CoreCommandContext& CoreCommandContextOf(CoreThread& core) { return StateOf(core).ctx; }

TrackArmFollowState& CoreArmFollowState(CoreThread& core) { return StateOf(core).armFollow; }

// Reads the slot rather than calling StateOf, so clearing never creates a state or a history. The
// value is assigned in place, which keeps `ctx.arm_follow` valid.
void ForgetCoreArmFollowState(CoreThread& core) {
    if (std::unique_ptr<CoreCommandState, CoreCommandStateDeleter>& slot = core.commandStateSlot_())
        slot->armFollow = TrackArmFollowState{};
}

SessionHistory* CoreSessionHistory(CoreThread& core) { return StateOf(core).history.get(); }

// Only the history goes; the context, the arm bookkeeping and the deferred quantize modes stay for
// the next run. With no slot yet, just the flag is lowered.
void DiscardCoreSessionHistory(CoreThread& core) {
    std::unique_ptr<CoreCommandState, CoreCommandStateDeleter>& slot = core.commandStateSlot_();
    if (slot) {
        // Cleared before the reset so the context never points at a destroyed history.
        slot->ctx.history = nullptr;
        slot->history.reset();
    }
    core.setHasSessionHistory_(false);
}

bool CoreSessionHistoryHoldsEntries(CoreThread& core) {
    // The stacks belong to the cycle's thread, so another thread gets only the flag while the
    // cycle runs. True can then also mean a history whose stacks are both empty.
    if (t_cycleCore != &core && core.isRunning()) return core.hasSessionHistory();
    std::unique_ptr<CoreCommandState, CoreCommandStateDeleter>& slot = core.commandStateSlot_();
    // Asking must not create a history, so a missing slot or history simply counts as no entries.
    if (!slot || !slot->history) return false;
    return !slot->history->undoStack.empty() || !slot->history->redoStack.empty();
}

void SetCoreCycleThread(CoreThread* core) { t_cycleCore = core; }

// Replaces entries that are already set and leaves null ones null, so the table must be filled
// before this runs; on an empty table it would install nothing.
void InstallLaunchCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    auto install = [&table](int kind, CommandBranch branch) {
        if (table[kind].load() != nullptr) table[kind].store(branch);
    };
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23})
        install(kind, &TransportBranch);
    for (int kind : {60, 61, 62, 63, 64, 65, 126, 127, 128}) install(kind, &CellLaunchBranch);
    // Both ends are included: 155 to 163 covers nine kinds.
    for (int kind = 155; kind <= 163; ++kind) install(kind, &SceneLaunchBranch);
    for (int kind = 120; kind <= 125; ++kind) install(kind, &SessionHistoryBranch);
    for (int kind : {58, 59, 129, 130, 131, 146, 147, 148, 149, 150, 151})
        install(kind, &SessionStructureBranch);
}
