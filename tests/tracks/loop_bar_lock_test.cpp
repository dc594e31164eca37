// A bar-quantised loop stays sample-locked to the bar through the engine objects: the Song's transport,
// the metronome's bar handlers, the scheduler, the track transport and Track::process_block. Whatever
// the block length, and whether or not the bar line falls on a block boundary, every output frame is
// the clip frame at that distance from the loop's start, modulo the loop length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "audio/metro.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/audio_clip.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

constexpr double kRate = 44100.0;

struct LoopCase {
    const char* what;
    int block;
    double bpm;
    int bars;
    int quantize_mode;
    bool fired_while_playing;  // else the cell is fired with the transport stopped, then it starts
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.what; }

// Frames of `bars` bars at `bpm`; every case uses a tempo whose bar is a whole number of frames.
int BarFrames(double bpm) { return static_cast<int>(std::lround(60.0 / bpm * 4.0 * kRate)); }

class LoopBarLock : public ::testing::TestWithParam<LoopCase> {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        const LoopCase& c = GetParam();
        device = std::make_unique<ScriptedInputConfig>(kRate, c.block, 1);
        song = std::make_unique<Song>();
        song->set_num_scenes(2);
        song->audio_config = device.get();
        song->metro->set_is_muted(true);
        track = song->add_track(0, 0, c.quantize_mode, true);
        track->monitor_style = 2;  // playback only: the output is the loop
        track->layers_random_panning = false;
        track->set_fade_in(0);
        track->set_fade_out(0);

        // Sample k holds k + 1, so every output frame names the clip frame it played.
        loop_frames = c.bars * BarFrames(c.bpm);
        std::vector<float> samples(static_cast<size_t>(loop_frames));
        for (int k = 0; k < loop_frames; ++k) samples[static_cast<size_t>(k)] = static_cast<float>(k + 1);
        clip = std::make_unique<AudioClip>(std::move(samples), 1, loop_frames, static_cast<int32_t>(kRate));
        // A launch while the transport runs needs a track that is not playing at the start: its loop
        // waits in the second row, and the transport starts on the empty first.
        if (c.fired_while_playing) track->current_scene = 1;
        Layer* layer = track->current_scene_slot()->layers[0];
        layer->free = 0;
        layer->Id = 0;
        layer->clip = clip.get();
        layer->FadeIn = layer->FadeOut = 0;
        layer->OriginalBpm = layer->PlaybackBpm = c.bpm;
        layer->OriginalBars = c.bars;
        layer->PlaybackBars.store(c.bars);
        song->set_bpm(static_cast<float>(c.bpm));
    }
    void TearDown() override {
        song.reset();
        DestroyUiBusQueues();
    }

    // One block as the renderer runs it: the track's block, then the metronome (bar handlers run after
    // the block). Appends the track's left output.
    void Block() {
        const int n = GetParam().block;
        track->process_block(static_cast<uint64_t>(n), nullptr, 0);
        out.insert(out.end(), track->output_buffer[0].begin(), track->output_buffer[0].begin() + n);
        song->metro->tick(static_cast<uint64_t>(n));
    }

    std::unique_ptr<ScriptedInputConfig> device;
    std::unique_ptr<Song> song;
    Track* track = nullptr;
    std::unique_ptr<AudioClip> clip;
    int loop_frames = 0;
    std::vector<float> out;
};

TEST_P(LoopBarLock, EveryFrameIsTheClipFrameAtItsDistanceFromTheLoopStart) {
    const LoopCase& c = GetParam();
    const int bar = BarFrames(c.bpm);
    int64_t start = 0;  // the output frame the loop starts on
    if (c.fired_while_playing) {
        track->current_scene = 0;
        song->start_playback(false);
        ASSERT_FALSE(track->playing);
        track->current_scene = 1;
        track->fire();  // quantised: the launch waits for the bar line
        ASSERT_TRUE(track->playback_triggered);
        while (static_cast<int64_t>(out.size()) < bar) Block();
        // The bar handler runs after the block that crosses the line: the loop starts with the next block.
        start = static_cast<int64_t>(out.size());
        ASSERT_TRUE(track->playing);
    } else {
        track->fire();  // transport stopped: a quantised launch is queued
        ASSERT_TRUE(track->playback_triggered);
        song->start_playback(false);  // the cell starts with the transport, on the first bar line
        ASSERT_TRUE(track->playing);
        EXPECT_FALSE(track->playback_triggered);
    }
    // Several loop cycles and then some, so that the end is not on a block or bar boundary either.
    const int64_t until = start + 4LL * loop_frames + bar / 3;
    while (static_cast<int64_t>(out.size()) < until) Block();

    // The first cycle names its clip frames (within the float rounding of the gain at values this
    // large, far below a frame); every later frame is exactly, bit for bit, the frame one loop earlier.
    const double gain = out[static_cast<size_t>(start)];  // clip frame 0 holds 1
    ASSERT_GT(gain, 0.0);
    int mismatches = 0;
    int64_t first_bad = -1;
    for (int64_t n = start; n < static_cast<int64_t>(out.size()); ++n) {
        const bool ok =
            n < start + loop_frames
                ? std::fabs(out[static_cast<size_t>(n)] / gain - 1.0 - static_cast<double>(n - start)) < 0.05
                : out[static_cast<size_t>(n)] == out[static_cast<size_t>(n - loop_frames)];
        if (!ok && mismatches++ == 0) first_bad = n;
    }
    if (first_bad >= 0) {
        const double played = out[static_cast<size_t>(first_bad)] / gain - 1.0;
        ADD_FAILURE() << mismatches << " frames differ; output frame " << first_bad << " played clip frame "
                      << played << " instead of " << (first_bad - start) % loop_frames << " (a loop of "
                      << loop_frames << " frames from output frame " << start << ")";
    }
    for (int64_t n = 0; n < start; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], 0.0f) << n;
}

// 120 BPM: a bar of 88200 frames, 100 BPM: 105840; neither is a multiple of 64, 256 or 1024.
INSTANTIATE_TEST_SUITE_P(Blocks, LoopBarLock,
                         ::testing::Values(LoopCase{"Block256OneBar", 256, 120.0, 1, 1, false},
                                           LoopCase{"Block64OneBar", 64, 120.0, 1, 1, false},
                                           LoopCase{"Block1024OneBar", 1024, 120.0, 1, 1, false},
                                           LoopCase{"Block256TwoBarsAt100", 256, 100.0, 2, 2, false},
                                           LoopCase{"Block1000OneBarAt100", 1000, 100.0, 1, 1, false},
                                           LoopCase{"Block256LaunchedAtTheBar", 256, 120.0, 1, 1, true},
                                           LoopCase{"Block1024TwoBarsLaunchedAtTheBar", 1024, 100.0, 2, 2,
                                                    true}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.what; });

}  // namespace
