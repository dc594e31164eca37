// The session grid: tracks as columns, scenes as rows, one cell where they meet. Page main thread.
//
// Each cell, track header and scene header is a component bound to its own signal, so a message
// about one cell redraws that cell alone; the structure is rebuilt only when a session document
// changes it. Only the cells in the grid's window (and a margin around it) are on the page: a 64 x
// 16 session would otherwise build some 25 000 elements in one task and stall the page for seconds.
// The grid keeps every row and column in its template, so the scroll bars and the place of each
// cell are those of the whole session, and the window follows the scroll position frame by frame. The scene column and the track headers stay in view while the grid scrolls under
// them. Clicks are handled once, on the grid, by the buttons' data attributes. Focus moves
// through the cells with a roving tab stop: one cell is in the tab order, the arrow keys move it.
// An audio file reaches a cell by being dropped on it or picked with the cell's import button,
// which opens the grid's one file input for that cell.

import { createEffect, createMemo, createRenderEffect, createSelector, createSignal, For, on, onCleanup, Show, untrack, type Accessor } from 'solid-js';
import { CarriesCell, CarriesLayer, CopiesCell, DraggedCellOf, StartCellDrag, type DraggedCell } from './cell-drag';
import { LayerDragType, ParseLayerDrag, type LayerStructure } from '../app/layer-structure';
import { Actions, SceneName, type ImportSource } from '../app/actions';
import type { StructureActions } from '../app/structure-actions';
import { MasterActions } from '../app/master-actions';
import { PluginActions } from '../app/plugin-actions';
import { MixerActions } from '../app/mixer-actions';
import { LoopPosition, type CellState, type CellView } from '../session/cell-state';
import type { SceneModel, SessionStore, TrackModel } from '../session/session-store';
import type { RecordLight } from '../session/track-mixer';
import { AriaBool, MeterFraction } from './dom';
import type { SessionSignals } from './session-signals';
import { WireMenuButton } from './Menu';
import { AddSceneButton, AddTrackMenu, HeaderDrag, IsReturnTrack, QuantizeBadge, QuantizeTitle, RowMenuItems, TrackMenuItems } from './StructureMenus';
import './meter.css';
import './SessionGrid.css';

/** A track's content type when it holds MIDI clips. */
const MidiTrack = 1;

const StateWords: Readonly<Record<CellState, string>> = {
    empty: 'empty',
    stopped: 'stopped',
    queued: 'queued',
    playing: 'playing',
    recording: 'recording',
};

/** What a cell says of layers whose audio file was not found when the project loaded. */
function MissingWords(view: CellView): string {
    if (view.missingCount === 0) return '';
    return view.missingCount === 1 ? ', audio file missing' : `, ${view.missingCount} audio files missing`;
}

/** The words a cell says about itself, for its status line and its label. */
export function CellStatusText(view: CellView): string {
    if (view.state === 'empty' && !view.queued) return '';
    const base = view.overdub ? 'overdubbing' : StateWords[view.state];
    if (!view.queued || (view.state === 'queued' && view.queued === 'play')) return base;
    if (view.queued === 'stop') return `${base}, stop queued`;
    return view.state === 'queued' ? `${view.queued} queued` : `${base}, ${view.queued} queued`;
}

/**
 * The same in the few letters a narrow cell has room for; the label keeps the whole words. What waits
 * comes alone, so that its countdown after it fits the narrowest column: the cell's colour already
 * says whether it plays or records meanwhile.
 */
export function CellStatusShort(view: CellView): string {
    if (view.queued === 'stop') return 'stop next';
    // Asked again of the cell that records, a record or a launch closes the take at the boundary.
    if (view.state === 'recording' && (view.queued === 'record' || view.queued === 'play')) return 'rec end';
    if (view.queued === 'record') return 'rec next';
    if (view.queued === 'overdub') return 'dub next';
    if (view.state === 'recording') return view.overdub ? 'overdub' : 'rec';
    return view.state === 'empty' ? '' : StateWords[view.state];
}

/** Rows and columns drawn beyond each side of the grid's window: a short scroll finds them drawn. */
const MarginRows = 2;
const MarginCols = 2;

/** The rows and columns on the page, as half-open ranges of scene and track positions. */
export interface GridWindow {
    row0: number;
    row1: number;
    col0: number;
    col1: number;
}

/** Where the grid's parts are, in pixels of the grid: sizes measured on the page, or the stylesheet's. */
export interface GridMetrics {
    headWidth: number;
    headHeight: number;
    columnPitch: number;
    rowPitch: number;
}

/** The stylesheet's sizes, for a grid not laid out yet: scene column, track header, column and row. */
export const DefaultGridMetrics: GridMetrics = { headWidth: 188, headHeight: 100, columnPitch: 134, rowPitch: 74 };

/**
 * The rows and columns that show in a viewport of the given size scrolled to (left, top), with the
 * margin unless `margin` is false, within a session of the given size.
 */
export function WindowOf(view: { left: number; top: number; width: number; height: number }, metrics: GridMetrics, size: { rows: number; cols: number }, margin = true): GridWindow {
    const range = (from: number, length: number, pitch: number, count: number, margin: number): [number, number] => {
        const first = Math.floor(Math.max(0, from) / pitch);
        const last = Math.ceil((Math.max(0, from) + Math.max(0, length)) / pitch);
        return [Clamp(first - margin, 0, count), Clamp(last + margin, 0, count)];
    };
    const [col0, col1] = range(view.left, view.width - metrics.headWidth, metrics.columnPitch, size.cols, margin ? MarginCols : 0);
    const [row0, row1] = range(view.top, view.height - metrics.headHeight, metrics.rowPitch, size.rows, margin ? MarginRows : 0);
    return { row0, row1, col0, col1 };
}

function SameWindow(a: GridWindow, b: GridWindow): boolean {
    return a.row0 === b.row0 && a.row1 === b.row1 && a.col0 === b.col0 && a.col1 === b.col1;
}

/** Beats left to the next bar of `beatsPerBar` beats while the transport runs, for what waits for
 *  it; null when stopped. */
export function BeatsToBar(running: boolean, beatCount: number, beatsPerBar: number): number | null {
    if (!running) return null;
    const into = ((beatCount % beatsPerBar) + beatsPerBar) % beatsPerBar;
    return beatsPerBar - into;
}

