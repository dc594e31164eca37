// The engine cycle on a live core thread: what it runs between blocks (the beat handler, the purge of
// parked tracks, the scene-dirty slots, the readiness of cells before their layers are published, the
// transport-start edge).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_server_test_peer.h"
#include "core/command_index.h"
#include "core/core_thread.h"
#include "core/engine_session.h"
#include "foundation/engine_rest.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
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

// The first cycle publishes the audio status without starting PortAudio: on the silent output nothing
// needs it, and starting it connects to every host API's server (a running JACK server's too), whose
// client teardown could hang the process at exit on a loaded machine.
TEST_F(EngineCycle, TheAudioStatusLeavesPortAudioAloneOnTheSilentOutput) {
    core.resumePreservingDeferredState();
    ASSERT_TRUE(WaitUntil([&] { return core.stats().cycles > 2; }));
    EXPECT_FALSE(s.server->isPortAudioInitialized());
}

// A stopped session on the silent output rests once its blocks have stayed silent for a while: the
// core thread renders nothing more and the output plays what was rendered, then waits. A command ends
// the rest at once; the blocks are rendered before the output is woken, so it never runs dry.
TEST_F(EngineCycle, AStoppedSessionOnTheSilentOutputRestsUntilACommandComes) {
    StartEngine();
    ASSERT_TRUE(WaitUntil([&] { return IsEngineResting(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(WaitUntil([&] { return s.server->outputDepth() == 0; }, std::chrono::seconds(10)))
        << "the output did not play the blocks rendered before the rest";
    const AudioRingCounters atRest = s.server->counters();

    UiCommand nothing;
    nothing.emplace<9>();  // taken, and does nothing
    ASSERT_TRUE(TryPushUiCommand(nothing));
    ASSERT_TRUE(WaitUntil([&] { return s.server->counters().outputReadCount > atRest.outputReadCount + 8; },
                          std::chrono::seconds(10)))
        << "the output did not take blocks again after the command";
    EXPECT_EQ(s.server->counters().underflowsTotal, atRest.underflowsTotal);
    // Still standing still and silent: it rests again.
    EXPECT_TRUE(WaitUntil([&] { return IsEngineResting() && s.server->outputDepth() == 0; },
                          std::chrono::seconds(30)));
    EXPECT_EQ(s.server->counters().underflowsTotal, atRest.underflowsTotal);
}

// A master recording takes every block against the wall clock, silent or not: the session does not
// rest while it runs, whatever it renders (a rest would leave the silence out of the file), and rests
// once it has stopped.
TEST_F(EngineCycle, AStoppedSessionDoesNotRestWhileTheMasterRecords) {
    const std::filesystem::path wav = MakeMasterRecordingPath(s.app_data.folder(), "rest-recording.wav");
    ASSERT_TRUE(s.song->master->start_recording(wav.string(), 44100));
    StartEngine();
    // Three seconds of blocks: three times what a silent session renders before it rests.
    bool rested = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            rested = rested || IsEngineResting();
            return rested || core.stats().blocksRendered > 3 * 44100 / 256;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(rested) << "the session rested while the master recorded";
    s.song->master->stop_recording();
    EXPECT_TRUE(WaitUntil([&] { return IsEngineResting(); }, std::chrono::seconds(30)));
}

// A cell whose playing layer was just edited is published only once the layer's published playback
// state carries the edit, that is after a block has rendered it, never in the cycle of the edit.
TEST_F(EngineCycle, CellLayersArePublishedOnceThePlayingLayerCarriesTheEdit) {
    Track* track = s.AddTrack(4);
    Layer* layer = s.AddLayer(*track, RampClip(48000), true);
    s.StartTransport();
    StartEngine();
    ASSERT_TRUE(WaitUntil([&] { return core.stats().blocksRendered > 8; }));
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(core.requestPark());
        UiEvent e;
        while (TryPopUiEvent(e)) {
        }
        layer->bump_change_count();
        const uint64_t edited = layer->change_count();
        UiCommand republish;
        republish.emplace<185>(ui_cmd::FireTrackRecordingStartedPayload{4, 0});
        ASSERT_TRUE(TryPushUiCommand(republish));
        core.releasePark();
        bool published = false;
        ASSERT_TRUE(WaitUntil([&] {
            UiEvent event;
            while (!published && TryPopUiEvent(event)) {
                const SceneLayersChanged* cell = event.get_if<30>();
                if (cell == nullptr || cell->trackId != 4 || cell->sceneIndex != 0) continue;
                published = true;
                LayerPlaybackSnapshot snapshot;
                EXPECT_TRUE(layer->read_playback_snapshot(snapshot)) << round;
                EXPECT_GE(snapshot.changeCount, edited) << "published before the layer carried the edit";
            }
            return published;
        }));
    }
}

// A tempo that keeps moving (a followed clock, a tempo note) requeues the stretched layers' renders
// only once it has held for 150 ms, and then once. The cycle is parked around each change.
TEST_F(EngineCycle, TempoRequeuesRendersOnceItHasSettled) {
    core.resumePreservingDeferredState();
    ASSERT_TRUE(WaitUntil([&] { return core.stats().cycles > 3; }));
    const auto setTempo = [&](float bpm) {
        ASSERT_TRUE(core.requestPark());
        s.song->metro->set_bpm(bpm, 999.0f);
        core.releasePark();
    };
    for (float bpm : {121.0f, 122.0f, 123.0f, 124.0f}) {
        setTempo(bpm);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(core.stats().tempoRequeues, 0u) << "requeued while the tempo was still moving";
    ASSERT_TRUE(WaitUntil([&] { return core.stats().tempoRequeues == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(core.stats().tempoRequeues, 1u);
    setTempo(124.005f);  // within 0.01 BPM: nothing to do
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(core.stats().tempoRequeues, 1u);
}

// A tempo the engine changed outside a command (the first clip, a tempo note, a followed clock) is
// published once it has held; a tempo a command set and published itself is not published again.
TEST_F(EngineCycle, ATempoChangedOutsideACommandIsPublishedOnceItHolds) {
    core.resumePreservingDeferredState();
    ASSERT_TRUE(WaitUntil([&] { return core.stats().cycles > 3; }));
    std::vector<double> published;
    const auto change = [&](float bpm, bool announced) {
        ASSERT_TRUE(core.requestPark());
        UiEvent e;
        while (TryPopUiEvent(e)) {
        }
        s.song->metro->set_bpm(bpm, 999.0f);
        if (announced) {
            ASSERT_TRUE(PublishTempoEvent(bpm));
        }
        const uint64_t requeues = core.stats().tempoRequeues;
        core.releasePark();
        // The publication comes with the renders' requeue; a second one would come in a later cycle.
        ASSERT_TRUE(WaitUntil([&] { return core.stats().tempoRequeues == requeues + 1; }));
        const uint64_t cycles = core.stats().cycles;
        ASSERT_TRUE(WaitUntil([&] { return core.stats().cycles > cycles + 20; }));
        ASSERT_TRUE(core.requestPark());
        published.clear();
        while (TryPopUiEvent(e))
            if (const TempoChanged* t = e.get_if<1>()) published.push_back(t->bpm);
        core.releasePark();
    };
    change(80.0f, false);
    EXPECT_EQ(published, std::vector<double>{80.0});
    change(90.0f, true);
    EXPECT_EQ(published, std::vector<double>{90.0});
}

// An engine that stands still on the silent output renders four blocks per wake-up and the output
// takes them four at a time: both threads wake about 43 times a second at 256 frames instead of 172.
// The output still plays at the block rate on average, never runs dry, and the ring's lead stays
// bounded; once the transport runs the lead returns to what a device would get.
TEST_F(EngineCycle, AnIdleEngineOnTheSilentOutputWakesAQuarterAsOften) {
    StartEngine();
    ASSERT_TRUE(WaitUntil([&] { return IsUiEngineIdle() && core.stats().blocksRendered > 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the first fill

    const AudioRingCounters before = s.server->counters();
    const uint64_t cycles0 = core.stats().cycles;
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t deepest = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
        deepest = std::max(deepest, s.server->outputDepth());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const AudioRingCounters after = s.server->counters();
    const double blocks = static_cast<double>(after.outputReadCount - before.outputReadCount);
    const double expected = seconds * 44100.0 / 256.0;
    EXPECT_EQ(after.underflowsTotal, before.underflowsTotal) << "the output ran dry";
    EXPECT_LE(deepest, 5u) << "the idle lead is the target of two blocks and three more";
    EXPECT_GE(blocks, 0.5 * expected - 8.0) << "expected about " << expected;
    EXPECT_LE(blocks, 1.1 * expected + 8.0) << "the output ran ahead of the block rate";
    // A cycle that renders and the cycle that then waits: two per wake-up, so about 86 a second at
    // four blocks per wake-up, against about 172 at two.
    EXPECT_LT(static_cast<double>(core.stats().cycles - cycles0), 0.7 * expected)
        << "the idle engine woke more often than every four blocks";

    s.StartTransport();
    ASSERT_TRUE(WaitUntil([&] { return !IsUiEngineIdle(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const AudioRingCounters running = s.server->counters();
    const CoreCycleStats stats = core.stats();
    EXPECT_EQ(running.underflowsTotal, before.underflowsTotal)
        << "the output ran dry once the transport ran; the core thread woke up to " << stats.maxLatenessUs
        << " us late and its longest render took " << stats.maxRenderUs << " us";
    EXPECT_LE(s.server->outputDepth(), 3u) << "the running engine kept the idle lead";
}

// The tracks a Song builds give each cell one free layer slot; the cycle builds the rest between
// blocks, a bounded share at a time, until every cell holds its ready slots again.
TEST_F(EngineCycle, AFreshSessionsCellsGetTheirReadySlotsBetweenBlocks) {
    s.song->TotalScenes = 40;
    std::vector<Track*> tracks;
    for (int id = 0; id < 4; ++id) tracks.push_back(s.song->add_track(id, 0, 0, false));
    const auto readyEverywhere = [&] {
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        for (const Track* track : tracks) {
            for (const Scene* cell : track->scenes) {
                if (cell->layers.size() < Scene::kReadySlots) return false;
            }
        }
        return true;
    };
    ASSERT_FALSE(readyEverywhere());
    StartEngine();
    ASSERT_TRUE(WaitUntil(readyEverywhere));
    std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
    for (const Track* track : tracks) {
        EXPECT_FALSE(track->layer_slots_wanted);
        for (const Scene* cell : track->scenes) EXPECT_EQ(cell->layers.size(), Scene::kReadySlots);
    }
}

// The play command primes the output ring with silent blocks at the start edge when small blocks
// carry live input: 12 blocks up to 16 frames, 10 up to 32, none for larger blocks or without input.
TEST(TransportStartEdge, PlayPrimesSilenceForSmallBlocksWithLiveInput) {
    struct Case {
        int block;
        bool liveInput;
        uint64_t primed;
    };
    const Case cases[] = {{16, true, 12}, {32, true, 10}, {64, true, 0}, {16, false, 0}};
    CreateUiBusQueues();
    for (const Case& c : cases) {
        EngineSession s;
        s.UseSilentShape(44100, c.block);
        AudioServerTestPeer(*s.server).setStreamStarted(true);
        s.server->markEngineReady();
        Track* track = s.AddTrack(1);
        track->monitor_style = c.liveInput ? 1 : 2;
        // Leftovers of an earlier run in the ring must not be heard.
        for (int slot = 0; slot < kAudioRingBlocks; ++slot) s.server->outputBlockAt(slot)[0][0] = 0.5f;
        CoreThread core(s.song.get(), s.server, s.song->midi_server, s.server);
        UiCommand play;
        play.emplace<0>();
        DispatchCommand(core, play);
        EXPECT_EQ(s.server->outputDepth(), c.primed) << c.block << " " << c.liveInput;
        EXPECT_EQ(s.song->transport_run_state.load(), 1);
        for (uint64_t k = 0; k < c.primed; ++k)
            EXPECT_EQ(s.server->outputBlockAt(static_cast<int32_t>(k))[0][0], 0.0f)
                << c.block << " block " << k;
        AudioServerTestPeer(*s.server).setStreamStarted(false);
    }
    DestroyUiBusQueues();
}

// A track taken out of the session is freed by the engine cycle, but only once no stream plays.
TEST_F(EngineCycle, RetiredTracksAreFreedOnceNoStreamPlays) {
    s.AddTrack(1);
    Track* doomed = s.AddTrack(2);
    s.song->delete_track(doomed, 0);
    StartEngine();
    ASSERT_TRUE(WaitUntil([&] { return core.stats().blocksRendered > 8; }));
    EXPECT_EQ(core.stats().tracksPurged, 0u);
    {
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        EXPECT_EQ(s.song->prepared_tracks.size(), 1u) << "freed while blocks still play";
    }
    s.server->stopStreamAndMarkNotReady();
    ASSERT_TRUE(WaitUntil([&] { return core.stats().tracksPurged == 1; }));
    std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
    EXPECT_TRUE(s.song->prepared_tracks.empty());
}

// A layer edit's acknowledgement: a layer that is not heard is answered right after the batch, with no
// snapshot to wait for; a layer that is gone is refused.
TEST_F(EngineCycle, LayerEditAcknowledgementsAreAnsweredByTheCycle) {
    Track* track = s.AddTrack(3);
    Layer* layer = s.AddLayer(*track, RampClip(4800), false);
    layer->bump_change_count();
    core.queueLayerPlaybackPhaseAck_("req-7", "layer:setVolume", "volume", 3, 0, layer->Id, layer);
    core.queueLayerPlaybackPhaseAck_("req-8", nullptr, nullptr, 3, 0, 99, layer);
    core.queueLayerPlaybackPhaseAck_("", nullptr, nullptr, 3, 0, layer->Id, layer);  // no request id
    ASSERT_EQ(core.pendingLayerPlaybackPhaseAcks(), 2u);
    core.resumePreservingDeferredState();
    std::vector<CoreRequestAck> acks;
    ASSERT_TRUE(WaitUntil([&] {
        UiEvent e;
        while (TryPopUiEvent(e)) {
            if (const CoreRequestAck* ack = e.get_if<33>()) acks.push_back(*ack);
        }
        return acks.size() == 2;
    }));
    EXPECT_EQ(acks[0].requestId, "req-7");
    EXPECT_EQ(acks[0].op, "layer:setVolume");
    EXPECT_EQ(acks[0].param, "volume");
    EXPECT_TRUE(acks[0].applied);
    EXPECT_FALSE(acks[0].phaseSnapshotReady);
    EXPECT_FALSE(acks[0].corrected);
    EXPECT_EQ(acks[0].phaseRevision, layer->change_count());
    EXPECT_EQ(acks[1].requestId, "req-8");
    EXPECT_EQ(acks[1].op, "layer:setParam");
    EXPECT_FALSE(acks[1].applied);
    EXPECT_EQ(acks[1].error, "layerTargetUnavailable");
    EXPECT_TRUE(WaitUntil([&] { return core.pendingLayerPlaybackPhaseAcks() == 0; }));
}

}  // namespace
