// LayerWarpRenderPublication. The reader side (acquire_published) runs on the core thread inside a
// block; everything else runs on the core thread or the warp worker under the publication's mutex.
#include "warp/render_publication.h"

#include <algorithm>

namespace quillvar::warp {

// Passes finished renders to the layer's block render and frees old ones once the reader has let
// go of them. Publishing swaps the new render into an atomic pointer and retires the former one,
// while the reader announces the pointer it read in a hazard slot and then checks that it is still
// published. Reclaiming inspects that slot, so the published pointer must change before the slot
// is read. A render made for an outdated generation is refused, and invalidating drops whatever is
// published.
LayerWarpRenderPublication::~LayerWarpRenderPublication() {
    published_.store(nullptr);
    reader_slot_.store(nullptr);
}

const LayerWarpRender* LayerWarpRenderPublication::acquire_published() {
    // Only this reader ever sets the slot, so it knows when there is nothing to release: most layers
    // have no render, and a locked exchange per layer and block adds up over thousands of layers.
    if (reader_slot_.load(std::memory_order_relaxed) != nullptr) reader_slot_.exchange(nullptr);
    const uint64_t g = published_generation_.load();
    if (g == 0) return nullptr;
    LayerWarpRender* r = published_.load();
    if (r == nullptr) return nullptr;
    // Announce the render before re-checking: a publisher that reclaims after our exchange sees it.
    reader_slot_.exchange(r);
    // If render A was read and a publish swapped in B before the slot was set, A may already be
    // freed. The check then fails, this call returns null, and a later call can pick up B.
    if (published_.load() == r && published_generation_.load() == g) return r;
    reader_slot_.exchange(nullptr);
    return nullptr;
}

// The caller holds mutex_ and has already changed published_. With an empty slot every retired
// render is freed, otherwise all but the held one, which waits for a later pass.
void LayerWarpRenderPublication::reclaim_locked_() {
    LayerWarpRender* held = reader_slot_.load();
    retired_.erase(
        std::remove_if(retired_.begin(), retired_.end(),
                       [held](const std::unique_ptr<LayerWarpRender>& r) { return r.get() != held; }),
        retired_.end());
}

void LayerWarpRenderPublication::invalidate() {
    // Bumped before the lock is taken, so a publish that gets the mutex later sees the new
    // generation and refuses; one that got it earlier is undone below.
    requested_generation_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_flight_cancel_) in_flight_cancel_->store(true);
    published_.store(nullptr);
    published_generation_.store(0);
    // A render the reader still holds stays in current_; the next publish moves it to retired_.
    if (current_ && current_.get() != reader_slot_.load()) {
        current_.reset();
    }
    snapshot_clip_ = nullptr;
    snapshot_data_address_ = nullptr;
    snapshot_data_key_ = nullptr;
    snapshot_sample_count_ = 0;
    snapshot_.reset();
    segment_cache_.reset();
    reclaim_locked_();
}

void LayerWarpRenderPublication::detach() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        alive_ = false;
    }
    // invalidate takes the same non-recursive mutex, hence the inner scope above.
    invalidate();
}

bool LayerWarpRenderPublication::alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_;
}

std::shared_ptr<const std::vector<float>> LayerWarpRenderPublication::source_snapshot(
    const void* clip, const void* data_key, const std::vector<float>& samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only addresses, key and size are compared, not the samples, so data changed in place needs a
    // new data_key or an invalidate to be copied again.
    if (snapshot_ && snapshot_clip_ == clip && snapshot_data_address_ == samples.data() &&
        snapshot_data_key_ == data_key && snapshot_sample_count_ == samples.size()) {
        return snapshot_;
    }
    snapshot_ = std::make_shared<const std::vector<float>>(samples);
    snapshot_clip_ = clip;
    snapshot_data_address_ = samples.data();
    snapshot_data_key_ = data_key;
    snapshot_sample_count_ = samples.size();
    return snapshot_;
}

std::shared_ptr<LayerWarpSegmentRenderCache> LayerWarpRenderPublication::segment_cache_for(
    const void* key, const void* data_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (segment_cache_ && segment_cache_->key == key && segment_cache_->data_key == data_key)
        return segment_cache_;
    // Only one cache is kept. A job still using the old one holds its own reference.
    segment_cache_ = std::make_shared<LayerWarpSegmentRenderCache>();
    segment_cache_->key = key;
    segment_cache_->data_key = data_key;
    return segment_cache_;
}

void LayerWarpRenderPublication::set_in_flight(const std::shared_ptr<std::atomic<bool>>& cancel_flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (alive_) {
        in_flight_cancel_ = cancel_flag;
    } else if (cancel_flag) {
        // The invalidate in detach may already have run, so a job registering now is cancelled
        // here.
        cancel_flag->store(true);
    }
}

void LayerWarpRenderPublication::clear_in_flight(const std::shared_ptr<std::atomic<bool>>& cancel_flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_flight_cancel_ == cancel_flag) in_flight_cancel_.reset();
}

bool LayerWarpRenderPublication::publish(uint64_t generation, const void* clip_key, const void* data_key,
                                         uint64_t content_version, double source_tempo, double target_tempo,
                                         double tempo_a, double tempo_b, double tune, double output_rate,
                                         const LayerWarpRenderResult& full_render,
                                         const LayerWarpRenderResult& range_render) {
    if (!alive() || generation != requested_generation()) return false;
    auto render = std::make_unique<LayerWarpRender>();
    render->generation = generation;
    render->clip_key = clip_key;
    render->data_key = data_key;
    render->content_version = content_version;
    render->source_tempo = source_tempo;
    render->target_tempo = target_tempo;
    render->tempo_a = tempo_a;
    render->tempo_b = tempo_b;
    render->tune = tune;
    render->output_sample_rate = output_rate;
    render->full_render = full_render;
    render->range_render = range_render;

    std::lock_guard<std::mutex> lock(mutex_);
    // The first check merely saves building a useless render. This one decides, because the state
    // can change until the mutex is held: a job for generation 7 fails here once a newer request
    // made it 8.
    if (!alive_ || generation != requested_generation()) return false;
    if (current_) retired_.push_back(std::move(current_));
    current_ = std::move(render);
    published_.exchange(current_.get());
    published_generation_.store(generation);
    reclaim_locked_();
    return true;
}

}  // namespace quillvar::warp
