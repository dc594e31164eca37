// The VST 3 editor run loop. The registrations live in a shared record that the timed calls on the
// user-interface thread hold weakly, so a loop that is closed or deleted leaves nothing to call.
// Handlers are called and released with no lock held: a handler may unregister itself, or register
// another, from inside its callback.
#include "plugins/vst3_run_loop.h"

#include <poll.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "foundation/logging.h"
#include "foundation/ui_runtime.h"

namespace vst3host {

using vst3::linux_ui::IEventHandler;
using vst3::linux_ui::ITimerHandler;

// Runs the editor's descriptor and timer callbacks from chains of one-shot calls that each arm
// their successor. Registering takes a reference on the handler, stores an entry under the mutex
// and starts a chain where one is needed. Descriptors share a single polling chain, while each
// timer has its own, tied to its entry by a serial. A tick looks its entries up under the mutex,
// calls the handlers unlocked, then arms the next. Unregistering and closing take entries out
// under the mutex and drop their references afterwards; a chain ends once a tick finds nothing
// left to serve.
struct HostRunLoop::Shared {
    struct FdEntry {
        IEventHandler* handler;
        int fd;
    };
    struct TimerEntry {
        ITimerHandler* handler;
        // Unique to one registration, so a call still pending for a removed timer can't match the
        // same handler registered again.
        uint64_t serial;
        int32_t periodMs;
    };
    mutable std::mutex mutex;
    bool closed = false;
    // True from the moment a descriptor tick is scheduled until one finds nothing to watch; it
    // keeps a second polling chain from starting.
    bool fdTickArmed = false;
    uint64_t nextSerial = 1;
    std::vector<FdEntry> fds;
    std::vector<TimerEntry> timers;
};

namespace {

using SharedPtr = std::shared_ptr<HostRunLoop::Shared>;
using WeakShared = std::weak_ptr<HostRunLoop::Shared>;

void ArmTimer(const SharedPtr& shared, uint64_t serial, int32_t period_ms);

void TimerTick(const WeakShared& weak, uint64_t serial) {
    SharedPtr shared = weak.lock();
    if (!shared) return;
    ITimerHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto& t : shared->timers) {
            if (t.serial == serial) handler = t.handler;
        }
        if (handler == nullptr) return;
        // Taken while the mutex still protects the entry: once it is unlocked, another thread may
        // unregister the timer and drop the registration's own reference.
        handler->addRef();
    }
    try {
        handler->onTimer();
    } catch (...) {
        QV_LOG(1) << "[VST3] editor timer handler threw; ignored" << std::endl;
    }
    handler->release();
    // Looked up afresh because the callback may have unregistered the timer; -1 then stays and the
    // chain ends. Arming only after the callback returns means callbacks of one timer never
    // overlap or pile up: a 20 ms timer whose callback takes 5 ms starts about every 25 ms.
    int32_t period = -1;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto& t : shared->timers) {
            if (t.serial == serial) period = t.periodMs;
        }
    }
    if (period >= 0) ArmTimer(shared, serial, period);
}

void ArmTimer(const SharedPtr& shared, uint64_t serial, int32_t period_ms) {
    WeakShared weak = shared;
    ScheduleUiCall(period_ms, [weak, serial] { TimerTick(weak, serial); });
}

void FdTick(const WeakShared& weak);

void ArmFdTick(const SharedPtr& shared) {
    WeakShared weak = shared;
    ScheduleUiCall(HostRunLoop::kFdPollMs, [weak] { FdTick(weak); });
}

// Compares the descriptor as well as the handler, since one handler may be registered for several
// descriptors.
bool StillWatched(HostRunLoop::Shared& shared, IEventHandler* handler, int fd) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    return std::any_of(shared.fds.begin(), shared.fds.end(),
                       [&](const auto& e) { return e.handler == handler && e.fd == fd; });
}

void FdTick(const WeakShared& weak) {
    SharedPtr shared = weak.lock();
    if (!shared) return;
    std::vector<HostRunLoop::Shared::FdEntry> watched;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->closed || shared->fds.empty()) {
            // Cleared under the same mutex registerEventHandler uses to read it, so a new
            // registration is either seen by this tick or finds the flag false and arms a new one.
            shared->fdTickArmed = false;
            return;
        }
        // Callbacks may change the shared list, so the tick works on a copy, with a reference on
        // each handler to keep it alive until the end of the tick.
        watched = shared->fds;
        for (const auto& e : watched) e.handler->addRef();
    }
    std::vector<pollfd> polled;
    polled.reserve(watched.size());
    for (const auto& e : watched) polled.push_back({e.fd, POLLIN, 0});
    // A zero timeout makes poll return at once, so the user-interface thread never waits here. On
    // 0 or an error no handler is called, but the references are still released and the next tick
    // armed.
    if (poll(polled.data(), polled.size(), 0) > 0) {
        for (size_t i = 0; i < watched.size(); ++i) {
            // poll reports POLLHUP and POLLERR without being asked, and the handler is called for
            // them too. Index i is the same registration in both vectors.
            if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            // An earlier handler of this tick may have unregistered this one.
            if (!StillWatched(*shared, watched[i].handler, watched[i].fd)) continue;
            try {
                watched[i].handler->onFDIsSet(watched[i].fd);
            } catch (...) {
                QV_LOG(1) << "[VST3] editor descriptor handler threw; ignored" << std::endl;
            }
        }
    }
    for (const auto& e : watched) e.handler->release();
    ArmFdTick(shared);
}

}  // namespace

