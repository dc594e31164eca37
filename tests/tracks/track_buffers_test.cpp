// Track buffer rebuilds: shapes, deferral without a block size, and the handshake that keeps a
// rebuild from freeing buffers while a block of the track is being rendered; the fit of a track to the
// audio configuration and the rewind of its layers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/fake_audio_config.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/sampler.h"
#include "tracks/scene.h"
#include "tracks/track.h"

// Builds tracks by hand against a fake audio configuration and checks the buffers and channel
// lists that result. The reset calls take their shapes from the configuration, resizeBuffers takes
// explicit sizes, and onAudioReady also fits the channel lists, equalisers and samplers to the
// device. Rendering and rebuilding meet in two shared fields: the `ready` flag, and
// `block_sequence`, which is odd while a block is in flight. The handshake tests hold a block open
// and check that a rebuild waits for it. The last tests cover the remapping of partly opened
// inputs and the rewind of layers.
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

    // An explicit resize takes the channel count as given: one channel gives one buffer, where the
    // resets above gave two for a single output.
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
    // The address identifies the storage, so finding the same one later shows that no rebuild
    // replaced it.
    const float* before = track.output_buffer[0].data();

    // Without a block size each of the three calls must leave things alone: the output keeps its
    // storage, and the input buffer, never built here, stays empty.
    config.frames_per_buffer = 0;
    track.resetOutputBuffer();
    track.resetInputBuffer();
    track.resizeBuffers(2, 0);
    EXPECT_EQ(track.output_buffer[0].data(), before);
    EXPECT_TRUE(track.input_buffer.empty());

    // A track with no configuration at all has no shape to build from, so its buffers stay empty
    // too.
    Track detached(1, 0, 0);
    detached.resetProcessBuffer();
    EXPECT_TRUE(detached.process_buffer.empty());
}

// A resize puts back the flag value it found. Setting it unconditionally would open a track to
// rendering while its owner still holds it as not ready.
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
        // The scope opens even on a track that is not ready; the block has to ask track_ready()
        // before it uses the buffers. The inner braces end the scope so that the checks below run
        // after its destructor.
        Track::BlockRenderScope block(track);
        EXPECT_FALSE(block.track_ready());
        EXPECT_TRUE(track.is_rendering_on_this_thread());
        // The lowest bit tells whether a block is in flight: odd inside the scope, even again
        // after it.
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

    // Orders the threads: 1 means that the block is open and has read its buffer address, 2 that
    // the rebuild has cleared `ready` and the block may finish.
    std::atomic<int> stage{0};
    // These plain variables are written by the render thread and read here only after join(),
    // which makes the writes visible.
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
        // The rebuild is under way by now. If it did not wait for the scope to end, this loop
        // could read freed memory.
        for (float v : track.output_buffer[0]) sum += v;
        seen_at_end = track.output_buffer[0].data();
    });
    while (stage.load() < 1) std::this_thread::yield();
    // Started only after stage 1, so the block has already seen `ready` set. The wait that follows
    // cannot miss the cleared flag, because the rebuild cannot finish before the block ends, and
    // the block ends only after stage 2.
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

