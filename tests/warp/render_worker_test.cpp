// The warp worker: renders off the caller's thread, supersedes and cancels stale jobs, and publishes
// only the generation a layer still wants.
#include "warp/render_worker.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../test_wait.h"

using namespace quillvar::warp;

namespace {

// A steady tone of amplitude 0.3, about 351 Hz at 44100 Hz (0.05 * 44100 / 2π). It is shared and
// const, so a job can keep it alive after the caller has let go.
std::shared_ptr<const std::vector<float>> Source(int64_t frames) {
    auto s = std::make_shared<std::vector<float>>(frames);
    for (int64_t i = 0; i < frames; ++i)
        (*s)[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return s;
}

// A job that stretches (so it runs the phase vocoder, long enough to be caught running).
LayerWarpRenderJob Job(const std::shared_ptr<LayerWarpRenderPublication>& pub,
                       const std::shared_ptr<const std::vector<float>>& source, double target_tempo) {
    LayerWarpRenderJob job;
    job.publication = pub;
    // Drawing a generation changes the publication: building a job already outdates earlier jobs
    // for the same one, even before it is submitted.
    job.generation = pub->next_generation();
    job.source = source;
    job.content_version = 1;
    job.request.frame_count = static_cast<int64_t>(source->size());
    job.request.channel_count = 1;
    job.request.source_sample_rate = 44100.0;
    job.request.target_tempo = target_tempo;
    return job;
}

}  // namespace

TEST(LayerWarpRenderWorker, PublishesOffTheCallingThread) {
    LayerWarpRenderWorker worker;
    auto pub = std::make_shared<LayerWarpRenderPublication>();
    LayerWarpRenderJob job = Job(pub, Source(44100), 100.0);
    // Copied out first, because the job is moved into the worker on the next line.
    const uint64_t g = job.generation;
    worker.submit(std::move(job));
    ASSERT_TRUE(WaitUntil([&] { return pub->published_generation() == g; }));
    const LayerWarpRender* r = pub->acquire_published();
    ASSERT_NE(r, nullptr);
    EXPECT_DOUBLE_EQ(r->target_tempo, 100.0);
    EXPECT_TRUE(r->full_render.usable());
    // 44100 frames at the default source tempo of 120, slowed to 100, last 44100 * 120 / 100 =
    // 52920 frames.
    EXPECT_EQ(r->full_render.frame_count, 52920u);
    EXPECT_EQ(pub->settled_generation(), g);
}

TEST(LayerWarpRenderWorker, ANewerJobSupersedesTheRunningOne) {
    LayerWarpRenderWorker worker;
    auto pub = std::make_shared<LayerWarpRenderPublication>();
    // Two minutes of audio, so that the first render is still running when the second job arrives.
    const auto long_source = Source(44100 * 120);
    LayerWarpRenderJob first = Job(pub, long_source, 90.0);
    auto first_flag = std::make_shared<std::atomic<bool>>(false);
    first.cancel_flag = first_flag;
    worker.submit(std::move(first));
    // An empty queue means the worker has taken the first job. Without this wait the second job
    // might replace one that was still queued, and the running case would go untested.
    ASSERT_TRUE(WaitUntil([&] { return worker.queued() == 0; }));
    LayerWarpRenderJob second = Job(pub, Source(44100), 110.0);
    const uint64_t g2 = second.generation;
    worker.submit(std::move(second));
    // Read without waiting, so submit must have raised the flag by the time it returns.
    EXPECT_TRUE(first_flag->load()) << "the running render is told to stop";
    ASSERT_TRUE(WaitUntil([&] { return pub->published_generation() == g2; }));
    EXPECT_DOUBLE_EQ(pub->acquire_published()->target_tempo, 110.0);
    // One publish in total shows that the first render did not slip in before the second.
    EXPECT_EQ(worker.published(), 1u);
}

TEST(LayerWarpRenderWorker, AChangeDuringTheRenderKeepsItFromPublishing) {
    LayerWarpRenderWorker worker;
    auto pub = std::make_shared<LayerWarpRenderPublication>();
    LayerWarpRenderJob job = Job(pub, Source(44100 * 60), 90.0);
    const uint64_t g = job.generation;
    worker.submit(std::move(job));
    ASSERT_TRUE(WaitUntil([&] { return worker.queued() == 0; }));
    // The queue is empty at this point, so the cancel has to reach the job that is already being
    // rendered.
    worker.cancel_jobs_for(pub);
    ASSERT_TRUE(WaitUntil([&] { return pub->settled_generation() >= g; }))
        << "a cancelled job still ends, so nobody waits for it for ever";
    // Means something only after the wait above: until the job has settled, a zero could just be a
    // render that is not finished yet.
    EXPECT_EQ(pub->published_generation(), 0u);
    EXPECT_EQ(pub->acquire_published(), nullptr);
}

TEST(LayerWarpRenderWorker, DetachedPublicationsAndBadJobsAreSkipped) {
    LayerWarpRenderWorker worker;
    auto pub = std::make_shared<LayerWarpRenderPublication>();
    LayerWarpRenderJob job = Job(pub, Source(4410), 120.0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    job.cancel_flag = flag;
    const uint64_t g = job.generation;
    // Detached before the submit, so the worker is handed a job whose publication is already
    // closed. The job must still settle and its flag must still be raised, or a waiter would hang.
    pub->detach();
    worker.submit(std::move(job));
    ASSERT_TRUE(WaitUntil([&] { return pub->settled_generation() >= g; }));
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(pub->published_generation(), 0u);

    auto live = std::make_shared<LayerWarpRenderPublication>();
    // An empty source leaves nothing to render. Generation 0, used by the next job, is what an
    // unpublished layer reports, so it cannot identify a render. Neither job may stay in the
    // queue.
    LayerWarpRenderJob empty = Job(live, std::make_shared<const std::vector<float>>(), 120.0);
    worker.submit(std::move(empty));
    LayerWarpRenderJob zero = Job(live, Source(4410), 120.0);
    zero.generation = 0;
    worker.submit(std::move(zero));
    EXPECT_EQ(worker.queued(), 0u);
}

TEST(LayerWarpRenderWorker, ShutdownRendersNothingMoreAndJoins) {
    auto worker = std::make_unique<LayerWarpRenderWorker>();
    std::vector<std::shared_ptr<LayerWarpRenderPublication>> pubs;
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    // Each job gets its own publication, so none supersedes another and several can still be
    // waiting when shutdown comes.
    for (int i = 0; i < 4; ++i) {
        pubs.push_back(std::make_shared<LayerWarpRenderPublication>());
        LayerWarpRenderJob job = Job(pubs.back(), Source(44100 * 60), 90.0);
        flags.push_back(std::make_shared<std::atomic<bool>>(false));
        job.cancel_flag = flags.back();
        worker->submit(std::move(job));
    }
    worker->shutdown();
    // Covers waiting jobs as well as a running one: shutdown has to raise the flag of each.
    for (const auto& flag : flags) EXPECT_TRUE(flag->load());
    for (const auto& pub : pubs) EXPECT_EQ(pub->published_generation(), 0u);
    // Leaves room for the one render that may have been under way; the jobs still waiting must not
    // be started.
    EXPECT_LE(worker->rendered(), 1u);
    // A job after shutdown is dropped.
    worker->submit(Job(pubs[0], Source(4410), 120.0));
    EXPECT_EQ(worker->queued(), 0u);
    // Destroying a worker that was already shut down must work too, which is why it lives on the
    // heap and is reset explicitly.
    worker.reset();
}