/** The grid's state and the performer's ways into it, for the keys and the components. */
export class GridController {
    /** Set when the grid is on the page. */
    element!: HTMLElement;
    container!: HTMLElement;
    fileInput!: HTMLInputElement;
    /** Where a layer dragged from the inspector goes; without it such a drop does nothing. */
    layerStructure?: LayerStructure;
    private focusRow = 0;
    private focusCol = 0;
    /** The focused cell as "row:col"; what other views take as the chosen cell. */
    readonly focusKey: Accessor<string>;
    private readonly setFocusKey: (key: string) => void;
    readonly isFocusCell: (key: string) => boolean;
    /** Cells with an import on its way to the engine, by "track|scene". */
    readonly importing: Accessor<ReadonlySet<string>>;
    private readonly setImporting: (next: ReadonlySet<string>) => void;
    private pickFor: { track: string; scene: string } | null = null;
    private dropCell: HTMLElement | null = null;
    /** The structure requests, when the page offers them: the headers then carry their menus. */
    structure: StructureActions | null = null;
    readonly mixer: MixerActions;
    readonly master: MasterActions;
    readonly plugins: PluginActions;
    /** The rows and columns on the page; the grid view moves it with the scroll position. */
    readonly window: Accessor<GridWindow>;
    private readonly setWindow: (next: GridWindow) => void;
    private metrics: GridMetrics = DefaultGridMetrics;
    /**
     * The margin waits until a session's first cells are on the screen: the frame that shows the
     * session builds only the cells in view, which is what the performer waits for, and the margin
     * is built at the first quiet moment after it.
     */
    private withMargin = false;
    private marginWait = 0;
    /** The page's size when the grid was made, and the grid scroller's as the browser last
     *  reported it after a layout: what the first frame's window is reckoned from. */
    private readonly pageSize: { width: number; height: number };
    private viewSize: { width: number; height: number } | null = null;

    constructor(
        readonly store: SessionStore,
        readonly signals: SessionSignals,
        readonly actions: Actions,
    ) {
        const [focusKey, setFocusKey] = createSignal('0:0');
        this.focusKey = focusKey;
        this.setFocusKey = setFocusKey;
        this.isFocusCell = createSelector(this.focusKey);
        const [importing, setImporting] = createSignal<ReadonlySet<string>>(new Set());
        this.importing = importing;
        this.setImporting = setImporting;
        // Until the grid is laid out, the window is what the page's own size shows from the top left.
        this.pageSize = { width: window.innerWidth || 1920, height: window.innerHeight || 1200 };
        const [win, setWin] = createSignal<GridWindow>(this.unmeasuredWindow({ rows: Number.MAX_SAFE_INTEGER, cols: Number.MAX_SAFE_INTEGER }), { equals: SameWindow });
        this.window = win;
        this.setWindow = setWin;
        this.mixer = new MixerActions(actions, store);
        this.master = new MasterActions(actions, store);
        this.plugins = new PluginActions(actions, store);
    }

    /** Moves the keyboard focus by whole cells, staying inside the grid. */
    moveFocus(dRow: number, dCol: number): void {
        const { tracks, scenes } = this.store;
        if (tracks.length === 0 || scenes.length === 0) return;
        this.focusRow = Clamp(this.focusRow + dRow, 0, scenes.length - 1);
        this.focusCol = Clamp(this.focusCol + dCol, 0, tracks.length - 1);
        this.setFocusKey(`${this.focusRow}:${this.focusCol}`);
        this.reveal(this.focusRow, this.focusCol);
        this.fireButtonAt(this.focusRow, this.focusCol)?.focus({ preventScroll: true });
    }

    /** Measures the grid's parts where they are drawn; the stylesheet's sizes stand in for the rest. */
    private measure(): GridMetrics {
        const corner = this.element?.querySelector<HTMLElement>('.corner');
        const heads = this.element?.querySelectorAll<HTMLElement>('.track-head');
        const rows = this.element?.querySelectorAll<HTMLElement>('.scene-head');
        const m = { ...this.metrics };
        if (corner && corner.offsetWidth > 0) {
            m.headWidth = corner.offsetWidth;
            m.headHeight = corner.offsetHeight;
        }
        if (heads && heads.length >= 2 && heads[1].offsetLeft > heads[0].offsetLeft) m.columnPitch = heads[1].offsetLeft - heads[0].offsetLeft;
        if (rows && rows.length >= 2 && rows[1].offsetTop > rows[0].offsetTop) m.rowPitch = rows[1].offsetTop - rows[0].offsetTop;
        this.metrics = m;
        return m;
    }

    /**
     * At least what the grid's window shows at the top left, found without reading the layout: a
     * scroller of its last reported size counted as if the cells began at its edges, else the
     * page's whole size.
     */
    private unmeasuredWindow(size: { rows: number; cols: number }): GridWindow {
        if (this.viewSize) return WindowOf({ left: 0, top: 0, ...this.viewSize }, { ...this.metrics, headWidth: 0, headHeight: 0 }, size, false);
        return WindowOf({ left: 0, top: 0, ...this.pageSize }, this.metrics, size, false);
    }

    /** The scroller's size, as a resize observer reports it after a layout. */
    noteViewSize(width: number, height: number): void {
        if (width > 0 && height > 0) this.viewSize = { width, height };
    }

    /** Moves the window to where the grid is scrolled now; the cells that come into view are drawn at once. */
    refreshWindow(): void {
        const box = this.container;
        if (!box) return;
        const metrics = this.measure();
        // A grid not laid out (a hidden view) keeps the window of the page's own size.
        const width = box.clientWidth || window.innerWidth;
        const height = box.clientHeight || window.innerHeight;
        this.setWindow(WindowOf({ left: box.scrollLeft, top: box.scrollTop, width, height }, metrics, { rows: this.store.scenes.length, cols: this.store.tracks.length }, this.withMargin));
    }

    /** Scrolls the grid so that the cell is in view beside the sticky headers, and draws it. */
    reveal(row: number, col: number): void {
        const box = this.container;
        if (box && box.clientHeight > 0) {
            const m = this.metrics;
            const left = m.headWidth + col * m.columnPitch;
            const top = m.headHeight + row * m.rowPitch;
            const viewWidth = box.clientWidth - m.headWidth;
            const viewHeight = box.clientHeight - m.headHeight;
            if (left - m.headWidth < box.scrollLeft) box.scrollLeft = left - m.headWidth;
            else if (left + m.columnPitch - m.headWidth > box.scrollLeft + viewWidth) box.scrollLeft = left + m.columnPitch - m.headWidth - viewWidth;
            if (top - m.headHeight < box.scrollTop) box.scrollTop = top - m.headHeight;
            else if (top + m.rowPitch - m.headHeight > box.scrollTop + viewHeight) box.scrollTop = top + m.rowPitch - m.headHeight - viewHeight;
        }
        if (box && box.clientHeight > 0) {
            this.refreshWindow();
            return;
        }
        const w = this.window();
        if (row < w.row0 || row >= w.row1 || col < w.col0 || col >= w.col1) {
            const rows = this.store.scenes.length;
            const cols = this.store.tracks.length;
            const spanRows = Math.max(1, w.row1 - w.row0);
            const spanCols = Math.max(1, w.col1 - w.col0);
            const row0 = Clamp(row < w.row0 ? row - MarginRows : w.row0 + (row - w.row1 + 1), 0, Math.max(0, rows - 1));
            const col0 = Clamp(col < w.col0 ? col - MarginCols : w.col0 + (col - w.col1 + 1), 0, Math.max(0, cols - 1));
            this.setWindow({ row0, row1: Math.min(rows, row0 + spanRows), col0, col1: Math.min(cols, col0 + spanCols) });
        }
    }

