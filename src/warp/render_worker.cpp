// LayerWarpRenderWorker. submit, cancel_jobs_for and shutdown run on the core thread (shutdown from
// the owner's destructor); thread_main_ is the worker thread. The worker mutex and a publication's
// mutex are never held together.
#include "warp/render_worker.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "foundation/logging.h"
#include "warp/layer_warp_renderer.h"

namespace quillvar::warp {

// Runs warp render jobs on one thread, which sleeps until a job is queued or shutdown sets the
// stop flag. The queue, the stop flag and the record of the running job share the worker mutex,
// which is released while a job renders. Cancelling is cooperative: a running job has its flag set
// but still goes through the rest of the loop, where the flag and the generation decide whether
// its result is published. Shutdown joins the thread, so it waits for that job to leave the loop.
LayerWarpRenderWorker::LayerWarpRenderWorker() {
    thread_ = std::thread([this] { thread_main_(); });
}

LayerWarpRenderWorker::~LayerWarpRenderWorker() {
    // After an explicit shutdown the thread is no longer joinable and nothing is left to do.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) shutdown();
}

std::size_t LayerWarpRenderWorker::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

// Called with the worker mutex held. Queued jobs are settled and removed here; the running one
// only gets its flag set, and the worker settles it at the end of its loop. Settling uses atomics
// alone, so no publication mutex is taken.
void LayerWarpRenderWorker::cancel_locked_(const LayerWarpRenderPublication* publication) {
    if (current_publication_ == publication && current_cancel_) current_cancel_->store(true);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->publication.get() == publication) {
            if (it->cancel_flag) it->cancel_flag->store(true);
            // The job can never publish; the restore wait must not wait for it.
            it->publication->mark_settled(it->generation);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

void LayerWarpRenderWorker::submit(LayerWarpRenderJob job) {
    if (!job.publication || job.generation == 0 || !job.source || job.source->empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        // The worker dereferences the flag without a check, so it must exist before the job is
        // queued.
        if (!job.cancel_flag) job.cancel_flag = std::make_shared<std::atomic<bool>>(false);
        // Must come before the push, or the new job would be cancelled along with the older ones.
        cancel_locked_(job.publication.get());
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void LayerWarpRenderWorker::cancel_jobs_for(const std::shared_ptr<LayerWarpRenderPublication>& publication) {
    if (!publication) return;
    // Marked stale first, so that a running job already past its last look at the cancel flag is
    // still refused by publish.
    publication->mark_stale();
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_locked_(publication.get());
}

void LayerWarpRenderWorker::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        if (current_cancel_) current_cancel_->store(true);
        for (LayerWarpRenderJob& job : queue_) {
            if (job.cancel_flag) job.cancel_flag->store(true);
        }
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // A thread joining itself would wait forever. The stop flag is already set at this point,
        // so the loop still ends.
        if (std::this_thread::get_id() == thread_.get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    current_cancel_.reset();
    current_publication_ = nullptr;
    queue_.clear();
}

void LayerWarpRenderWorker::thread_main_() {
    for (;;) {
        LayerWarpRenderJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Stopping takes precedence over jobs still in the queue.
            if (stop_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // A raw pointer is enough because it is only compared, and the job keeps the
            // publication alive until the pointer is cleared.
            current_publication_ = job.publication.get();
            current_cancel_ = job.cancel_flag;
        }
        LayerWarpRenderPublication& pub = *job.publication;
        std::atomic<bool>& cancel = *job.cancel_flag;
        // Registered before the generation is checked: an invalidate that ran earlier shows up as
        // a changed generation, and a later one finds the flag to set.
        pub.set_in_flight(job.cancel_flag);
        bool ok = false;
        LayerWarpRenderResult full, range;
        try {
            if (pub.alive() && pub.requested_generation() == job.generation) {
                // Both raw pointers stay valid during the render because the job owns what they
                // point to.
                job.request.source_samples = job.source.get();
                job.request.cancel_flag = job.cancel_flag.get();
                // Without a clip key the address of the samples serves instead, so jobs sharing
                // one snapshot also share the cache.
                const void* key =
                    job.clip_key != nullptr ? job.clip_key : static_cast<const void*>(job.source.get());
                std::shared_ptr<LayerWarpSegmentRenderCache> cache = pub.segment_cache_for(key, job.data_key);
                std::string error;
                ok = RenderLayerWarp(job.request, full, error, &cache->entries);
                // The range render is optional: if it returns false, an empty result takes its
                // place and the full render can still be published.
                if (ok && job.range_render && !cancel.load()) {
                    LayerWarpRenderRequest ranged = job.request;
                    ranged.source_range_enabled = true;
                    ranged.source_range_start = job.range_start;
                    ranged.source_range_end = job.range_end;
                    ranged.wrap_source_range = false;
                    // Without the cache: it keeps one render's pieces, and those of the main loop are the
                    // ones the next marker edit can reuse.
                    if (!RenderLayerWarp(ranged, range, error, nullptr)) range = LayerWarpRenderResult{};
                }
                // Counts finished attempts, including those that returned false, but not jobs
                // skipped as outdated or ended by an exception.
                rendered_.fetch_add(1, std::memory_order_acq_rel);
            }
        } catch (const std::exception& e) {
            ok = false;
            QV_LOG(1) << "[WARP] render failed on the warp worker: " << e.what() << std::endl;
        } catch (...) {
            ok = false;
            QV_LOG(1) << "[WARP] render failed on the warp worker" << std::endl;
        }
        // From here on invalidate no longer reaches this job's flag; the generation check in
        // publish catches it instead.
        pub.clear_in_flight(job.cancel_flag);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (current_cancel_ == job.cancel_flag) {
                current_cancel_.reset();
                current_publication_ = nullptr;
            }
        }
        bool published = false;
        if (ok && !cancel.load()) {
            try {
                published =
                    pub.publish(job.generation, job.clip_key, job.data_key, job.content_version,
                                job.request.source_tempo, job.request.target_tempo, job.tempo_a, job.tempo_b,
                                job.request.tune, job.request.output_sample_rate, full, range);
            } catch (const std::exception& e) {
                QV_LOG(1) << "[WARP] render could not be published: " << e.what() << std::endl;
            }
        }
        if (published) {
            published_.fetch_add(1, std::memory_order_acq_rel);
        } else {
            // Outdated and cancelled jobs count here too, not just render errors.
            failed_.fetch_add(1, std::memory_order_acq_rel);
        }
        // Settled after publishing, so whoever sees this generation reached finds a successful
        // render already in place.
        pub.mark_settled(job.generation);
    }
}

}  // namespace quillvar::warp
