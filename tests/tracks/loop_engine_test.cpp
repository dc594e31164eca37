// End to end through the engine objects: the Song's transport, the metronome's bar handlers, the
// scheduler, the track transport, take capture in Track::process_block and loop playback. A take of
// four bars recorded from a test signal, stopped on the boundary, plays back sample-exact across
// several cycles while its row is launched again at the next bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/layer_capture.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// 120 BPM at 44100 Hz: a bar of 88200 frames, exactly 441 blocks of 200 frames.
constexpr int kBlock = 200;
constexpr int kBlocksPerBar = 441;
constexpr int kBar = kBlock * kBlocksPerBar;
constexpr int64_t kDeclick = 132;  // 3 ms at 44100 Hz

class LoopEngine : public ::testing::Test {
protected:
    LoopEngine() {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        song = std::make_unique<Song>(ProcessSessionEngine());
        song->set_num_scenes(2);
        song->audio_config = &device;
        song->metro->set_is_muted(true);
        track = song->add_track(0, 0, 2, true);
        track->set_armed(true);
        track->input_channels = {0};
        track->monitor_style = 2;  // playback only: the output is the loop
        track->layers_random_panning = false;
        track->set_fade_in(0);  // no fades of the track on its starts and stops
        track->set_fade_out(0);
    }
    ~LoopEngine() override {
        song.reset();
        DestroyUiBusQueues();
    }

    // One block as the renderer runs it: input in, the track's block, then the metronome (bar handlers
    // run after the block), then the capture upkeep between blocks. Returns the track's left output.
    std::vector<float> Block() {
        for (int i = 0; i < kBlock; ++i)
            device.channel(0)[static_cast<size_t>(i)] = static_cast<float>(frame + i + 1);
        track->process_block(kBlock, nullptr, 0);
        std::vector<float> out(track->output_buffer[0].begin(), track->output_buffer[0].end());
        song->metro->tick(kBlock);
        track->service_layers_recording();
        LayerCaptureMemory::instance().run_pass();
        frame += kBlock;
        return out;
    }
    void Bars(int bars) {
        for (int b = 0; b < bars * kBlocksPerBar; ++b) Block();
    }

    ScriptedInputConfig device{44100.0, kBlock, 1};
    std::unique_ptr<Song> song;
    Track* track = nullptr;
    int64_t frame = 0;
};

}  // namespace

TEST_F(LoopEngine, FourBarTakePlaysBackSampleExactWhileTheSceneRelaunches) {
    song->set_bpm(120.0);
    song->start_playback(false);
    ASSERT_FLOAT_EQ(song->metro->get_samples_per_bar(), static_cast<float>(kBar));
    track->fire();  // armed, empty cell, quantise mode 2: the take starts at the next bar
    ASSERT_TRUE(track->recording_triggered);
    Bars(1);
    ASSERT_TRUE(track->recording);
    const int64_t take_start = frame;
    Bars(3);
    Block();
    track->fire();  // ends the take at the boundary after the fourth bar
    for (int b = 1; b < kBlocksPerBar; ++b) Block();
    ASSERT_FALSE(track->recording);
    ASSERT_TRUE(track->playing);
    Layer* take = nullptr;
    for (Layer* l : track->current_scene_slot()->layers)
        if (!l->free) take = l;
    ASSERT_NE(take, nullptr);
    ASSERT_NE(take->clip, nullptr);
    ASSERT_EQ(take->clip_frames(), static_cast<uint64_t>(4 * kBar));
    EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), 4.0);
    // The take holds the input from the first frame of its first bar to the last of its fourth.
    EXPECT_EQ(take->clip->samples.front(), static_cast<float>(take_start + 1));
    EXPECT_EQ(take->clip->samples.back(), static_cast<float>(take_start + 4 * kBar));
    take->FadeIn = take->FadeOut = 0;

    // The row is launched again; it takes effect at the next bar and the loop restarts there.
    ASSERT_TRUE(song->launch_scene(0, false, false));
    const int cycles = 3;
    std::vector<float> out;
    for (int b = 0; b < (cycles * 4 + 1) * kBlocksPerBar; ++b) {
        const std::vector<float> block = Block();
        out.insert(out.end(), block.begin(), block.end());
    }
    // The loop runs from the boundary that ended the take, its first frame on the bar line; the
    // relaunch one bar later starts it again from its first frame. Every frame of every cycle is the
    // take's frame at that distance from the bar.
    const int64_t loop = 4 * kBar;
    int mismatches = 0;
    int64_t first_bad = -1;
    for (int64_t k = 0; k < static_cast<int64_t>(out.size()); ++k) {
        // Each transport change (the take's end, the relaunch) smooths the step from the previous block
        // over the 3 ms declick ramp.
        if (k < kDeclick || (k >= kBar && k < kBar + kDeclick)) continue;
        const int64_t played = (k < kBar ? k : k - kBar) % loop;
        if (out[static_cast<size_t>(k)] != static_cast<float>(take_start + played + 1)) {
            if (first_bad < 0) first_bad = k;
            ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0) << "first mismatch at output frame " << first_bad;
    EXPECT_EQ(song->currentScene, 0);
    EXPECT_TRUE(track->playing);
}

