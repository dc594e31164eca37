// Block preparation (read increment, stretch decision, snapshot publication) and position control.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "foundation/alloc_counter.h"
#include "layer_test_fixture.h"

using LayerPlayback = LayerFixture;

// The song runs at 120 BPM. A clip of 100 BPM reads at 120 / 100 = 1.2, and a playback tempo of
// 150 multiplies that by 150 / 100 to 1.8. Quantize mode 3 leaves the original tempo out: 120 /
// 150 = 0.8. The ratio of clip rate to device rate is a further factor, 48000 / 44100 in the fifth
// row.
TEST_F(LayerPlayback, ReadIncrement) {
    struct Case {
        const char* name;
        double original_bpm, playback_bpm;
        int quantize_mode;
        bool record_monitor;
        double clip_rate;
        double expected;
    };
    const Case cases[] = {
        {"tempo follows the song", 100.0, 100.0, 0, false, 44100.0, 1.2},
        {"playback tempo scales it", 100.0, 150.0, 0, false, 44100.0, 1.8},
        {"quantize mode 3 plays at the playback tempo", 100.0, 150.0, 3, false, 44100.0, 0.8},
        {"record/monitor tracks play at the recorded speed", 100.0, 150.0, 0, true, 44100.0, 1.0},
        {"sample rate conversion", 120.0, 120.0, 0, false, 48000.0, 48000.0 / 44100.0},
        {"missing tempos fall back", 0.0, -1.0, 0, false, 44100.0, 1.0},
    };
    for (const Case& c : cases) {
        UseRamp(1000, 1, c.clip_rate);
        layer->OriginalBpm = c.original_bpm;
        layer->PlaybackBpm = c.playback_bpm;
        ctx.quantize_mode = c.quantize_mode;
        ctx.record_monitor_track = c.record_monitor;
        layer->prepare_block(++serial, true, ctx);
        EXPECT_NEAR(layer->block.read_increment, c.expected, 1e-9) << c.name;
    }
    // Without Song or metronome every tempo is 120 and only the rates count.
    LayerBlockContext bare;
    // A device rate of 0 cannot be divided by, so the block falls back to 44100.
    bare.device_rate = 0.0;
    layer->prepare_block(++serial, true, bare);
    EXPECT_DOUBLE_EQ(layer->block.device_rate, 44100.0);
    EXPECT_DOUBLE_EQ(layer->block.song_bpm, 120.0);
}

// The stretcher's state carries over from block to block, so the order of the steps matters:
// 1.0015 appears twice, once while stopped, where it is too little to start, and once while
// running, where it is enough to go on. Without the gap a tempo near the threshold would switch
// the stretcher on and off.
TEST_F(LayerPlayback, StretchStartsAndStopsWithHysteresis) {
    UseRamp(44100);
    layer->set_time_stretch_enabled(true);
    struct Step {
        double factor;
        bool active;
    };
    // 0.002 to start, 0.001 to keep running.
    const Step steps[] = {{1.0015, false}, {1.0025, true}, {1.0015, true}, {1.0005, false}, {1.0, false}};
    for (const Step& s : steps) {
        layer->PlaybackBpm = 120.0 * s.factor;
        layer->prepare_block(++serial, true, ctx);
        EXPECT_EQ(layer->block.stretch_active, s.active) << s.factor;
    }
    // A 48 kHz clip at equal tempos reads faster but needs no stretching.
    UseRamp(44100, 1, 48000.0);
    layer->PlaybackBpm = 120.0;
    layer->prepare_block(++serial, true, ctx);
    // 48000 / 44100 is far above the threshold, so the decision must rest on the tempos and not on
    // the read increment.
    EXPECT_NEAR(layer->block.read_increment, 1.0884, 1e-4);
    EXPECT_FALSE(layer->block.stretch_active);
    // Layers that are not rendered in this block never run the stretcher.
    layer->PlaybackBpm = 150.0;
    // The tempo factor is 150 / 120 = 1.25, which would start the stretcher; the false argument
    // alone keeps it off.
    layer->prepare_block(++serial, false, ctx);
    EXPECT_FALSE(layer->block.stretch_active);
}

