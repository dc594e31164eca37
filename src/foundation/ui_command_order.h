// The order of the page's requests against the commands they queue. Requests from the page take
// effect in the order they were sent. Most of them are applied by the core thread through a command,
// while a handler reads the session on the user-interface thread: a request right after another would
// read the session from before the first one's command. The core thread therefore counts the commands
// it has applied, and the dispatcher waits for the commands queued before a request to be applied
// before handling it. Counters and waits only; the rings are those of foundation/ui_bus.h.
#pragma once

#include <cstdint>

// How many commands have been pushed into the command ring so far.
uint64_t UiCommandPushPosition();
// Core thread: `count` more commands taken from the ring have been applied (or dropped by a drain).
void NoteUiCommandsApplied(uint64_t count);
// Core thread: whether it takes commands now. A parked or stopped core thread is not waited for.
void NoteUiCommandConsumerLive(bool live);
// Waits until as many commands as `through` have been applied, the consumer is not live, or the
// deadline (steady clock, ns) passes; true in the first case. User-interface thread.
bool WaitForUiCommandsApplied(uint64_t through, int64_t deadlineNs);
