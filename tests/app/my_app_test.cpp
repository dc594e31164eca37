// The application in this process: start-up stages, posted and timed callbacks through the runtime
// hooks, and what the shut-down drops, waits for and keeps. The test thread plays the
// user-interface thread.
#include "app/my_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "app/splash.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "persistence/temp_app_data.h"
#include "web_bridge/main_shell_page.h"

namespace {

class InProcessAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Logging on, so that the exception lines can be checked in the log file.
        TempAppData::Write(app_data_.preferences(),
                           R"({"diagnosticLoggingEnabled": true, "diagnosticLogLevel": 2})");
        app_.AttachNewState();
        ASSERT_TRUE(app_.Initialize());
    }
    void TearDown() override {
        if (app_.state()) app_.Shutdown();
        app_.DestroyState();
        PublishPreferencesSnapshot(SongSettings{});
        StopDiagnosticLogWriter();
    }

    // Runs the loop until something quits it.
    int RunLoop() { return dispatcher_.Run(nullptr); }
    // Runs `then` on the loop once stage two has published the runtime: the application's own timed
    // call looks every 20 ms (a loaded machine may take longer than any fixed wait), for 10 s at most.
    void AfterStageTwo(std::function<void()> then) {
        after_stage_two_ = std::move(then);
        looks_ = 0;
        look_ = [this] {
            if ((!IsUiRuntimePublished() || !app_.state()->splash.deferredStartupDone) && ++looks_ < 500) {
                MyApp::ScheduleUiCallback(20, look_);
                return;
            }
            after_stage_two_();
        };
        MyApp::ScheduleUiCallback(20, look_);
    }
    // A call made from a thread that is not the user-interface thread, finished before returning.
    template <typename Fn>
    static void FromWorker(Fn&& fn) {
        std::thread(std::forward<Fn>(fn)).join();
    }
    std::string Log() {
        StopDiagnosticLogWriter();
        return TempAppData::Read(app_data_.folder() / "quillvar_log.txt");
    }

    TempAppData app_data_;
    UiDispatcher dispatcher_;
    MyApp app_{dispatcher_};
    std::function<void()> after_stage_two_;
    std::function<void()> look_;
    int looks_ = 0;
};

TEST_F(InProcessAppTest, StageTwoPublishesTheRuntimeAndCallbacksFlowInOrder) {
    std::vector<int> order;
    // Between the stages nothing posted through the hooks runs.
    PostToUi([&] { order.push_back(-1); });
    FromWorker([&] { PostToUi([&] { order.push_back(-2); }); });
    EXPECT_FALSE(IsUiRuntimePublished());
    EXPECT_TRUE(IsUiThread());

    // The application's own timed call already works; it runs after stage two has published.
    AfterStageTwo([&] {
        EXPECT_TRUE(IsUiRuntimePublished());
        EXPECT_TRUE(app_.state()->splash.deferredStartupDone);
        FromWorker([&] {
            EXPECT_FALSE(IsUiThread());
            for (int i = 1; i <= 3; ++i) PostToUi([&order, i] { order.push_back(i); });
            ScheduleUiCall(0, [&] {
                order.push_back(4);
                // Armed only now: on a loaded machine the loop may come to the worker's calls later
                // than any fixed time, and a generation moved on before them would drop them.
                MyApp::ScheduleUiCallback(100, [&] {
                    // Queued under the current generation, then the generation moves on: never runs.
                    FromWorker([&] { PostToUi([&] { order.push_back(-3); }); });
                    BumpUiRuntimeGeneration();
                    FromWorker([&] { PostToUi([&] { order.push_back(5); }); });
                    ScheduleUiCall(-5, [&] {
                        order.push_back(6);
                        UiRuntimeRequestQuit();
                    });
                });
            });
        });
        PostToUi([&] { order.push_back(0); });  // on the user-interface thread: at once
    });
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

    // A second run of stage two changes nothing.
    const std::string printed = app_.state()->splash.lastPrintedLine;
    app_.FinishStartupDeferred();
    EXPECT_EQ(app_.state()->splash.lastPrintedLine, printed);
}

TEST_F(InProcessAppTest, AThrowingCallbackIsLoggedAndTheNextOnesRun) {
    int after = 0;
    AfterStageTwo([&] {
        ScheduleUiCall(1, [] { throw std::runtime_error("timed boom"); });
        ScheduleUiCall(5, [&] { ++after; });
        FromWorker([&] {
            PostToUi([] { throw std::runtime_error("posted boom"); });
            PostToUi([&] { ++after; });
        });
        ScheduleUiCall(40, [&] { UiRuntimeRequestQuit(); });
    });
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(after, 2);
    app_.Shutdown();
    const std::string log = Log();
    EXPECT_NE(log.find("[DIAG] GuiException context=scheduled UI callback message=timed boom"),
              std::string::npos);
    EXPECT_NE(log.find("[DIAG] GuiException context=posted UI callback message=posted boom"),
              std::string::npos);
}