TEST_F(LayerPlayback, UnprimedStretcherLeavesTheLayerOnDirectPlayback) {
    UseRamp(44100);
    // set_time_stretch_enabled would prime the stretcher. Writing the field leaves it unprepared,
    // and a tempo factor of 1.25 must then not start it.
    layer->TimeStretchEnabled = 1;  // set without priming
    layer->PlaybackBpm = 150.0;
    layer->prepare_block(++serial, true, ctx);
    EXPECT_FALSE(layer->block.stretch_active);
}

// seek limits a target beyond the region to its exclusive end, 2000, keeps -1 as it is, and turns
// NaN into the region start.
TEST_F(LayerPlayback, SeekAndRewind) {
    UseRamp(3000);
    Region(1000.0f, 1999.0f);
    layer->seek(5000.0f, 0.0f);
    EXPECT_EQ(layer->position, 2000.0f);
    layer->seek(-1.0f, 0.0f);
    EXPECT_EQ(layer->position, -1.0f);
    layer->seek(std::numeric_limits<float>::quiet_NaN(), 0.0f);
    EXPECT_EQ(layer->position, 1000.0f);

    layer->seek_frame(5000, true);
    EXPECT_EQ(layer->position, 1000.0f) << "a frame beyond the clip seeks to 0, clamped into the region";
    // With false the frame is taken as given, past both the region and the clip.
    layer->seek_frame(5000, false);
    EXPECT_EQ(layer->position, 5000.0f);

    layer->set_play_start(1500.0f);
    layer->rewind();
    EXPECT_EQ(layer->StartMode.load(), 0);
    EXPECT_EQ(layer->position, 1500.0f);
    layer->set_play_start(2500.0f);
    // The play start of 2500 lies behind the region, so rewind sets mode 2 and begins a lead-in
    // from there, with leadInBeforeRegion false.
    layer->rewind();
    EXPECT_EQ(layer->StartMode.load(), 2);
    EXPECT_TRUE(layer->leadInActive);
    EXPECT_FALSE(layer->leadInBeforeRegion);
    EXPECT_EQ(layer->position, 2500.0f);
    // Backward playback starts from the exclusive region end and ignores the play start of 2500.
    layer->Reverse = 1;
    layer->rewind();
    EXPECT_EQ(layer->position, 2000.0f);
}

TEST_F(LayerPlayback, LoopCyclesCountBars) {
    UseRamp(1000);
    layer->set_playback_bars(4.0);
    layer->reset_playback();
    std::vector<int> cycles{layer->loopCycle};
    // With four playback bars the cycle runs 0 to 3 and wraps. The list begins with the value
    // reset_playback leaves.
    for (int i = 0; i < 4; ++i) cycles.push_back(layer->advance_loop_cycle());
    EXPECT_EQ(cycles, (std::vector<int>{0, 1, 2, 3, 0}));
    // Only 0 to 3 are valid here; a cycle outside becomes -1, the value a new layer has.
    layer->set_loop_cycle(5);
    EXPECT_EQ(layer->loopCycle, -1);
}

TEST_F(LayerPlayback, LoopCycleAdvancesAtEveryBarStart) {
    UseRamp(44100);
    layer->set_playback_bars(2.0);
    layer->reset_playback();
    ctx.bar_fraction = 0.97;
    Render(1);
    // A bar start is recognised by the fraction falling, here from 0.97 to 0.01, which moves the
    // cycle from 0 to 1.
    ctx.bar_fraction = 0.01;
    Render(1);
    EXPECT_EQ(layer->loopCycle, 1);
}