TEST(TrackAudioReady, ChannelListsFollowTheDevice) {
    struct Case {
        const char* what;
        int inputs;
        int outputs;
        std::vector<int> in;
        std::vector<int> out;
        std::vector<int> in_after;
        std::vector<int> out_after;
    };
    // With two inputs, {5, 1} loses 5 and keeps {1}, while {5, -1} loses both and becomes {0}. An
    // empty output list becomes {0, 1} on a stereo device and {0} on a mono one. With no inputs
    // the input list is kept, but with no outputs the output list becomes {0}.
    const Case cases[] = {
        {"inputs beyond the device go", 2, 2, {5, 1}, {0, 1}, {1}, {0, 1}},
        {"nothing left falls back to 0", 2, 2, {5, -1}, {0, 1}, {0}, {0, 1}},
        {"empty lists", 2, 2, {}, {}, {0}, {0, 1}},
        {"one output, empty list", 2, 1, {0}, {}, {0}, {0}},
        {"one output, stereo list", 2, 1, {0}, {0, 1}, {0}, {0}},
        {"no input device keeps the list", 0, 2, {3}, {1}, {3}, {1}},
        {"no output device", 2, 0, {1}, {2}, {1}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioConfig config(48000.0, 128, c.inputs, c.outputs);
        Track track(0, 0, 0);
        track.audio_config = &config;
        track.input_channels = c.in;
        track.output_channels = c.out;
        track.onAudioReady();
        EXPECT_EQ(track.input_channels, c.in_after);
        EXPECT_EQ(track.output_channels, c.out_after);
        EXPECT_EQ(track.input_buffer.size(), 2u);
        EXPECT_EQ(track.output_buffer.size(), std::max<size_t>(2, c.out_after.size()));
        EXPECT_EQ(track.output_buffer[0].size(), 128u);
        EXPECT_EQ(track.eq_a->sample_rate(), 48000.0);
        EXPECT_EQ(track.eq_b->sample_rate(), 48000.0);
        for (const Sampler* sampler : track.samplers) {
            // Samplers follow the length of the channel list, not the two-buffer minimum: with one
            // output they have one channel while the track has two output buffers.
            EXPECT_EQ(sampler->getNumChannels(), static_cast<int>(c.out_after.size()));
            // A block of scratch frames, not a second of them (the rate) for every voice of every track.
            EXPECT_EQ(sampler->getCapacityFrames(), 128);
        }
        EXPECT_TRUE(track.ready.load());
    }
}

TEST(TrackAudioReady, WaitsForABlockSizeAndAConfiguration) {
    FakeAudioConfig config(44100.0, 0, 2, 2);
    Track track(0, 0, 0);
    // Input 9 does not exist on a two-input device, so the list shows whether onAudioReady got as
    // far as fitting it.
    track.input_channels = {9};
    track.onAudioReady();  // no configuration
    track.audio_config = &config;
    track.onAudioReady();  // no block size yet
    EXPECT_EQ(track.input_channels, std::vector<int>{9});
    EXPECT_TRUE(track.output_buffer.empty());
    config.frames_per_buffer = 64;
    track.onAudioReady();
    EXPECT_EQ(track.input_channels, std::vector<int>{0});
    EXPECT_EQ(track.output_buffer[1].size(), 64u);
}

TEST(TrackAudioReady, PartlyOpenedInputsTakeTheFirstOpenedPair) {
    struct Case {
        const char* what;
        std::vector<int32_t> stream_map;  // per device input: its stream channel, -1 not opened
        int32_t opened;
        std::vector<int> list;
        bool remapped;
        std::vector<int> after;
    };
    const std::vector<int32_t> pair45{-1, -1, -1, -1, 0, 1, -1, -1};
    const std::vector<int32_t> split46{-1, -1, -1, -1, 0, -1, 1, -1};
    // A pair is taken only from neighbouring inputs: 4 and 5 give {4, 5}, but 4 and 6 give {4}.
    // One opened input is enough to keep a list, so {1, 5} stays although 1 is not opened.
    const Case cases[] = {
        {"inputs 4 and 5 opened", pair45, 2, {0}, true, {4, 5}},
        {"inputs 4 and 6 opened", split46, 2, {0}, true, {4}},
        {"the list already names an opened input", pair45, 2, {1, 5}, false, {1, 5}},
        {"every input opened", {0, 1, 2, 3, 4, 5, 6, 7}, 8, {0}, false, {0}},
        {"nothing opened", {-1, -1, -1, -1, -1, -1, -1, -1}, 0, {0}, false, {0}},
        {"no map", {}, 2, {0}, false, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> list = c.list;
        EXPECT_EQ(RemapInputsToOpenedChannels(list, c.stream_map, c.opened, 8), c.remapped);
        EXPECT_EQ(list, c.after);
    }
}

TEST(TrackLayers, ResetPlaybackRewindsTheSlotsInUseAndCountsThem) {
    Track track(0, 2, 1);  // 128 slots per cell
    std::vector<float> samples(200, 0.5f);
    AudioClip clip(std::move(samples), 1, 200, 44100);
    Layer* used = track.scenes[0]->layers[3];
    used->free = 0;
    used->clip = &clip;
    used->active = 1;
    used->position = 120.0f;
    // A recording layer counts as in use even without a clip, which makes two layers reset in all.
    Layer* recording = track.scenes[1]->layers[0];
    recording->recording = 1;
    // Starting at 5 shows that the call adds to the caller's counter and does not overwrite it.
    uint64_t seen = 5;
    uint64_t reset = 0;
    track.reset_layers_playback(&seen, &reset);
    EXPECT_EQ(seen, 5u + 2 * Scene::kReadySlots) << "the slots built so far, ahead of hand-outs";
    EXPECT_EQ(reset, 2u);
    EXPECT_EQ(used->position, 0.0f);
    // Both counters are optional; null must be accepted.
    track.reset_layers_playback(nullptr, nullptr);
}
