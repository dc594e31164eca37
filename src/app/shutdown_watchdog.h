// The shut-down watchdog: a thread that ends the process when the teardown has not finished within
// its grace period (a plug-in or a driver that never returns). Started by the shut-down on the
// user-interface thread; its own thread only waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ShutdownWatchdog {
public:
    // Starts the thread; throws when it cannot be started (then nothing has been freed yet).
    // `on_expired` runs on the watchdog thread when the period passes before Finish.
    ShutdownWatchdog(std::chrono::milliseconds period, std::function<void()> on_expired);
    // Finishes (when not done yet) and waits for the thread.
    ~ShutdownWatchdog();
    ShutdownWatchdog(const ShutdownWatchdog&) = delete;
    ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

    // The teardown is over: the thread ends without acting.
    void Finish();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::thread thread_;
};