    /**
     * Puts the grid's tab stop on a cell the program chose (a track or scene selection); the
     * keyboard focus follows only when it was in the grid already.
     */
    placeFocus(row: number, col: number): void {
        const { tracks, scenes } = this.store;
        if (tracks.length === 0 || scenes.length === 0) return;
        this.focusRow = Clamp(row, 0, scenes.length - 1);
        this.focusCol = Clamp(col, 0, tracks.length - 1);
        this.setFocusKey(`${this.focusRow}:${this.focusCol}`);
        if (this.element?.contains(document.activeElement)) this.fireButtonAt(this.focusRow, this.focusCol)?.focus();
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

    /** Arms or disarms the focused cell's track for recording. */
    armFocused(): void {
        const target = this.focusedTarget();
        if (target) void this.mixer.toggle(target.track, 'arm');
    }

    /** Empties the focused cell; the engine keeps the clear in its history, so it can be undone. */
    clearFocused(): void {
        const target = this.focusedTarget();
        if (target) void this.mixer.clearCell(target.track, target.scene);
    }

    /** Opens the file picker for the focused cell. */
    importIntoFocused(): void {
        const target = this.focusedTarget();
        if (target) this.openPicker(target.track.ref, target.scene.id);
    }

    /** The focused cell's track goes on to its next MIDI output mode; after mode 3 comes mode 0. */
    cycleFocusedMidiOutputMode(): void {
        const target = this.focusedTarget();
        if (!target) return;
        const next = target.track.mixer.midiOutputMode + 1;
        void this.mixer.setMidiOutputMode(target.track, next > 3 || next < 0 ? 0 : next);
    }

    stopFocusedTrack(): void {
        const target = this.focusedTarget();
        if (target) void this.actions.stopTrack(target.track);
    }

    /** After a new structure: the tab stop stays where it was, inside the new bounds. */
    clampFocus(hadFocus: boolean): void {
        const { tracks, scenes } = this.store;
        this.focusRow = Clamp(this.focusRow, 0, Math.max(scenes.length - 1, 0));
        this.focusCol = Clamp(this.focusCol, 0, Math.max(tracks.length - 1, 0));
        this.setFocusKey(`${this.focusRow}:${this.focusCol}`);
        // Measuring lays the page out ahead of its frame while it is still being built: an empty
        // session has no window to measure for, and the session's first frame takes the window the
        // page's size shows, the frame after it measuring the grid as drawn.
        if (tracks.length === 0 && scenes.length === 0) this.setWindow({ row0: 0, row1: 0, col0: 0, col1: 0 });
        else if (!this.withMargin && !hadFocus) this.setWindow(this.unmeasuredWindow({ rows: scenes.length, cols: tracks.length }));
        else this.refreshWindow();
        if (!this.withMargin && !this.marginWait && tracks.length > 0 && scenes.length > 0) {
            // Asked for while the session's first frame is being made. It waits for the first quiet
            // moment after that frame: a key or a click that comes with the first cells is answered
            // before the margin is built, and a scroll draws what it needs by itself meanwhile.
            this.marginWait = WhenQuiet(() => {
                this.marginWait = 0;
                this.withMargin = true;
                this.refreshWindow();
            });
        }
        // Only a focus the new structure took away is put back: a cell or a button of the grid that
        // still has it keeps it, and the grid keeps its scroll position, so that a track added while
        // the grid is scrolled to its end shows there instead of the grid jumping to the tab stop.
        if (hadFocus && !this.element?.contains(document.activeElement)) {
            if (!this.fireButtonAt(this.focusRow, this.focusCol)) this.reveal(this.focusRow, this.focusCol);
            this.fireButtonAt(this.focusRow, this.focusCol)?.focus({ preventScroll: true });
        }
    }

    private fireButtonAt(row: number, col: number): HTMLButtonElement | null {
        return this.element?.querySelector<HTMLButtonElement>(`.cell-fire[data-row="${row}"][data-col="${col}"]`) ?? null;
    }

    focusedTarget() {
        const track = this.store.tracks[this.focusCol];
        const scene = this.store.scenes[this.focusRow];
        return track && scene ? { track, scene } : null;
    }

    onFocusIn(ev: FocusEvent): void {
        const target = ev.target as HTMLElement;
        if (!target.classList?.contains('cell-fire')) return;
        this.focusRow = Number(target.dataset.row);
        this.focusCol = Number(target.dataset.col);
        this.setFocusKey(`${this.focusRow}:${this.focusCol}`);
    }

    private openPicker(trackRef: string, sceneId: string): void {
        this.pickFor = { track: trackRef, scene: sceneId };
        this.fileInput.value = '';
        this.fileInput.click();
    }

    onFilePicked(): void {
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

    /** A cell dragged away carries its place; the grid takes every cell's drag start. */
    onDragStart(ev: DragEvent): void {
        const cell = this.cellOf(ev);
        if (cell && ev.target === cell) StartCellDrag(ev, { track: cell.dataset.track ?? '', scene: cell.dataset.scene ?? '' });
    }

    onDragOver(ev: DragEvent): void {
        const carriesCell = CarriesCell(ev) || CarriesLayer(ev);
        if (!CarriesFiles(ev) && !carriesCell) return;
        const cell = this.cellOf(ev);
        this.markDropCell(cell);
        if (!cell) return;
        // Accepting the drag here is what lets the drop land on this cell.
        ev.preventDefault();
        ev.dataTransfer!.dropEffect = carriesCell && !CopiesCell(ev) ? 'move' : 'copy';
    }

    onDragLeave(ev: DragEvent): void {
        const into = ev.relatedTarget as Node | null;
        if (this.dropCell && !(into && this.dropCell.contains(into))) this.markDropCell(null);
    }

    onDrop(ev: DragEvent): void {
        const cell = this.cellOf(ev);
        this.markDropCell(null);
        if (cell && CarriesLayer(ev)) {
            ev.preventDefault();
            const dragged = ParseLayerDrag(ev.dataTransfer?.getData(LayerDragType) ?? '');
            const target = this.store.tracks.find((t) => t.ref === cell.dataset.track);
            if (dragged && target) void this.layerStructure?.dragTo(dragged.cell, dragged.layerId, target.internalId, cell.dataset.scene ?? '', CopiesCell(ev));
            return;
        }
        if (cell && CarriesCell(ev)) {
            ev.preventDefault();
            this.dropCellOn(DraggedCellOf(ev), cell.dataset.track ?? '', cell.dataset.scene ?? '', CopiesCell(ev));
            return;
        }
        if (!cell || !CarriesFiles(ev)) return;
        ev.preventDefault();
        const files = [...(ev.dataTransfer?.files ?? [])];
        if (files.length === 0) return;
        // One file per cell: the first one is imported, the performer is told about the others.
        if (files.length > 1) this.actions.tellOnlyFirstImported(files[0].name, files.length);
        this.importInto(cell.dataset.track ?? '', cell.dataset.scene ?? '', files[0], 'drop');
    }

    /** A cell dropped on another: tracks go by their numeric ids, which stay valid when tracks move. */
    private dropCellOn(from: DraggedCell | null, trackRef: string, sceneId: string, copy: boolean): void {
        const source = from && this.store.tracks.find((t) => t.ref === from.track);
        const target = this.store.tracks.find((t) => t.ref === trackRef);
        if (!from || !source || !target) return;
        void this.actions.send('cellDnD', { srcTrackId: source.internalId, srcSceneId: from.scene, destTrackId: target.internalId, destSceneId: sceneId, copy });
    }

    private importInto(trackRef: string, sceneId: string, file: File, source: ImportSource): void {
        const track = this.store.tracks.find((t) => t.ref === trackRef);
        const scene = this.store.scenes.find((s) => s.id === sceneId);
        if (!track || !scene) return;
        const key = ImportKey(trackRef, sceneId);
        this.setImporting(new Set([...this.importing(), key]));
        void this.actions.importFile(track, scene, file, source).finally(() => {
            const next = new Set(this.importing());
            next.delete(key);
            this.setImporting(next);
        });
    }

    onClick(ev: MouseEvent): void {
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
            case 'clearCell':
                if (track && scene) void this.mixer.clearCell(track, scene);
                break;
            case 'armTrack':
                if (track) void this.mixer.toggle(track, 'arm');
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
            case 'exportCellMidi':
                if (track && scene) void this.actions.exportCellMidi(track, scene);
                break;
        }
    }
}

export function SessionGrid(props: { grid: GridController }) {
    const grid = props.grid;
    const signals = grid.signals;
    const tracks = () => signals.structure().tracks;
    const scenes = () => signals.structure().scenes;
    const empty = () => tracks().length === 0 || scenes().length === 0;
    // The tracks and scenes in the window, each with its place in the whole session.
    const colOf = createMemo(() => new Map(tracks().map((t, i) => [t, i])));
    const rowOf = createMemo(() => new Map(scenes().map((sc, i) => [sc, i])));
    // A window that reaches the last column keeps reaching it when the session gains columns before
    // the window is measured again: the frame that shows the new session draws them, and the column
    // pushed to the end is kept instead of dropped and built again after the next measurement.
    let measuredFor: { window: GridWindow; cols: number } | null = null;
    const shownTracks = createMemo(() => {
        const w = grid.window();
        const all = tracks();
        if (measuredFor?.window !== w) measuredFor = { window: w, cols: all.length };
        return all.slice(w.col0, w.col1 >= measuredFor.cols ? all.length : w.col1);
    });
    const shownScenes = createMemo(() => scenes().slice(grid.window().row0, grid.window().row1));
    const playing = createMemo(() => PlayingScenes(grid));

    const fileInput = (
        <input
            type="file"
            class="import-input"
            accept=".wav,.flac,.mp3,.mid,.midi,audio/wav,audio/x-wav,audio/flac,audio/mpeg,audio/midi"
            aria-label="Audio or MIDI file to import into the chosen cell"
            tabindex={-1}
            hidden
            onChange={() => grid.onFilePicked()}
        />
    ) as HTMLInputElement;

    const masterPeak = signals.meter('master');
    const element = (
        <div
            class="grid"
            role="grid"
            aria-label="Session grid"
            aria-rowcount={scenes().length + 1}
            aria-colcount={tracks().length + 1}
            data-tracks={String(tracks().length)}
            style={{ '--track-count': String(Math.max(tracks().length, 1)), '--scene-count': String(scenes().length) }}
            onClick={(ev) => grid.onClick(ev)}
            onFocusIn={(ev) => grid.onFocusIn(ev)}
            onDragStart={(ev) => grid.onDragStart(ev)}
            onDragOver={(ev) => grid.onDragOver(ev)}
            onDragLeave={(ev) => grid.onDragLeave(ev)}
            onDrop={(ev) => grid.onDrop(ev)}
        >
            <div class="grid-row grid-head" role="row">
                <div class="corner" role="columnheader">
                    <span class="corner-line">
                        <span class="caption">Master</span>
                        <Show when={grid.structure}>{(s) => <AddTrackMenu structure={s()} />}</Show>
                    </span>
                    <Meter peak={masterPeak} label="Master level" />
                    <span class="corner-line">
                        <span class="caption">Scenes</span>
                        <Show when={grid.structure}>{(s) => <AddSceneButton structure={s()} />}</Show>
                    </span>
                </div>
                <For each={shownTracks()}>{(track) => <TrackHead grid={grid} track={track} col={colOf().get(track) ?? 0} />}</For>
            </div>
            <For each={shownScenes()}>
                {(scene) => (
                    <div class="grid-row" role="row" data-scene={scene.id} aria-rowindex={(rowOf().get(scene) ?? 0) + 2}>
                        <SceneHead grid={grid} scene={scene} row={rowOf().get(scene) ?? 0} playing={playing} />
                        <For each={shownTracks()}>{(track) => <Cell grid={grid} track={track} scene={scene} row={rowOf().get(scene) ?? 0} col={colOf().get(track) ?? 0} />}</For>
                    </div>
                )}
            </For>
        </div>
    ) as HTMLElement;

    const note = () => (tracks().length === 0 ? 'This session has no tracks yet.' : 'This session has no scenes yet.');
    const container = (
        <div class="grid-scroll">
            <p class="grid-empty" hidden={!empty()}>
                {note()}
            </p>
            {element}
            {fileInput}
        </div>
    ) as HTMLElement;

    grid.element = element;
    grid.container = container;
    grid.fileInput = fileInput;

    // The window follows the scroll position and the grid's size, once per frame at most.
    let pending = 0;
    const follow = () => {
        if (pending) return;
        pending = requestAnimationFrame(() => {
            pending = 0;
            grid.refreshWindow();
        });
    };
    container.addEventListener('scroll', follow, { passive: true });
    const resized =
        typeof ResizeObserver === 'function'
            ? new ResizeObserver((entries) => {
                  const box = entries[entries.length - 1]?.contentRect;
                  if (box) grid.noteViewSize(box.width, box.height);
                  follow();
              })
            : null;
    resized?.observe(container);
    onCleanup(() => {
        container.removeEventListener('scroll', follow);
        resized?.disconnect();
        if (pending) cancelAnimationFrame(pending);
    });

    // Rebuilding the rows drops the focused button; the tab stop is put back in the new grid.
    let hadFocus = false;
    createEffect(
        on(
            () => signals.structure(),
            () => grid.clampFocus(hadFocus),
        ),
    );
    const noteFocus = () => (hadFocus = element.contains(document.activeElement));
    element.addEventListener('focusin', noteFocus);
    element.addEventListener('focusout', (ev) => {
        hadFocus = ev.relatedTarget instanceof Node && element.contains(ev.relatedTarget);
    });
    onCleanup(() => element.removeEventListener('focusin', noteFocus));
    return container;
}

export function Meter(props: { peak: Accessor<number>; label: string; source?: 'output' | 'input' }) {
    const meter = MeterPart();
    FollowMeter(meter, props.peak);
    createRenderEffect(() => {
        meter.setAttribute('aria-label', props.label);
        meter.setAttribute('data-source', props.source ?? 'output');
    });
    return meter;
}

/** An element of a header's prototype: a tag, its class, its fixed attributes and its parts. */
function Part(tag: string, className: string, attrs: Record<string, string> = {}, ...parts: (Node | string)[]): HTMLElement {
    const el = document.createElement(tag);
    if (className) el.className = className;
    for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, value);
    el.append(...parts);
    return el;
}

