// The UI bus: the process-wide command ring (any producer -> core thread) and event ring (engine
// -> event pump). Built once by the shell at start-up and destroyed once at shut-down while no
// producer or consumer runs; every operation treats a missing ring as a refusal.
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/bounded_mpmc_ring.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event.h"

inline constexpr uint64_t kUiBusRingCapacity = 8192;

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

// Event pushes are still accepted during shut-down.
bool TryPushUiEvent(UiEvent& evt);
void PushUiEvent(UiEvent& evt);
bool TryPopUiEvent(UiEvent& out);

// Empties both rings for a session reset and returns (commands discarded, events discarded). With
// keepDeferredPluginRestores, plug-in loads that restore a saved project's plug-ins are pushed
// back in the order they were queued.
std::pair<uint64_t, uint64_t> DrainUiCommandRing(bool keepDeferredPluginRestores);

uint64_t GetUiCommandRingDropCount();
uint64_t GetUiEventRingDropCount();
