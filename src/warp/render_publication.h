// LayerWarpRenderPublication: hands finished warp renders from the warp worker to one layer. The
// generation counters and the published pointer are atomics; the layer's block render on the core
// thread is the single reader and takes no lock (a hazard slot keeps the render it holds alive);
// publishing, invalidating and the snapshot/cache bookkeeping take the publication's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "warp/layer_warp_render.h"

namespace quillvar::warp {

class LayerWarpRenderPublication {
public:
    LayerWarpRenderPublication() = default;
    ~LayerWarpRenderPublication();
    LayerWarpRenderPublication(const LayerWarpRenderPublication&) = delete;
    LayerWarpRenderPublication& operator=(const LayerWarpRenderPublication&) = delete;

    // Every change that affects the render bumps the requested generation (no lock).
    void mark_stale() { requested_generation_.fetch_add(1, std::memory_order_acq_rel); }
    uint64_t next_generation() { return requested_generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    uint64_t requested_generation() const { return requested_generation_.load(std::memory_order_acquire); }
    uint64_t published_generation() const { return published_generation_.load(std::memory_order_acquire); }
    // The newest generation whose job is over (published, failed, cancelled or dropped): whoever waits
    // for a render stops waiting once this reaches the generation it waits for.
    void mark_settled(uint64_t generation) {
        uint64_t seen = settled_generation_.load(std::memory_order_acquire);
        while (seen < generation &&
               !settled_generation_.compare_exchange_weak(seen, generation, std::memory_order_acq_rel)) {
        }
    }
    uint64_t settled_generation() const { return settled_generation_.load(std::memory_order_acquire); }

    // The lock-free read of the single reading thread. The render stays valid until the same thread
    // acquires again; null when nothing is published or the publication changed during the read.
    // Runs on the core thread inside a block: no locks, no allocation.
    const LayerWarpRender* acquire_published();

    // Drops the published render, cancels the job in flight, forgets the snapshot and the cache.
    void invalidate();
    // For the layer's destructor: the publication refuses every later publish.
    void detach();
    bool alive() const;

    // The shared copy of the clip's samples for a job; reused while clip, data address, data key and
    // sample count are unchanged.
    std::shared_ptr<const std::vector<float>> source_snapshot(const void* clip, const void* data_key,
                                                              const std::vector<float>& samples);
    std::shared_ptr<LayerWarpSegmentRenderCache> segment_cache_for(const void* key, const void* data_key);
    void set_in_flight(const std::shared_ptr<std::atomic<bool>>& cancel_flag);
    void clear_in_flight(const std::shared_ptr<std::atomic<bool>>& cancel_flag);

    // Publishes a render made for `generation` when the publication is alive and that generation is
    // still the requested one; false (render discarded) otherwise.
    bool publish(uint64_t generation, const void* clip_key, const void* data_key, uint64_t content_version,
                 double source_tempo, double target_tempo, double tempo_a, double tempo_b, double tune,
                 double output_rate, const LayerWarpRenderResult& full_render,
                 const LayerWarpRenderResult& range_render);

private:
    void reclaim_locked_();

    std::atomic<uint64_t> requested_generation_{0};
    std::atomic<uint64_t> published_generation_{0};
    std::atomic<uint64_t> settled_generation_{0};
    std::atomic<LayerWarpRender*> published_{nullptr};
    bool alive_ = true;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::unique_ptr<LayerWarpRender> current_;
    std::vector<std::unique_ptr<LayerWarpRender>> retired_;
    std::atomic<LayerWarpRender*> reader_slot_{nullptr};  // written only by the reading thread
    const void* snapshot_clip_ = nullptr;
    const void* snapshot_data_address_ = nullptr;
    const void* snapshot_data_key_ = nullptr;
    std::size_t snapshot_sample_count_ = 0;
    std::shared_ptr<const std::vector<float>> snapshot_;
    std::shared_ptr<LayerWarpSegmentRenderCache> segment_cache_;
    std::shared_ptr<std::atomic<bool>> in_flight_cancel_;
};

}  // namespace quillvar::warp
