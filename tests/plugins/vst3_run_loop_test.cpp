// The run loop the plug frame gives a Linux VST 3 editor, on a virtual clock for the user-interface
// thread's timed calls: timers tick at their period, descriptors are called when readable, handlers
// may unregister themselves from their own callback, and closing the loop releases every handler and
// refuses new ones.
#include "plugins/vst3_run_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "plugins/vst3_host_objects.h"
#include "virtual_ui_clock.h"

namespace {

using vst3::linux_ui::IEventHandler;
using vst3::linux_ui::IRunLoop;
using vst3::linux_ui::ITimerHandler;

using virtual_ui::AdvanceTo;
using virtual_ui::g_now;
using virtual_ui::g_timers;

// Handlers that count their callbacks and the references the loop holds on them.
template <typename Interface>
class Counted : public Interface {
public:
    vst3::tresult queryInterface(const char*, void** obj) override {
        *obj = nullptr;
        return vst3::kNoInterface;
    }
    uint32_t addRef() override { return static_cast<uint32_t>(++refs); }
    uint32_t release() override { return static_cast<uint32_t>(--refs); }
    int refs = 0;
    int calls = 0;
    std::function<void()> inside;
};
class Timer final : public Counted<ITimerHandler> {
public:
    void onTimer() override {
        ++calls;
        times.push_back(g_now);
        if (inside) inside();
    }
    std::vector<int64_t> times;
};
class Watch final : public Counted<IEventHandler> {
public:
    void onFDIsSet(int fd) override {
        ++calls;
        char buffer[16];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        if (inside) inside();
    }
};

class RunLoop : public ::testing::Test {
protected:
    void SetUp() override {
        virtual_ui::Install();
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    }
    void TearDown() override {
        loop->release();
        AdvanceTo(g_now + 1000);
        close(fds[0]);
        close(fds[1]);
        virtual_ui::Uninstall();
    }
    void Write() { ASSERT_EQ(write(fds[1], "x", 1), 1); }

    // The handlers outlive the loop, as a plug-in's handlers outlive the host's references.
    Timer timer, slow;
    Watch watch;
    vst3host::HostRunLoop* loop = new vst3host::HostRunLoop();
    int fds[2] = {-1, -1};
};

}  // namespace

TEST_F(RunLoop, ThePlugFrameAnswersForTheRunLoopAndTheLoopForItselfOnly) {
    auto* frame = new vst3host::HostPlugFrame(nullptr);
    void* obj = nullptr;
    ASSERT_EQ(frame->queryInterface(vst3::kRunLoopIid.data(), &obj), vst3::kResultOk);
    auto* from_frame = static_cast<IRunLoop*>(obj);
    ASSERT_NE(from_frame, nullptr);
    EXPECT_NE(static_cast<void*>(from_frame), static_cast<void*>(frame));
    // The editor may keep the loop past the frame; closing the view released the frame's handlers.
    EXPECT_EQ(from_frame->registerTimer(&timer, 10), vst3::kResultOk);
    frame->closeRunLoop();
    EXPECT_EQ(timer.refs, 0);
    EXPECT_EQ(from_frame->registerTimer(&timer, 10), vst3::kResultFalse);
    frame->release();
    from_frame->release();

    const vst3::Iid others[] = {vst3::kEventHandlerIid, vst3::kTimerHandlerIid, vst3::kPlugViewIid};
    for (const vst3::Iid& iid : others) {
        obj = reinterpret_cast<void*>(1);
        EXPECT_EQ(loop->queryInterface(iid.data(), &obj), vst3::kNoInterface);
        EXPECT_EQ(obj, nullptr);
    }
    EXPECT_EQ(loop->queryInterface(vst3::kFUnknownIid.data(), &obj), vst3::kResultOk);
    EXPECT_EQ(obj, static_cast<IRunLoop*>(loop));
    loop->release();
    EXPECT_EQ(loop->queryInterface(vst3::kRunLoopIid.data(), nullptr), vst3::kInvalidArgument);
}

