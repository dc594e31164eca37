// The event pump: every 16 ms (every 100 ms while no page is connected; while the engine stands still
// only when a periodic message is due or an event rings) on the user-interface thread it forwards the
// engine's events to the page (at most 128 per run), the coalesced transport state, the session record
// state and the track meters (on a change, else every 200 ms), the engine load (every 120 ms), the
// pending chunks of a session refresh and, after a structure change, a new session document.
#pragma once

#include <cstdint>
#include <functional>

class WebView;

inline constexpr int kPumpMaxEventsPerRun = 128;
inline constexpr int kPumpMaxPedalEventsPerRun = 64;
inline constexpr int32_t kPumpPeriodMs = 16;

// One run; `view` may be null (then no engine event is taken).
void PumpMainShellSpaEvents(WebView* view);

// Starts the chain of runs (each re-armed 16 ms after the last with ScheduleUiCall) with a token of
// its own; a new start or a stop ends the previous chain. The runs post to the current view.
void StartMainShellSpaEventPump();
void StopMainShellSpaEventPump();
// A page became the view: a running chain that was running at its slower period without a page
// restarts at 16 ms.
void QuickenMainShellSpaEventPump();

// How long a chain whose last run found nothing to do sleeps before the next run (its doorbell may
// wake it sooner): until the next periodic message (meters, session record state, engine load) is
// due, so that they all share one wake-up.
int32_t MainShellSpaEventPumpQuietDelayMs();

// The "midiPedal:subscribe" flag.
void SetMidiPedalSubscription(bool enabled);

// Statistics of the runs so far: the longest run in microseconds and the number of runs.
struct EventPumpStats {
    int64_t worst_run_us = 0;
    uint64_t runs = 0;
};
EventPumpStats GetEventPumpStats();

// Tests: forget every run-to-run state; replace the millisecond clock (null restores it).
void ResetEventPumpState();
void SetEventPumpClock(std::function<int64_t()> now_ms);
