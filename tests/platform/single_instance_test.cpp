// The single-instance marker: who is alone, who sees another instance, and that the check cannot
// be passed by two starters at once.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        char pattern[] = "/tmp/quillvar-marker-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~SingleInstanceTest() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

// flock locks belong to open files, so markers of one process behave like those of two.
TEST_F(SingleInstanceTest, EveryRunningInstanceMarksItself) {
    SingleInstanceMarker first;
    EXPECT_EQ(first.Acquire(folder_, true), SingleInstanceState::kAlone);
    EXPECT_TRUE(first.held());

    SingleInstanceMarker second;
    EXPECT_EQ(second.Acquire(folder_, true), SingleInstanceState::kAnotherRunning);
    EXPECT_TRUE(second.held());

    // The first one leaves; the second still marks, so a refusing third one sees it.
    first.Close();
    SingleInstanceMarker third;
    EXPECT_EQ(third.Acquire(folder_, false), SingleInstanceState::kAnotherRunning);
    EXPECT_FALSE(third.held());

    second.Close();
    EXPECT_EQ(third.Acquire(folder_, false), SingleInstanceState::kAlone);
    EXPECT_TRUE(third.held());
}

TEST_F(SingleInstanceTest, NoFolderMeansNoMarker) {
    SingleInstanceMarker m;
    EXPECT_EQ(m.Acquire({}, true), SingleInstanceState::kFailed);
    EXPECT_EQ(m.Acquire(folder_ / "missing", true), SingleInstanceState::kFailed);
    EXPECT_FALSE(m.held());
}

TEST_F(SingleInstanceTest, OfManySimultaneousStartersExactlyOneIsAlone) {
    for (int round = 0; round < 20; ++round) {
        std::vector<SingleInstanceMarker> markers(8);
        std::atomic<int> alone{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> starters;
        for (auto& m : markers) {
            starters.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                if (m.Acquire(folder_, round % 2 == 0) == SingleInstanceState::kAlone) ++alone;
            });
        }
        go = true;
        for (auto& t : starters) t.join();
        EXPECT_EQ(alone.load(), 1) << "round " << round;
    }
}

}  // namespace
