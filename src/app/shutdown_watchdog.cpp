// The shut-down watchdog thread.
#include "app/shutdown_watchdog.h"

ShutdownWatchdog::ShutdownWatchdog(std::chrono::milliseconds period, std::function<void()> on_expired) {
    thread_ = std::thread([this, period, on_expired = std::move(on_expired)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before the first sleep and after each wake-up, so an early
        // Finish counts and a spurious wake-up does not.
        if (cv_.wait_for(lock, period, [this] { return finished_; })) return;
        // Released first, so Finish can still take the mutex while the callback runs.
        lock.unlock();
        on_expired();
    });
}

ShutdownWatchdog::~ShutdownWatchdog() {
    Finish();
    if (thread_.joinable()) thread_.join();
}

void ShutdownWatchdog::Finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    cv_.notify_all();
}
