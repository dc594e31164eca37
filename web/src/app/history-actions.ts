// Undo, redo and jumps through the session's history. Page main thread; framework-free.
//
// The history shown changes only when the engine publishes it again; a jump names the revision and
// session of the history it was chosen from, so a stale one is refused by the engine, which then
// republishes the history as it is.

import type { RequestOutcome } from '../bridge/connection';
import { MaxJumpSteps } from '../session/session-history';
import type { SessionStore } from '../session/session-store';
import type { Actions } from './actions';

export class HistoryActions {
    constructor(
        private readonly actions: Actions,
        private readonly store: SessionStore,
    ) {}

    // Undo and redo go to the engine whatever the page last heard: a key pressed right after an
    // undo may come before the history that says a redo is possible, and the engine's stacks are
    // the word on it (an empty one does nothing).

    undo(): Promise<RequestOutcome> {
        return this.actions.send('sessionUndo');
    }

    redo(): Promise<RequestOutcome> {
        return this.actions.send('sessionRedo');
    }

    /**
     * Takes back (or brings back, with `redo`) every step up to and including the one at `index`
     * of the list shown, newest first.
     */
    jump(index: number, redo: boolean): Promise<RequestOutcome> | null {
        const h = this.store.history;
        const list = redo ? h.redo : h.undo;
        if (index < 0 || index >= list.length) return null;
        const steps = Math.min(index + 1, MaxJumpSteps);
        return this.actions.send('sessionHistoryJump', { steps, redo, revision: h.revision, sessionGeneration: h.sessionGeneration }, list[index].text);
    }
}
