// Holding back the core thread's wake-up: a thread that answers a request pushes its commands inside
// a DeferredUiCommandWake, and the waiting consumer is woken only when the scope ends, after the
// answer has left. Waking a sleeping thread is a system call that often takes longer than the rest of
// the request; the commands wait in the ring meanwhile, and a consumer that was awake anyway sees them
// at once.
#pragma once

class DeferredUiCommandWake {
public:
    DeferredUiCommandWake();
    // Wakes the waiting consumer when a command was pushed in the outermost scope of this thread.
    ~DeferredUiCommandWake();

    DeferredUiCommandWake(const DeferredUiCommandWake&) = delete;
    DeferredUiCommandWake& operator=(const DeferredUiCommandWake&) = delete;
};
