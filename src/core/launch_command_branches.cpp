// Branches of the transport, cell launch and scene families, the context they run in and the core
// thread's session history. Core thread only (installation happens before the thread starts).
#include "core/launch_command_branches.h"

#include <memory>

#include "audio/audio_server.h"
#include "core/core_commands.h"
#include "core/core_thread.h"
#include "core/session_history.h"
#include "song/song.h"

namespace {

// One core thread runs at a time; its history and context live here until its cycle ends.
struct CoreCommandState {
    CoreThread* owner = nullptr;
    Song* song = nullptr;
    std::unique_ptr<SessionHistory> history;
    CoreCommandContext ctx;
};

CoreCommandState& State() {
    static CoreCommandState state;
    return state;
}

void Rebind(CoreThread& core) {
    CoreCommandState& st = State();
    if (st.owner == &core && st.song == core.song() && st.history) return;
    if (st.owner != &core || st.song != core.song()) st.history.reset();
    st.owner = &core;
    st.song = core.song();
    if (!st.history) st.history = std::make_unique<SessionHistory>(core.song());
    CoreCommandContext& ctx = st.ctx;
    const double original_speed = ctx.original_song_speed;
    ctx = CoreCommandContext{};
    ctx.original_song_speed = original_speed;
    CoreThread* c = &core;
    ctx.song = core.song();
    ctx.history = st.history.get();
    ctx.mark_track_state_dirty = [c](int32_t id) { c->markTrackStateDirty_(id); };
    ctx.mark_scene_layers_dirty = [c](int32_t id, int32_t scene) { c->markSceneLayersDirty_(id, scene); };
    ctx.deferred_stop_busy = [c] { return c->deferredTransportStopBusy_(); };
    ctx.begin_deferred_stop = [c] { c->beginDeferredTransportStop_(); };
    ctx.request_transport_start_prefill = [c] { c->requestTransportStartPrefill_(); };
    ctx.audio_server = core.audioServer();
    if (AudioServer* server = core.audioServer()) {
        ctx.engine_sample_rate = [server] { return server->getSampleRate(); };
        ctx.reset_audio_rings = [server] { server->resetRingBuffers(); };
    }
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

}  // namespace

CoreCommandContext& CoreCommandContextOf(CoreThread& core) {
    Rebind(core);
    return State().ctx;
}

SessionHistory* CoreSessionHistory(CoreThread& core) {
    Rebind(core);
    return State().history.get();
}

void DiscardCoreSessionHistory(CoreThread& core) {
    CoreCommandState& st = State();
    if (st.owner != &core) return;
    st.history.reset();
    st.owner = nullptr;
    st.song = nullptr;
    st.ctx = CoreCommandContext{};
}

void InstallLaunchCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    auto install = [&table](int kind, CommandBranch branch) {
        if (table[kind].load() != nullptr) table[kind].store(branch);
    };
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23})
        install(kind, &TransportBranch);
    for (int kind : {60, 61, 62, 63, 64, 65, 126, 127, 128}) install(kind, &CellLaunchBranch);
    for (int kind = 155; kind <= 163; ++kind) install(kind, &SceneLaunchBranch);
}
