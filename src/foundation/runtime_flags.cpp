/*
 * One atomic, initially false, carries the flag between threads.
 */
#include "foundation/runtime_flags.h"

#include <atomic>

namespace {
std::atomic<bool> g_app_shutting_down{false};
}

bool IsAppShuttingDown() { return g_app_shutting_down.load(std::memory_order_acquire); }

void SetAppShuttingDown(bool shutting_down) {
    // A reader that loads this value also sees the caller's earlier writes.
    g_app_shutting_down.store(shutting_down, std::memory_order_release);
}
