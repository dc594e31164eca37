// The layer inspector: the layers of one cell (track, scene row), each with its waveform and play
// range, its settings with numeric entry and vertical drag, and a piano roll for MIDI layers.
// Page main thread.

import { createMemo, createSignal, For, Index, onCleanup, Show } from 'solid-js';
import { DragValue, FrameFraction, LayerChoices, MarkerFractions, LayerParams, LayerToggles, type InspectedLayer, type InspectorState, type LayerInspector, type ParamSpec } from '../app/layer-inspector';
import type { Actions } from '../app/actions';
import type { SessionStore } from '../session/session-store';
import { SceneIdOf } from '../bridge/protocol';
import type { LayerStructure } from '../app/layer-structure';
import { LayerStructureBar } from './LayerStructureBar';
import { LayerWaveform } from './LayerWaveform';
import { PianoRoll } from './PianoRoll';
import type { SessionSignals } from './session-signals';
import './LayerInspectorView.css';

const WaveWidth = 640;
const WaveHeight = 72;

function ParamField(props: { spec: ParamSpec; value: number; set: (v: number) => void }) {
    let dragFrom: { y: number; value: number } | null = null;
    // The layer's object is new on every change of the layer; the field is written only when its
    // own value changes, so that a change elsewhere does not wipe what is being typed.
    const value = createMemo(() => props.value);
    const move = (ev: PointerEvent) => {
        if (dragFrom) props.set(DragValue(props.spec, dragFrom.value, dragFrom.y - ev.clientY));
    };
    return (
        <label class="layer-param">
            <span
                class="layer-param-handle"
                title="Drag up or down"
                onPointerDown={(ev) => {
                    dragFrom = { y: ev.clientY, value: value() };
                    ev.currentTarget.setPointerCapture(ev.pointerId);
                }}
                onPointerMove={move}
                onPointerUp={() => (dragFrom = null)}
            >
                {props.spec.label}
            </span>{' '}
            <input
                type="number"
                aria-label={props.spec.label}
                min={props.spec.min}
                max={props.spec.max}
                step={props.spec.step}
                value={value()}
                onChange={(e) => props.set(Number(e.currentTarget.value))}
            />
        </label>
    );
}

function LayerPanel(props: { layer: InspectedLayer; inspector: LayerInspector; actions?: Actions; structure?: LayerStructure }) {
    const id = () => props.layer.layerId;
    // The canvas hears of a new layer object on every edit; these pass on only what it draws.
    const waveform = createMemo(() => props.layer.waveform);
    // The range points are clip frames; the canvas takes them as fractions of the clip.
    const frames = () => props.layer.waveform?.totalFrames || props.layer.clipFrames;
    const startPoint = createMemo(() => FrameFraction(props.layer.params.startPoint, frames(), 0));
    const endPoint = createMemo(() => FrameFraction(props.layer.params.endPoint, frames(), 1, true));
    const markers = createMemo(() => MarkerFractions(props.layer.warp, frames()), [], { equals: (a, b) => a.length === b.length && a.every((v, i) => v === b[i]) });
    const warpText = () => {
        const w = props.layer.warp;
        return w ? `Warp ${w.enabled ? 'on' : 'off'} · ${w.markers.length} marker${w.markers.length === 1 ? '' : 's'}` : '';
    };
    return (
        <div class="layer-panel" data-testid="layer-panel" data-layer={props.layer.layerId} data-kind={props.layer.kind}>
            <h3>{props.layer.name || `Layer ${props.layer.layerId}`}</h3>
            <Show when={props.structure}>
                {(structure) => <LayerStructureBar structure={structure()} cell={() => props.inspector.state} layerId={props.layer.layerId} />}
            </Show>
            <Show
                when={props.layer.kind === 'midi'}
                fallback={
                    <LayerWaveform
                        waveform={waveform()}
                        startPoint={startPoint()}
                        endPoint={endPoint()}
                        markers={markers()}
                        onRange={(from, to) => {
                            const n = frames();
                            // The end point names the last frame played.
                            if (n > 1) void props.inspector.setRange(id(), from * n, Math.max(from * n, to * n - 1));
                        }}
                        width={WaveWidth}
                        height={WaveHeight}
                        label={`Waveform of layer ${props.layer.layerId}`}
                    />
                }
            >
                <button
                    type="button"
                    class="layer-export"
                    aria-label={`Export the MIDI of ${props.layer.name || `layer ${props.layer.layerId}`}`}
                    onClick={() => {
                        const s = props.inspector.state;
                        if (s) void props.actions?.exportLayerMidi(s.trackId, SceneIdOf(s.sceneIndex), id(), props.layer.name || `Layer ${id()}`);
                    }}
                >
                    Export MIDI…
                </button>
                <PianoRoll
                    notes={props.layer.notes}
                    lengthBeats={props.layer.clipLengthBeats}
                    onChange={(notes) => void props.inspector.setNotes(id(), notes)}
                    onPreview={(pitch, velocity, on) => void props.inspector.preview(pitch, velocity, on)}
                />
            </Show>
            <Show when={props.layer.warp}>
                <p class="layer-warp" data-testid="layer-warp">
                    {warpText()}
                </p>
            </Show>
            <div class="layer-params">
                <For each={LayerParams}>{(spec) => <ParamField spec={spec} value={props.layer.params[spec.param]} set={(v) => void props.inspector.setParam(id(), spec.param, v)} />}</For>
                <For each={LayerChoices}>
                    {(c) => {
                        const chosen = createMemo(() => props.layer.params[c.param]);
                        return (
                            <label class="layer-choice">
                                {c.label}{' '}
                                <select aria-label={c.label} value={chosen()} onChange={(e) => void props.inspector.setChoice(id(), c.param, Number(e.currentTarget.value))}>
                                    <For each={c.options}>{(o) => <option value={o.value} selected={chosen() === o.value}>{o.label}</option>}</For>
                                </select>
                            </label>
                        );
                    }}
                </For>
                <For each={LayerToggles}>
                    {(t) => {
                        const on = createMemo(() => props.layer.toggles[t.param]);
                        return (
                            <label class="layer-toggle">
                                <input type="checkbox" aria-label={t.label} checked={on()} onChange={(e) => void props.inspector.setToggle(id(), t.param, e.currentTarget.checked)} /> {t.label}
                            </label>
                        );
                    }}
                </For>
            </div>
        </div>
    );
}

