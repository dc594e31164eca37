// The user-interface thread's message loop: wake-ups from other threads, periodic timers, quit
// requests, exceptions at the loop's boundary, pumping and signals.
#include "platform/ui_dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a UiDispatcher on the test's own thread. Apart from the check that SetTimer refuses a
// foreign thread, the tests register handlers, queue wakes, timers, signals or quits, then call
// Run, which blocks until a quit arrives and returns its code. Handlers often post that quit
// themselves, so an undelivered event shows as a test that hangs, not as a failed expectation.
// Caught turns each reported exception into "context:what", which lets a test compare both where
// it was caught and what was thrown.
struct Caught {
    std::vector<std::string> contexts;
    UiDispatcher::ExceptionSink Sink() {
        // The sink keeps a pointer to this Caught, which must outlive the Run or PumpPending call
        // using it. A null e means the thrown value was no std::exception: throw 42 is recorded as
        // "main loop:unknown".
        return [this](const char* context, const std::exception* e) {
            contexts.push_back(std::string(context) + ":" + (e ? e->what() : "unknown"));
        };
    }
};

TEST(UiDispatcherTest, WakeUpsFromOtherThreadsRunOnTheLoopInOrder) {
    UiDispatcher d;
    std::vector<std::thread::id> ran_on;
    d.SetHandlers([&] { ran_on.push_back(std::this_thread::get_id()); }, nullptr);
    std::thread worker([&] {
        // Whether these land before or after Run starts does not matter. The quit is posted last,
        // so seeing exactly five calls shows that wakes are neither merged nor overtaken by it.
        for (int i = 0; i < 5; ++i) d.PostWake();
        d.PostQuit(7);
    });
    Caught caught;
    EXPECT_EQ(d.Run(caught.Sink()), 7);
    worker.join();
    ASSERT_EQ(ran_on.size(), 5u);
    for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(d.quit_requested());
    EXPECT_TRUE(caught.contexts.empty());
}

TEST(UiDispatcherTest, TimersRepeatUntilKilled) {
    UiDispatcher d;
    int fast = 0;
    int once = 0;
    // Timer 5 kills itself on its first tick, so once must stay at 1 while timer 9 goes on to its
    // third tick and ends the loop.
    d.SetHandlers(nullptr, [&](uint64_t id) {
        if (id == 5) {
            ++once;
            d.KillTimer(5);
        } else if (id == 9 && ++fast == 3) {
            d.KillTimer(9);
            d.PostQuit(0);
        }
    });
    ASSERT_TRUE(d.SetTimer(5, 0));
    ASSERT_TRUE(d.SetTimer(9, 2));
    Caught caught;
    EXPECT_EQ(d.Run(caught.Sink()), 0);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(fast, 3);
    EXPECT_FALSE(d.HasTimer(5));
    EXPECT_FALSE(d.HasTimer(9));
}

TEST(UiDispatcherTest, TimersBelongToTheLoopThread) {
    UiDispatcher d;
    bool set_elsewhere = true;
    // Starting from true, the flag can only become false through SetTimer's refusal; the immediate
    // join makes it readable here.
    std::thread([&] { set_elsewhere = d.SetTimer(3, 10); }).join();
    EXPECT_FALSE(set_elsewhere);
    EXPECT_FALSE(d.HasTimer(3));
}

TEST(UiDispatcherTest, AnExceptionIsReportedAndTheLoopGoesOn) {
    UiDispatcher d;
    int wakes = 0;
    d.SetHandlers(
        [&] {
            if (++wakes == 1) throw std::runtime_error("boom");
            if (wakes == 2) throw 42;
            d.PostQuit(0);
        },
        nullptr);
    d.PostWake();
    d.PostWake();
    d.PostWake();
    Caught caught;
    EXPECT_EQ(d.Run(caught.Sink()), 0);
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(caught.contexts, (std::vector<std::string>{"main loop:boom", "main loop:unknown"}));
}

TEST(UiDispatcherTest, PumpingOutsideTheLoopRunsWhatIsReady) {
    UiDispatcher d;
    int wakes = 0;
    d.SetHandlers(
        [&] {
            if (++wakes == 2) throw std::runtime_error("late");
        },
        nullptr);
    // With the quit already queued, Run returns without needing a wake and leaves the dispatcher
    // in its after-loop state.
    d.PostQuit(0);
    Caught caught;
    d.Run(caught.Sink());
    // After the loop has ended (as at shut-down) the pump still delivers.
    d.PostWake();
    d.PostWake();
    d.PostWake();
    // The second of the three wakes throws, yet wakes must reach 3: the pump reports the exception
    // and carries on.
    d.PumpPending(caught.Sink());
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(caught.contexts, (std::vector<std::string>{"pending UI flush:late"}));
    EXPECT_TRUE(d.quit_requested());
}

TEST(UiDispatcherTest, PumpingInsideAHandlerDeliversWakeUpsAndKeepsAQuit) {
    UiDispatcher d;
    int wakes = 0;
    bool pumped = false;
    d.SetHandlers([&] { ++wakes; },
                  [&](uint64_t) {
                      // Killed before pumping, so the nested pump cannot fire this timer again and
                      // re-enter the handler.
                      d.KillTimer(1);
                      d.PostQuit(4);
                      // Quit code 4 is already pending here; the pump must leave it for Run to
                      // return.
                      d.PumpPending(nullptr);
                      pumped = true;
                  });
    d.SetTimer(1, 1);
    EXPECT_EQ(d.Run(nullptr), 4);
    EXPECT_TRUE(pumped);
    EXPECT_GE(wakes, 1);
}

TEST(UiDispatcherTest, SignalsArriveOnTheLoop) {
    UiDispatcher d;
    std::vector<int> received;
    ASSERT_TRUE(d.WatchSignals({SIGUSR2}, [&](int signo) {
        received.push_back(signo);
        if (received.size() == 2) d.PostQuit(0);
    }));
    // Raised before the loop runs: delivered once it does.
    ::raise(SIGUSR2);
    // raise() aims at this thread and kill() at the process. Blocked signals are held pending
    // separately for the two, so the pair arrives as two deliveries instead of merging into one.
    std::thread([] { ::kill(::getpid(), SIGUSR2); }).join();
    EXPECT_EQ(d.Run(nullptr), 0);
    EXPECT_EQ(received, (std::vector<int>{SIGUSR2, SIGUSR2}));
    d.StopWatchingSignals();
}

// A close signal must not cut short any thread's wait (a JACK client's request to its server fails
// outright when interrupted): watched signals are blocked in the watching thread and in the threads it
// starts, and still reach the loop.
TEST(UiDispatcherTest, AWatchedSignalInterruptsNoThread) {
    UiDispatcher d;
    int received = 0;
    ASSERT_TRUE(d.WatchSignals({SIGUSR1}, [&](int) {
        ++received;
        d.PostQuit(0);
    }));
    auto blocked_here = [] {
        sigset_t mask;
        // With a null new set the call only reads the current mask, and SIG_BLOCK has no effect.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, SIGUSR1) == 1;
    };
    EXPECT_TRUE(blocked_here());
    bool blocked_in_thread = false;
    // Must start after WatchSignals, because a thread inherits its creator's mask at creation.
    // SIGUSR1's default action would end the process if a thread had it unblocked.
    std::thread([&] {
        blocked_in_thread = blocked_here();
        ::kill(::getpid(), SIGUSR1);
    }).join();
    EXPECT_TRUE(blocked_in_thread);
    EXPECT_EQ(d.Run(nullptr), 0);
    EXPECT_EQ(received, 1);
    d.StopWatchingSignals();
}

}  // namespace
