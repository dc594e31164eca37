// Engine rest on the built-in silent output: once the engine stands still and what it renders has
// stayed silent for a while, the core thread stops rendering and sleeps until a command comes, and the
// silent output's thread, which would only play that silence to nobody, sleeps too once it has played
// what was rendered. Nothing wakes either of them periodically while the session rests. Any thread.
#pragma once

#include <cstdint>

// Core thread: the engine enters or leaves rest. Leaving wakes the output's thread at once, before
// the first block rendered after the rest is due.
void SetEngineResting(bool resting);
bool IsEngineResting();

// Output thread: sleeps while the engine rests, until it leaves rest, WakeEngineRestWaiter is called
// or `deadlineNs` (steady clock) passes. Returns at once when the engine does not rest.
void WaitWhileEngineResting(int64_t deadlineNs);
// Ends a WaitWhileEngineResting in progress (the output is being stopped).
void WakeEngineRestWaiter();
