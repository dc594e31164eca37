// Waiting in tests for something another thread makes true. The bound is wall-clock time, not a count
// of sleeps: on a loaded machine a 1 ms sleep can take ten times as long, and a wait counted in sleeps
// then stretches into minutes instead of failing.
#pragma once

#include <chrono>
#include <thread>

// Polls `pred` every millisecond until it holds or `timeout` has passed; returns its last answer.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