/** An icon of a header's button; its words are the button's label. */
function Icon(className: string): HTMLElement {
    return Part('span', className, { 'aria-hidden': 'true' });
}

/** A level meter's elements, at rest; `FollowMeter` moves it. */
function MeterPart(): HTMLElement {
    return Part('span', 'meter', { role: 'meter', 'data-source': 'output', 'aria-valuemin': '0', 'aria-valuemax': '1', 'aria-valuenow': '0.00' }, Part('span', 'meter-fill'));
}

/** A header's menu button, wired when the header is made. */
function MenuPart(className: string): HTMLElement {
    return Part('button', className, {}, Part('span', '', { 'aria-hidden': 'true' }, '\u22EF'));
}

/**
 * Keeps a meter element on `peak`: the fill and the value a screen reader hears move only when the
 * shown step changes.
 */
function FollowMeter(meter: HTMLElement, peak: Accessor<number>): void {
    const fill = meter.firstChild as HTMLElement;
    let shown = -1;
    createRenderEffect(() => {
        const fraction = MeterFraction(peak());
        if (fraction === shown) return;
        shown = fraction;
        meter.setAttribute('aria-valuenow', fraction.toFixed(2));
        fill.style.transform = `scaleX(${fraction.toFixed(3)})`;
    });
}

