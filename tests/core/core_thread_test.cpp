// The core thread's lifecycle (resume, suspend, stop, park, restart after the thread ended on its
// own), the engine cycle running commands through the index on a live thread, the deferred transport
// stop, and the engine pause scope that restores what it found.
#include "core/core_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "core/command_index.h"
#include "core/commands_clip_import.h"
#include "core/engine_pause_scope.h"
#include "core/engine_session.h"
#include "core/launch_command_branches.h"
#include "core/session_history.h"
#include "foundation/runtime_flags.h"
#include "foundation/ui_bus.h"
#include "song/session_history_probe.h"
#include "test_wait.h"
#include "tracks/layer.h"
#include "tracks/timed_queue_action.h"
#include "warp/render_worker.h"

class CoreThreadTestPeer {
public:
    explicit CoreThreadTestPeer(CoreThread& core) : c(core) {}
    bool step(bool rendered, bool engineCall) { return c.stepDeferredTransportStop_(rendered, engineCall); }
    bool publish(bool engineCall, bool rendered, uint64_t depth, int target) {
        return c.publishDeferredTransportStopCompletion_(engineCall, rendered, depth, target);
    }
    void prepareRestore() { c.prepareProjectRestoreRenders_(); }
    bool restoreRendersPending() { return c.preparedRestoreRendersPending_(); }
    CoreThread& c;
};

namespace {

// Waits for a condition the thread under test makes true; fails after a few seconds of wall-clock
// time instead of hanging.
template <typename Pred>
bool WaitFor(Pred pred) {
    return WaitUntil(pred);
}

std::atomic<int> g_volumeCalls{0};
std::atomic<float> g_lastVolume{0.0f};
void CountingVolumeBranch(CoreThread&, UiCommand& cmd) {
    g_volumeCalls.fetch_add(1);
    g_lastVolume.store(cmd.get_if<88>()->value);
}

class CoreLifecycle : public ::testing::Test {
protected:
    CoreLifecycle() {
        CreateUiBusQueues();
        s.UseSilentShape(48000, 256);
    }
    ~CoreLifecycle() override {
        core.stop();
        ResetCommandBranch(88);
        DestroyUiBusQueues();
    }
    EngineSession s;
    CoreThread core{s.song.get(), s.server, s.song->midi_server, s.server};
};

TEST_F(CoreLifecycle, ResumeSuspendStopAndRestart) {
    core.resumePreservingDeferredState();
    EXPECT_TRUE(core.isRunning());
    core.resumePreservingDeferredState();  // already running: nothing new starts
    EXPECT_TRUE(core.suspendPreservingDeferredState());
    EXPECT_FALSE(core.hasThread());
    EXPECT_FALSE(core.suspendPreservingDeferredState());
    core.resumePreservingDeferredState();
    // The loop ends on its own; the finished thread is joined by the next resume instead of ending the
    // process.
    core.requestStop();
    ASSERT_TRUE(core.hasThread());
    core.resumePreservingDeferredState();
    EXPECT_TRUE(core.isRunning());
    core.stop();
    EXPECT_FALSE(core.hasThread());
    core.joinAndClearDeferred();
}

// The history lives with the cycle: parking keeps it, a suspend (save barrier) or a stop ends it, and
// the clip pool's probe sees it only while it holds entries for this Song.
TEST_F(CoreLifecycle, SessionHistoryLivesWithTheCycle) {
    core.resumePreservingDeferredState();
    UiCommand add;
    add.emplace<229>();
    add.get_if<229>()->import.samples = RampClip(480);
    add.get_if<229>()->import.frames = 480;
    add.get_if<229>()->import.channels = 2;
    ASSERT_TRUE(TryPushUiCommand(add));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        return !s.song->audio_clip_pool.empty();
    }));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(core.requestPark());
        EXPECT_EQ(CoreSessionHistory(core)->undoStack.size(), 1u);
        EXPECT_TRUE(SessionHistoryHoldsEntriesFor(s.song.get()));
        EXPECT_FALSE(SessionHistoryHoldsEntriesFor(nullptr));
        core.releasePark();
    }
    EXPECT_TRUE(core.suspendPreservingDeferredState());
    EXPECT_FALSE(SessionHistoryHoldsEntriesFor(s.song.get()));
    EXPECT_TRUE(CoreSessionHistory(core)->undoStack.empty());
    core.resumePreservingDeferredState();
    core.stop();
    EXPECT_FALSE(core.hasSessionHistory());
}

