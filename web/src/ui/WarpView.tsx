// The warp view: the layer whose warp markers are edited (track, scene row, layer), warp on or off,
// and a strip of the layer's beats with its markers. Click the strip to add a marker, drag one to
// another beat to move it, double-click one to delete it. Page main thread.

import { createSignal, For, onCleanup, Show } from 'solid-js';
import type { WarpMarkers, WarpState } from '../app/warp-markers';
import type { SessionSignals } from './session-signals';
import './WarpView.css';

const StripWidth = 640;
const StripHeight = 56;

export function WarpView(props: { warp: WarpMarkers; signals: SessionSignals }) {
    const [state, setState] = createSignal<WarpState | null>(props.warp.state, { equals: false });
    onCleanup(props.warp.subscribe(setState));
    const [trackId, setTrackId] = createSignal(-1);
    const [scene, setScene] = createSignal(1);
    const [layer, setLayer] = createSignal(0);
    const [dragging, setDragging] = createSignal(-1);
    const [dragBeat, setDragBeat] = createSignal(0);

    const tracks = () => props.signals.structure().tracks;
    const beats = () => {
        const s = state();
        const last = s && s.markers.length ? s.markers[s.markers.length - 1].targetBeat : 0;
        return Math.max(4, Math.ceil(last + 1));
    };
    const xOf = (beat: number) => (beat / beats()) * StripWidth;
    // Quarter beats, as a grid to land on.
    const beatAt = (ev: MouseEvent, el: Element) => {
        const box = el.getBoundingClientRect();
        const x = Math.min(Math.max(ev.clientX - box.left, 0), box.width);
        return Math.round((x / Math.max(box.width, 1)) * beats() * 4) / 4;
    };
    const load = () => {
        const id = trackId() >= 0 ? trackId() : (tracks()[0]?.internalId ?? -1);
        setTrackId(id);
        void props.warp.select({ trackId: id, trackRef: tracks().find((t) => t.internalId === id)?.ref, sceneId: `sc${scene()}`, layerId: layer() });
    };

    return (
        <section class="warp-view" aria-label="Warp markers">
            <div class="warp-target">
                <label>
                    Track{' '}
                    <select aria-label="Track" onChange={(e) => setTrackId(Number(e.currentTarget.value))}>
                        <For each={tracks()}>{(t) => <option value={t.internalId}>{t.name}</option>}</For>
                    </select>
                </label>
                <label>
                    Scene{' '}
                    <input type="number" min="1" aria-label="Scene" value={scene()} onInput={(e) => setScene(Math.max(1, Number(e.currentTarget.value) || 1))} />
                </label>
                <label>
                    Layer{' '}
                    <input type="number" min="0" aria-label="Layer" value={layer()} onInput={(e) => setLayer(Math.max(0, Number(e.currentTarget.value) || 0))} />
                </label>
                <button type="button" onClick={load}>
                    Show warp
                </button>
            </div>
            <Show when={state()}>
                {(s) => (
                    <div class="warp-editor">
                        <label class="warp-state" data-testid="warp-state">
                            <input type="checkbox" checked={s().enabled} onChange={(e) => void props.warp.setEnabled(e.currentTarget.checked)} />
                            {` Warp ${s().enabled ? 'on' : 'off'} · ${s().markers.length} marker${s().markers.length === 1 ? '' : 's'}`}
                        </label>
                        <svg
                            class="warp-strip"
                            data-testid="warp-strip"
                            width={StripWidth}
                            height={StripHeight}
                            viewBox={`0 0 ${StripWidth} ${StripHeight}`}
                            role="img"
                            aria-label="Warp markers by beat"
                            onClick={(ev) => {
                                if (dragging() >= 0) return;
                                void props.warp.add(beatAt(ev, ev.currentTarget));
                            }}
                            onMouseMove={(ev) => {
                                if (dragging() >= 0) setDragBeat(beatAt(ev, ev.currentTarget));
                            }}
                            onMouseUp={() => {
                                const index = dragging();
                                if (index < 0) return;
                                // The click that ends a drag must not add a marker as well.
                                setTimeout(() => setDragging(-1));
                                if (dragBeat() > 0) void props.warp.move(index, dragBeat());
                            }}
                        >
                            <For each={Array.from({ length: beats() + 1 }, (_, i) => i)}>
                                {(b) => <line class="warp-beat" x1={xOf(b)} x2={xOf(b)} y1={0} y2={StripHeight} />}
                            </For>
                            <For each={s().markers}>
                                {(m, i) => {
                                    const at = () => (dragging() === i() ? dragBeat() : m.targetBeat);
                                    return (
                                        <g
                                            class="warp-marker"
                                            data-beat={m.targetBeat}
                                            data-frame={m.sourceFrame}
                                            onMouseDown={(ev) => {
                                                ev.stopPropagation();
                                                setDragBeat(m.targetBeat);
                                                setDragging(i());
                                            }}
                                            onClick={(ev) => ev.stopPropagation()}
                                            onDblClick={(ev) => {
                                                ev.stopPropagation();
                                                void props.warp.remove(i());
                                            }}
                                        >
                                            <title>{`Source frame ${m.sourceFrame} at beat ${m.targetBeat}`}</title>
                                            <line x1={xOf(at())} x2={xOf(at())} y1={0} y2={StripHeight} />
                                            <polygon points={`${xOf(at()) - 6},0 ${xOf(at()) + 6},0 ${xOf(at())},10`} />
                                        </g>
                                    );
                                }}
                            </For>
                        </svg>
                    </div>
                )}
            </Show>
        </section>
    );
}
