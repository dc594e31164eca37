// Track buffer rebuilds: shapes, deferral without a block size, and the handshake that keeps a
// rebuild from freeing buffers while a block of the track is being rendered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/fake_audio_config.h"
#include "tracks/track.h"

TEST(TrackBuffers, ShapesFollowTheConfiguration) {
    FakeAudioConfig config(44100.0, 256, 2, 1);
    Track track(0, 0, 0);
    track.audio_config = &config;
    track.output_channels = {0};
    track.resetInputBuffer();
    track.resetProcessBuffer();
    track.resetOutputBuffer();
    ASSERT_EQ(track.input_buffer.size(), 2u);
    ASSERT_EQ(track.process_buffer.size(), 2u);  // at least two channels even for one output
    ASSERT_EQ(track.output_buffer.size(), 2u);
    EXPECT_EQ(track.output_buffer[1].size(), 256u);
    EXPECT_TRUE(track.ready.load());

    track.resizeBuffers(1, 128);
    ASSERT_EQ(track.output_buffer.size(), 1u);
    ASSERT_EQ(track.process_buffer.size(), 1u);
    EXPECT_EQ(track.process_buffer[0].size(), 128u);
}

TEST(TrackBuffers, RebuildIsDeferredWithoutABlockSize) {
    FakeAudioConfig config(44100.0, 64, 2, 2);
    Track track(0, 0, 0);
    track.audio_config = &config;
    track.resetOutputBuffer();
    const float* before = track.output_buffer[0].data();

    config.frames_per_buffer = 0;
    track.resetOutputBuffer();
    track.resetInputBuffer();
    track.resizeBuffers(2, 0);
    EXPECT_EQ(track.output_buffer[0].data(), before);
    EXPECT_TRUE(track.input_buffer.empty());

    Track detached(1, 0, 0);
    detached.resetProcessBuffer();
    EXPECT_TRUE(detached.process_buffer.empty());
}

TEST(TrackBuffers, ResizeKeepsTheReadyFlagItFound) {
    Track track(0, 0, 0);
    track.set_ready(false);
    track.resizeBuffers(2, 32);
    EXPECT_FALSE(track.ready.load());
    track.set_ready(true);
    track.resizeBuffers(2, 16);
    EXPECT_TRUE(track.ready.load());
}

TEST(TrackBlockHandshake, ABlockSeesReadyClearWhileTheTrackIsRebuilt) {
    Track track(0, 0, 0);
    track.set_ready(false);
    {
        Track::BlockRenderScope block(track);
        EXPECT_FALSE(block.track_ready());
        EXPECT_TRUE(track.is_rendering_on_this_thread());
        EXPECT_EQ(track.block_sequence.load() & 1u, 1u);
    }
    EXPECT_FALSE(track.is_rendering_on_this_thread());
    EXPECT_EQ(track.block_sequence.load() & 1u, 0u);
}

TEST(TrackBlockHandshake, ARebuildWaitsForTheBlockInFlightBeforeFreeingItsBuffers) {
    FakeAudioConfig config(44100.0, 64, 2, 2);
    Track track(0, 0, 0);
    track.audio_config = &config;
    track.resetOutputBuffer();

    std::atomic<int> stage{0};
    const float* seen_at_start = nullptr;
    const float* seen_at_end = nullptr;
    float sum = 0.0f;

    std::thread render([&] {
        Track::BlockRenderScope block(track);
        ASSERT_TRUE(block.track_ready());
        seen_at_start = track.output_buffer[0].data();
        stage.store(1);
        // Wait until the rebuild has started (it clears `ready` first), then keep using the buffer.
        while (stage.load() < 2) std::this_thread::yield();
        for (float v : track.output_buffer[0]) sum += v;
        seen_at_end = track.output_buffer[0].data();
    });
    while (stage.load() < 1) std::this_thread::yield();
    std::thread rebuild([&] { track.resetOutputBuffer(); });
    while (track.ready.load()) std::this_thread::yield();
    stage.store(2);
    render.join();
    rebuild.join();

    EXPECT_EQ(seen_at_start, seen_at_end);
    EXPECT_EQ(sum, 0.0f);
    EXPECT_NE(track.output_buffer[0].data(), nullptr);
    EXPECT_TRUE(track.ready.load());
}