/** Puts the header's drag and drop handlers (see HeaderDrag) on its element. */
function WireHeaderDrag(el: HTMLElement, drag: ReturnType<typeof HeaderDrag>): void {
    if (drag.draggable) el.setAttribute('draggable', drag.draggable);
    el.addEventListener('dragstart', drag.onDragStart);
    el.addEventListener('dragover', drag.onDragOver);
    el.addEventListener('dragleave', drag.onDragLeave);
    el.addEventListener('drop', drag.onDrop);
}

let TrackHeadPrototype: HTMLElement | null = null;

function NewTrackHeadElement(): HTMLElement {
    TrackHeadPrototype ??= Part(
        'div',
        'track-head',
        { role: 'columnheader' },
        Part('span', 'track-name'),
        MeterPart(),
        Part('button', 'track-arm', { 'data-action': 'armTrack' }, Icon('icon-record')),
        Part('span', 'track-tools', {}, Part('span', 'track-qmode', { role: 'img' }), MenuPart('track-menu'), Part('button', 'track-stop', { 'data-action': 'stopTrack', title: 'Stop track' }, Icon('icon-stop'))),
    );
    return TrackHeadPrototype.cloneNode(true) as HTMLElement;
}

/**
 * A track's header, built as a cell is (one element tree and one computation for what it shows,
 * another for its meter), since the first frame of a session draws one per track.
 */
