// MIDI ports scripted from a file, for the process tests of the real program: the program installs
// them in place of PortMidi when QUILLVAR_TEST_MIDI_SCRIPT names a file. The one input device,
// "Quillvar Script In", delivers each line a test appends to the file ("90 3C 7F": status and two
// data bytes in hexadecimal; "F8 @<ms>" dates it by the steady clock) once. A reader thread follows the file; the core thread only takes
// what it has queued, and never waits for it.
#pragma once

#include <memory>
#include <string>

#include "audio/midi_ports.h"

inline constexpr const char* kScriptedMidiInputName = "Quillvar Script In";

std::shared_ptr<MidiPorts> MakeScriptedMidiPorts(const std::string& script_path);