TEST_F(RunLoop, RefusesBadRegistrations) {
    EXPECT_EQ(loop->registerTimer(nullptr, 10), vst3::kInvalidArgument);
    EXPECT_EQ(loop->registerTimer(&timer, 0), vst3::kInvalidArgument);
    EXPECT_EQ(loop->registerEventHandler(nullptr, fds[0]), vst3::kInvalidArgument);
    EXPECT_EQ(loop->registerEventHandler(&watch, -1), vst3::kInvalidArgument);
    EXPECT_EQ(loop->unregisterTimer(&timer), vst3::kResultFalse);
    EXPECT_EQ(loop->unregisterEventHandler(&watch), vst3::kResultFalse);
    EXPECT_EQ(timer.refs + watch.refs, 0);
    EXPECT_EQ(loop->handlerCount(), 0u);
}

TEST_F(RunLoop, TimersTickAtTheirPeriodUntilUnregistered) {
    Timer& fast = timer;
    ASSERT_EQ(loop->registerTimer(&fast, 20), vst3::kResultOk);
    ASSERT_EQ(loop->registerTimer(&slow, 50), vst3::kResultOk);
    EXPECT_EQ(fast.refs, 1);
    AdvanceTo(100);
    EXPECT_EQ(fast.times, (std::vector<int64_t>{20, 40, 60, 80, 100}));
    EXPECT_EQ(slow.times, (std::vector<int64_t>{50, 100}));
    EXPECT_EQ(loop->unregisterTimer(&fast), vst3::kResultOk);
    EXPECT_EQ(fast.refs, 0);
    AdvanceTo(200);
    EXPECT_EQ(fast.calls, 5);
    EXPECT_EQ(slow.calls, 4);
}

TEST_F(RunLoop, DescriptorsAreCalledWhenReadableAndHandlersMayUnregisterThemselves) {
    ASSERT_EQ(loop->registerEventHandler(&watch, fds[0]), vst3::kResultOk);
    AdvanceTo(50);
    EXPECT_EQ(watch.calls, 0);
    Write();
    AdvanceTo(g_now + vst3host::HostRunLoop::kFdPollMs);
    EXPECT_EQ(watch.calls, 1);
    // A handler that unregisters itself from its callback is released and not called again.
    watch.inside = [&] { loop->unregisterEventHandler(&watch); };
    Write();
    AdvanceTo(g_now + 50);
    EXPECT_EQ(watch.calls, 2);
    EXPECT_EQ(watch.refs, 0);
    Write();
    AdvanceTo(g_now + 50);
    EXPECT_EQ(watch.calls, 2);
    // Nothing is left armed once no descriptor is watched; a new watch starts the checks again.
    AdvanceTo(g_now + 50);
    EXPECT_TRUE(g_timers.empty());
    watch.inside = nullptr;
    ASSERT_EQ(loop->registerEventHandler(&watch, fds[0]), vst3::kResultOk);
    AdvanceTo(g_now + 10);
    EXPECT_EQ(watch.calls, 3);

    timer.inside = [&] { loop->unregisterTimer(&timer); };
    ASSERT_EQ(loop->registerTimer(&timer, 10), vst3::kResultOk);
    AdvanceTo(g_now + 100);
    EXPECT_EQ(timer.calls, 1);
    EXPECT_EQ(timer.refs, 0);
}

TEST_F(RunLoop, ClosingReleasesEveryHandlerAndRefusesNewOnes) {
    ASSERT_EQ(loop->registerTimer(&timer, 10), vst3::kResultOk);
    ASSERT_EQ(loop->registerEventHandler(&watch, fds[0]), vst3::kResultOk);
    EXPECT_EQ(loop->handlerCount(), 2u);
    loop->close();
    EXPECT_EQ(loop->handlerCount(), 0u);
    EXPECT_EQ(timer.refs + watch.refs, 0);
    Write();
    AdvanceTo(200);
    EXPECT_EQ(timer.calls + watch.calls, 0);
    EXPECT_EQ(loop->registerTimer(&timer, 10), vst3::kResultFalse);
    EXPECT_EQ(loop->registerEventHandler(&watch, fds[0]), vst3::kResultFalse);
    EXPECT_EQ(timer.refs + watch.refs, 0);
}
