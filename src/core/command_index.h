// The command kinds index: the name of each of the 235 UiCommand kinds, whether the core thread has a
// branch for it, and the branch it runs. Branches of command families that are not built yet log the
// command and leave the session as it is; each family registers its own branches when it arrives.
// Thread: the core thread dispatches; branches are registered before the core thread starts.
#pragma once

#include "foundation/ui_command.h"

class CoreThread;

using CommandBranch = void (*)(CoreThread& core, UiCommand& cmd);

inline constexpr int kCommandKindCount = 235;

// The name of a kind ("TransportPlayCommand"); "UnknownCommand" outside 0..234.
const char* CommandKindName(int kind);
// False for the reserved kinds, which are taken and do nothing.
bool CommandKindHasBranch(int kind);
// Installs the branch of a kind that has one; returns false (and changes nothing) otherwise.
bool RegisterCommandBranch(int kind, CommandBranch branch);
// Puts back the branch the index installed for the kind (after a test replaced it).
void ResetCommandBranch(int kind);
// True while the kind still runs the placeholder that logs and ignores it.
bool CommandBranchIsPlaceholder(int kind);
// Runs the command's branch; reserved and unknown kinds do nothing.
void DispatchCommand(CoreThread& core, UiCommand& cmd);
// How many commands reached a placeholder branch since start (diagnostics, tests).
uint64_t UnhandledCommandCount();