function TrackHead(props: { grid: GridController; track: TrackModel; col: number }) {
    const grid = props.grid;
    const track = props.track;
    const head = grid.signals.head(track);
    const peak = grid.signals.meter(track.ref);
    const input = grid.signals.meter(track.ref, 'input');
    // An armed track shows what comes in, to set levels by before recording, transport stopped or not;
    // so does a track whose take records on after it was disarmed: that input is still being taken.
    const listens = () => head().armed || head().recording;
    const structure = grid.structure;
    const isReturn = IsReturnTrack(track);

    const el = NewTrackHeadElement();
    const [nameSpan, meter, arm, tools] = [...el.children] as HTMLElement[];
    const [qmode, menu, stop] = [...tools.children] as HTMLElement[];
    el.setAttribute('data-track', track.ref);
    // Return tracks keep their place after the others and have nothing to arm or quantise.
    if (isReturn) {
        arm.hidden = true;
        qmode.remove();
    }
    if (structure) {
        const items = TrackMenuItems({ grid, structure, track, col: () => props.col, name: () => head().name, quantizeMode: () => head().quantizeMode });
        onCleanup(WireMenuButton(menu as HTMLButtonElement, () => `Track menu of ${untrack(head).name}`, items));
    } else menu.remove();
    WireHeaderDrag(
        el,
        HeaderDrag('track', structure !== null && !isReturn, () => props.col, (from, to) => {
            const moved = grid.store.tracks[from];
            if (moved) void structure?.moveTrack(moved, to);
        }),
    );

    FollowMeter(meter, () => (listens() ? input() : peak()));
    let last: { col?: number; name?: string; listens?: boolean; armed?: boolean; title?: string; recording?: boolean; active?: boolean; stopQueued?: boolean; qmode?: number } = {};
    createRenderEffect(() => {
        const h = head();
        const col = props.col;
        const hears = h.armed || h.recording;
        if (col !== last.col) {
            el.style.gridColumn = String(col + 2);
            el.setAttribute('aria-colindex', String(col + 2));
            arm.setAttribute('data-col', String(col));
            stop.setAttribute('data-col', String(col));
        }
        if (h.name !== last.name) {
            nameSpan.textContent = h.name;
            nameSpan.title = h.name;
            arm.setAttribute('aria-label', `Arm ${h.name} for recording`);
            stop.setAttribute('aria-label', `Stop track ${h.name}`);
            menu.setAttribute('aria-label', `Track menu of ${h.name}`);
            menu.title = `Track menu of ${h.name}`;
        }
        if (h.name !== last.name || hears !== last.listens) {
            meter.setAttribute('aria-label', `${hears ? 'Input level' : 'Level'} of ${h.name}`);
            meter.setAttribute('data-source', hears ? 'input' : 'output');
        }
        if (h.armed !== last.armed) {
            el.setAttribute('data-armed', String(h.armed));
            arm.setAttribute('aria-pressed', AriaBool(h.armed));
        }
        const title = ArmTitle(h);
        if (title !== last.title) arm.title = title;
        if (h.recording !== last.recording) el.setAttribute('data-recording', String(h.recording));
        if (h.active !== last.active) el.setAttribute('data-active', String(h.active));
        if (h.stopQueued !== last.stopQueued) el.setAttribute('data-stop-queued', String(h.stopQueued));
        if (!isReturn && h.quantizeMode !== last.qmode) {
            const words = QuantizeTitle(h.quantizeMode);
            qmode.textContent = QuantizeBadge(h.quantizeMode);
            qmode.title = words;
            qmode.setAttribute('aria-label', words);
        }
        last = { col, name: h.name, listens: hears, armed: h.armed, title, recording: h.recording, active: h.active, stopQueued: h.stopQueued, qmode: h.quantizeMode };
    });
    return el;
}

let SceneHeadPrototype: HTMLElement | null = null;

function NewSceneHeadElement(): HTMLElement {
    const button = (action: string, icon: string) => Part('button', `scene-${action}`, { 'data-action': action }, Icon(icon));
    SceneHeadPrototype ??= Part(
        'div',
        'scene-head',
        { role: 'rowheader' },
        button('fireScene', 'icon-play'),
        Part('span', 'scene-name'),
        Part('span', 'scene-mark', { 'aria-hidden': 'true' }),
        // In the buttons' row, so that the name's row keeps its width for the name and the tag.
        Part('span', 'scene-tools', {}, button('recordScene', 'icon-record'), button('stopScene', 'icon-stop'), MenuPart('scene-menu')),
    );
    return SceneHeadPrototype.cloneNode(true) as HTMLElement;
}

/** A scene's header, built as a track's is. `playing`: the rows whose cells play or record now. */
function SceneHead(props: { grid: GridController; scene: SceneModel; row: number; playing: Accessor<ReadonlySet<number>> }) {
    const grid = props.grid;
    const state = grid.signals.sceneState;
    const label = SceneName(props.scene);
    const structure = grid.structure;

    const el = NewSceneHeadElement();
    const [fire, nameSpan, mark, tools] = [...el.children] as HTMLElement[];
    const [record, stop, menu] = [...tools.children] as HTMLElement[];
    nameSpan.textContent = label;
    nameSpan.title = label;
    for (const [button, words] of [
        [fire, `Launch scene ${label}`],
        [stop, `Stop scene ${label}`],
    ] as const) {
        button.setAttribute('aria-label', words);
        button.title = words;
    }
    if (structure) {
        menu.setAttribute('aria-label', `Scene menu of ${label}`);
        menu.title = `Scene menu of ${label}`;
        onCleanup(WireMenuButton(menu as HTMLButtonElement, () => `Scene menu of ${label}`, RowMenuItems({ grid, structure, scene: props.scene, row: () => props.row })));
    } else menu.remove();
    WireHeaderDrag(
        el,
        HeaderDrag('scene', structure !== null, () => props.row, (from, to) => {
            const moved = grid.store.scenes[from];
            if (moved) void structure?.moveScene(moved, to);
        }),
    );

    let last: { row?: number; current?: boolean; queued?: boolean; mark?: string; rec?: RecordLight } = {};
    createRenderEffect(() => {
        const row = props.row;
        const playing = props.playing();
        const s = state();
        // The scene marked is the one that plays: the row whose cells run, else the engine's current
        // scene while nothing runs.
        const current = playing.size > 0 ? playing.has(row) : s.current === row;
        const queued = s.hasPending && s.pendingIndex === row;
        const signals = grid.signals;
        const countdown = queued ? BeatsToBar(signals.running(), signals.beatCount(), signals.beatsPerBar()) : null;
        const words = queued ? (countdown !== null ? `next ${countdown}` : 'next') : current ? (playing.has(row) ? 'playing' : 'now') : '';
        const rec = SceneRecordLight(grid, row);
        if (row !== last.row) {
            el.style.gridRow = String(row + 2);
            for (const button of [fire, record, stop]) button.setAttribute('data-row', String(row));
        }
        if (current !== last.current) {
            el.setAttribute('data-current', String(current));
            SetAttr(el, 'aria-current', current ? 'true' : null);
        }
        if (queued !== last.queued) el.setAttribute('data-queued', String(queued));
        if (words !== last.mark) mark.textContent = words;
        if (rec !== last.rec) {
            const recordWords = `Record scene ${label}${RecordLightWords(rec)}`;
            record.setAttribute('data-rec', rec);
            record.setAttribute('aria-label', recordWords);
            record.title = recordWords;
        }
        last = { row, current, queued, mark: words, rec };
    });
    return el;
}

/** What a cell shows, worked out from its signals at once: the cell's element takes it as a whole. */
interface CellFace {
    state: string;
    queued: string;
    overdub: string;
    missing: string;
    armed: string;
    busy: string;
    tabindex: string;
    label: string;
    title: string | null;
    text: string;
    status: string;
    rec: RecordLight;
    recordLabel: string;
    recordTitle: string;
    clear: string | null;
    /** The button in the stop place: stop, import or MIDI export (by its action), or none. */
    slot: 'stopTrack' | 'importCell' | 'exportCellMidi' | null;
    slotLabel: string;
    /** The loop bar's fill, or null without a loop. */
    loop: string | null;
}

