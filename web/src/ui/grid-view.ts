// The session grid: tracks as columns, scenes as rows, one cell where they meet. Page main thread.
//
// The structure is rebuilt only when a "sessionInit" changes it; every other message updates the
// cells, headers and meters in place. Clicks are handled once, on the grid, by the buttons'
// data attributes, so rebuilding never leaves stale listeners behind. Focus moves through the
// cells with a roving tab stop: one cell is in the tab order, the arrow keys move it.
// An audio file reaches a cell by being dropped on it or picked with the cell's import button,
// which opens the grid's one file input for that cell.

import { Actions, CellName, SceneName, type ImportSource } from '../app/actions';
import type { CellState, CellView } from '../session/cell-state';
import type { Aspect, SessionStore, TrackModel } from '../session/session-store';
import { El, MeterFraction, SetAttr, SetText } from './dom';

interface CellRefs {
    el: HTMLElement;
    fire: HTMLButtonElement;
    label: HTMLElement;
    status: HTMLElement;
    record: HTMLButtonElement;
    stop: HTMLButtonElement;
    load: HTMLButtonElement;
}

interface TrackHeadRefs {
    name: HTMLElement;
    meter: HTMLElement;
    stop: HTMLButtonElement;
}

interface SceneHeadRefs {
    el: HTMLElement;
    name: HTMLElement;
    launch: HTMLButtonElement;
}

const StateWords: Readonly<Record<CellState, string>> = {
    empty: 'empty',
    stopped: 'stopped',
    queued: 'queued',
    playing: 'playing',
    recording: 'recording',
};

export class GridView {
    readonly element: HTMLElement;
    /** The element to place in the page: the scrolling grid with its empty-session note. */
    readonly container: HTMLElement;
    private readonly emptyNote: HTMLElement;
    private cells: CellRefs[][] = [];
    private trackHeads: TrackHeadRefs[] = [];
    private sceneHeads: SceneHeadRefs[] = [];
    private focusRow = 0;
    private focusCol = 0;
    private metersDue = false;
    private masterFill: HTMLElement | null = null;
    /** The one file input; `pickFor` is the cell it was opened for. */
    readonly fileInput: HTMLInputElement;
    private pickFor: { track: string; scene: string } | null = null;
    private dropCell: HTMLElement | null = null;
    /** Cells with an import on its way to the engine, by "track|scene". */
    private readonly importing = new Set<string>();

    constructor(
        private readonly store: SessionStore,
        private readonly actions: Actions,
    ) {
        this.element = El('div', { class: 'grid', role: 'grid', 'aria-label': 'Session grid' });
        this.emptyNote = El('p', { class: 'grid-empty', hidden: true });
        this.fileInput = El('input', {
            type: 'file',
            class: 'import-input',
            accept: '.wav,.flac,.mp3,audio/wav,audio/x-wav,audio/flac,audio/mpeg',
            'aria-label': 'Audio file to import into the chosen cell',
            tabindex: -1,
            hidden: true,
        });
        this.container = El('div', { class: 'grid-scroll' }, this.emptyNote, this.element, this.fileInput);
        this.element.addEventListener('click', (ev) => this.onClick(ev));
        this.element.addEventListener('focusin', (ev) => this.onFocusIn(ev));
        this.element.addEventListener('dragover', (ev) => this.onDragOver(ev));
        this.element.addEventListener('dragleave', (ev) => this.onDragLeave(ev));
        this.element.addEventListener('drop', (ev) => this.onDrop(ev));
        this.fileInput.addEventListener('change', () => this.onFilePicked());
        store.subscribe((changed) => this.onChange(changed));
    }

    /** Moves the keyboard focus by whole cells, staying inside the grid. */
    moveFocus(dRow: number, dCol: number): void {
        if (this.cells.length === 0 || this.store.tracks.length === 0) return;
        this.focusRow = Clamp(this.focusRow + dRow, 0, this.cells.length - 1);
        this.focusCol = Clamp(this.focusCol + dCol, 0, this.store.tracks.length - 1);
        this.updateTabStop();
        this.cells[this.focusRow][this.focusCol].fire.focus();
    }

    /** Puts the keyboard focus on the grid's current cell. */
    focusGrid(): void {
        this.moveFocus(0, 0);
    }

    fireFocused(): void {
        const target = this.focusedTarget();
        if (target) void this.actions.fireCell(target.track, target.scene);
    }

    recordFocused(): void {
        const target = this.focusedTarget();
        if (target) void this.actions.recordCell(target.track, target.scene);
    }

    /** Opens the file picker for the focused cell. */
    importIntoFocused(): void {
        const target = this.focusedTarget();
        if (target) this.openPicker(target.track.ref, target.scene.id);
    }

