// Keys of the performance page. Page main thread.
//
// Space (or F1) plays or stops from anywhere but a text field (and never also presses the focused
// button); F11 toggles full screen; the arrows move through the grid and Enter (either Enter key)
// fires the cell there; Ctrl+Alt+M moves the track of that cell on to its next MIDI output mode. Letters: R records
// into the cell (overdubs one that holds material), A arms its track, Delete clears it (in the
// grid only), S stops its track, I imports an audio file into it, T taps the tempo, M switches
// the click.

import type { Actions } from '../app/actions';

/** What the keys need of the grid. */
export interface GridKeys {
    readonly element: HTMLElement;
    moveFocus(dRow: number, dCol: number): void;
    focusGrid(): void;
    fireFocused(): void;
    recordFocused(): void;
    armFocused(): void;
    clearFocused(): void;
    stopFocusedTrack(): void;
    cycleFocusedMidiOutputMode(): void;
    importIntoFocused(): void;
}

const Moves: Readonly<Record<string, [number, number]>> = {
    ArrowUp: [-1, 0],
    ArrowDown: [1, 0],
    ArrowLeft: [0, -1],
    ArrowRight: [0, 1],
};

export function IsTextEntry(target: EventTarget | null): boolean {
    if (!(target instanceof HTMLElement)) return false;
    if (target.isContentEditable) return true;
    if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
    return target instanceof HTMLInputElement && target.type !== 'range' && target.type !== 'checkbox';
}

function ToggleFullscreen(doc: Document): void {
    if (doc.fullscreenElement) void doc.exitFullscreen?.().catch(() => undefined);
    else void doc.documentElement.requestFullscreen?.().catch(() => undefined);
}

export function InstallKeyboard(doc: Document, grid: GridKeys, actions: Actions): () => void {
    const onKeyDown = (ev: KeyboardEvent) => {
        if ((ev.ctrlKey || ev.metaKey) && ev.altKey && !ev.shiftKey && ev.code === 'KeyM') {
            if (IsTextEntry(ev.target)) return;
            ev.preventDefault();
            if (!ev.repeat) grid.cycleFocusedMidiOutputMode();
            return;
        }
        if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
        if (IsTextEntry(ev.target)) return;
        const inGrid = ev.target instanceof Node && grid.element.contains(ev.target);

        if (ev.key === 'F11') {
            // Full screen is the page's own to take; the browser's F11 would only hide its chrome.
            ev.preventDefault();
            if (!ev.repeat) ToggleFullscreen(doc);
            return;
        }
        if (ev.key === ' ' || ev.code === 'Space' || ev.key === 'F1') {
            // Preventing the key's default also keeps it from pressing the focused button.
            ev.preventDefault();
            if (!ev.repeat) void actions.playOrStop();
            return;
        }
        // The grid's keys act only while the grid is the view shown: the others have their own.
        if (grid.element.closest('[hidden]')) {
            if (ev.repeat) return;
            if (ev.key === 't' || ev.key === 'T') void actions.tapTempo();
            else if (ev.key === 'm' || ev.key === 'M') void actions.toggleMetronome();
            return;
        }
        const move = Moves[ev.key];
        if (move) {
            // Range inputs use the arrows themselves.
            if (ev.target instanceof HTMLInputElement) return;
            ev.preventDefault();
            if (inGrid) grid.moveFocus(move[0], move[1]);
            else grid.focusGrid();
            return;
        }
        if (ev.repeat) return;
        switch (ev.key) {
            case 'Enter':
                // A focused button presses itself; elsewhere Enter fires the grid's cell.
                if (ev.target instanceof HTMLButtonElement) return;
                ev.preventDefault();
                grid.fireFocused();
                break;
            case 'r':
            case 'R':
                grid.recordFocused();
                break;
            case 'a':
            case 'A':
                grid.armFocused();
                break;
            case 'Delete':
            case 'Backspace':
                // Only in the grid: elsewhere the keys belong to the control that has the focus.
                if (!inGrid) return;
                ev.preventDefault();
                grid.clearFocused();
                break;
            case 's':
            case 'S':
                grid.stopFocusedTrack();
                break;
            case 'i':
            case 'I':
                grid.importIntoFocused();
                break;
            case 't':
            case 'T':
                void actions.tapTempo();
                break;
            case 'm':
            case 'M':
                void actions.toggleMetronome();
                break;
        }
    };
    doc.addEventListener('keydown', onKeyDown);
    return () => doc.removeEventListener('keydown', onKeyDown);
}
