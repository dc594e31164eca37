// A pause of the audio engine around a structural edit or a save that puts the engine back exactly as
// it found it: a scope that pauses a running engine resumes it, one that found it paused or stopped
// leaves it so (nested scopes therefore never force the engine ready), and the pause also waits for a
// block render in progress on the core thread before the edit goes ahead.
// Threads: the core thread or the user-interface thread; never from inside a block render.
#pragma once

class AudioServer;

class EnginePauseScope {
public:
    // A null server means the program's one.
    explicit EnginePauseScope(AudioServer* server = nullptr, bool abort = false);
    ~EnginePauseScope();
    EnginePauseScope(const EnginePauseScope&) = delete;
    EnginePauseScope& operator=(const EnginePauseScope&) = delete;

    bool wasReady() const { return wasReady_; }
    // False when a render was still running after the wait (logged).
    bool renderQuiet() const { return renderQuiet_; }

private:
    AudioServer* server_;
    bool wasReady_ = false;
    bool wasStarted_ = false;
    bool renderQuiet_ = true;
};

// Waits up to `maxMs` for a block render in progress to end; true when none runs.
bool WaitForRenderToEnd(AudioServer& server, int maxMs);