    stopFocusedTrack(): void {
        const target = this.focusedTarget();
        if (target) void this.actions.stopTrack(target.track);
    }

    private focusedTarget() {
        const track = this.store.tracks[this.focusCol];
        const scene = this.store.scenes[this.focusRow];
        return track && scene ? { track, scene } : null;
    }

    private onChange(changed: ReadonlySet<Aspect>): void {
        if (changed.has('structure')) this.build();
        if (changed.has('structure') || changed.has('tracks') || changed.has('cells')) this.updateCells();
        if (changed.has('structure') || changed.has('tracks')) this.updateTrackHeads();
        if (changed.has('structure') || changed.has('sceneState')) this.updateSceneHeads();
        if (changed.has('meters')) this.scheduleMeters();
    }

    private build(): void {
        const { tracks, scenes } = this.store;
        const hadFocus = this.element.contains(document.activeElement);
        this.element.replaceChildren();
        this.element.style.setProperty('--track-count', String(Math.max(tracks.length, 1)));
        // Without tracks the scene column stands alone (a repeat of no columns is not valid CSS).
        SetAttr(this.element, 'data-tracks', String(tracks.length));
        this.cells = [];
        this.trackHeads = [];
        this.sceneHeads = [];

        const headRow = El('div', { class: 'grid-row grid-head', role: 'row' });
        this.masterFill = El('span', { class: 'meter-fill' });
        headRow.append(
            El(
                'div',
                { class: 'corner', role: 'columnheader' },
                El('span', { class: 'caption' }, 'Master'),
                El('span', { class: 'meter', role: 'meter', 'aria-label': 'Master level', 'aria-valuemin': 0, 'aria-valuemax': 1 }, this.masterFill),
                El('span', { class: 'caption' }, 'Scenes'),
            ),
        );
        tracks.forEach((track, col) => {
            // The title shows the whole name where the column cuts it short.
            const name = El('span', { class: 'track-name', title: track.name }, track.name);
            const meter = El('span', { class: 'meter-fill' });
            const stop = El(
                'button',
                { class: 'track-stop', 'data-action': 'stopTrack', 'data-col': col, 'aria-label': `Stop track ${track.name}`, title: 'Stop track' },
                El('span', { class: 'icon-stop', 'aria-hidden': 'true' }),
            );
            headRow.append(
                El(
                    'div',
                    { class: 'track-head', role: 'columnheader', 'data-track': track.ref },
                    name,
                    El('span', { class: 'meter', role: 'meter', 'aria-label': `Level of ${track.name}`, 'aria-valuemin': 0, 'aria-valuemax': 1 }, meter),
                    stop,
                ),
            );
            this.trackHeads.push({ name, meter, stop });
        });
        this.element.append(headRow);

        scenes.forEach((scene, row) => {
            const sceneLabel = SceneName(scene);
            const rowEl = El('div', { class: 'grid-row', role: 'row', 'data-scene': scene.id });
            const name = El('span', { class: 'scene-name' }, sceneLabel);
            const launch = SceneButton('fireScene', row, `Launch scene ${sceneLabel}`, 'icon-play');
            const head = El(
                'div',
                { class: 'scene-head', role: 'rowheader' },
                launch,
                name,
                El(
                    'span',
                    { class: 'scene-tools' },
                    SceneButton('recordScene', row, `Record scene ${sceneLabel}`, 'icon-record'),
                    SceneButton('stopScene', row, `Stop scene ${sceneLabel}`, 'icon-stop'),
                ),
            );
            rowEl.append(head);
            this.sceneHeads.push({ el: head, name, launch });
            const rowCells: CellRefs[] = [];
            tracks.forEach((track, col) => {
                const cell = this.buildCell(track, row, col);
                rowEl.append(cell.el);
                rowCells.push(cell);
            });
            this.element.append(rowEl);
            this.cells.push(rowCells);
        });

        const empty = tracks.length === 0 || scenes.length === 0;
        this.emptyNote.hidden = !empty;
        SetText(this.emptyNote, tracks.length === 0 ? 'This session has no tracks yet.' : 'This session has no scenes yet.');
        this.focusRow = Clamp(this.focusRow, 0, Math.max(scenes.length - 1, 0));
        this.focusCol = Clamp(this.focusCol, 0, Math.max(tracks.length - 1, 0));
        this.updateTabStop();
        if (hadFocus && !empty) this.cells[this.focusRow][this.focusCol].fire.focus();
    }

