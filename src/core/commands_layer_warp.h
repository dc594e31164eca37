// The layer range and warp commands (kinds 198, 200 and 201). Core thread only.
#pragma once

#include <array>
#include <atomic>

#include "core/command_index.h"
#include "foundation/ui_command_payloads.h"

class CoreThread;

void ExecuteLayerSetRangeCommandCore(CoreThread& core, const ui_cmd::LayerParamPayload& payload);
void ExecuteLayerSetWarpStateCommandCore(CoreThread& core, const ui_cmd::LayerSetWarpStatePayload& payload);
void InstallLayerWarpCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