// The first take of an empty session, recorded at once (quantise mode 0) with the transport stopped,
// becomes the master clip: four bars of 120 BPM material set the session to 120 BPM with a bar of
// exactly a quarter of the take, the take keeps its four bars, and the transport starts.
TEST_F(LoopEngine, FirstTakeOfAnEmptySessionFixesTempoAndBarLength) {
    track->set_quantize_mode(0);
    song->set_bpm(90.0);
    ASSERT_LT(song->master_clip_id, 0);
    track->fire();  // armed track 0, scene 0, Song stopped, no master clip: records at once
    ASSERT_TRUE(track->recording);
    Bars(4);
    track->fire();
    ASSERT_FALSE(track->recording);
    Layer* take = nullptr;
    for (Layer* l : track->current_scene_slot()->layers)
        if (!l->free) take = l;
    ASSERT_NE(take, nullptr);
    ASSERT_EQ(take->clip_frames(), static_cast<uint64_t>(4 * kBar));
    EXPECT_EQ(song->master_clip_id, take->clip->id);
    EXPECT_NEAR(song->get_bpm(), 120.0, 1e-3);
    EXPECT_FLOAT_EQ(song->metro->get_samples_per_bar(), static_cast<float>(kBar));
    EXPECT_NEAR(take->OriginalBpm, 120.0, 1e-3);
    EXPECT_NEAR(take->PlaybackBpm, 120.0, 1e-3);
    EXPECT_DOUBLE_EQ(take->OriginalBars, 4.0);
    EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), 4.0);
    EXPECT_TRUE(song->transport_running.load());
    EXPECT_TRUE(track->playing);
}

// Playback monitoring (style 2) never plays the input: while a take of two bars records nothing is
// heard, while a second take is overdubbed only the first one loops, and afterwards the output is the
// sum of both, each looping on the bar line it started on. (Quantise mode 2: in mode 1 every start
// makes a one-bar take, which then plays while the next bar records.)
// The overdub starts either inside the first take's loop or on its loop start (blocks played between
// the takes).
class LoopEngineOverdub : public LoopEngine, public ::testing::WithParamInterface<int> {};

TEST_P(LoopEngineOverdub, PlaybackMonitoringPlaysOnlyFinishedTakesAndAnOverdubAddsToThem) {
    SongSettings settings;
    settings.layerFadeInMs = 0.0;  // takes without fades: the output is the input itself
    settings.layerFadeOutMs = 0.0;
    PublishPreferencesSnapshot(settings);
    song->set_bpm(120.0);
    song->start_playback(false);
    std::vector<float> out;  // the output from frame 0
    auto run = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            const std::vector<float> block = Block();
            out.insert(out.end(), block.begin(), block.end());
        }
    };
    // Fired inside a bar, a take starts on the next bar line; fired again inside its second bar, it
    // ends on the bar line after. Returns its first frame.
    auto take = [&]() {
        track->fire();
        while (!track->recording) run(1);
        const int64_t start = frame;
        run(kBlocksPerBar + 10);
        track->fire();
        while (track->recording) run(1);
        EXPECT_EQ(frame, start + 2 * kBar);
        return start;
    };
    const int64_t loop = 2 * kBar;
    // What a take that started at `start` plays at frame k: the input it recorded at that distance
    // from its start, looping from its end on.
    auto played = [loop](int64_t start, int64_t k) {
        return k < start + loop ? 0.0f : static_cast<float>(start + (k - start) % loop + 1);
    };
    run(kBlocksPerBar / 2);
    const int64_t first = take();
    run(GetParam());
    const int64_t second = take();
    run(3 * kBlocksPerBar);
    ASSERT_EQ(second % kBar, 0);

    int mismatches = 0;
    int64_t first_bad = -1;
    for (int64_t k = 0; k < static_cast<int64_t>(out.size()); ++k) {
        // The end of each take smooths the step in the output over the 3 ms declick ramp.
        const bool ramp = (k >= first + loop && k < first + loop + kDeclick) ||
                          (k >= second + loop && k < second + loop + kDeclick);
        if (ramp) continue;
        // The sum stays an integer below 2^24, so it is exact in float.
        const float want = played(first, k) + played(second, k);
        if (out[static_cast<size_t>(k)] != want) {
            if (first_bad < 0) first_bad = k;
            ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0) << "first mismatch at frame " << first_bad << " (first take from " << first
                             << ", second from " << second << "): " << out[static_cast<size_t>(first_bad)];
}

INSTANTIATE_TEST_SUITE_P(Phases, LoopEngineOverdub, ::testing::Values(kBlocksPerBar / 2, kBlocksPerBar * 3 / 2));

// Quantise mode 1 makes one-bar takes: a take ends by itself on the bar line after its start and plays
// from there (with playback monitoring, silent while it records).
TEST_F(LoopEngine, QuantiseModeOneEndsEachTakeAfterOneBar) {
    track->set_quantize_mode(1);
    song->set_bpm(120.0);
    song->start_playback(false);
    track->fire();
    while (!track->recording) Block();
    const int64_t start = frame;
    float loudest = 0.0f;
    while (track->recording && frame < start + 3 * kBar) {
        for (float v : Block()) loudest = std::max(loudest, std::fabs(v));
    }
    EXPECT_EQ(frame, start + kBar);
    EXPECT_EQ(loudest, 0.0f) << "the take was heard while it recorded";
    EXPECT_TRUE(track->playing);
    Block();
    EXPECT_NE(track->output_buffer[0].back(), 0.0f) << "the take does not play after its bar";
}
