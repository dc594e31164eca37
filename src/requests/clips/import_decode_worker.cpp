// The import decode thread: one queue, one thread started on first use, and the memory an import may
// take. The worker thread runs the jobs; any thread queues them.
#include "requests/clips/import_decode_worker.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "foundation/logging.h"
#include "foundation/ui_runtime.h"
#include "platform/memory_status.h"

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

    bool Pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return busy_ || !jobs_.empty();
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
                busy_ = true;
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
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    bool stopping_ = false;
    bool busy_ = false;
};

ImportDecodeWorker& Worker() {
    static ImportDecodeWorker worker;
    return worker;
}

}  // namespace

bool ImportDecodeRunsInBackground() { return GetUiRuntimeIsUiThreadHook() != nullptr && IsUiThread(); }

void QueueImportDecodeJob(std::function<void()> job) { Worker().Queue(std::move(job)); }

bool ImportDecodeJobsPending() { return Worker().Pending(); }

ImportMemoryBudget CurrentImportMemoryBudget() {
    ImportMemoryBudget budget;
    MemoryStatus status;
    if (!ReadMemoryStatus(status) || status.totalBytes == 0) return budget;
    budget.availableBytes = static_cast<int64_t>(status.availableBytes);
    // A sixteenth of the machine, at least 256 MiB: room for the page, the session's growth while the
    // import is placed, and the page cache a performance reads its other files through. An import
    // that would eat into it is refused rather than have the machine swap in the middle of a set.
    budget.reserveBytes = std::max<int64_t>(int64_t{256} << 20, static_cast<int64_t>(status.totalBytes / 16));
    budget.bytes = std::max<int64_t>(1, budget.availableBytes - budget.reserveBytes);
    return budget;
}

std::string InsufficientMemoryMessage(const ImportMemoryBudget& budget, int64_t needed_bytes) {
    const auto mib = [](int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); };
    // A failed allocation, with no size known beforehand.
    if (needed_bytes <= 0) return "there was not enough memory to decode the file";
    std::string text = "the file needs " + mib(needed_bytes) + " MiB of memory once decoded";
    if (budget.bytes > 0) {
        text += "; " + mib(budget.availableBytes) + " MiB are free, of which " + mib(budget.reserveBytes) +
                " MiB are kept for the rest of the system";
    }
    return text;
}
