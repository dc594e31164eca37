// The clip pool, import and take commands of the core thread: decoded audio adopted into the Song's
// clip pool and wired to a cell's layer, pool clips placed into cells, the pool state, record/monitor
// take delete and promote, the master clip and pool clip removal. The page decodes files; the core
// thread only takes the finished sample buffer over. Core thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/command_index.h"
#include "core/core_shared_routines.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event_payloads.h"

class Layer;
class Song;
class Track;

// Stores the branches of kinds 38, 178 and 227 to 233 into the index's table.
void InstallClipImportCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table);
// Runs a command of the family; false for a kind it does not handle.
bool ExecuteClipImportCommandCore(CoreCommandContext& ctx, UiCommand& cmd);

// The pool as the page sees it: one item per clip in pool order, then the count and the Song's
// instance id. Without a Song: empty, count 0, instance id 0.
ClipsPoolState BuildClipsPoolState(Song* song);
// On a quantize-mode-1 track, a freshly placed layer whose region covers its whole clip of several
// bars is cut down to its first bar.
void TrimImportedLayerToFirstBar(Track* track, Layer* layer);

// Kind 178: decoded audio into a new layer of a cell.
void HandleImportAudioToCellCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index,
                                        ui_cmd::AudioImportRecord& record);
// Kind 229: decoded audio into the pool, kept there while no layer uses it.
void HandleAddBufferToClipsPoolCommandCore(CoreCommandContext& ctx, ui_cmd::AudioImportRecord& record);
// Kind 231: a pool clip into a cell; dropped when the Song is not the one the command was made for.
void HandlePlaceClipFromPoolCommandCore(CoreCommandContext& ctx, int32_t clip_id, int32_t track_id,
                                        int32_t scene_index, uint64_t song_instance_id);
// Kind 38.
void HandlePublishClipsPoolStateCommandCore(CoreCommandContext& ctx);
// Kinds 232 and 233; the result is published (and returned) in every case.
RmTakeDeleteResult HandleRmTakeDeleteCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t clip_id);
RmTakePromoteResult HandleRmTakePromoteCommandCore(CoreCommandContext& ctx, int32_t source_track_id,
                                                   int32_t clip_id, int32_t target_track_id,
                                                   int32_t target_scene_index);
// Kinds 227, 228 and 230 (no producer; the core executes them when pushed).
void HandleSetMasterClipCommandCore(CoreCommandContext& ctx, int32_t clip_id);
void HandleImportFileToClipsPoolCommandCore(CoreCommandContext& ctx, const std::string& path);
void HandleRemoveClipsPoolClipCommandCore(CoreCommandContext& ctx, int32_t clip_id);
