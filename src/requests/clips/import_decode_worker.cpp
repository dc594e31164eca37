// The dropped-file decode thread: one queue, one thread started on first use. The worker thread runs
// the jobs; any thread queues them.
#include "requests/clips/import_decode_worker.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "foundation/logging.h"
#include "foundation/ui_runtime.h"

namespace {

class ImportDecodeWorker {
public:
    ~ImportDecodeWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void Queue(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { Run_(); });
        wake_.notify_one();
    }

private:
    void Run_() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                QV_LOG(1) << "[DIAG] ImportDecodeJobFailed error=" << e.what() << std::endl;
            } catch (...) {
                QV_LOG(1) << "[DIAG] ImportDecodeJobFailed error=unknown" << std::endl;
            }
            // A decode leaves the file's bytes and the decoder's working memory freed in this
            // thread's arena, where the allocator would keep them for ever: a session imports rarely,
            // so the pages go back to the system after each job.
            ::malloc_trim(0);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    bool stopping_ = false;
};

ImportDecodeWorker& Worker() {
    static ImportDecodeWorker worker;
    return worker;
}

}  // namespace

bool ImportDecodeRunsInBackground() { return GetUiRuntimeIsUiThreadHook() != nullptr && IsUiThread(); }

void QueueImportDecodeJob(std::function<void()> job) { Worker().Queue(std::move(job)); }
