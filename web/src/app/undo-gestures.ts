// Runs of edits that the program's history keeps as one undo step, as it keeps a mouse drag: the
// presses of an arrow key on a fader, say. The program files every value edit that arrives between
// "undoGestureBegin" and "undoGestureEnd" of one id into one step, whatever the time between them.
// Page main thread; framework-free.
//
// The program keeps one gesture open at a time and merges every value edit into it, so a run is
// closed before anything else can be edited: when the control loses the focus, and after a pause
// in which the performer has plainly stopped.

import type { JsonObject } from '../bridge/protocol';

export interface Notifier {
    notify(type: string, fields?: JsonObject): boolean;
}

/** A pause longer than this ends a run of presses: the next press starts a new undo step. */
export const KeyRunPauseMs = 1200;

export interface KeyRun {
    /** A press of the run: opens the run's gesture unless it is open. */
    press(): void;
    /** Ends the run, if one is open. */
    end(): void;
}

export class UndoGestures {
    private nextId = 0;
    private openRun: { id: number; timer: ReturnType<typeof setTimeout> | null; ended: () => void } | null = null;

    constructor(
        private readonly link: Notifier,
        private readonly pauseMs = KeyRunPauseMs,
    ) {}

    /**
     * A run for one control; runs of different controls end each other. `ended` hears when the run
     * ends, however it ends.
     */
    keyRun(ended: () => void = () => undefined): KeyRun {
        let mine: { id: number } | null = null;
        return {
            press: () => {
                if (mine === null || this.openRun?.id !== mine.id) mine = this.begin(ended);
                this.restartPause();
            },
            end: () => {
                if (mine !== null && this.openRun?.id === mine.id) this.close();
                mine = null;
            },
        };
    }

    /**
     * The connection went: the program ends the gesture of a page that goes away, so the open run is
     * dropped without its end, and the next press begins a gesture on the new connection.
     */
    connectionLost(): void {
        const run = this.openRun;
        if (run === null) return;
        if (run.timer !== null) clearTimeout(run.timer);
        this.openRun = null;
        run.ended();
    }

    private begin(ended: () => void): { id: number } {
        this.close();
        // The program reads only ids above zero; its own ids start far above what a page sends.
        const id = ++this.nextId;
        this.openRun = { id, timer: null, ended };
        this.link.notify('undoGestureBegin', { gestureId: id });
        return { id };
    }

    private restartPause(): void {
        const run = this.openRun;
        if (run === null) return;
        if (run.timer !== null) clearTimeout(run.timer);
        run.timer = setTimeout(() => {
            if (this.openRun === run) this.close();
        }, this.pauseMs);
    }

    private close(): void {
        const run = this.openRun;
        if (run === null) return;
        if (run.timer !== null) clearTimeout(run.timer);
        this.openRun = null;
        this.link.notify('undoGestureEnd', { gestureId: run.id });
        run.ended();
    }
}
