// The core thread's state reports of the master bus, the PFL bus and the metronome: the payloads
// built from the live objects and the branches of the three "publish the state" command kinds.
// Core thread (the builders also run where no cycle runs, for tests and start-up).
#pragma once

#include <array>
#include <atomic>

#include "core/command_index.h"
#include "foundation/ui_event_payloads.h"

class Master;
class Song;

// The master-state payload: volume, output channels, the recorder's flags and the tone control.
// Without a master: volume 1, outputs {0, 1}, flags and switches off, gains 0, splits 80 and 12000 Hz.
MasterState MakeMasterStateEvent(const Master* master);
// The PFL payload: its level and its output pair.
PflState MakePflStateEvent(const Master& master);
// The metronome payload: enabled (not muted), click volume and the route to the PFL bus.
MetronomeState MakeMetronomeStateEvent(const Song& song);

// Kinds 37 (master), 55 (PFL) and 56 (metronome): publish the state; nothing without the object.
void InstallStateReportCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
