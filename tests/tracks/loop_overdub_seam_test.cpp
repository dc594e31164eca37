// An overdub on a bar-quantised loop stays sample-locked to the loop, through the engine objects: the
// Song's transport, the metronome's bar handlers, the scheduler, the track transport, take capture in
// Track::process_block and layer playback. Both takes are recorded from a counting input, so every
// output frame names the input frames each take plays there.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/layer_capture.h"
#include "tracks/metro.h"
#include "tracks/track.h"

namespace {

// 110.25 BPM at 44100 Hz: a bar of 96000 frames, exactly 375 blocks of 256 frames.
constexpr int kBlock = 256;
constexpr int kBlocksPerBar = 375;
constexpr int64_t kBar = int64_t{kBlock} * kBlocksPerBar;
constexpr int64_t kLoop = 2 * kBar;
constexpr int64_t kDeclick = 132;  // 3 ms at 44100 Hz

TEST(LoopOverdubSeam, BothTakesOfATwoBarLoopComeRoundEveryLoopOnTheBar) {
    CreateUiBusQueues();
    SongSettings settings;
    settings.layerFadeInMs = 0.0;  // takes without fades: the output is the input itself
    settings.layerFadeOutMs = 0.0;
    PublishPreferencesSnapshot(settings);
    ScriptedInputConfig device{44100.0, kBlock, 1};
    auto song = std::make_unique<Song>(ProcessSessionEngine());
    song->set_num_scenes(2);
    song->audio_config = &device;
    song->metro->set_is_muted(true);
    Track* track = song->add_track(0, 0, 2, true);  // quantise mode 2: takes start and end on bar lines
    track->set_armed(true);
    track->input_channels = {0};
    track->monitor_style = 2;  // playback only: the output is the loop
    track->layers_random_panning = false;
    track->set_fade_in(0);
    track->set_fade_out(0);
    song->set_bpm(110.25);
    song->start_playback(false);

    int64_t frame = 0;
    std::vector<float> out;  // the track's left output from frame 0
    auto run = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i)
                device.channel(0)[static_cast<size_t>(i)] = static_cast<float>(frame + i + 1);
            track->process_block(kBlock, nullptr, 0);
            out.insert(out.end(), track->output_buffer[0].begin(), track->output_buffer[0].begin() + kBlock);
            song->metro->tick(kBlock);
            track->service_layers_recording();
            LayerCaptureMemory::instance().run_pass();
            frame += kBlock;
        }
    };
    // Fired inside a bar, a take starts on the next bar line; fired again inside its second bar, it
    // ends on the bar line after. Returns its first frame.
    auto take = [&]() {
        track->fire();
        while (!track->recording) run(1);
        const int64_t start = frame;
        run(kBlocksPerBar * 5 / 4);
        track->fire();
        while (track->recording) run(1);
        EXPECT_EQ(frame, start + kLoop);
        return start;
    };
    auto played = [](int64_t start, int64_t k) {
        return k < start + kLoop ? 0.0f : static_cast<float>(start + (k - start) % kLoop + 1);
    };
    run(kBlocksPerBar / 2);
    const int64_t first = take();
    run(172);  // about a second
    const int64_t second = take();
    run(static_cast<int>(16 * kBlocksPerBar / 5));  // 3.2 loops
    EXPECT_EQ(first % kBar, 0);
    EXPECT_EQ(second % kBar, 0);

    int mismatches = 0;
    int64_t first_bad = -1;
    for (int64_t k = 0; k < static_cast<int64_t>(out.size()); ++k) {
        // The end of each take smooths the step in the output over the declick ramp.
        const bool ramp = (k >= first + kLoop && k < first + kLoop + kDeclick) ||
                          (k >= second + kLoop && k < second + kLoop + kDeclick);
        if (ramp) continue;
        // The sum stays an integer below 2^24, so it is exact in float.
        if (out[static_cast<size_t>(k)] != played(first, k) + played(second, k) && mismatches++ == 0)
            first_bad = k;
    }
    if (first_bad >= 0) {
        const float got = out[static_cast<size_t>(first_bad)];
        ADD_FAILURE() << mismatches << " frames differ; first at " << first_bad << " (first take from "
                      << first << ", second from " << second << "): " << got << " instead of "
                      << played(first, first_bad) << " + " << played(second, first_bad)
                      << "; minus the first: " << got - played(first, first_bad);
    }
    song.reset();
    DestroyUiBusQueues();
}

}  // namespace