const SlotLooks = {
    stopTrack: { className: 'cell-stop', text: '\u25A0', title: 'Stop track' },
    importCell: { className: 'cell-load', text: '+', title: 'Import audio (or drop a file on the cell)' },
    exportCellMidi: { className: 'cell-load cell-export', text: '\u2193', title: 'Export MIDI' },
} as const;

function SmallButton(className: string, action: string, text: string, title: string): HTMLButtonElement {
    return Part('button', className, { 'data-action': action, tabindex: '-1', title }, text) as HTMLButtonElement;
}

/** The cell's fixed parts, cloned for each cell: cheaper than building them element by element. */
let CellPrototype: HTMLElement | null = null;

function NewCellElement(): HTMLElement {
    if (!CellPrototype) {
        const cell = document.createElement('div');
        cell.className = 'cell';
        cell.setAttribute('role', 'gridcell');
        cell.draggable = true;
        const fire = document.createElement('button');
        fire.className = 'cell-fire';
        fire.dataset.action = 'fireCell';
        const label = document.createElement('span');
        label.className = 'cell-label';
        const status = document.createElement('span');
        status.className = 'cell-status';
        status.setAttribute('aria-hidden', 'true');
        fire.append(label, ' ', status);
        const record = document.createElement('button');
        record.className = 'cell-record';
        record.dataset.action = 'recordCell';
        record.tabIndex = -1;
        record.textContent = '\u25CF';
        // An idle audio cell, the most common on the first frame, has its import button from the start.
        const load = SmallButton(SlotLooks.importCell.className, 'importCell', SlotLooks.importCell.text, SlotLooks.importCell.title);
        cell.append(fire, record, load);
        CellPrototype = cell;
    }
    return CellPrototype.cloneNode(true) as HTMLElement;
}

function SetAttr(el: Element, name: string, value: string | null): void {
    if (value === null) el.removeAttribute(name);
    else el.setAttribute(name, value);
}

/**
 * A cell is one element tree kept by one computation: a hundred cells on the first frame would
 * otherwise each build a dozen reactive parts, whose objects a fresh tab collects before it draws.
 * The computation works the whole face out and touches only what changed.
 */
function Cell(props: { grid: GridController; track: TrackModel; scene: SceneModel; row: number; col: number }) {
    const grid = props.grid;
    const signals = grid.signals;
    const { track, scene } = props;
    const view = signals.cell(track, props.row);
    const head = signals.head(track);
    const importKey = ImportKey(track.ref, scene.id);

    const face = (): CellFace => {
        const v = view();
        const h = head();
        const busy = grid.importing().has(importKey);
        const name = `${h.name}, ${SceneName(scene)}`;
        const perBar = signals.beatsPerBar();
        // Only what waits or runs follows the transport, and only beat by beat: a running cell costs
        // a couple of updates a second instead of one per transport message.
        const countdown = v.queued ? BeatsToBar(signals.running(), signals.beatCount(), perBar) : null;
        let where = '';
        if (v.state === 'recording' && !v.overdub && v.takeStart !== null) {
            // A new take has no length until it closes: it counts the bars it has recorded so far.
            signals.beatCount();
            const into = untrack(() => signals.playheadNow()) - v.takeStart;
            where = String(Math.max(1, Math.floor(into / perBar + 1e-6) + 1));
        } else if (v.loop) {
            const bars = Math.round(v.loop.beats / perBar);
            if (bars >= 1) {
                signals.beatCount();
                const position = LoopPosition(v.loop, untrack(() => signals.playheadNow()));
                where = `${Math.min(bars, Math.floor(position * bars) + 1)}/${bars}`;
            }
        }
        // The bar of the loop goes on the status line, so the clip's name keeps the cell's width.
        const words = CellStatusShort(v);
        const short = countdown !== null ? `${words} ${countdown}` : where ? `${words === 'playing' ? 'play' : words} ${where}` : words;
        const status = busy ? 'importing…' : short;
        // The name holds the words the cell shows, in their order, so that a performer who says or
        // reads what is on the cell reaches it; the state in full words follows.
        const shown = [v.label, status].filter(Boolean).join(' ');
        const full = CellStatusText(v) || StateWords[v.state];
        const more = `${full === status ? '' : full}${MissingWords(v)}`.replace(/^, /, '');
        const rec = CellRecordLight(v, h.armed);
        // The loop's position as a bar that fills once per loop, moved beat by beat: smooth enough to
        // read at a glance.
        let loop: string | null = null;
        if (v.loop) {
            signals.beatCount();
            const beats = Math.floor(LoopPosition(v.loop, untrack(() => signals.playheadNow())) * v.loop.beats + 1e-6) + 1;
            loop = `scaleX(${Math.min(1, beats / v.loop.beats).toFixed(3)})`;
        }
        // Stop and import share one place: a running cell has its stop there, an idle one its import
        // (or a MIDI cell its export), and only the one that shows is built.
        const slot = Runs(v.state) ? 'stopTrack' : track.contentType === MidiTrack ? (v.hasMaterial ? 'exportCellMidi' : null) : 'importCell';
        return {
            state: v.state,
            queued: v.queued ?? '',
            overdub: AriaBool(v.overdub),
            missing: AriaBool(v.missingCount > 0),
            armed: String(h.armed),
            busy: AriaBool(busy),
            tabindex: grid.isFocusCell(`${props.row}:${props.col}`) ? '0' : '-1',
            label: `Fire ${name}${shown ? `: ${shown}` : ''}${more ? ` (${more})` : ''}`,
            title: v.fullLabel ? `${v.fullLabel}${MissingWords(v)}` : null,
            text: v.label,
            status,
            rec,
            recordLabel: `${RecordVerb(v)} ${name}${RecordLightWords(rec)}`,
            recordTitle: `${RecordVerb(v)} (R)`,
            clear: v.hasMaterial ? `Clear ${name}` : null,
            slot,
            slotLabel: slot === 'stopTrack' ? `Stop ${name}` : slot === 'exportCellMidi' ? `Export the MIDI of ${name}` : `Import an audio file into ${name}`,
            loop,
        };
    };

    const cell = NewCellElement();
    const fire = cell.firstChild as HTMLButtonElement;
    const labelSpan = fire.firstChild as HTMLElement;
    const statusSpan = fire.lastChild as HTMLElement;
    const record = fire.nextSibling as HTMLButtonElement;
    cell.setAttribute('data-track', track.ref);
    cell.setAttribute('data-scene', scene.id);

    let clear: HTMLButtonElement | null = null;
    let slot: HTMLButtonElement | null = record.nextSibling as HTMLButtonElement;
    let slotAction: CellFace['slot'] = 'importCell';
    let loop: HTMLElement | null = null;
    let loopFill: HTMLElement | null = null;
    let last: Partial<CellFace> = {};
    let at = { row: -1, col: -1 };
    // The buttons carry the cell's place for the grid's one click handler; a stop button stops the
    // whole track and carries only the column.
    const place = (button: HTMLButtonElement, withRow = true) => {
        if (withRow) button.setAttribute('data-row', String(at.row));
        button.setAttribute('data-col', String(at.col));
    };
    createRenderEffect(() => {
        const f = face();
        if (props.row !== at.row || props.col !== at.col) {
            at = { row: props.row, col: props.col };
            cell.style.gridRow = String(at.row + 2);
            cell.style.gridColumn = String(at.col + 2);
            cell.setAttribute('aria-colindex', String(at.col + 2));
            for (const button of [fire, record, clear]) if (button) place(button);
            if (slot) place(slot, slotAction !== 'stopTrack');
        }
        if (f.state !== last.state) cell.setAttribute('data-state', f.state);
        if (f.queued !== last.queued) cell.setAttribute('data-queued', f.queued);
        if (f.overdub !== last.overdub) cell.setAttribute('data-overdub', f.overdub);
        if (f.missing !== last.missing) cell.setAttribute('data-missing', f.missing);
        if (f.armed !== last.armed) cell.setAttribute('data-armed', f.armed);
        if (f.busy !== last.busy) cell.setAttribute('aria-busy', f.busy);
        if (f.tabindex !== last.tabindex) fire.setAttribute('tabindex', f.tabindex);
        if (f.label !== last.label) fire.setAttribute('aria-label', f.label);
        if (f.title !== last.title) SetAttr(fire, 'title', f.title);
        if (f.text !== last.text) labelSpan.textContent = f.text;
        if (f.status !== last.status) statusSpan.textContent = f.status;
        if (f.rec !== last.rec) record.setAttribute('data-rec', f.rec);
        if (f.recordLabel !== last.recordLabel) record.setAttribute('aria-label', f.recordLabel);
        if (f.recordTitle !== last.recordTitle) record.title = f.recordTitle;
        if (f.clear !== last.clear) {
            if (f.clear === null) {
                clear?.remove();
                clear = null;
            } else {
                if (!clear) {
                    clear = SmallButton('cell-clear', 'clearCell', '\u00D7', 'Clear cell (Delete)');
                    place(clear);
                    record.after(clear);
                }
                clear.setAttribute('aria-label', f.clear);
            }
        }
        if (f.slot !== slotAction) {
            slot?.remove();
            slotAction = f.slot;
            slot = f.slot ? SmallButton(SlotLooks[f.slot].className, f.slot, SlotLooks[f.slot].text, SlotLooks[f.slot].title) : null;
            if (slot) {
                place(slot, f.slot !== 'stopTrack');
                slot.setAttribute('aria-label', f.slotLabel);
                (clear ?? record).after(slot);
            }
        } else if (slot && f.slotLabel !== last.slotLabel) slot.setAttribute('aria-label', f.slotLabel);
        if (f.loop !== last.loop) {
            if (f.loop === null) {
                loop?.remove();
                loop = loopFill = null;
            } else {
                if (!loop) {
                    loop = document.createElement('span');
                    loop.className = 'cell-loop';
                    loop.setAttribute('aria-hidden', 'true');
                    loopFill = document.createElement('span');
                    loopFill.className = 'cell-loop-fill';
                    loop.append(loopFill);
                    cell.append(loop);
                }
                loopFill!.style.transform = f.loop;
            }
        }
        last = f;
    });
    return cell;
}

