// The runtime context and hooks: generations, the sequence lock, and the rules by which PostToUi and
// ScheduleUiCall run, hand on or drop a callback. The tables are process-wide; every test leaves
// them withdrawn and the context cleared.
#include "foundation/ui_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/runtime_flags.h"

namespace {

// The fake hooks store callbacks here instead of running them. A test calls them by hand and so
// decides what changes between posting and running.
std::vector<UiCallback> g_posted;
std::vector<std::pair<int32_t, UiCallback>> g_scheduled;
bool g_on_ui_thread = false;

void FakePost(UiCallback cb) { g_posted.push_back(std::move(cb)); }
void FakeSchedule(int32_t delay, UiCallback cb) { g_scheduled.emplace_back(delay, std::move(cb)); }
bool FakeIsUiThread() { return g_on_ui_thread; }

class UiRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_posted.clear();
        g_scheduled.clear();
        g_on_ui_thread = false;
        UiRuntimeHooks hooks;
        hooks.post = FakePost;
        hooks.schedule = FakeSchedule;
        hooks.isUiThread = FakeIsUiThread;
        PublishUiRuntimeHooks(hooks);
        // The fourth value marks the runtime as published and the fifth as shutting down. Without
        // the fourth set, PostToUi and ScheduleUiCall would drop their callbacks.
        SetUiRuntimeContext({nullptr, nullptr, nullptr, true, false});
    }
    void TearDown() override {
        UnpublishUiRuntimeHooks();
        ClearUiRuntimeContext();
    }
};

TEST_F(UiRuntimeTest, EveryTableWriteAdvancesTheGeneration) {
    const uint64_t g = GetUiRuntimeGeneration();
    BumpUiRuntimeGeneration();
    EXPECT_EQ(GetUiRuntimeGeneration(), g + 1);
    // Withdrawing the hooks counts as one table write, the same as a bump, so the generation
    // stands at g + 2 afterwards.
    UnpublishUiRuntimeHooks();
    EXPECT_EQ(GetUiRuntimeGeneration(), g + 2);
    EXPECT_EQ(GetUiRuntimeIsUiThreadHook(), nullptr);
    // Withdrawn hooks make every caller a no-op.
    UiRuntimeSplashProgressTick();
    UiRuntimeSetSplashStatus(nullptr);
    UiRuntimeRequestQuit();
    EXPECT_FALSE(IsUiThread());
}

TEST_F(UiRuntimeTest, OnTheUiThreadPostToUiRunsAtOnce) {
    g_on_ui_thread = true;
    bool ran = false;
    PostToUi([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(g_posted.empty());
}

// A posted callback is bound to the generation it was posted under. The first runs, and the second
// is dropped because the bump came before it was called.
TEST_F(UiRuntimeTest, ElsewhereTheCallbackIsPostedAndRunsOnlyUnderItsGeneration) {
    int runs = 0;
    PostToUi([&] { ++runs; });
    PostToUi([&] { ++runs; });
    ASSERT_EQ(g_posted.size(), 2u);
    g_posted[0]();
    EXPECT_EQ(runs, 1);
    BumpUiRuntimeGeneration();
    g_posted[1]();
    EXPECT_EQ(runs, 1);
}

TEST_F(UiRuntimeTest, NothingRunsWhileTheRuntimeIsNotPublished) {
    int runs = 0;
    PostToUi([&] { ++runs; });
    ScheduleUiCall(10, [&] { ++runs; });
    // Withdraws the context after one callback has been posted and one scheduled. Both must check
    // again when they are called, so neither runs.
    SetUiRuntimeContext({nullptr, nullptr, nullptr, false, true});
    EXPECT_TRUE(IsAppShuttingDown());
    g_posted[0]();
    g_scheduled[0].second();
    PostToUi([&] { ++runs; });
    ScheduleUiCall(10, [&] { ++runs; });
    // Being on the UI thread is no way around the rule: the immediate path also checks that the
    // runtime is published.
    g_on_ui_thread = true;
    PostToUi([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    // Still one entry each, so the later calls were dropped before they reached the hooks.
    EXPECT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_scheduled.size(), 1u);
}

TEST_F(UiRuntimeTest, ScheduleHandsOnTheDelay) {
    int runs = 0;
    ScheduleUiCall(-5, [&] { ++runs; });
    ScheduleUiCall(500, [&] { ++runs; });
    // An empty callback is not handed on, which is why two entries are expected after three calls.
    // The negative delay passes through unchanged.
    ScheduleUiCall(1, nullptr);
    ASSERT_EQ(g_scheduled.size(), 2u);
    EXPECT_EQ(g_scheduled[0].first, -5);
    EXPECT_EQ(g_scheduled[1].first, 500);
    g_scheduled[1].second();
    EXPECT_EQ(runs, 1);
}

// A reader that overlaps a writer never sees slots of two different tables.
TEST_F(UiRuntimeTest, ASnapshotIsNeverAMixOfTwoTables) {
    UiRuntimeHooks a;
    a.post = FakePost;
    a.schedule = FakeSchedule;
    a.isUiThread = FakeIsUiThread;
    const UiRuntimeHooks b;  // all empty
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!stop.load()) {
            UiRuntimeHooks h;
            uint64_t generation = 0;
            SnapshotUiRuntimeHooks(h, generation);
            // Adds up the hooks that are set: 0 for the empty table b, 3 for the full table a. A 1
            // or 2 would mean a read torn between two writes.
            const int set = (h.post != nullptr) + (h.schedule != nullptr) + (h.isUiThread != nullptr);
            if (set != 0 && set != 3) ++mixed;
        }
    });
    // Even rounds publish a and odd rounds b, so neighbouring tables differ in all three hooks
    // that the reader checks.
    for (int i = 0; i < 20000; ++i) PublishUiRuntimeHooks(i % 2 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
