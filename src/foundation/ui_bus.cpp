// The two process-wide UI bus rings. Push and pop run on any thread; creation and destruction run
// on the user-interface thread while nothing else touches the rings.
#include "foundation/ui_bus.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "foundation/runtime_flags.h"
#include "foundation/ui_command_order.h"
#include "foundation/ui_command_wake.h"
#include "foundation/ui_event_pool.h"

namespace {

// Plain pointers: written only while no producer or consumer runs (start-up and shut-down).
UiCommandRing* g_command_ring = nullptr;
UiEventRing* g_event_ring = nullptr;

// A failed allocation of the ring object leaves the program without that ring; a failure to
// allocate its cells propagates (the nothrow new frees the object when its constructor throws).
template <typename Ring>
Ring* BuildRing() {
    return new (std::nothrow) Ring(kUiBusRingCapacity);
}

}  // namespace

namespace {

// How many commands were pushed and how many the core thread has applied, whether it takes commands,
// and the futex word a waiting dispatcher sleeps on (bumped only while one waits, so the core thread
// makes no system call otherwise).
std::atomic<uint64_t> g_commands_pushed{0};
std::atomic<uint64_t> g_commands_applied{0};
std::atomic<bool> g_command_consumer_live{false};
std::atomic<uint32_t> g_applied_word{0};
std::atomic<bool> g_applied_waiting{false};

void NoteUiCommandPushed() { g_commands_pushed.fetch_add(1, std::memory_order_release); }

void WakeAppliedWaiter() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!g_applied_waiting.load(std::memory_order_relaxed)) return;
    g_applied_word.fetch_add(1, std::memory_order_relaxed);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_applied_word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

}  // namespace

void CreateUiBusQueues() {
    // A new command ring starts with nothing pushed and nothing applied.
    g_commands_pushed.store(0);
    g_commands_applied.store(0);
    // The pool behind alternative 39 maps its slots now, so no publisher maps memory later.
    (void)GetPluginSlotsChangedPool();
    if (!g_command_ring) g_command_ring = BuildRing<UiCommandRing>();
    if (!g_event_ring) g_event_ring = BuildRing<UiEventRing>();
}

void DestroyUiBusQueues() {
    delete g_command_ring;
    g_command_ring = nullptr;
    delete g_event_ring;
    g_event_ring = nullptr;
}

UiCommandRing* GetUiCommandRing() { return g_command_ring; }
UiEventRing* GetUiEventRing() { return g_event_ring; }

namespace {

// The waiter's word (a futex): a push or wake bumps it while the consumer waits, so a wait that
// started from the old value returns at once.
std::atomic<uint32_t> g_command_wake{0};
std::atomic<bool> g_command_waiting{false};

void WakeUiCommandWaiterIfWaiting() {
    // Pairs with the fence in WaitForUiCommandUntil: either the waiter sees what was pushed before it
    // sleeps, or this side sees it waiting and bumps the word.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!g_command_waiting.load(std::memory_order_relaxed)) return;
    g_command_wake.fetch_add(1, std::memory_order_relaxed);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_command_wake), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

// The wake-ups this thread holds back (DeferredUiCommandWake) and whether a push needs one.
thread_local int t_wake_deferrals = 0;
thread_local bool t_wake_pending = false;

}  // namespace

DeferredUiCommandWake::DeferredUiCommandWake() { ++t_wake_deferrals; }

DeferredUiCommandWake::~DeferredUiCommandWake() {
    if (--t_wake_deferrals > 0 || !t_wake_pending) return;
    t_wake_pending = false;
    WakeUiCommandWaiterIfWaiting();
}

bool TryPushUiCommand(UiCommand& cmd) {
    UiCommandRing* ring = g_command_ring;
    if (!ring || IsAppShuttingDown()) return false;
    if (!ring->try_push(cmd)) return false;
    NoteUiCommandPushed();
    // A waiter that went to sleep before the push is woken at the scope's end; one that looks at the
    // ring after the push finds the command and does not sleep.
    if (t_wake_deferrals > 0) {
        t_wake_pending = true;
    } else {
        WakeUiCommandWaiterIfWaiting();
    }
    return true;
}

void WaitForUiCommandUntil(int64_t deadlineNs) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    UiCommandRing* ring = g_command_ring;
    const uint32_t word = g_command_wake.load(std::memory_order_relaxed);
    g_command_waiting.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ring == nullptr || ring->size_approx() == 0) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
        // An absolute CLOCK_MONOTONIC deadline (steady_clock's clock); EINTR and a changed word
        // return early, which the caller's loop treats as any early wake.
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_command_wake), FUTEX_WAIT_BITSET_PRIVATE, word,
                  &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
    g_command_waiting.store(false, std::memory_order_relaxed);
}

void WakeUiCommandWaiter() { WakeUiCommandWaiterIfWaiting(); }

void PushUiCommand(UiCommand& cmd) { (void)TryPushUiCommand(cmd); }

