// The engine cycle on a live core thread: what it runs between blocks (the beat handler, the purge of
// parked tracks, the scene-dirty slots, the readiness of cells before their layers are published, the
// transport-start edge).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/core_thread.h"
#include "core/engine_session.h"
#include "foundation/ui_bus.h"
#include "test_wait.h"

namespace {

class EngineCycle : public ::testing::Test {
protected:
    EngineCycle() {
        CreateUiBusQueues();
        s.UseSilentShape(44100, 256);
    }
    ~EngineCycle() override {
        core.stop();
        s.server->stopStreamAndMarkNotReady();
        DestroyUiBusQueues();
    }
    void StartEngine() {
        ASSERT_EQ(s.server->start_audio(), 0);
        core.resumePreservingDeferredState();
    }
    EngineSession s;
    CoreThread core{s.song.get(), s.server, s.song->midi_server, s.server};
};

// A scene chain counted in beats advances on the beat, between blocks: two beats after the plan, long
// before the bar line, the next step's scene is current.
TEST_F(EngineCycle, BeatCountedSceneChainAdvancesOnTheBeat) {
    Song& song = *s.song;
    s.StartTransport();
    StartEngine();
    // The cycle has seen the counters once (a first sight is no beat) before the chain is planned.
    ASSERT_TRUE(WaitUntil([&] { return core.stats().blocksRendered > 4; }));
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        ASSERT_EQ(song.metro->get_beat(), 0);
        song.set_scene_chain_ids({"sc1", "sc2"});
        song.sceneChainEnabled = true;
        song.sceneChainAutoEnabled = true;
        song.sceneChainAutoMode = "SceneCycleBeat";
        song.plannedChainScene = 1;
        song.plannedChainStep = 1;
        song.chainBarsRemaining = -1;
        song.chainBeatsRemaining = 2;
    }
    ASSERT_TRUE(WaitUntil([&] { return song.current_scene_mirror.load() == 1; }));
    EXPECT_EQ(song.metro->bar_count.load(), 0) << "the step waited for the bar instead of the beats";
    EXPECT_GE(song.metro->get_beat(), 2);
}

}  // namespace
