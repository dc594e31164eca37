// AudioClip: default names, path parts, the use counter and the peak overview with its cache.
#include "tracks/audio_clip.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace {

TEST(AudioClip, EveryConstructorStartsAsClipMinusOneAndTakesItsIdName) {
    const float data[] = {0.1f, 0.2f, 0.3f, 0.4f};
    AudioClip moved(std::vector<float>{0.1f, 0.2f}, 1, 2, 44100);
    AudioClip empty(2);
    AudioClip copied(data, 2, 2, 48000.0);
    for (AudioClip* c : {&moved, &empty, &copied}) {
        EXPECT_EQ(c->id, -1);
        EXPECT_EQ(c->name, "Clip_-1");
        c->set_id(5);
        EXPECT_EQ(c->name, "Clip_5");
    }
    EXPECT_EQ(moved.samples.size(), 2u);
    EXPECT_EQ(moved.sample_rate, 44100.0);
    EXPECT_EQ(empty.channels, 2);
    EXPECT_EQ(empty.length, 0);
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(copied.samples, std::vector<float>(data, data + 4));
    EXPECT_EQ(copied.sample_rate, 48000.0);
}

TEST(AudioClip, PointerConstructorCopiesOnlyAPositiveShape) {
    const float data[] = {1.0f, 2.0f};
    struct Case {
        const float* samples;
        int32_t channels;
        int32_t length;
        size_t expected;
    };
    const Case cases[] = {
        {data, 1, 2, 2}, {data, 0, 2, 0}, {data, 2, 0, 0}, {data, -1, 2, 0}, {nullptr, 1, 2, 0}};
    for (const Case& c : cases) {
        AudioClip clip(c.samples, c.channels, c.length, 44100.0);
        EXPECT_EQ(clip.samples.size(), c.expected) << c.channels << "x" << c.length;
    }
}

TEST(AudioClip, FilePathIsSplitAndTheStemNamesTheClip) {
    AudioClip clip(1);
    clip.set_file_path("/music/takes/loop.take.wav");
    EXPECT_EQ(clip.full_path, "/music/takes/loop.take.wav");
    EXPECT_EQ(clip.folder, "/music/takes");
    EXPECT_EQ(clip.file_name, "loop.take.wav");
    EXPECT_EQ(clip.stem, "loop.take");
    clip.set_id(5);
    EXPECT_EQ(clip.id, 5);
    EXPECT_EQ(clip.name, "loop.take");
    clip.set_name("Kick");
    EXPECT_EQ(clip.name, "Kick");

    clip.set_file_path(nullptr);
    EXPECT_TRUE(clip.full_path.empty() && clip.folder.empty() && clip.file_name.empty() && clip.stem.empty());
    clip.set_id(7);
    EXPECT_EQ(clip.name, "Clip_7");
}

TEST(AudioClip, UseCounterNeverGoesBelowZero) {
    AudioClip clip(1);
    EXPECT_FALSE(clip.is_in_use());
    EXPECT_EQ(clip.release_use(), 0);
    EXPECT_EQ(clip.use_counter.load(), 0);
    clip.add_use();
    clip.add_use();
    EXPECT_TRUE(clip.is_in_use());
    EXPECT_EQ(clip.release_use(), 2);
    EXPECT_EQ(clip.release_use(), 1);
    EXPECT_EQ(clip.release_use(), 0);
    EXPECT_FALSE(clip.is_in_use());

    // Many threads adding and releasing leave the count exactly balanced.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&clip] {
            for (int i = 0; i < 10000; ++i) {
                clip.add_use();
                clip.release_use();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clip.use_counter.load(), 0);
}

// A stereo clip whose channel 0 is the frame number and channel 1 its negation.
AudioClip RampClip(int frames) {
    std::vector<float> s;
    for (int f = 0; f < frames; ++f) {
        s.push_back(static_cast<float>(f));
        s.push_back(-static_cast<float>(f));
    }
    return AudioClip(std::move(s), 2, frames, 44100);
}

