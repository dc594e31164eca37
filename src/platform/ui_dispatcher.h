// The user-interface thread's message loop: one boost::asio::io_context that the main thread runs,
// with the dispatcher's three kinds of message on top of it: a wake-up that any thread may post,
// periodic timers keyed by an id, and a quit request carrying an exit code. It stands in for the
// message-only dispatcher window and the thread's message queue. The page connection's sockets run
// on the same context, so their handlers are delivered on the same thread.
//
// Thread rules: PostWake, PostQuit and io_context() may be used from any thread; everything else
// only on the thread that constructed the dispatcher (the user-interface thread).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <thread>

namespace boost::asio {
class io_context;
}

class UiDispatcher {
public:
    // Called with the context of a failure ("main loop", "pending UI flush") and the exception, or
    // null for one that is not a std::exception.
    using ExceptionSink = std::function<void(const char* context, const std::exception* e)>;

    UiDispatcher();
    ~UiDispatcher();
    UiDispatcher(const UiDispatcher&) = delete;
    UiDispatcher& operator=(const UiDispatcher&) = delete;

    boost::asio::io_context& io_context();

    // The window procedure: what a wake-up and a timer tick do. Empty handlers ignore them.
    void SetHandlers(std::function<void()> on_wake, std::function<void(uint64_t timer_id)> on_timer);
    void ClearHandlers();

    // Runs the loop on the calling thread until a quit is requested; returns the quit's exit code. An
    // exception that escapes a handler goes to `sink` with the context "main loop", and the loop
    // goes on.
    int Run(const ExceptionSink& sink);

    // On the user-interface thread: ends the loop after the handler that is running. From any other
    // thread: posts the request, which ends the loop when it is handled.
    void PostQuit(int exit_code);
    bool quit_requested() const;

    // Asks the loop to call the wake handler once. Several posts may be coalesced by the handler
    // itself (it drains a queue); each one is delivered.
    void PostWake();

    // A timer that calls the timer handler with `id` every `period_ms` (at least 1) until it is
    // killed; setting an id again restarts it. False when the period cannot be armed.
    bool SetTimer(uint64_t id, int32_t period_ms);
    void KillTimer(uint64_t id);
    bool HasTimer(uint64_t id) const;

    // Delivers what is waiting, in up to six passes, without blocking. Outside the loop (at
    // shut-down) this runs every ready handler of the context; inside a handler, where the context
    // cannot be run again, it delivers the pending wake-ups. Exceptions go to `sink` with the
    // context "pending UI flush". A quit requested meanwhile stays requested.
    void PumpPending(const ExceptionSink& sink);

    // Delivers the listed signals to `handler` on the loop, one call per signal received. Signals
    // that arrive before the loop runs wait for it. The signals are blocked in the calling thread
    // and must be in every other thread of the process: none of them is ever interrupted by them.
    // False when they cannot be read (no descriptor left): they are then unblocked in the calling
    // thread and take their default action.
    bool WatchSignals(std::initializer_list<int> signals, std::function<void(int)> handler);
    void StopWatchingSignals();

    bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::thread::id owner_;
};
