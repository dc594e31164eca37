// Engine rest: a flag and a futex word that the resting output thread sleeps on.
#include "foundation/engine_rest.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_resting{false};
// Bumped by every change of rest and by every wake, so a wait that began before returns at once.
std::atomic<uint32_t> g_rest_word{0};

void WakeAll() {
    g_rest_word.fetch_add(1, std::memory_order_seq_cst);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_rest_word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr,
              nullptr, 0);
}

}  // namespace

void SetEngineResting(bool resting) {
    if (g_resting.exchange(resting, std::memory_order_seq_cst) == resting) return;
    if (resting) {
        g_rest_word.fetch_add(1, std::memory_order_seq_cst);
    } else {
        WakeAll();
    }
}

bool IsEngineResting() { return g_resting.load(std::memory_order_seq_cst); }

void WaitWhileEngineResting(int64_t deadlineNs) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    const uint32_t word = g_rest_word.load(std::memory_order_seq_cst);
    if (!g_resting.load(std::memory_order_seq_cst)) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    // An absolute CLOCK_MONOTONIC deadline (steady_clock's clock); EINTR, a timeout or a changed word
    // return, and the caller looks again.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_rest_word), FUTEX_WAIT_BITSET_PRIVATE, word, &ts,
              nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeEngineRestWaiter() { WakeAll(); }
