// Starting the engine from the saved audio/MIDI settings at start-up: the named host API and devices
// when they can be found, otherwise the built-in silent output, so that the engine always runs. Every
// step is guarded: an exception from reconfiguration or the stream is caught here, logged with the
// step's name and reported as a failed step instead of leaving the start-up thread.
// Thread: the user-interface thread during start-up, before the core thread runs.
#pragma once

#include <string>

#include "foundation/audio_midi_settings.h"

class AudioServer;
class MidiServer;
struct SongSettings;

// True when a stream runs afterwards; `failedStep` names the first step that failed. The MIDI ports
// are opened as well (`OpenConfiguredMidiPorts`) when a MIDI server is given.
bool StartEngineWithSettings(AudioServer& server, MidiServer* midi, const AudioMidiSettings& settings,
                             std::string* failedStep);

// Opens the MIDI ports a configuration asks for: the preferences' routing lists when they hold
// entries, else the settings' one named input (track and remote roles) and output (track role).
// A side with neither keeps the ports it has. True when every requested port opened. Must run while
// no block renders (the block renderer reads the open inputs without a lock).
bool OpenConfiguredMidiPorts(MidiServer& midi, const SongSettings& prefs, const AudioMidiSettings& settings);

// Connects the block renderer's MIDI mapping hooks to the Song's input path: remote-port events go
// to the Song's mapping input (learn capture, pedal subscription, gesture input), and after the
// ports were read the queued input and the press-and-hold repeats are evaluated. Idempotent; called
// once at start-up before the core thread runs.
void InstallSongMidiInputHooks();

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