TEST(AudioClip, PeaksCoverTheRequestedRangeInBuckets) {
    AudioClip clip = RampClip(10);
    std::vector<float> p0, p1;

    // More buckets than frames: one bucket per frame.
    clip.compute_peaks(1000, 0, 0, p0, p1);
    ASSERT_EQ(p0.size(), 20u);
    ASSERT_EQ(p1.size(), 20u);
    EXPECT_EQ(p0[18], 9.0f);
    EXPECT_EQ(p1[19], -9.0f);

    struct Case {
        int32_t buckets;
        uint64_t first;
        uint64_t end;
        std::vector<float> expect0;
    };
    const Case cases[] = {
        // step 10/3: buckets [0,3) [3,6) [6,10)
        {3, 0, 0, {0, 2, 3, 5, 6, 9}},
        {2, 4, 8, {4, 5, 6, 7}},
        {1, 2, 500, {2, 9}},      // an end beyond the clip means the clip's end
        {4, 8, 0, {8, 8, 9, 9}},  // fewer frames than buckets
        {3, 10, 0, {}},           // start at the end: nothing
        {3, 6, 6, {}},
        {3, 7, 5, {}},
        {0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        clip.compute_peaks(c.buckets, c.first, c.end, p0, p1);
        EXPECT_EQ(p0, c.expect0) << c.buckets << " buckets over " << c.first << ".." << c.end;
        EXPECT_EQ(p1.size(), p0.size());
    }

    AudioClip empty(2);
    p0 = {1.0f};
    p1 = {1.0f};
    empty.compute_peaks(16, 0, 0, p0, p1);
    EXPECT_TRUE(p0.empty() && p1.empty());
}

TEST(AudioClip, MonoPeaksLeaveTheSecondOutputEmptyAndNonFiniteBucketsGiveZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    AudioClip clip(std::vector<float>{0.5f, nan, -0.25f, 0.75f, 0.1f, -inf, 0.2f, 0.3f}, 1, 8, 44100);
    std::vector<float> p0, p1;
    clip.compute_peaks(4, 0, 0, p0, p1);
    EXPECT_EQ(p0, (std::vector<float>{0, 0, -0.25f, 0.75f, 0, 0, 0.2f, 0.3f}));
    EXPECT_TRUE(p1.empty());

    // A NaN that is not the bucket's first sample must not hide behind its neighbours.
    AudioClip late(std::vector<float>{0.1f, 0.9f, nan, -0.9f}, 1, 4, 44100);
    late.compute_peaks(1, 0, 0, p0, p1);
    EXPECT_EQ(p0, (std::vector<float>{0, 0}));
}

TEST(AudioClip, CachedPeaksAreReusedUntilTheLengthChanges) {
    AudioClip clip = RampClip(2048);
    std::vector<float> a0, a1, b0, b1;
    ASSERT_TRUE(clip.get_peaks(512, a0, a1));
    ASSERT_EQ(a0.size(), 1024u);
    EXPECT_EQ(clip.peak_cache_buckets, 512);
    EXPECT_EQ(clip.peak_cache_frames, 2048u);
    EXPECT_EQ(clip.peak_cache_channels, 2);

    // Changing a sample without telling the clip shows whether the second answer came from the cache.
    clip.samples[0] = -100.0f;
    ASSERT_TRUE(clip.get_peaks(512, b0, b1));
    EXPECT_EQ(b0, a0);
    EXPECT_EQ(b1, a1);

    clip.set_length_frames(2047);
    EXPECT_EQ(clip.peak_cache_buckets, 0);
    EXPECT_TRUE(clip.peaks0.empty() && clip.peaks1.empty());
    ASSERT_TRUE(clip.get_peaks(512, b0, b1));
    EXPECT_EQ(b0[0], -100.0f);

    // Setting the same length again keeps the cache.
    clip.set_length_frames(2047);
    EXPECT_EQ(clip.peak_cache_buckets, 512);

    AudioClip empty(1);
    b0 = {1.0f};
    EXPECT_FALSE(empty.get_peaks(512, b0, b1));
    EXPECT_TRUE(b0.empty());
    EXPECT_FALSE(clip.get_peaks(0, b0, b1));
}

TEST(AudioClip, PeaksMayBeAskedWhileTheLengthChanges) {
    // The user-interface thread reads peaks while the core thread ends recordings; the peak mutex
    // keeps the cache whole (run under the thread sanitizer to see a race).
    AudioClip clip = RampClip(4096);
    std::thread reader([&clip] {
        std::vector<float> p0, p1;
        for (int i = 0; i < 500; ++i) {
            ASSERT_TRUE(clip.get_peaks(64 + i % 3, p0, p1));
            ASSERT_EQ(p0.size(), p1.size());
        }
    });
    for (int i = 0; i < 500; ++i) clip.set_length_frames(4096 - i % 2);
    reader.join();
}

}  // namespace
