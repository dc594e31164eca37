// The controls that change the session's structure from the grid: the grid's corner (add a track
// of a kind, add a scene), each track header's menu (rename, duplicate, move, quantise mode,
// convert, export MIDI, delete) and each scene row's menu (rename, insert, copy, move, export MIDI,
// delete), and dragging a track header or a scene header onto another to move it there. Every
// move by drag has a menu item too, so the keyboard reaches all of it. Page main thread.
//
// Nothing here changes the grid: the requests go out, and the session document that follows the
// change redraws it.

import type { Accessor } from 'solid-js';
import { SceneName } from '../app/actions';
import { QuantizeModeWords, ReturnTrackType, type NewTrackKind, type StructureActions } from '../app/structure-actions';
import type { SceneModel, TrackModel } from '../session/session-store';
import { Ask, MenuButton, type MenuItem } from './Menu';
import type { GridController } from './SessionGrid';
import './Menu.css';

const TrackKinds: readonly { kind: NewTrackKind; label: string; ariaLabel: string }[] = [
    { kind: 'audio', label: 'Audio track', ariaLabel: 'Add audio track' },
    { kind: 'midi', label: 'MIDI track', ariaLabel: 'Add MIDI track' },
    { kind: 'recordMonitor', label: 'Record/monitor track', ariaLabel: 'Add record/monitor track' },
];

/** Return-effect tracks keep their place after the others and have no clips of their own. */
export function IsReturnTrack(track: TrackModel): boolean {
    return track.contentType === ReturnTrackType;
}

/** Short form of a quantise mode for the track header. */
export function QuantizeBadge(mode: number): string {
    return `Q${mode}`;
}

export function QuantizeTitle(mode: number): string {
    return `Quantise mode: ${QuantizeModeWords[mode] ?? `mode ${mode}`}`;
}

/** The focus goes back to the grid once a dialog closes; its tab stop is where it was. */
function BackToGrid(grid: GridController): () => void {
    return () => grid.focusGrid();
}

/**
 * The add-track menu and the add-scene button sit in the grid's corner, beside the captions of
 * what they add to: they take no room of their own, and the corner stays in view however far the
 * grid scrolls.
 */
export function AddTrackMenu(props: { structure: StructureActions }) {
    const s = props.structure;
    return (
        <MenuButton
            label="Add track"
            class="structure-add-track"
            title="Add a track after the others"
            content={<>+ Track</>}
            items={() => TrackKinds.map(({ kind, label, ariaLabel }) => ({ label, ariaLabel, run: () => void s.addTrack(kind) }))}
        />
    );
}

export function AddSceneButton(props: { structure: StructureActions }) {
    return (
        <button class="structure-add-scene" aria-label="Add scene" title="Add a scene row at the end" onClick={() => void props.structure.addScene()}>
            + Scene
        </button>
    );
}

/** What a track header's menu offers, worked out when it opens and as the track changes. */
export function TrackMenuItems(props: { grid: GridController; structure: StructureActions; track: TrackModel; col: Accessor<number>; name: Accessor<string>; quantizeMode: Accessor<number> }): () => MenuItem[] {
    const s = props.structure;
    const track = props.track;
    return (): MenuItem[] => {
        const col = props.col();
        const tracks = props.grid.store.tracks;
        const lastMovable = tracks.reduce((last, t, i) => (IsReturnTrack(t) ? last : i), -1);
        const name = props.name();
        const rename: MenuItem = {
                label: 'Rename…',
                ariaLabel: `Rename track ${name}`,
                run: () =>
                    Ask({
                        title: `Rename track ${name}`,
                        field: { label: 'Track name', value: name },
                        confirm: 'Rename',
                        answer: (text) => void s.renameTrack(track, text),
                        returnFocus: BackToGrid(props.grid),
                    }),
        };
        if (IsReturnTrack(track)) return [rename];
        const list: MenuItem[] = [
            rename,
            { label: 'Duplicate', ariaLabel: `Duplicate track ${name}`, run: () => void s.duplicateTrack(track) },
            { label: 'Move left', ariaLabel: `Move track ${name} left`, disabled: col <= 0, run: () => void s.moveTrack(track, col - 1) },
            { label: 'Move right', ariaLabel: `Move track ${name} right`, disabled: col >= lastMovable, run: () => void s.moveTrack(track, col + 1) },
        ];
        QuantizeModeWords.forEach((words, mode) =>
            list.push({
                label: `Quantise: ${words}`,
                ariaLabel: `Quantise mode ${words} for ${name}`,
                checked: props.quantizeMode() === mode,
                run: () => void s.setQuantizeMode(track, mode),
            }),
        );
        if (track.contentType === 1) list.push({ label: 'Convert to audio', ariaLabel: `Convert MIDI track ${name} to audio`, run: () => void s.convertToAudio(track) });
        if (track.contentType === 1) list.push({ label: 'Export MIDI…', ariaLabel: `Export the MIDI of ${name}`, run: () => void props.grid.actions.exportTrackMidi(track) });
        list.push({
            label: 'Delete…',
            ariaLabel: `Delete track ${name}`,
            danger: true,
            run: () =>
                Ask({
                    title: `Delete track ${name} and its clips?`,
                    confirm: 'Delete',
                    danger: true,
                    answer: () => void s.deleteTrack(track),
                    returnFocus: BackToGrid(props.grid),
                }),
        });
        return list;
    };
}

