// Undo and redo of the session history: the apply of one recorded action to the live session (which
// builds its inverse), the single step and the gesture step that move entries between the two stacks,
// and the commands that drive them (session undo, redo, history jump, gesture begin and end).
// Core thread only, between blocks.
#pragma once

#include <cstdint>

#include "core/core_shared_routines.h"
#include "foundation/ui_command.h"

struct SessionHistoryAction;

// Kinds whose undo changes the track or scene structure: 0 to 9 and 11.
bool IsStructuralHistoryKind(int32_t kind);

// How many undo and redo commands (kinds 120 and 121) the core thread has run, and how the one with
// that number ended: unknown until it has run, or once a later one has. Any thread.
enum class HistoryStepOutcome { kUnknown, kApplied, kNothingToStep, kFailed };
uint64_t HistoryStepsRun();
HistoryStepOutcome HistoryStepOutcomeOf(uint64_t step);

class Song;
struct SceneShapeRecord;
struct SessionSceneRowSnapshot;
// Moves a row record of the Song (a deleted or emptied row) into the history's owned form.
void TakeSceneRowRecord(SceneShapeRecord& record, SessionSceneRowSnapshot& out);
// Notes the session's tempo, master clip, track names and row chain cursor in a structure edit's entry
// before the edit runs.
void NoteSessionClockBefore(Song& song, SessionHistoryAction& action);

// Puts the action's old side into the session and fills `inverse` (default-constructed by the caller)
// so that applying it puts back what was found. True only when the session changed and the inverse is
// complete; on false nothing changed. Owned objects may move out of the action.
bool ApplySessionHistoryAction(CoreCommandContext& ctx, SessionHistoryAction& action,
                               SessionHistoryAction& inverse);

// The layer kinds (10, 11, 21 to 24), as ApplySessionHistoryAction; session_history_apply_layers.cpp.
bool ApplyLayerHistoryAction(CoreCommandContext& ctx, SessionHistoryAction& action, SessionHistoryAction& inverse);
// Whether a layer value entry of a gesture still finds its track, cell and layer.
bool LayerHistoryEntryApplicable(Song& song, const SessionHistoryAction& action);

// What a history jump notes instead of announcing every step.
struct SessionHistoryJumpFlags {
    bool sessionChanged = false;
    bool midiMapChanged = false;
    bool gestureChanged = false;
};

// Applies the newest entry of the undo stack (`is_undo`) or the redo stack and files its inverse on the
// other stack. False when it could not be applied. With `jump` the events are left to the jump.
bool StepSessionHistory(CoreCommandContext& ctx, bool is_undo, SessionHistoryJumpFlags* jump);

// Applies the whole gesture group on top of the chosen stack as one: false when the top entry carries
// no gesture or some entry of the group cannot be applied (nothing changes then).
bool ApplySessionHistoryGesture(CoreCommandContext& ctx, bool is_undo, SessionHistoryJumpFlags* jump);

// Kinds 120 (undo), 121 (redo), 122 (jump), 123 (gesture begin) and 124 (gesture end); false for any
// other kind.
bool ExecuteSessionHistoryCommandCore(CoreCommandContext& ctx, UiCommand& cmd);
