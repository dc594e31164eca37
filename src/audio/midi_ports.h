// The process's MIDI ports: PortMidi with PortTime behind the port interface
// (foundation/midi_port_records.h), or the fake a test installed. Any thread.
#pragma once

#include <memory>

#include "foundation/midi_port_records.h"

// The ports the program uses: PortMidi, unless a test installed others.
std::shared_ptr<MidiPorts> ProcessMidiPorts();
// Installs the ports later MidiServers and lookups use; null goes back to PortMidi.
void SetProcessMidiPorts(std::shared_ptr<MidiPorts> ports);
// PortMidi and PortTime behind the interface, one per process.
std::shared_ptr<MidiPorts> PortMidiPorts();

// Initialises the process's MIDI ports once; whether that succeeded (not retried after a failure).
bool EnsurePortMidiInitialized();
