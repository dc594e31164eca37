// The core thread's commands of the master bus, the PFL bus and the master recorder (levels, returns,
// tone, outputs, record start, pause and stop), their history entries and preference write-backs, and
// the state reports of the master, the PFL bus and the metronome.
// Core thread between blocks (the builders also run where no cycle runs, for tests and start-up).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/command_index.h"
#include "foundation/ui_event_payloads.h"

class Master;
class Song;
struct CoreCommandContext;

// The master-state payload: volume, output channels, the recorder's flags and the tone control.
// Without a master: volume 1, outputs {0, 1}, flags and switches off, gains 0, splits 80 and 12000 Hz.
MasterState MakeMasterStateEvent(const Master* master);
// The PFL payload: its level and its output pair.
PflState MakePflStateEvent(const Master& master);
// Tells the page the four return levels; no other message carries them.
void PublishMasterReturnLevels(const Master& master);
// The metronome payload: enabled (not muted), click volume and the route to the PFL bus.
MetronomeState MakeMetronomeStateEvent(const Song& song);

// Kinds 37 (master), 55 (PFL) and 56 (metronome): publish the state; nothing without the object.
void InstallStateReportCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);

// The PFL output pair rule: two or more channels replace the first two entries of the stored list
// (a shorter one is widened with -1 first); fewer leave the pair as it is.
std::vector<int32_t> PflOutputPairAfter(const std::vector<int32_t>& stored,
                                        const std::vector<int32_t>& channels);

// Preference write-backs of the master settings: the current snapshot with one field changed is
// published at once; with a Song the preferences file is then saved on the user-interface thread, so
// the core thread never waits on the disk. A filter parameter outside 0..5 changes nothing.
void PersistMasterFilterPreference(Song* song, int32_t param, float value);
void PersistMasterReturnPreference(Song* song, int32_t index, float value);
void PersistMasterOutputChannelsPreference(Song* song, const std::vector<int32_t>& channels);
void PersistPflOutputChannelsPreference(Song* song, const std::vector<int32_t>& channels);

// Kinds 45-51 and 53-54 on the context's Song: false for any other kind. Without a Song or its master
// the command does nothing.
bool ExecuteMasterCommandCore(CoreCommandContext& ctx, UiCommand& cmd);

// Kinds 45-51 and 53-54.
void InstallMasterCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
