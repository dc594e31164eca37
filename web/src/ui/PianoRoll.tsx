// The piano roll of one MIDI layer: notes as bars on a pitch-by-beat grid. Click an empty place to
// draw a note (and hear it), drag a note to move it, drag its right edge to resize it, double-click
// to delete it, the wheel over a note to change its velocity. Every edit sends the whole new list.
// Page main thread.

import { createSignal, For } from 'solid-js';
import { AddNote, DeleteNote, MoveNote, ResizeNote, SetVelocity, type Note } from '../app/layer-inspector';

const BeatWidth = 48;
const RowHeight = 8;
const Low = 36;
const High = 96;

export function PianoRoll(props: { notes: Note[]; lengthBeats: number; onChange: (notes: Note[]) => void; onPreview: (pitch: number, velocity: number, on: boolean) => void }) {
    const [grid, setGrid] = createSignal(0.25);
    const [drag, setDrag] = createSignal<{ index: number; mode: 'move' | 'resize'; x: number; y: number; dx: number; dy: number } | null>(null);
    const beats = () => Math.max(4, Math.ceil(props.lengthBeats));
    const width = () => beats() * BeatWidth;
    const height = (High - Low + 1) * RowHeight;
    const yOf = (pitch: number) => (High - pitch) * RowHeight;
    const at = (ev: MouseEvent, el: Element) => {
        const box = el.getBoundingClientRect();
        return { beat: (ev.clientX - box.left) / BeatWidth, pitch: High - Math.floor((ev.clientY - box.top) / RowHeight) };
    };
    const preview = (pitch: number, velocity: number) => {
        props.onPreview(pitch, velocity, true);
        setTimeout(() => props.onPreview(pitch, velocity, false), 250);
    };
    const finish = () => {
        const d = drag();
        if (!d) return;
        setDrag(null);
        const note = props.notes[d.index];
        if (!note) return;
        if (d.mode === 'move') {
            const dBeat = d.dx / BeatWidth;
            const dPitch = -Math.round(d.dy / RowHeight);
            if (dBeat !== 0 || dPitch !== 0) props.onChange(MoveNote(props.notes, d.index, dBeat, dPitch, grid()));
        } else if (d.dx !== 0) {
            props.onChange(ResizeNote(props.notes, d.index, note.startBeat + note.lengthBeat + d.dx / BeatWidth, grid()));
        }
    };
    return (
        <div class="piano-roll" data-testid="piano-roll">
            <label>
                Snap{' '}
                <select aria-label="Snap" onChange={(e) => setGrid(Number(e.currentTarget.value))}>
                    <option value="1">1 beat</option>
                    <option value="0.5">1/2</option>
                    <option value="0.25" selected>
                        1/4
                    </option>
                    <option value="0.125">1/8</option>
                    <option value="0">off</option>
                </select>
            </label>
            <svg
                class="piano-grid"
                data-testid="piano-grid"
                width={width()}
                height={height}
                viewBox={`0 0 ${width()} ${height}`}
                onMouseDown={(ev) => {
                    if (ev.target !== ev.currentTarget && !(ev.target as Element).classList.contains('piano-line')) return;
                    const p = at(ev, ev.currentTarget);
                    if (p.pitch < Low || p.pitch > High) return;
                    props.onChange(AddNote(props.notes, p.pitch, p.beat, grid()));
                    preview(p.pitch, 100);
                }}
                onMouseMove={(ev) => {
                    const d = drag();
                    if (d) setDrag({ ...d, dx: ev.clientX - d.x, dy: ev.clientY - d.y });
                }}
                onMouseUp={finish}
                onMouseLeave={finish}
            >
                <For each={Array.from({ length: beats() + 1 }, (_, i) => i)}>{(b) => <line class="piano-line" x1={b * BeatWidth} x2={b * BeatWidth} y1={0} y2={height} />}</For>
                <For each={props.notes}>
                    {(n, i) => {
                        const d = () => (drag()?.index === i() ? drag() : null);
                        const x = () => n.startBeat * BeatWidth + (d()?.mode === 'move' ? d()!.dx : 0);
                        const y = () => yOf(n.pitch) + (d()?.mode === 'move' ? Math.round(d()!.dy / RowHeight) * RowHeight : 0);
                        const w = () => Math.max(3, n.lengthBeat * BeatWidth + (d()?.mode === 'resize' ? d()!.dx : 0));
                        return (
                            <rect
                                class="piano-note"
                                data-pitch={n.pitch}
                                data-start={n.startBeat}
                                data-length={n.lengthBeat}
                                data-velocity={n.velocity}
                                x={x()}
                                y={y()}
                                width={w()}
                                height={RowHeight - 1}
                                fill-opacity={0.4 + (0.6 * n.velocity) / 127}
                                onMouseDown={(ev) => {
                                    ev.stopPropagation();
                                    const box = ev.currentTarget.getBoundingClientRect();
                                    const mode = ev.clientX > box.right - 5 ? 'resize' : 'move';
                                    setDrag({ index: i(), mode, x: ev.clientX, y: ev.clientY, dx: 0, dy: 0 });
                                    preview(n.pitch, n.velocity);
                                }}
                                onDblClick={(ev) => {
                                    ev.stopPropagation();
                                    props.onChange(DeleteNote(props.notes, i()));
                                }}
                                onWheel={(ev) => {
                                    ev.preventDefault();
                                    props.onChange(SetVelocity(props.notes, i(), n.velocity + (ev.deltaY < 0 ? 8 : -8)));
                                }}
                            >
                                <title>{`Pitch ${n.pitch}, beat ${n.startBeat}, length ${n.lengthBeat}, velocity ${n.velocity}`}</title>
                            </rect>
                        );
                    }}
                </For>
            </svg>
        </div>
    );
}
