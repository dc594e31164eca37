// The layer inspector: the layers of one cell (track, scene row), each with its waveform and play
// range, its settings with numeric entry and vertical drag, and a piano roll for MIDI layers.
// Page main thread.

import { createMemo, createSignal, For, Index, onCleanup, Show } from 'solid-js';
import { DragValue, LayerParams, LayerToggles, type InspectedLayer, type InspectorState, type LayerInspector, type ParamSpec } from '../app/layer-inspector';
import type { LayerStructure } from '../app/layer-structure';
import type { SessionStore } from '../session/session-store';
import { LayerStructureBar } from './LayerStructureBar';
import { LayerWaveform } from './LayerWaveform';
import { PianoRoll } from './PianoRoll';
import type { SessionSignals } from './session-signals';

const WaveWidth = 640;
const WaveHeight = 72;

function ParamField(props: { spec: ParamSpec; value: number; set: (v: number) => void }) {
    let dragFrom: { y: number; value: number } | null = null;
    const move = (ev: PointerEvent) => {
        if (dragFrom) props.set(DragValue(props.spec, dragFrom.value, dragFrom.y - ev.clientY));
    };
    return (
        <label class="layer-param">
            <span
                class="layer-param-handle"
                title="Drag up or down"
                onPointerDown={(ev) => {
                    dragFrom = { y: ev.clientY, value: props.value };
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
                value={props.value}
                onChange={(e) => props.set(Number(e.currentTarget.value))}
            />
        </label>
    );
}

function LayerPanel(props: { layer: InspectedLayer; inspector: LayerInspector; structure?: LayerStructure }) {
    const id = () => props.layer.layerId;
    // The canvas hears of a new layer object on every edit; these pass on only what it draws.
    const waveform = createMemo(() => props.layer.waveform);
    const startPoint = createMemo(() => props.layer.params.startPoint);
    const endPoint = createMemo(() => props.layer.params.endPoint);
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
                        width={WaveWidth}
                        height={WaveHeight}
                        label={`Waveform of layer ${props.layer.layerId}`}
                    />
                }
            >
                <PianoRoll
                    notes={props.layer.notes}
                    lengthBeats={props.layer.clipLengthBeats}
                    onChange={(notes) => void props.inspector.setNotes(id(), notes)}
                    onPreview={(pitch, velocity, on) => void props.inspector.preview(pitch, velocity, on)}
                />
            </Show>
            <div class="layer-params">
                <For each={LayerParams}>{(spec) => <ParamField spec={spec} value={props.layer.params[spec.param]} set={(v) => void props.inspector.setParam(id(), spec.param, v)} />}</For>
                <For each={LayerToggles}>
                    {(t) => (
                        <label class="layer-toggle">
                            <input type="checkbox" aria-label={t.label} checked={props.layer.toggles[t.param]} onChange={(e) => void props.inspector.setToggle(id(), t.param, e.currentTarget.checked)} /> {t.label}
                        </label>
                    )}
                </For>
            </div>
        </div>
    );
}

export function LayerInspectorView(props: { inspector: LayerInspector; signals: SessionSignals; store: SessionStore; structure?: LayerStructure }) {
    const [state, setState] = createSignal<InspectorState | null>(props.inspector.state);
    onCleanup(props.inspector.subscribe(setState));
    const [trackId, setTrackId] = createSignal(-1);
    const [scene, setScene] = createSignal(1);
    const tracks = () => props.signals.structure().tracks;
    const load = () => {
        const id = trackId() >= 0 ? trackId() : (tracks()[0]?.internalId ?? -1);
        setTrackId(id);
        if (id < 0) return;
        props.inspector.select(id, scene() - 1, props.store.cellLayers(id, scene() - 1));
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
            <Index each={state()?.layers ?? []}>{(layer) => <LayerPanel layer={layer()} inspector={props.inspector} structure={props.structure} />}</Index>
        </section>
    );
}
