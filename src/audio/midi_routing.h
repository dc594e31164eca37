// Live MIDI routing: the requested MIDI input and output ports with their roles, compared with what
// the MIDI server has open and rebuilt only when they differ, with the engine paused around the
// rebuild; and the routing-state event. Core thread, inside a command batch.
#pragma once

#include <vector>

#include "audio/audio_device_list.h"
#include "audio/midi_server.h"
#include "foundation/ui_event_payloads.h"

class AudioServer;

// The routing part of a run-time preferences apply.
struct LiveMidiRoutingRequest {
    bool hasRouting = false;
    std::vector<MidiRoutingEntry> inputs;
    std::vector<MidiRoutingEntry> outputs;
};

struct LiveMidiRoutingOutcome {
    bool inputChanged = false;
    bool outputChanged = false;
    bool inputOk = true;
    bool outputOk = true;
    // Something was rebuilt (the engine was paused for it).
    bool rebuilt = false;
    bool published = false;
};

// Drops entries without a name or without a role, merges entries of the same name into the first by
// OR-ing their roles, and sorts by name, then track, sync and remote (false before true).
std::vector<MidiRoutingEntry> normalizeMidiRouting(const std::vector<MidiRoutingEntry>& entries);
std::vector<MidiRoutingEntry> currentMidiInputRouting(const MidiServer& midi);
std::vector<MidiRoutingEntry> currentMidiOutputRouting(const MidiServer& midi);

MidiRoutingChanged BuildMidiRoutingState(const MidiServer* midi, bool inputOk, bool outputOk, bool changed);
bool publishMidiRoutingState(const MidiServer* midi, bool inputOk, bool outputOk, bool changed);

// Applies a requested routing; `memory` receives the selected MIDI input and output after a rebuild.
LiveMidiRoutingOutcome ApplyLiveMidiRouting(AudioServer& server, MidiServer* midi,
                                            const LiveMidiRoutingRequest& request,
                                            DeviceSelectionMemory& memory);
