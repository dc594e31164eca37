// The core thread's side of the built-in effects' parameter commands (kinds 134 to 142): the value
// reaches the effect only while the slot still holds the instance the page named. Core thread.
#pragma once

#include <array>
#include <atomic>

#include "core/command_index.h"
#include "foundation/ui_command.h"

class Song;

// Applies one parameter command to the slot of a track or of the master (-2); true when the effect
// took the value. Marks the session modified on success.
bool ApplyNativeEffectParameterCommand(Song* song, int kind, const ui_cmd::NativeEffectParameterPayload& p);

void InstallNativeEffectCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
