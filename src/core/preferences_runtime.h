// The preferences the session applies between blocks (the metronome's route to the PFL bus, whether
// PFL mutes a track, the BPM-note capture, the master soft limiter, the random-layer save policy):
// the record of them, their apply and the command that brings a saved preferences page to the engine
// with one undo step. Core thread, between blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/command_index.h"
#include "core/session_history.h"

class Song;
class Track;

using PreferencesRuntimeState = SessionHistoryActionFields::PreferencesRuntimeState;

// The defaults without a Song; the Master's limiter defaults are kept without a Master.
PreferencesRuntimeState CapturePreferencesRuntimeState(const Song* song);
// Applies the state, clamping every value again; appends the id of every track whose mute it changed.
void ApplyPreferencesRuntimeState(Song* song, const PreferencesRuntimeState& state,
                                  std::vector<int32_t>& changed);
// Equal flags and integers, the floating values within 1e-6.
bool SamePreferencesRuntimeState(const PreferencesRuntimeState& a, const PreferencesRuntimeState& b);

// Kind 17.
void InstallPreferencesRuntimeCommandBranch(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