    private buildCell(track: TrackModel, row: number, col: number): CellRefs {
        const label = El('span', { class: 'cell-label' });
        const status = El('span', { class: 'cell-status' });
        const fire = El(
            'button',
            { class: 'cell-fire', 'data-action': 'fireCell', 'data-row': row, 'data-col': col, tabindex: -1 },
            label,
            status,
        );
        const record = El(
            'button',
            { class: 'cell-record', 'data-action': 'recordCell', 'data-row': row, 'data-col': col, tabindex: -1 },
            El('span', { class: 'icon-record', 'aria-hidden': 'true' }),
        );
        const stop = El(
            'button',
            { class: 'cell-stop', 'data-action': 'stopTrack', 'data-col': col, tabindex: -1 },
            El('span', { class: 'icon-stop', 'aria-hidden': 'true' }),
        );
        const load = El(
            'button',
            { class: 'cell-load', 'data-action': 'importCell', 'data-row': row, 'data-col': col, tabindex: -1 },
            El('span', { class: 'icon-load', 'aria-hidden': 'true' }),
        );
        const el = El('div', { class: 'cell', role: 'gridcell', 'data-track': track.ref, 'data-scene': this.store.scenes[row].id }, fire, record, stop, load);
        return { el, fire, label, status, record, stop, load };
    }

    private updateCells(): void {
        const { tracks, scenes } = this.store;
        this.cells.forEach((rowCells, row) => {
            const scene = scenes[row];
            rowCells.forEach((cell, col) => {
                const track = tracks[col];
                if (!track || !scene) return;
                this.paintCell(cell, this.store.cellView(track, row), CellName(track, scene));
                const busy = this.importing.has(CellKey(track.ref, scene.id));
                SetAttr(cell.el, 'aria-busy', String(busy));
                if (busy) SetText(cell.status, 'importing…');
            });
        });
    }

    private paintCell(cell: CellRefs, view: CellView, name: string): void {
        SetAttr(cell.el, 'data-state', view.state);
        SetAttr(cell.el, 'data-queued', view.queued ?? '');
        SetText(cell.label, view.label);
        const more = view.layerCount > 1 ? ` +${view.layerCount - 1}` : '';
        const status = view.queued && view.state !== 'queued' ? `${StateWords[view.state]}, ${view.queued} queued` : StateWords[view.state];
        SetText(cell.status, view.state === 'empty' ? '' : status + more);
        const clip = view.label ? `, clip ${view.label}` : '';
        SetAttr(cell.fire, 'aria-label', `Fire ${name} (${status}${clip})`);
        SetAttr(cell.record, 'aria-label', `Record into ${name}`);
        SetAttr(cell.stop, 'aria-label', `Stop ${name}`);
        SetAttr(cell.load, 'aria-label', `Import an audio file into ${name}`);
        SetAttr(cell.load, 'title', 'Import audio (or drop a file on the cell)');
        SetAttr(cell.record, 'title', 'Record');
        SetAttr(cell.stop, 'title', 'Stop track');
    }

    private updateTrackHeads(): void {
        this.store.tracks.forEach((track, col) => {
            const head = this.trackHeads[col];
            if (!head) return;
            SetText(head.name, track.name);
            SetAttr(head.name, 'title', track.name);
            const el = head.name.parentElement!;
            SetAttr(el, 'data-armed', String(track.armed));
            SetAttr(el, 'data-active', String(track.isPlaying || track.isRecording));
        });
    }

    private updateSceneHeads(): void {
        const { current, pendingIndex, hasPending } = this.store.sceneState;
        this.sceneHeads.forEach((head, row) => {
            SetAttr(head.el, 'data-current', String(row === current));
            SetAttr(head.el, 'data-queued', String(hasPending && row === pendingIndex));
        });
    }

    private scheduleMeters(): void {
        if (this.metersDue) return;
        this.metersDue = true;
        requestAnimationFrame(() => {
            this.metersDue = false;
            this.store.tracks.forEach((track, col) => {
                const head = this.trackHeads[col];
                if (head) PaintMeter(head.meter, this.store.meters.get(track.ref)?.peak ?? 0);
            });
            if (this.masterFill) PaintMeter(this.masterFill, this.store.masterMeter()?.peak ?? 0);
        });
    }

    private updateTabStop(): void {
        this.cells.forEach((rowCells, row) =>
            rowCells.forEach((cell, col) => {
                SetAttr(cell.fire, 'tabindex', row === this.focusRow && col === this.focusCol ? '0' : '-1');
            }),
        );
    }

    private onFocusIn(ev: FocusEvent): void {
        const target = ev.target as HTMLElement;
        if (!target.classList?.contains('cell-fire')) return;
        this.focusRow = Number(target.dataset.row);
        this.focusCol = Number(target.dataset.col);
        this.updateTabStop();
    }

