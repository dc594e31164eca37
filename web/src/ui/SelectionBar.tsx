// The selection bar above the grid: which track the program holds selected, the previous and next
// track, the scene row, and a layer of the focused cell. The grid's focus follows the selection the
// program confirms. Keys, while the grid is shown: Shift+Left and Shift+Right step the track,
// Shift+Up and Shift+Down the scene row. Page main thread.

import { createEffect, createMemo, For, onCleanup, Show } from 'solid-js';
import type { Selection } from '../app/selection';
import { IsTextEntry } from './keyboard';
import type { GridController } from './SessionGrid';
import './SelectionBar.css';

/** The grid's focused cell as row and column, from its "row:col" key. */
function FocusOf(grid: GridController): { row: number; col: number } {
    const [row, col] = grid.focusKey().split(':').map(Number);
    return { row: row || 0, col: col || 0 };
}

/** Moves the grid's focus to what the program confirmed; keeps what the selection leaves out. */
export function UseSelectionFocus(grid: GridController, selection: Selection): void {
    onCleanup(
        selection.onPlace((place) => {
            const at = FocusOf(grid);
            grid.placeFocus(place.row ?? at.row, place.col ?? at.col);
        }),
    );
    // The selected track comes with the track states; the focus follows it when it changes.
    createEffect(() => {
        for (const track of grid.signals.structure().tracks) grid.signals.head(track)().selected;
        selection.followTrack();
    });
}

/** Shift and the arrows step the selection while the grid is the view shown. */
export function InstallSelectionKeys(doc: Document, grid: GridController, selection: Selection): () => void {
    const onKeyDown = (ev: KeyboardEvent) => {
        if (!ev.shiftKey || ev.ctrlKey || ev.metaKey || ev.altKey || ev.repeat) return;
        if (IsTextEntry(ev.target) || !grid.element || grid.element.closest('[hidden]')) return;
        const at = FocusOf(grid);
        const track = grid.store.tracks[at.col];
        let step: Promise<unknown> | null = null;
        if (ev.key === 'ArrowLeft') step = selection.step(-1, track);
        else if (ev.key === 'ArrowRight') step = selection.step(1, track);
        else if (ev.key === 'ArrowUp') step = selection.stepScene(-1, at.row);
        else if (ev.key === 'ArrowDown') step = selection.stepScene(1, at.row);
        else return;
        // Ahead of the grid's own arrows, which would move the focus by themselves.
        ev.preventDefault();
        ev.stopPropagation();
        void step;
    };
    doc.addEventListener('keydown', onKeyDown, true);
    return () => doc.removeEventListener('keydown', onKeyDown, true);
}

export function SelectionBar(props: { grid: GridController; selection: Selection }) {
    const grid = props.grid;
    const s = props.selection;
    UseSelectionFocus(grid, s);
    onCleanup(InstallSelectionKeys(document, grid, s));
    const selectedName = createMemo(() => {
        const track = grid.signals.structure().tracks.find((t) => grid.signals.head(t)().selected);
        return track ? grid.signals.head(track)().name : '';
    });
    const focused = () => {
        grid.focusKey();
        grid.signals.structure();
        return grid.focusedTarget();
    };
    const layers = createMemo(() => {
        const cell = focused();
        if (!cell) return [];
        grid.signals.cell(cell.track, cell.scene.index)();
        return grid.store.cellLayers(cell.track.internalId, cell.scene.index);
    });
    let layerChoice!: HTMLSelectElement;
    return (
        <div class="selection-bar" role="group" aria-label="Selection">
            <button type="button" aria-label="Select the previous track" title="Previous track (Shift+Left)" onClick={() => void s.step(-1, focused()?.track)}>
                ◀
            </button>
            <button
                type="button"
                class="selection-track"
                aria-live="polite"
                title="Go to the selected track"
                onClick={() => void s.goToSelected()}
            >
                {selectedName() ? `Selected track: ${selectedName()}` : 'No track selected'}
            </button>
            <button type="button" aria-label="Select the next track" title="Next track (Shift+Right)" onClick={() => void s.step(1, focused()?.track)}>
                ▶
            </button>
            <button
                type="button"
                aria-label="Select track: the focused cell's track"
                disabled={!focused()}
                onClick={() => {
                    const cell = focused();
                    if (cell) void s.selectTrack(cell.track);
                }}
            >
                Select track
            </button>
            <button
                type="button"
                aria-label="Select scene: the focused cell's scene row"
                title="Scene rows: Shift+Up and Shift+Down"
                disabled={!focused()}
                onClick={() => {
                    const cell = focused();
                    if (cell) void s.selectScene(cell.scene);
                }}
            >
                Select scene
            </button>
            <Show when={layers().length > 0}>
                <label class="selection-layer">
                    Layer{' '}
                    <select ref={layerChoice} aria-label="Layer of the focused cell">
                        <For each={layers()}>{(l) => <option value={l.id}>{`${l.clipName || l.name || `Layer ${l.id}`}${l.missing ? ' (file missing)' : ''}`}</option>}</For>
                    </select>
                </label>
                <button
                    type="button"
                    aria-label="Select layer: the chosen layer of the focused cell"
                    onClick={() => {
                        const cell = focused();
                        if (cell) void s.selectChild(cell.track, cell.scene, Number(layerChoice.value));
                    }}
                >
                    Select layer
                </button>
            </Show>
        </div>
    );
}