// Snapshot positions are fractions of the clip: 11025 / 44100 = 0.25, and the last frame 33074
// gives an exclusive end of 33075 / 44100 = 0.75.
TEST_F(LayerPlayback, SnapshotIsPublishedOnlyForUndisturbedBlocks) {
    UseRamp(44100);
    Region(11025.0f, 33074.0f);
    ctx.transport_epoch = 5;
    ctx.bar_fraction = 0.5;
    ctx.bar_counter = 3;
    layer->rewind();
    layer->seek(22050.0f, 0.0f);
    layer->prepare_block(++serial, true, ctx);
    LayerPlaybackSnapshot s;
    ASSERT_TRUE(layer->read_playback_snapshot(s));
    EXPECT_DOUBLE_EQ(s.position, 0.5);
    EXPECT_DOUBLE_EQ(s.regionStart, 0.25);
    EXPECT_NEAR(s.regionEnd, 0.75, 1e-9);
    EXPECT_NEAR(s.loopBeats, 1.0, 1e-9);  // half a second at 120 BPM
    // The bar counter starts at 1: (3 - 1 + 0.5) bars of 4 beats are 10 beats.
    EXPECT_DOUBLE_EQ(s.songBeat, 10.0);
    EXPECT_EQ(s.epoch, 5u);
    EXPECT_EQ(s.changeCount, layer->change_count());
    // -1 says that no lead-in is running.
    EXPECT_EQ(s.leadInPosition, -1.0);

    // A transport stop during the block: the previous snapshot stays.
    std::atomic<uint64_t> live{6};
    ctx.live_transport_epoch = &live;
    layer->seek(11025.0f, 0.0f);
    layer->prepare_block(++serial, true, ctx);
    ASSERT_TRUE(layer->read_playback_snapshot(s));
    EXPECT_DOUBLE_EQ(s.position, 0.5);
    // Without metronome nothing is published either.
    ctx.live_transport_epoch = nullptr;
    ctx.has_metronome = false;
    layer->prepare_block(++serial, true, ctx);
    ASSERT_TRUE(layer->read_playback_snapshot(s));
    EXPECT_DOUBLE_EQ(s.position, 0.5);
}

TEST_F(LayerPlayback, BlockContextFromATrackWithoutSong) {
    const LayerBlockContext none = MakeLayerBlockContext(nullptr);
    EXPECT_FALSE(none.has_track);
    track.quantize_mode = 2;
    track.feedback = 0.5f;
    const LayerBlockContext c = MakeLayerBlockContext(&track);
    EXPECT_TRUE(c.has_track);
    EXPECT_FALSE(c.has_song);
    EXPECT_EQ(c.quantize_mode, 2);
    EXPECT_FLOAT_EQ(c.track_feedback, 0.5f);
}

// prepare_block and render_frame run inside a block: no allocation from any source.
TEST_F(LayerPlayback, BlockPathsAllocateNothing) {
    // The four modes cover direct playback, stretching at 150 / 120, a published warp render and
    // reverse. Each runs 8 blocks of 256 frames.
    UseRamp(44100, 2);
    Region(1000.0f, 30000.0f);
    layer->set_time_stretch_enabled(true);  // primes (allocates) outside the block
    layer->FadeIn = layer->FadeOut = 441;
    ctx.track_feedback = 0.9f;
    auto pub = layer->warp_publication();
    LayerWarpRenderResult main;
    main.channel_count = 2;
    // Frames 1000 to 30000 inclusive are 29001. The single segment maps them one to one, and the
    // length in beats is 29001 / 44100 seconds times 2 beats per second at 120 BPM.
    main.frame_count = 29001;
    main.audio.assign(2 * 29001, 0.25f);
    main.segment_map.segments = {{0, 29001, 1000.0, 30001.0, 1.0}};
    main.segment_map.source_range_start = 1000.0;
    main.segment_map.source_range_end = 30001.0;
    main.segment_map.target_beats = 29001.0 / 44100.0 * 2.0;
    layer->rewind();
    float sink = 0.0f;
    struct Mode {
        double playback_bpm;
        bool warp;
        bool reverse;
    };
    const Mode modes[] = {
        {120.0, false, false}, {150.0, false, false}, {120.0, true, false}, {120.0, false, true}};
    for (const Mode& mode : modes) {
        layer->PlaybackBpm = mode.playback_bpm;
        layer->WarpEnabled = mode.warp;
        layer->Reverse = mode.reverse;
        if (mode.warp) {
            // Publishing is preparation and stays ahead of the AllocationScope, so whatever it
            // allocates is not counted against the block.
            ASSERT_TRUE(pub->publish(pub->next_generation(), clip.get(), nullptr, layer->contentVersion,
                                     120.0, 120.0, 120.0, 120.0, 0.0, 44100.0, main,
                                     LayerWarpRenderResult{}));
        }
        AllocationScope scope;
        for (int block = 0; block < 8; ++block) {
            layer->prepare_block(++serial, true, ctx);
            for (int i = 0; i < 256; ++i) {
                float l, r;
                // Summing the output uses every frame, and the check after the loop then catches a
                // NaN or infinity from any mode.
                sink += layer->render_frame(l, r);
            }
        }
        EXPECT_EQ(scope.count(), 0u) << mode.playback_bpm << " warp " << mode.warp << " reverse "
                                     << mode.reverse;
    }
    EXPECT_TRUE(std::isfinite(sink));
}