HostRunLoop::HostRunLoop() : shared_(std::make_shared<Shared>()) {}

HostRunLoop::~HostRunLoop() { close(); }

vst3::tresult HostRunLoop::queryInterface(const char* iid, void** obj) {
    if (obj == nullptr) return vst3::kInvalidArgument;
    if (vst3::SameId(iid, vst3::kRunLoopIid.data()) || vst3::SameId(iid, vst3::kFUnknownIid.data())) {
        addRef();
        *obj = static_cast<vst3::linux_ui::IRunLoop*>(this);
        return vst3::kResultOk;
    }
    *obj = nullptr;
    return vst3::kNoInterface;
}

uint32_t HostRunLoop::release() {
    // The count is kept in a local because refs_ is gone after the delete. It starts at 1, the
    // creator's reference.
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

vst3::tresult HostRunLoop::registerEventHandler(IEventHandler* handler, int fd) {
    if (handler == nullptr || fd < 0) return vst3::kInvalidArgument;
    bool arm = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->closed) return vst3::kResultFalse;
        handler->addRef();
        shared_->fds.push_back({handler, fd});
        // Decided under the mutex: of two threads registering at once, only the first sees the
        // flag false and arms the tick.
        arm = !shared_->fdTickArmed;
        shared_->fdTickArmed = true;
    }
    QV_LOG_AS(3, 1) << "HostRunLoop::registerEventHandler fd=" << fd << std::endl;
    if (arm) ArmFdTick(shared_);
    return vst3::kResultOk;
}

// Removes every descriptor of the handler, releasing it once per entry: three registrations give
// three releases. Returns kResultFalse when none was found.
vst3::tresult HostRunLoop::unregisterEventHandler(IEventHandler* handler) {
    if (handler == nullptr) return vst3::kInvalidArgument;
    std::vector<IEventHandler*> released;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto& fds = shared_->fds;
        for (auto it = fds.begin(); it != fds.end();) {
            if (it->handler == handler) {
                released.push_back(it->handler);
                it = fds.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IEventHandler* h : released) h->release();
    return released.empty() ? vst3::kResultFalse : vst3::kResultOk;
}

vst3::tresult HostRunLoop::registerTimer(ITimerHandler* handler, uint64_t milliseconds) {
    if (handler == nullptr || milliseconds == 0) return vst3::kInvalidArgument;
    // Clamped before narrowing: 3000000000 ms becomes 2147483647 rather than a negative number,
    // which TimerTick would take for a removed timer.
    const auto period = static_cast<int32_t>(
        std::min<uint64_t>(milliseconds, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->closed) return vst3::kResultFalse;
        handler->addRef();
        serial = shared_->nextSerial++;
        shared_->timers.push_back({handler, serial, period});
    }
    QV_LOG_AS(3, 1) << "HostRunLoop::registerTimer ms=" << milliseconds << std::endl;
    ArmTimer(shared_, serial, period);
    return vst3::kResultOk;
}

vst3::tresult HostRunLoop::unregisterTimer(ITimerHandler* handler) {
    if (handler == nullptr) return vst3::kInvalidArgument;
    std::vector<ITimerHandler*> released;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto& timers = shared_->timers;
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->handler == handler) {
                released.push_back(it->handler);
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ITimerHandler* h : released) h->release();
    return released.empty() ? vst3::kResultFalse : vst3::kResultOk;
}

// May be called repeatedly, as the destructor does after an explicit close: the second call finds
// both lists empty. Setting the flag and emptying the lists under one lock leaves no gap for a
// registration to slip in.
void HostRunLoop::close() {
    std::vector<Shared::FdEntry> fds;
    std::vector<Shared::TimerEntry> timers;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closed = true;
        fds.swap(shared_->fds);
        timers.swap(shared_->timers);
    }
    if (!fds.empty() || !timers.empty()) {
        QV_LOG_AS(3, 1) << "HostRunLoop::close released handlers fds=" << fds.size()
                        << " timers=" << timers.size() << std::endl;
    }
    for (const auto& e : fds) e.handler->release();
    for (const auto& t : timers) t.handler->release();
}

// Counts registrations, not distinct handlers: one handler with two descriptors and a timer counts
// as 3.
size_t HostRunLoop::handlerCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->fds.size() + shared_->timers.size();
}

}  // namespace vst3host
