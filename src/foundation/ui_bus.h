// The UI bus: the process-wide command ring (any producer -> core thread) and event ring (engine
// -> event pump). Built once by the shell at start-up and destroyed once at shut-down while no
// producer or consumer runs; every operation treats a missing ring as a refusal.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "foundation/bounded_mpmc_ring.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event.h"

inline constexpr uint64_t kUiBusRingCapacity = 8192;

// One consumer: the core thread, or a drain while it is parked.
using UiCommandRing = BoundedMpmcRing<UiCommand>;

class UiEventRing : public BoundedMpmcRing<UiEvent> {
public:
    using BoundedMpmcRing<UiEvent>::BoundedMpmcRing;
    using BoundedMpmcRing<UiEvent>::try_push;

    // Pushes the payload of alternative K: the cell is claimed first and the event built in it
    // only then, so a refused push leaves the payload with its caller.
    template <int K, typename Payload>
    bool try_push_alternative(Payload& payload) {
        return try_push_with([&payload](UiEvent& cell) { cell.emplace<K>(std::move(payload)); });
    }

    // The per-alternative pushes: one overload per payload type, the alternative found from the type.
    template <typename Payload>
        requires(ui_evt::kAlternativeOf<Payload> >= 0)
    bool try_push(Payload& payload) {
        return try_push_alternative<ui_evt::kAlternativeOf<Payload>>(payload);
    }
    // Alternative 39 parks its record in the PluginSlotsChanged pool first; a full pool refuses the
    // push and counts it like a full ring. On refusal the record stays with the caller.
    bool try_push(PluginSlotsChanged& payload);

    // Counts a push refused for want of a pooled payload slot, among the ring's failed pushes.
    void note_refused_push() { refused_for_pool_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t failed_pushes() const {
        return BoundedMpmcRing<UiEvent>::failed_pushes() + refused_for_pool_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> refused_for_pool_{0};
};

void CreateUiBusQueues();
void DestroyUiBusQueues();

// The rings, or null outside their lifetime.
UiCommandRing* GetUiCommandRing();
UiEventRing* GetUiEventRing();

// Refused (false, the command stays with the caller) without a ring, during shut-down or when the
// ring is full; only the last counts as a dropped command.
bool TryPushUiCommand(UiCommand& cmd);
void PushUiCommand(UiCommand& cmd);
bool TryPopUiCommand(UiCommand& out);

// The consumer's wait for commands while it has nothing else to do: sleeps until `deadlineNs`
// (steady clock) and returns as soon as a command is pushed or WakeUiCommandWaiter is called, so a
// sleeping core thread takes a performer's command at once. Returns at once when a command is queued.
void WaitForUiCommandUntil(int64_t deadlineNs);
// Ends a WaitForUiCommandUntil in progress (a park or stop request, which is no command).
void WakeUiCommandWaiter();

// Event pushes are still accepted during shut-down. A push rings the event doorbell when it is armed,
// except on a thread that said it must not (see below).
bool TryPushUiEvent(UiEvent& evt);
void PushUiEvent(UiEvent& evt);
bool TryPopUiEvent(UiEvent& out);

// Empties both rings for a session reset and returns (commands discarded, events discarded). With
// keepDeferredPluginRestores, plug-in loads that restore a saved project's plug-ins are pushed
// back in the order they were queued.
std::pair<uint64_t, uint64_t> DrainUiCommandRing(bool keepDeferredPluginRestores);

uint64_t GetUiCommandRingDropCount();
uint64_t GetUiEventRingDropCount();

// The event doorbell: the consumer of the events (the event pump) looks at the ring less often while
// the engine stands still and nothing arrives, and arms the doorbell before such a longer sleep. The
// first push after that rings it once (the bell disarms itself), so an event still reaches the page
// at once. `ring` runs on the pushing thread and must be safe there.
using UiEventDoorbell = void (*)();
void SetUiEventDoorbell(UiEventDoorbell ring);
void ArmUiEventDoorbell(bool armed);
bool IsUiEventDoorbellArmed();
// Rings (and disarms) the doorbell when it is armed; true when it rang.
bool RingUiEventDoorbellIfArmed();
// The calling thread never rings from a push (a real-time thread, whose pushes may come from inside a
// block); it rings between blocks with RingUiEventDoorbellIfArmed instead.
void MuteUiEventDoorbellOnThisThread();
// The engine stands still: nothing plays, records, monitors input or loads, so nothing it renders can
// change without an event or a command. Written by the core thread once a cycle.
void NoteUiEngineIdle(bool idle);
bool IsUiEngineIdle();