// The core thread publishes block after block while another thread reads both snapshots: every
// record read must be one that was written whole.
TEST(LayerSnapshotConcurrency, ReadersNeverSeeATornRecord) {
    Track track(0, 0, 0);
    Layer layer(&track, nullptr, LayerTrackInfo{});
    std::atomic<bool> done{false};
    constexpr uint64_t kWrites = 20000;
    std::thread writer([&] {
        // Every changing field is computed from i, so a reader can rebuild the whole record from
        // its epoch and notice values mixed from two writes. Counting starts at 1 because a view
        // snapshot with epoch 0 is not published.
        for (uint64_t i = 1; i <= kWrites; ++i) {
            LayerPlaybackSnapshot s;
            s.position = static_cast<double>(i % 1000) / 1000.0;
            s.loopBeats = static_cast<double>(i);
            s.songBeat = static_cast<double>(i) * 2.0;
            s.regionStart = 0.0;
            s.regionEnd = 1.0;
            s.epoch = i;
            s.changeCount = i * 3;
            layer.playbackSnapshot.write(s);
            layer.publish_view_snapshot(s.position, s.loopBeats, 0.0, 1.0, s.songBeat, i, i * 3, i % 2 == 0);
        }
        done.store(true);
    });
    uint64_t consistent = 0;
    while (!done.load()) {
        LayerPlaybackSnapshot p;
        // A read may fail while the writer is busy. That is allowed and skipped; only a record
        // reported as good is checked.
        if (layer.read_playback_snapshot(p)) {
            const uint64_t i = p.epoch;
            ASSERT_EQ(p.loopBeats, static_cast<double>(i));
            ASSERT_EQ(p.songBeat, static_cast<double>(i) * 2.0);
            ASSERT_EQ(p.changeCount, i * 3);
            ASSERT_EQ(p.position, static_cast<double>(i % 1000) / 1000.0);
            ++consistent;
        }
        LayerViewSnapshot v;
        if (layer.read_view_snapshot(v)) {
            ASSERT_EQ(v.loopBeats, static_cast<double>(v.epoch));
            ASSERT_EQ(v.changeCount, v.epoch * 3);
            // loops alternates with i, so even this two-valued field has to match the epoch it was
            // written with.
            ASSERT_EQ(v.loops, v.epoch % 2 == 0 ? 1 : 0);
        }
    }
    // After the join nothing writes any more, so the read must succeed and return the last record.
    writer.join();
    LayerPlaybackSnapshot last;
    ASSERT_TRUE(layer.read_playback_snapshot(last));
    EXPECT_EQ(last.epoch, kWrites);
    (void)consistent;
}
