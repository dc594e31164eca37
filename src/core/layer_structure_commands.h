// The layer structure commands of the core thread: duplicate a layer (kind 181), spread an audio
// layer's region over the rows below (182), drag a layer (183) or a whole cell (184) onto another cell,
// and delete one layer or a batch of one cell (188). Each is one undo step. Core thread only.
#pragma once

#include <array>
#include <atomic>

#include "core/command_index.h"
#include "foundation/ui_command.h"

struct CoreCommandContext;

void HandleLayerDuplicateCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerDuplicatePayload& p);
void HandleLayerSpreadCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerSpreadPayload& p);
void HandleLayerDnDCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerDnDPayload& p);
void HandleCellDnDCommandCore(CoreCommandContext& ctx, const ui_cmd::CellDnDPayload& p);
void HandleLayerDeleteCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerDeletePayload& p);
// Kind 220, from a layer whose recording stopped: a take that got material becomes one "Add Layer" step;
// the layer's warp render is scheduled, its track's state published at once and its cell marked dirty.
void HandleLayerRecordedCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerRecordingEndedPayload& p);

void InstallLayerStructureCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
