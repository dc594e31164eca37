// The Linux run loop the host hands a VST 3 editor through its plug frame: the editor registers file
// descriptors to watch and timers to run, and is called back for both on the user-interface thread
// (descriptors are checked on a short poll tick of that thread, timers are timed calls there). When
// the view is taken down the frame closes the loop, which unregisters and releases every handler.
// Registration may come from any thread; callbacks only run on the user-interface thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugins/vst3_abi.h"

namespace vst3host {

class HostRunLoop final : public vst3::linux_ui::IRunLoop {
public:
    // How often registered descriptors are checked, in milliseconds.
    static constexpr int32_t kFdPollMs = 5;

    HostRunLoop();
    ~HostRunLoop();
    HostRunLoop(const HostRunLoop&) = delete;
    HostRunLoop& operator=(const HostRunLoop&) = delete;

    vst3::tresult queryInterface(const char* iid, void** obj) override;
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override;
    vst3::tresult registerEventHandler(vst3::linux_ui::IEventHandler* handler, int fd) override;
    vst3::tresult unregisterEventHandler(vst3::linux_ui::IEventHandler* handler) override;
    vst3::tresult registerTimer(vst3::linux_ui::ITimerHandler* handler, uint64_t milliseconds) override;
    vst3::tresult unregisterTimer(vst3::linux_ui::ITimerHandler* handler) override;

    // Unregisters and releases every handler; later registrations are refused.
    void close();
    // Descriptor and timer registrations still held.
    size_t handlerCount() const;

    struct Shared;

private:
    std::atomic<uint32_t> refs_{1};
    std::shared_ptr<Shared> shared_;
};

}  // namespace vst3host