// Each core thread owns its command state: a new thread and Song built where older ones were never see
// the older history.
TEST(CoreCommandState, ANewCoreThreadStartsWithAnEmptyHistory) {
    for (int round = 0; round < 3; ++round) {
        EngineSession session;
        auto core = std::make_unique<CoreThread>(session.song.get(), session.server,
                                                 session.song->midi_server, session.server);
        EXPECT_EQ(CoreCommandContextOf(*core).song, session.song.get());
        EXPECT_TRUE(CoreSessionHistory(*core)->undoStack.empty()) << round;
        EXPECT_EQ(CoreSessionHistory(*core)->song(), session.song.get());
        EXPECT_FALSE(SessionHistoryHoldsEntriesFor(session.song.get()));
        UiCommand master;
        master.emplace<227>(ui_cmd::SetMasterClipPayload{5 + round});
        DispatchCommand(*core, master);
        EXPECT_EQ(CoreSessionHistory(*core)->undoStack.size(), 1u);
        EXPECT_TRUE(SessionHistoryHoldsEntriesFor(session.song.get()));
        core.reset();
        EXPECT_FALSE(SessionHistoryHoldsEntriesFor(session.song.get()));
    }
}

TEST_F(CoreLifecycle, ParkHoldsTheCycleUntilReleased) {
    EXPECT_TRUE(core.requestPark());  // no thread: parked at once
    core.releasePark();
    core.resumePreservingDeferredState();
    ASSERT_TRUE(core.requestPark());
    EXPECT_TRUE(core.isParked());
    const uint64_t cycles = core.stats().cycles;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(core.stats().cycles, cycles);
    core.releasePark();
    EXPECT_TRUE(WaitFor([&] { return core.stats().cycles > cycles; }));
}

TEST_F(CoreLifecycle, CommandsRunThroughTheIndexWithCoalescing) {
    ASSERT_TRUE(RegisterCommandBranch(88, &CountingVolumeBranch));
    g_volumeCalls = 0;
    // Queued before the thread starts: one batch, only the last volume edit runs.
    for (int i = 1; i <= 10; ++i) {
        UiCommand cmd;
        auto& p = cmd.emplace<88>();
        p.trackId = 1;
        p.value = 0.1f * static_cast<float>(i);
        ASSERT_TRUE(TryPushUiCommand(cmd));
    }
    UiCommand reserved;
    reserved.emplace<9>();
    ASSERT_TRUE(TryPushUiCommand(reserved));
    core.resumePreservingDeferredState();
    ASSERT_TRUE(WaitFor([&] { return core.stats().commandsTaken == 11; }));
    EXPECT_TRUE(WaitFor([&] { return core.stats().commandsExecuted == 2; }));
    EXPECT_EQ(g_volumeCalls.load(), 1);
    EXPECT_FLOAT_EQ(g_lastVolume.load(), 1.0f);
}

TEST_F(CoreLifecycle, DeferredStopWithoutEngineFinishesInOneCallAndFreesActions) {
    for (int i = 0; i < 3; ++i) {
        Track* t = s.AddTrack(i + 1);
        s.AddLayer(*t, RampClip(1024), true);
    }
    s.AddTrack(9)->set_is_record_monitor(true);
    const int taken = CountTakenTimedQueueActionSlots();
    {
        std::lock_guard<std::mutex> lock(s.song->timed_queue_mutex);
        s.song->timed_queue.push_back(MakeTimedQueueAction(1, 1, 0));
        s.song->timed_queue.push_back(MakeTimedQueueAction(1, 2, 0));
    }
    core.beginDeferredTransportStop_();
    EXPECT_TRUE(core.deferredTransportStopBusy_());
    CoreThreadTestPeer peer(core);
    EXPECT_TRUE(peer.step(false, false));
    EXPECT_EQ(CountTakenTimedQueueActionSlots(), taken);
    EXPECT_TRUE(peer.publish(false, false, 0, 0));
    EXPECT_FALSE(core.deferredTransportStopBusy_());
}

TEST_F(CoreLifecycle, DeferredStopWithEngineResetsOneTrackPerRenderedCycle) {
    for (int i = 0; i < 3; ++i) s.AddTrack(i + 1);
    core.beginDeferredTransportStop_();
    CoreThreadTestPeer peer(core);
    EXPECT_FALSE(peer.step(false, true));  // waits for a cycle that rendered a block
    EXPECT_FALSE(peer.step(true, true));
    EXPECT_FALSE(peer.step(false, true));
    EXPECT_TRUE(peer.step(false, true));
    // Not in the cycle that finished it, and only once the ring is back at its target.
    EXPECT_FALSE(peer.publish(true, true, 8, 8));
    EXPECT_FALSE(peer.publish(true, true, 3, 8));
    EXPECT_FALSE(peer.publish(true, false, 8, 8));
    EXPECT_TRUE(peer.publish(true, true, 8, 8));
}

