// The session's undo history as the engine publishes it in "sessionHistoryState": whether there is
// something to undo or redo, the words for it, and the steps on either side, newest first. Pure;
// page main thread.
//
// A jump names the revision and the session it was made from, so the engine refuses (and
// republishes) one aimed at a history that changed meanwhile.

import { BoolOr, IsObject, NumberOr, StringOr, type Json } from '../bridge/protocol';

export interface HistoryStep {
    text: string;
    /** How many recorded edits the step takes back (a gesture groups several). */
    edits: number;
}

export interface HistoryModel {
    known: boolean;
    canUndo: boolean;
    canRedo: boolean;
    undoText: string;
    redoText: string;
    revision: number;
    sessionGeneration: number;
    /** Newest first: the first entry is what "Undo" takes back. */
    undo: HistoryStep[];
    redo: HistoryStep[];
}

export function EmptyHistory(): HistoryModel {
    return { known: false, canUndo: false, canRedo: false, undoText: '', redoText: '', revision: 0, sessionGeneration: 0, undo: [], redo: [] };
}

function Steps(value: Json | undefined): HistoryStep[] {
    if (!Array.isArray(value)) return [];
    return value.filter(IsObject).map((e) => ({ text: StringOr(e.text, ''), edits: Math.max(1, NumberOr(e.steps, 1)) }));
}

export function HistoryOf(message: { [key: string]: Json }): HistoryModel {
    return {
        known: true,
        canUndo: BoolOr(message.canUndo, false),
        canRedo: BoolOr(message.canRedo, false),
        undoText: StringOr(message.undoText, ''),
        redoText: StringOr(message.redoText, ''),
        revision: NumberOr(message.revision, 0),
        sessionGeneration: NumberOr(message.sessionGeneration, 0),
        undo: Steps(message.undoEntries),
        redo: Steps(message.redoEntries),
    };
}

/** The engine takes at most this many steps in one jump. */
export const MaxJumpSteps = 128;