export function LayerInspectorView(props: { inspector: LayerInspector; signals: SessionSignals; store: SessionStore; actions?: Actions; structure?: LayerStructure }) {
    const [state, setState] = createSignal<InspectorState | null>(props.inspector.state);
    onCleanup(props.inspector.subscribe(setState));
    const [trackId, setTrackId] = createSignal(-1);
    const [scene, setScene] = createSignal(1);
    const tracks = () => props.signals.structure().tracks;
    const load = () => {
        const id = trackId() >= 0 ? trackId() : (tracks()[0]?.internalId ?? -1);
        setTrackId(id);
        if (id < 0) return;
        const ref = tracks().find((t) => t.internalId === id)?.ref ?? '';
        props.inspector.select(id, scene() - 1, props.store.cellLayers(id, scene() - 1), ref);
    };
    return (
        <section class="layer-inspector" aria-label="Layer inspector">
            <div class="layer-target">
                <label>
                    Track{' '}
                    <select aria-label="Track" onChange={(e) => setTrackId(Number(e.currentTarget.value))}>
                        <For each={tracks()}>{(t) => <option value={t.internalId}>{t.name}</option>}</For>
                    </select>
                </label>
                <label>
                    Scene <input type="number" min="1" aria-label="Scene" value={scene()} onInput={(e) => setScene(Math.max(1, Number(e.currentTarget.value) || 1))} />
                </label>
                <button type="button" onClick={load}>
                    Show layers
                </button>
                <button
                    type="button"
                    disabled={!state()}
                    onClick={async () => {
                        const s = state();
                        if (!s) return;
                        const before = props.store.cellLayers(s.trackId, s.sceneIndex).length;
                        if (!(await props.inspector.addMidiLayer())?.ok) return;
                        // The program publishes the cell's layers once the core has added it.
                        for (let i = 0; i < 40 && props.store.cellLayers(s.trackId, s.sceneIndex).length <= before; i++) await new Promise((r) => setTimeout(r, 50));
                        load();
                    }}
                >
                    Add MIDI layer
                </button>
                <Show when={props.structure}>
                    {(structure) => (
                        <button
                            type="button"
                            disabled={!state()?.layers.length}
                            onClick={() => {
                                const s = state();
                                if (s) void structure().removeAll(s, s.layers.map((l) => l.layerId));
                            }}
                        >
                            Delete all layers
                        </button>
                    )}
                </Show>
            </div>
            {/* By position, so that an edit updates a layer's panel instead of building it anew. */}
            <Index each={state()?.layers ?? []}>{(layer) => <LayerPanel layer={layer()} inspector={props.inspector} actions={props.actions} structure={props.structure} />}</Index>
        </section>
    );
}
