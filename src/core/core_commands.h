// The core thread's handlers of the transport, tempo and metronome commands, the cell launch commands
// and the scene and scene-chain commands. Each runs on the core thread inside the command batch, given
// the context of the core thread (Song, history, deferred publications). The Execute...CommandCore
// entries take a command of their family and return false for a kind they do not handle.
#pragma once

#include <cstdint>
#include <optional>

#include "core/core_shared_routines.h"
#include "foundation/ui_command.h"

// Transport, tempo and metronome (commands_transport.cpp): kinds 0-7, 10-16, 18-23 (17 belongs to the
// preferences apply).
bool ExecuteTransportCommandCore(CoreCommandContext& ctx, UiCommand& cmd);
void HandleTransportPlayCommandCore(CoreCommandContext& ctx, bool scene_already_arranged);
void HandleTransportPauseCommandCore(CoreCommandContext& ctx);
void HandleTransportStopCommandCore(CoreCommandContext& ctx);
void HandleTransportFullStopCommandCore(CoreCommandContext& ctx);
void HandleTransportRewindCommandCore(CoreCommandContext& ctx, double position);
// Tempo rule of kinds 10, 13, 14, 21, 22: clamp to 1..999, ignore changes of 0.001 or less.
bool ApplyTempoChangeCore(CoreCommandContext& ctx, double candidate, bool continuous);
double ClampTempo(double bpm);

// Tap tempo: up to four intervals of at most 2.5 s averaged; the first tap only sets the time.
struct TapTempoState {
    uint64_t last_tap_ns = 0;
    double intervals[4] = {};
    int count = 0;
    std::optional<double> tap(uint64_t now_ns);
};

// Cell launch (commands_cell_launch.cpp): kinds 60-65, 126-128.
bool ExecuteCellLaunchCommandCore(CoreCommandContext& ctx, UiCommand& cmd);
void HandleTrackFireCommandCore(CoreCommandContext& ctx, int32_t track_id, uint64_t req_id,
                                uint64_t sent_at_us);
bool HandleCellFireCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index);
bool HandleCellRecordCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index);
bool HandleCellSetStopButtonCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index,
                                        bool enabled);
bool TryArmQuantizedRecordForNextSceneChainStepCore(CoreCommandContext& ctx, Track* track);
void HandleTrackCancelLaunchCommandCore(CoreCommandContext& ctx, int32_t track_id);
void HandleTrackStopCommandCore(CoreCommandContext& ctx, int32_t track_id);
void HandleTrackClearCommandCore(CoreCommandContext& ctx, int32_t track_id);
void HandleCellClearCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index);
void HandleCellAddEmptyMidiLayerCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index,
                                            double bars);

// Scene launch and scene chain (commands_scene_launch.cpp): kinds 155-163.
bool ExecuteSceneLaunchCommandCore(CoreCommandContext& ctx, UiCommand& cmd);

// Session structure (commands_session_structure.cpp): kinds 58, 59, 129-131 (tracks) and 147-151
// (scene rows).
bool ExecuteSessionStructureCommandCore(CoreCommandContext& ctx, UiCommand& cmd);