/** What a scene row's menu offers. */
export function RowMenuItems(props: { grid: GridController; structure: StructureActions; scene: SceneModel; row: Accessor<number> }): () => MenuItem[] {
    const s = props.structure;
    const scene = props.scene;
    const name = SceneName(scene);
    return (): MenuItem[] => {
        const row = props.row();
        const count = props.grid.store.scenes.length;
        return [
            {
                label: 'Rename…',
                ariaLabel: `Rename scene ${name}`,
                run: () =>
                    Ask({
                        title: `Rename scene ${name}`,
                        field: { label: 'Scene name', value: scene.name },
                        confirm: 'Rename',
                        answer: (text) => void s.renameScene(scene, text),
                        returnFocus: BackToGrid(props.grid),
                    }),
            },
            { label: 'Insert above', ariaLabel: `Insert a scene above ${name}`, run: () => void s.insertScene(row) },
            { label: 'Insert below', ariaLabel: `Insert a scene below ${name}`, run: () => void s.insertScene(row + 1) },
            { label: 'Copy', ariaLabel: `Copy scene ${name} below itself`, run: () => void s.copyScene(scene) },
            { label: 'Move up', ariaLabel: `Move scene ${name} up`, disabled: row <= 0, run: () => void s.moveScene(scene, row - 1) },
            { label: 'Move down', ariaLabel: `Move scene ${name} down`, disabled: row >= count - 1, run: () => void s.moveScene(scene, row + 1) },
            { label: 'Export MIDI…', ariaLabel: `Export the MIDI of scene ${name}`, run: () => void props.grid.actions.exportSceneMidi(scene) },
            {
                label: 'Delete…',
                ariaLabel: `Delete scene ${name}`,
                danger: true,
                disabled: count < 2,
                run: () =>
                    Ask({
                        title: `Delete scene ${name} and its clips?`,
                        confirm: 'Delete',
                        danger: true,
                        answer: () => void s.deleteScene(scene),
                        returnFocus: BackToGrid(props.grid),
                    }),
            },
        ];
    };
}

const TrackDragType = 'application/x-quillvar-track';
const SceneDragType = 'application/x-quillvar-scene';

/**
 * Drag and drop of a header onto another of its kind: the dragged track or row moves to the
 * place of the one it is dropped on. The event handlers go on the header element.
 */
export function HeaderDrag(kind: 'track' | 'scene', enabled: boolean, position: Accessor<number>, move: (from: number, to: number) => void) {
    const type = kind === 'track' ? TrackDragType : SceneDragType;
    const carries = (ev: DragEvent) => enabled && ev.dataTransfer !== null && [...ev.dataTransfer.types].includes(type);
    return {
        draggable: enabled ? ('true' as const) : undefined,
        onDragStart: (ev: DragEvent) => {
            if (!enabled || !ev.dataTransfer) return;
            ev.dataTransfer.setData(type, String(position()));
            ev.dataTransfer.effectAllowed = 'move';
        },
        onDragOver: (ev: DragEvent) => {
            if (!carries(ev)) return;
            ev.preventDefault();
            ev.dataTransfer!.dropEffect = 'move';
            (ev.currentTarget as HTMLElement).dataset.dropTarget = 'true';
        },
        onDragLeave: (ev: DragEvent) => {
            if (!enabled) return;
            const el = ev.currentTarget as HTMLElement;
            if (!(ev.relatedTarget instanceof Node && el.contains(ev.relatedTarget))) delete el.dataset.dropTarget;
        },
        onDrop: (ev: DragEvent) => {
            if (!enabled) return;
            delete (ev.currentTarget as HTMLElement).dataset.dropTarget;
            if (!carries(ev)) return;
            ev.preventDefault();
            const from = Number(ev.dataTransfer!.getData(type));
            const to = position();
            if (Number.isInteger(from) && from !== to) move(from, to);
        },
    };
}
