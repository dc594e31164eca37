// Engine rest: once the engine stands still and what it renders has stayed silent for a while, the
// core thread stops rendering and sleeps until a command comes. The built-in silent output's thread,
// which would only play that silence to nobody, sleeps too once it has played what was rendered; a
// device's callback, which its server runs every period whatever happens, plays silence and counts
// no underflow for it. Nothing of the program's own wakes periodically while the session rests. Any
// thread; the flag is read lock-free from the device callback.
#pragma once

#include <cstdint>

// Core thread: the engine enters or leaves rest. It leaves only once the first blocks after the rest
// are rendered; leaving wakes the silent output's thread at once.
void SetEngineResting(bool resting);
bool IsEngineResting();

// Output thread: sleeps while the engine rests, until it leaves rest, WakeEngineRestWaiter is called
// or `deadlineNs` (steady clock) passes. Returns at once when the engine does not rest.
void WaitWhileEngineResting(int64_t deadlineNs);
// Ends a WaitWhileEngineResting in progress (the output is being stopped).
void WakeEngineRestWaiter();
