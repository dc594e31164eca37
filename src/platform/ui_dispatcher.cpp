// The user-interface thread's message loop over boost::asio. User-interface thread, except the
// posting functions.
#include "platform/ui_dispatcher.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace net = boost::asio;

namespace {
constexpr int kPumpPasses = 6;
}

struct UiDispatcher::Impl {
    struct Timer {
        explicit Timer(net::io_context& io) : timer(io) {}
        net::steady_timer timer;
        std::chrono::milliseconds period{1};
        uint64_t serial = 0;
    };

    // Declared first so that it is destroyed last: pending handlers are discarded with it, after
    // the timers and the signal set they refer to are gone.
    net::io_context io;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::function<void()> on_wake;
    std::function<void(uint64_t)> on_timer;
    std::map<uint64_t, std::unique_ptr<Timer>> timers;
    uint64_t next_serial = 1;
    // The watched signals stay blocked in every thread and are read from a descriptor on the loop:
    // no handler ever interrupts a thread, so no thread's system call fails with EINTR because a
    // close was asked (a JACK client's request to its server fails outright when interrupted).
    std::unique_ptr<net::posix::stream_descriptor> signals;
    signalfd_siginfo signal_info{};
    std::function<void(int)> on_signal;
    std::atomic<bool> quit_requested{false};
    std::atomic<int> quit_code{0};
    int run_depth = 0;

    void Arm(uint64_t id, Timer& t) {
        t.timer.expires_after(t.period);
        const uint64_t serial = t.serial;
        t.timer.async_wait([this, id, serial](const boost::system::error_code& ec) {
            if (ec) return;
            auto it = timers.find(id);
            if (it == timers.end() || it->second->serial != serial) return;
            // Re-armed before the handler runs, so a handler that kills its own timer wins.
            Arm(id, *it->second);
            if (on_timer) on_timer(id);
        });
    }

    void WaitSignal() {
        if (!signals) return;
        signals->async_read_some(net::buffer(&signal_info, sizeof signal_info),
                                 [this](const boost::system::error_code& ec, std::size_t read) {
                                     if (ec || read != sizeof signal_info) return;
                                     const int signo = static_cast<int>(signal_info.ssi_signo);
                                     WaitSignal();
                                     if (on_signal) on_signal(signo);
                                 });
    }

    void Quit(int code) {
        quit_code.store(code);
        quit_requested.store(true);
        io.stop();
    }
};

UiDispatcher::UiDispatcher() : impl_(std::make_unique<Impl>()), owner_(std::this_thread::get_id()) {
    impl_->work.emplace(net::make_work_guard(impl_->io));
}

UiDispatcher::~UiDispatcher() {
    impl_->timers.clear();
    impl_->signals.reset();
}

net::io_context& UiDispatcher::io_context() { return impl_->io; }

void UiDispatcher::SetHandlers(std::function<void()> on_wake, std::function<void(uint64_t)> on_timer) {
    impl_->on_wake = std::move(on_wake);
    impl_->on_timer = std::move(on_timer);
}

void UiDispatcher::ClearHandlers() {
    impl_->on_wake = nullptr;
    impl_->on_timer = nullptr;
}

int UiDispatcher::Run(const ExceptionSink& sink) {
    Impl& d = *impl_;
    ++d.run_depth;
    while (!d.quit_requested.load()) {
        if (d.io.stopped()) d.io.restart();
        try {
            d.io.run();
        } catch (const std::exception& e) {
            if (sink) sink("main loop", &e);
        } catch (...) {
            if (sink) sink("main loop", nullptr);
        }
    }
    --d.run_depth;
    return d.quit_code.load();
}

void UiDispatcher::PostQuit(int exit_code) {
    if (IsOwnerThread()) {
        impl_->Quit(exit_code);
        return;
    }
    Impl* d = impl_.get();
    net::post(d->io, [d, exit_code] { d->Quit(exit_code); });
}

bool UiDispatcher::quit_requested() const { return impl_->quit_requested.load(); }

void UiDispatcher::PostWake() {
    Impl* d = impl_.get();
    net::post(d->io, [d] {
        if (d->on_wake) d->on_wake();
    });
}

bool UiDispatcher::SetTimer(uint64_t id, int32_t period_ms) {
    if (!IsOwnerThread()) return false;
    auto& slot = impl_->timers[id];
    if (!slot) slot = std::make_unique<Impl::Timer>(impl_->io);
    slot->period = std::chrono::milliseconds(std::max<int32_t>(period_ms, 1));
    slot->serial = impl_->next_serial++;
    slot->timer.cancel();
    impl_->Arm(id, *slot);
    return true;
}

void UiDispatcher::KillTimer(uint64_t id) {
    if (!IsOwnerThread()) return;
    impl_->timers.erase(id);
}

bool UiDispatcher::HasTimer(uint64_t id) const { return impl_->timers.count(id) != 0; }

void UiDispatcher::PumpPending(const ExceptionSink& sink) {
    Impl& d = *impl_;
    const bool quit_before = d.quit_requested.load();
    for (int pass = 0; pass < kPumpPasses; ++pass) {
        size_t handled = 0;
        try {
            if (d.run_depth > 0) {
                // Running the context again from inside one of its handlers is not allowed; the
                // wake handler drains the posted callbacks itself.
                if (d.on_wake) d.on_wake();
            } else {
                if (d.io.stopped()) d.io.restart();
                handled = d.io.poll();
            }
        } catch (const std::exception& e) {
            if (sink) sink("pending UI flush", &e);
            handled = 1;
        } catch (...) {
            if (sink) sink("pending UI flush", nullptr);
            handled = 1;
        }
        if (d.quit_requested.load() && !quit_before) break;
        if (handled == 0) break;
    }
    // A quit seen during the pump must still end the loop that called it.
    if (d.quit_requested.load()) d.io.stop();
}

bool UiDispatcher::WatchSignals(std::initializer_list<int> signals, std::function<void(int)> handler) {
    Impl& d = *impl_;
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    // Threads started from here on inherit the block; those started earlier must have blocked them
    // already (the program blocks them first thing in main), or a signal may end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        // Blocked and never read, a close request would be lost for good; delivered to this thread
        // again, it at least ends the process.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    d.signals = std::make_unique<net::posix::stream_descriptor>(d.io, fd);
    d.on_signal = std::move(handler);
    d.WaitSignal();
    return true;
}

void UiDispatcher::StopWatchingSignals() {
    impl_->signals.reset();
    impl_->on_signal = nullptr;
}