/** Whether a cell plays, records or waits to start: what its stop button is for. */
function Runs(state: CellState): boolean {
    return state === 'playing' || state === 'recording' || state === 'queued';
}

/** The arm button's title: a disarmed track may still be recording, as disarming ends no take. */
export function ArmTitle(head: { armed: boolean; recording: boolean }): string {
    if (head.armed) return 'Armed: click to disarm (A)';
    return head.recording ? 'Disarmed: the take records on until the track stops; click to arm (A)' : 'Arm for recording (A)';
}

/** What a cell's record button shows: its recording, a recording waiting, an armed track, or nothing. */
export function CellRecordLight(view: CellView, armed: boolean): RecordLight {
    if (view.state === 'recording') return 'recording';
    if (view.queued === 'record' || view.queued === 'overdub') return 'queued';
    return armed ? 'armed' : 'off';
}

/** The rows whose cells play or record now. */
function PlayingScenes(grid: GridController): ReadonlySet<number> {
    const rows = new Set<number>();
    for (const track of grid.signals.structure().tracks) {
        const head = grid.signals.head(track)();
        if (head.active && head.currentScene >= 0) rows.add(head.currentScene);
    }
    return rows;
}

/** A scene's record button: the strongest light of its row's cells. */
function SceneRecordLight(grid: GridController, row: number): RecordLight {
    const order: RecordLight[] = ['off', 'armed', 'queued', 'recording'];
    let best = 0;
    for (const track of grid.signals.structure().tracks) {
        const light = CellRecordLight(grid.signals.cell(track, row)(), grid.signals.head(track)().armed);
        best = Math.max(best, order.indexOf(light));
    }
    return order[best];
}

/** What the record button does to the cell: ends a take, overdubs material, or records a new take. */
export function RecordVerb(view: CellView): string {
    if (view.state === 'recording') return 'Stop recording';
    return view.hasMaterial ? 'Overdub into' : 'Record into';
}

export function RecordLightWords(light: RecordLight): string {
    return light === 'off' ? '' : ` (${light === 'queued' ? 'recording queued' : light})`;
}

function ImportKey(trackRef: string, sceneId: string): string {
    return `${trackRef}|${sceneId}`;
}

function CarriesFiles(ev: DragEvent): boolean {
    return ev.dataTransfer !== null && ev.dataTransfer !== undefined && [...ev.dataTransfer.types].includes('Files');
}

/** Longest the margin waits for a quiet moment on a page that never has one. */
const MarginWaitMs = 250;

/** Runs `work` once the page's main thread is idle (or after MarginWaitMs at the latest). */
function WhenQuiet(work: () => void): number {
    if (typeof requestIdleCallback === 'function') return requestIdleCallback(work, { timeout: MarginWaitMs });
    return window.setTimeout(work, 0);
}

function Clamp(value: number, low: number, high: number): number {
    return Math.min(high, Math.max(low, value));
}

