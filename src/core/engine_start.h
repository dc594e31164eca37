// Starting the engine from the saved audio/MIDI settings at start-up: the named host API and devices
// when they can be found, otherwise the built-in silent output, so that the engine always runs. Every
// step is guarded: an exception from reconfiguration or the stream is caught here, logged with the
// step's name and reported as a failed step instead of leaving the start-up thread.
// Thread: the user-interface thread during start-up, before the core thread runs.
#pragma once

#include <string>

#include "persistence/audio_midi_settings.h"

class AudioServer;

// True when a stream runs afterwards; `failedStep` names the first step that failed.
bool StartEngineWithSettings(AudioServer& server, const AudioMidiSettings& settings, std::string* failedStep);

// Runs `step`; an exception is logged as "[DIAG] EngineStepFailed step=<name> error=<what>" and
// reported as false.
template <typename Step>
bool RunGuardedEngineStep(const char* name, Step&& step);
bool LogEngineStepFailure(const char* name, const char* what);

template <typename Step>
bool RunGuardedEngineStep(const char* name, Step&& step) {
    try {
        return static_cast<bool>(step());
    } catch (const std::exception& e) {
        return LogEngineStepFailure(name, e.what());
    } catch (...) {
        return LogEngineStepFailure(name, "unknown exception");
    }
}