    private openPicker(trackRef: string, sceneId: string): void {
        this.pickFor = { track: trackRef, scene: sceneId };
        this.fileInput.value = '';
        this.fileInput.click();
    }

    private onFilePicked(): void {
        const file = this.fileInput.files?.[0];
        const target = this.pickFor;
        this.pickFor = null;
        if (file && target) this.importInto(target.track, target.scene, file, 'picker');
    }

    private cellOf(ev: Event): HTMLElement | null {
        const cell = (ev.target as HTMLElement | null)?.closest?.('.cell') ?? null;
        return cell instanceof HTMLElement && this.element.contains(cell) ? cell : null;
    }

    private markDropCell(cell: HTMLElement | null): void {
        if (this.dropCell === cell) return;
        this.dropCell?.removeAttribute('data-drop');
        this.dropCell = cell;
        cell?.setAttribute('data-drop', 'true');
    }

    private onDragOver(ev: DragEvent): void {
        if (!CarriesFiles(ev)) return;
        const cell = this.cellOf(ev);
        this.markDropCell(cell);
        if (!cell) return;
        // Accepting the drag here is what lets the drop land on this cell.
        ev.preventDefault();
        ev.dataTransfer!.dropEffect = 'copy';
    }

    private onDragLeave(ev: DragEvent): void {
        const into = ev.relatedTarget as Node | null;
        if (this.dropCell && !(into && this.dropCell.contains(into))) this.markDropCell(null);
    }

    private onDrop(ev: DragEvent): void {
        const cell = this.cellOf(ev);
        this.markDropCell(null);
        if (!cell || !CarriesFiles(ev)) return;
        ev.preventDefault();
        const files = [...(ev.dataTransfer?.files ?? [])];
        if (files.length === 0) return;
        // One file per cell: the first one is imported, the performer is told about the others.
        if (files.length > 1) this.actions.tellOnlyFirstImported(files[0].name, files.length);
        this.importInto(cell.dataset.track ?? '', cell.dataset.scene ?? '', files[0], 'drop');
    }

    private importInto(trackRef: string, sceneId: string, file: File, source: ImportSource): void {
        const track = this.store.tracks.find((t) => t.ref === trackRef);
        const scene = this.store.scenes.find((s) => s.id === sceneId);
        if (!track || !scene) return;
        const key = CellKey(trackRef, sceneId);
        this.importing.add(key);
        this.updateCells();
        void this.actions.importAudioFile(track, scene, file, source).finally(() => {
            this.importing.delete(key);
            this.updateCells();
        });
    }

    private onClick(ev: MouseEvent): void {
        const button = (ev.target as HTMLElement).closest('button');
        if (!button || !this.element.contains(button)) return;
        const row = Number(button.dataset.row);
        const col = Number(button.dataset.col);
        const track = this.store.tracks[col];
        const scene = this.store.scenes[row];
        switch (button.dataset.action) {
            case 'fireCell':
                if (track && scene) void this.actions.fireCell(track, scene);
                break;
            case 'recordCell':
                if (track && scene) void this.actions.recordCell(track, scene);
                break;
            case 'stopTrack':
                if (track) void this.actions.stopTrack(track);
                break;
            case 'importCell':
                if (track && scene) this.openPicker(track.ref, scene.id);
                break;
            case 'fireScene':
                if (scene) void this.actions.fireScene(scene);
                break;
            case 'stopScene':
                if (scene) void this.actions.stopScene(scene);
                break;
            case 'recordScene':
                if (scene) void this.actions.recordScene(scene);
                break;
        }
    }
}

function CellKey(trackRef: string, sceneId: string): string {
    return `${trackRef}|${sceneId}`;
}

function CarriesFiles(ev: DragEvent): boolean {
    return ev.dataTransfer !== null && [...ev.dataTransfer.types].includes('Files');
}

function SceneButton(action: string, row: number, label: string, icon: string): HTMLButtonElement {
    return El(
        'button',
        { class: `scene-${action}`, 'data-action': action, 'data-row': row, 'aria-label': label, title: label },
        El('span', { class: icon, 'aria-hidden': 'true' }),
    );
}

function PaintMeter(fill: HTMLElement, peak: number): void {
    const fraction = MeterFraction(peak);
    fill.style.transform = `scaleX(${fraction.toFixed(3)})`;
    SetAttr(fill.parentElement!, 'aria-valuenow', fraction.toFixed(2));
}

function Clamp(value: number, low: number, high: number): number {
    return Math.min(high, Math.max(low, value));
}
