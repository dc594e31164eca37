// LayerWarpRenderWorker: the one background thread that renders layer warps. The core thread submits
// and cancels jobs; the worker renders them first in, first out and publishes each finished render to
// its layer's publication while the generation it was made for is still the requested one. A newer
// job for the same layer supersedes the queued and running ones, so stale renders never queue up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "warp/render_publication.h"
#include "warp/warp_render_plan.h"

namespace quillvar::warp {

struct LayerWarpRenderJob {
    std::shared_ptr<LayerWarpRenderPublication> publication;
    uint64_t generation = 0;  // from LayerWarpRenderPublication::next_generation; never 0
    const void* clip_key = nullptr;
    const void* data_key = nullptr;
    uint64_t content_version = 0;  // the layer's material version the job was made from
    std::shared_ptr<const std::vector<float>> source;
    std::shared_ptr<std::atomic<bool>> cancel_flag;  // created by submit when missing
    double tempo_a = 120.0;                          // the song tempo the render is made for
    double tempo_b = 120.0;                          // the layer's playback tempo
    LayerWarpRenderRequest request;                  // source and cancel pointers are filled by the worker
    bool range_render = false;                       // also render [range_start, range_end) of the source
    int64_t range_start = 0;
    int64_t range_end = 0;
};

class LayerWarpRenderWorker {
public:
    // Starts the thread; throws std::system_error when it cannot.
    LayerWarpRenderWorker();
    ~LayerWarpRenderWorker();
    LayerWarpRenderWorker(const LayerWarpRenderWorker&) = delete;
    LayerWarpRenderWorker& operator=(const LayerWarpRenderWorker&) = delete;

    // Core thread. Jobs without publication, generation or source are dropped silently.
    void submit(LayerWarpRenderJob job);
    // Core thread: the publication's running and queued jobs are cancelled and can no longer publish.
    void cancel_jobs_for(const std::shared_ptr<LayerWarpRenderPublication>& publication);
    // From the owner; never from the worker thread (std::system_error, resource deadlock).
    void shutdown();

    // Statistics for tests and diagnostics.
    uint64_t rendered() const { return rendered_.load(std::memory_order_acquire); }
    uint64_t published() const { return published_.load(std::memory_order_acquire); }
    uint64_t failed() const { return failed_.load(std::memory_order_acquire); }
    std::size_t queued() const;

private:
    void thread_main_();
    void cancel_locked_(const LayerWarpRenderPublication* publication);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<LayerWarpRenderJob> queue_;
    const LayerWarpRenderPublication* current_publication_ = nullptr;
    std::shared_ptr<std::atomic<bool>> current_cancel_;
    bool stop_ = false;
    std::atomic<uint64_t> rendered_{0};
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> failed_{0};
    std::thread thread_;
};

}  // namespace quillvar::warp