TEST_F(CoreLifecycle, EngineRendersAheadToTheTarget) {
    s.StartTransport();
    ASSERT_EQ(s.server->start_audio(), 0);
    core.resumePreservingDeferredState();
    EXPECT_TRUE(WaitFor([&] { return core.stats().blocksRendered > 200; }));
    EXPECT_GT(core.stats().engineCycles, 0u);
    EXPECT_LE(s.server->outputDepth(), 31u);
    core.stop();
    s.server->stopStreamAndMarkNotReady();
}

TEST_F(CoreLifecycle, ShutdownEndsTheLoopWithoutRunningWaitingCommands) {
    ASSERT_TRUE(RegisterCommandBranch(88, &CountingVolumeBranch));
    g_volumeCalls = 0;
    core.resumePreservingDeferredState();
    ASSERT_TRUE(core.requestPark());
    UiCommand cmd;
    cmd.emplace<88>().trackId = 1;
    ASSERT_TRUE(TryPushUiCommand(cmd));
    SetAppShuttingDown(true);
    core.releasePark();
    EXPECT_TRUE(WaitFor([&] { return !core.isRunning(); }));
    SetAppShuttingDown(false);
    EXPECT_EQ(g_volumeCalls.load(), 0);
}

TEST(EnginePause, ScopesRestoreWhatTheyFound) {
    CreateUiBusQueues();
    EngineSession s;
    s.UseSilentShape(48000, 256);
    ASSERT_EQ(s.server->start_audio(), 0);
    ASSERT_TRUE(s.server->isEngineReady());
    {
        EnginePauseScope outer(s.server);
        EXPECT_FALSE(s.server->isEngineReady());
        {
            EnginePauseScope inner(s.server);
            EXPECT_FALSE(inner.wasReady());
        }
        // The inner scope found the engine paused and leaves it so.
        EXPECT_FALSE(s.server->isEngineReady());
    }
    EXPECT_TRUE(s.server->isEngineReady());
    s.server->markEngineNotReady();
    { EnginePauseScope scope(s.server); }
    EXPECT_FALSE(s.server->isEngineReady()) << "a scope never forces the engine ready";
    s.server->stopStreamAndMarkNotReady();
    DestroyUiBusQueues();
}

}  // namespace

namespace {

// A warped layer on a long mono clip, so that its render is still running when the test acts.
Layer* WarpedLayer(EngineSession& s, int trackId, int seconds) {
    Track* track = s.AddTrack(trackId);
    std::vector<float> stereo(static_cast<size_t>(48000) * seconds * 2);
    for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = 0.2f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    Layer* layer = s.AddLayer(*track, std::move(stereo), false);
    layer->clip->sample_rate = 48000.0;
    EXPECT_TRUE(layer->set_warp_markers(true, {{48000, 1.5}}));
    return layer;
}

}  // namespace

TEST_F(CoreLifecycle, RestoreWaitsForItsRendersButNotForCancelledOnes) {
    Layer* layer = WarpedLayer(s, 1, 3);
    CoreThreadTestPeer peer(core);
    core.armDeferredProjectRestoreAudioResume_();
    peer.prepareRestore();
    ASSERT_EQ(core.preparedProjectRestores(), 1u);
    // The render publishes; the restore stops waiting.
    EXPECT_TRUE(WaitUntil([&] { return !peer.restoreRendersPending(); }, std::chrono::seconds(30)));
    EXPECT_NE(layer->warp_publication()->published_generation(), 0u);

    Layer* longer = WarpedLayer(s, 2, 240);
    peer.prepareRestore();
    ASSERT_EQ(core.preparedProjectRestores(), 2u);
    EXPECT_TRUE(peer.restoreRendersPending());
    // A job cancelled before it could publish no longer holds the audio back.
    core.warpWorker()->cancel_jobs_for(longer->warp_publication());
    EXPECT_TRUE(WaitUntil([&] { return !peer.restoreRendersPending(); }, std::chrono::seconds(30)));
    EXPECT_EQ(longer->warp_publication()->published_generation(), 0u);
}
