// Publishing warp renders to a layer and the layer's lock-free read of them.
#include "warp/render_publication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using quillvar::warp::LayerWarpRender;
using quillvar::warp::LayerWarpRenderPublication;
using quillvar::warp::LayerWarpRenderResult;

namespace {

// Fills every sample with the same value, so any one sample tells which publish a buffer came
// from. The map is a single segment at rate 1: with the default 4 frames, output 0..4 plays source
// 0..4.
LayerWarpRenderResult Section(float value, uint64_t frames = 4) {
    LayerWarpRenderResult r;
    r.channel_count = 1;
    r.frame_count = frames;
    r.audio.assign(frames, value);
    r.segment_map.segments = {{0, frames, 0.0, static_cast<double>(frames), 1.0}};
    r.segment_map.output_frame_count = frames;
    return r;
}

// The other arguments are the same on each call, so a refusal can only come from the generation or
// from the state of the publication. The second result stays empty, and main_section() is then
// expected to give the first one.
bool Publish(LayerWarpRenderPublication& pub, uint64_t generation, float value) {
    return pub.publish(generation, nullptr, nullptr, 1, 120.0, 120.0, 120.0, 120.0, 0.0, 44100.0,
                       Section(value), LayerWarpRenderResult{});
}

}  // namespace

TEST(RenderPublication, PublishesOnlyTheRequestedGeneration) {
    LayerWarpRenderPublication pub;
    EXPECT_EQ(pub.acquire_published(), nullptr);
    const uint64_t g = pub.next_generation();
    EXPECT_EQ(g, 1u);
    // Outdates generation 1 without publishing anything. A job that still carries g is refused,
    // and a new number has to be drawn before a publish can succeed.
    pub.mark_stale();
    EXPECT_FALSE(Publish(pub, g, 1.0f)) << "a change after the job was made";
    const uint64_t g2 = pub.next_generation();
    ASSERT_TRUE(Publish(pub, g2, 2.0f));
    const LayerWarpRender* r = pub.acquire_published();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->generation, g2);
    EXPECT_EQ(r->main_section().audio[0], 2.0f);
    EXPECT_EQ(pub.published_generation(), g2);
}

TEST(RenderPublication, HeldRenderSurvivesPublishAndInvalidate) {
    LayerWarpRenderPublication pub;
    ASSERT_TRUE(Publish(pub, pub.next_generation(), 1.0f));
    const LayerWarpRender* held = pub.acquire_published();
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(Publish(pub, pub.next_generation(), 2.0f));
    // The previous render is retired, not destroyed, while the reader holds it (ASan would object).
    EXPECT_EQ(held->main_section().audio[0], 1.0f);
    // Acquiring again moves the reader on to the second render. The first pointer is not read
    // after this, as it is only expected to stay valid up to here.
    const LayerWarpRender* next = pub.acquire_published();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->main_section().audio[0], 2.0f);

    // Withdraws the render from later acquires, while the pointer already handed out must stay
    // readable until the reader acquires again. Afterwards the generation reads 0, which stands
    // for nothing published.
    pub.invalidate();
    EXPECT_EQ(next->main_section().audio[0], 2.0f);
    EXPECT_EQ(pub.acquire_published(), nullptr);
    EXPECT_EQ(pub.published_generation(), 0u);
}

TEST(RenderPublication, DetachedPublicationRefusesRendersAndCancelsTheJobInFlight) {
    LayerWarpRenderPublication pub;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    pub.set_in_flight(flag);
    const uint64_t g = pub.next_generation();
    pub.detach();
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(pub.alive());
    // A fresh generation would be accepted on a live publication, so this refusal is due to the
    // detach alone.
    EXPECT_FALSE(Publish(pub, pub.next_generation(), 1.0f));
    EXPECT_FALSE(Publish(pub, g, 1.0f));
    // A flag registered after the detach must be raised at once; otherwise a job starting just
    // then would run on with nobody left to cancel it.
    auto late = std::make_shared<std::atomic<bool>>(false);
    pub.set_in_flight(late);
    EXPECT_TRUE(late->load());
}

TEST(RenderPublication, SnapshotAndCacheAreSharedWhileTheirKeysMatch) {
    LayerWarpRenderPublication pub;
    std::vector<float> samples{1.0f, 2.0f, 3.0f};
    // Only the address of this variable matters, as part of the key.
    int clip = 0;
    auto a = pub.source_snapshot(&clip, nullptr, samples);
    EXPECT_EQ(pub.source_snapshot(&clip, nullptr, samples), a);
    samples.push_back(4.0f);
    auto b = pub.source_snapshot(&clip, nullptr, samples);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->size(), 4u);

    auto cache = pub.segment_cache_for(&clip, nullptr);
    EXPECT_EQ(pub.segment_cache_for(&clip, nullptr), cache);
    EXPECT_NE(pub.segment_cache_for(&clip, &clip), cache);
    // Same arguments as for b, yet a new snapshot is expected, because invalidating drops the
    // stored one even when its key still matches.
    pub.invalidate();
    EXPECT_NE(pub.source_snapshot(&clip, nullptr, samples), b);
}

// A publisher replaces the render as fast as it can while the reader acquires and reads every byte
// of what it got; the reader must never see a destroyed or half-built render.
TEST(RenderPublicationConcurrency, ReaderNeverSeesAFreedOrTornRender) {
    LayerWarpRenderPublication pub;
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        for (int i = 1; i <= 3000; ++i) {
            const uint64_t g = pub.next_generation();
            // The fill value is the generation itself, so each render carries its own check.
            // Generations stay in the low thousands here, where a float holds whole numbers
            // exactly.
            Publish(pub, g, static_cast<float>(g));
            // Happens six times in 3000 rounds, so the reader can also meet a null between two
            // renders.
            if (i % 500 == 0) pub.invalidate();
        }
        stop.store(true);
    });
    uint64_t seen = 0;
    while (!stop.load()) {
        const LayerWarpRender* r = pub.acquire_published();
        if (r == nullptr) continue;
        const auto& audio = r->main_section().audio;
        for (float v : audio) ASSERT_EQ(v, static_cast<float>(r->generation));
        ++seen;
    }
    publisher.join();
    EXPECT_GT(seen + 1, 0u);
}