bool TryPopUiCommand(UiCommand& out) {
    UiCommandRing* ring = g_command_ring;
    if (!ring || !ring->try_pop(out)) return false;
    NoteUiCommandsApplied(1);
    return true;
}

namespace {

std::atomic<UiEventDoorbell> g_doorbell{nullptr};
std::atomic<bool> g_doorbell_armed{false};
std::atomic<bool> g_engine_idle{false};
thread_local bool t_doorbell_muted = false;

}  // namespace

bool TryPushUiEvent(UiEvent& evt) {
    UiEventRing* ring = g_event_ring;
    const bool pushed = ring && ring->try_push(evt);
    if (pushed && !t_doorbell_muted && g_doorbell_armed.load(std::memory_order_seq_cst))
        RingUiEventDoorbellIfArmed();
    return pushed;
}

void SetUiEventDoorbell(UiEventDoorbell ring) { g_doorbell.store(ring); }

void ArmUiEventDoorbell(bool armed) { g_doorbell_armed.store(armed, std::memory_order_seq_cst); }

bool IsUiEventDoorbellArmed() { return g_doorbell_armed.load(std::memory_order_seq_cst); }

bool RingUiEventDoorbellIfArmed() {
    if (!g_doorbell_armed.load(std::memory_order_relaxed) || !g_doorbell_armed.exchange(false)) return false;
    if (UiEventDoorbell ring = g_doorbell.load()) ring();
    return true;
}

void MuteUiEventDoorbellOnThisThread() { t_doorbell_muted = true; }

void NoteUiEngineIdle(bool idle) {
    if (g_engine_idle.load(std::memory_order_relaxed) != idle)
        g_engine_idle.store(idle, std::memory_order_seq_cst);
}

bool IsUiEngineIdle() { return g_engine_idle.load(std::memory_order_seq_cst); }

void PushUiEvent(UiEvent& evt) { (void)TryPushUiEvent(evt); }

bool TryPopUiEvent(UiEvent& out) {
    UiEventRing* ring = g_event_ring;
    return ring && ring->try_pop(out);
}

std::pair<uint64_t, uint64_t> DrainUiCommandRing(bool keepDeferredPluginRestores) {
    uint64_t commands = 0;
    uint64_t events = 0;
    if (UiCommandRing* ring = g_command_ring) {
        std::vector<UiCommand> kept;
        UiCommand cmd;
        while (ring->try_pop(cmd)) {
            const auto* load = cmd.get_if<225>();
            if (keepDeferredPluginRestores && load && load->deferredRestore != 0) {
                kept.push_back(std::move(cmd));
            } else {
                ++commands;
            }
        }
        // A drained command is gone for good, as far as a request waiting for it is concerned; one put
        // back counts as pushed again.
        NoteUiCommandsApplied(commands + kept.size());
        for (auto& k : kept) {
            if (!ring->try_push(k)) {
                ++commands;
            } else {
                NoteUiCommandPushed();
            }
        }
    }
    if (UiEventRing* ring = g_event_ring) {
        UiEvent evt;
        while (ring->try_pop(evt)) ++events;
    }
    return {commands, events};
}

bool UiEventRing::try_push(PluginSlotsChanged& payload) {
    PluginSlotsChangedPool& pool = GetPluginSlotsChangedPool();
    PluginSlotsChanged* slot = pool.adopt(payload);
    if (slot == nullptr) {
        note_refused_push();
        return false;
    }
    PluginSlotsChangedRef ref(slot);
    if (try_push_with([&ref](UiEvent& cell) { cell.emplace<39>(std::move(ref)); })) return true;
    // Full ring: the record goes back to the caller before the slot is freed.
    payload = std::move(*slot);
    return false;
}

uint64_t GetUiCommandRingDropCount() { return g_command_ring ? g_command_ring->failed_pushes() : 0; }
uint64_t GetUiEventRingDropCount() { return g_event_ring ? g_event_ring->failed_pushes() : 0; }

uint64_t UiCommandPushPosition() { return g_commands_pushed.load(std::memory_order_acquire); }

void NoteUiCommandsApplied(uint64_t count) {
    if (count == 0) return;
    g_commands_applied.fetch_add(count, std::memory_order_release);
    WakeAppliedWaiter();
}

void NoteUiCommandConsumerLive(bool live) {
    if (g_command_consumer_live.load(std::memory_order_relaxed) == live) return;
    g_command_consumer_live.store(live, std::memory_order_seq_cst);
    WakeAppliedWaiter();
}

bool WaitForUiCommandsApplied(uint64_t through, int64_t deadlineNs) {
    for (;;) {
        const uint32_t word = g_applied_word.load(std::memory_order_relaxed);
        g_applied_waiting.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        bool done = g_commands_applied.load(std::memory_order_acquire) >= through;
        const bool live = g_command_consumer_live.load(std::memory_order_relaxed);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        if (!done && live && nowNs < deadlineNs) {
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
            ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_applied_word), FUTEX_WAIT_BITSET_PRIVATE,
                      word, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
            continue;
        }
        g_applied_waiting.store(false, std::memory_order_relaxed);
        return done;
    }
}