TEST_F(InProcessAppTest, ShutdownDropsWhatIsStillPending) {
    // The page shows the progress while it waits for the session. Checked before the loop runs: the
    // deferred start-up may well be over 150 ms later.
    const StartupProgress progress = GetStartupProgress();
    EXPECT_TRUE(progress.open);
    EXPECT_EQ(progress.title, "Quillvar 0.3.837 Beta");
    EXPECT_EQ(progress.percent, -1);
    bool ran = false;
    AfterStageTwo([&] {
        ScheduleUiCall(60000, [&] { ran = true; });
        MyApp::ScheduleUiCallback(60000, [&] { ran = true; });
        // Posted, then the loop quits before it is delivered.
        FromWorker([&] { PostToUi([&] { ran = true; }); });
        dispatcher_.PostQuit(0);
    });
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(app_.Shutdown(), 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(app_.state(), nullptr);
    for (uint64_t id = 1; id < 16; ++id) EXPECT_FALSE(dispatcher_.HasTimer(id)) << id;
    EXPECT_EQ(GetCurrentAppState(), nullptr);
    EXPECT_FALSE(IsUiRuntimePublished());
    EXPECT_FALSE(GetStartupProgress().open);
    // After the shut-down every path refuses.
    PostToUi([&] { ran = true; });
    MyApp::PostUiCallback([&] { ran = true; });
    dispatcher_.PumpPending(nullptr);
    EXPECT_FALSE(ran);
    const std::string log = Log();
    EXPECT_LT(log.find("[SHUTDOWN] begin"), log.find("[SHUTDOWN] pause audio before teardown"));
    EXPECT_NE(log.find("[SHUTDOWN] end"), std::string::npos);
}

// The progress stays open through the deferred start-up and closes once the session exists, when
// the page's held requests are answered.
TEST_F(InProcessAppTest, TheProgressClosesOnceTheSessionExists) {
    std::vector<std::string> seen_while_starting;
    int polls = 0;
    std::function<void()> poll = [&] {
        if (!MainShellSessionReady()) {
            const StartupProgress p = GetStartupProgress();
            EXPECT_TRUE(p.open) << "the progress closed before the session existed: " << p.statusLine;
            if (seen_while_starting.empty() || seen_while_starting.back() != p.statusLine)
                seen_while_starting.push_back(p.statusLine);
            // A few seconds at most; a start-up that never ends fails here instead of hanging.
            if (++polls > 500) {
                ADD_FAILURE() << "the session did not come";
                dispatcher_.PostQuit(0);
                return;
            }
            MyApp::ScheduleUiCallback(10, poll);
            return;
        }
        EXPECT_FALSE(GetStartupProgress().open);
        EXPECT_FALSE(app_.state()->splash.window);
        EXPECT_TRUE(app_.state()->splash.deferredStartupDone);
        dispatcher_.PostQuit(0);
    };
    MyApp::ScheduleUiCallback(1, poll);
    EXPECT_EQ(RunLoop(), 0);
    ASSERT_FALSE(seen_while_starting.empty());
}

// The shut-down's wait gives up after 2.5 s; the state must still not be freed under the caller.
TEST_F(InProcessAppTest, AStatePinnedPastTheWaitIsNeverFreed) {
    std::atomic<int> phase{0};
    MyAppState* pinned = nullptr;
    std::thread caller([&] {
        AppStatePin pin;
        pinned = pin.get();
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        // Reading the state after the shut-down has returned: freed memory would be caught here.
        EXPECT_EQ(pin->splash.title, "Quillvar 0.3.837 Beta");
    });
    while (phase.load() != 1) std::this_thread::yield();
    ASSERT_NE(pinned, nullptr);
    dispatcher_.PostQuit(0);
    RunLoop();
    EXPECT_EQ(app_.Shutdown(), 0);
    EXPECT_EQ(app_.state(), nullptr);
    phase = 2;
    caller.join();
    EXPECT_EQ(GetExternalCallRefs(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("[SHUTDOWN][WARN] externalCallRefs wait timeout refs=1"), std::string::npos);
    EXPECT_NE(log.find("[SHUTDOWN][WARN] application state kept refs=1"), std::string::npos);
    delete pinned;  // what process exit would have reclaimed
}

}  // namespace
