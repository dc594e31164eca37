// The MIDI map editor: the mappings with their owner, input and gesture; a form to add a mapping by
// hand or by MIDI learn (with a clear waiting state and a cancel); per-row edit, move and delete;
// clear, export and import; a CC button's calibration (its press and release values learned from the
// controller, or typed); each input's message kind and control type; and, while the view is shown,
// the messages the controller sends, so a performer sees what a pedal or knob puts out. Page main
// thread.

import { createEffect, createSignal, For, onCleanup, onMount, Show, type Accessor } from 'solid-js';
import { IsCalibratableCcButton, MappingOwnerText, MidiControlNames, MidiControlText, MidiControlTypes, PedalEventWords, type MidiMapEntry, type MidiMapModel } from '../app/midi-map-actions';
import type { TrackOrder } from '../session/track-order';
import './MidiMapView.css';

const Gestures = ['legacy', 'single', 'double', 'long', 'triple', 'press_hold'];
const Kinds = ['note', 'cc', 'pitchbend'];

export function MidiMapView(props: { model: MidiMapModel; order: () => TrackOrder; shown?: Accessor<boolean> }) {
    const m = props.model;
    const [entries, setEntries] = createSignal<MidiMapEntry[]>(m.entries);
    const [learn, setLearn] = createSignal(m.learn);
    const [pedal, setPedal] = createSignal(m.pedal);
    onCleanup(m.subscribe(() => {
        setEntries([...m.entries]);
        setLearn(m.learn);
        setPedal(m.pedal);
    }));
    onMount(() => void m.refresh());
    // The controller's messages come only while this view is shown.
    createEffect(() => void m.listenToPedal(props.shown ? props.shown() : true));
    onCleanup(() => void m.listenToPedal(false));

    const [name, setName] = createSignal('PLAY_SONG');
    // The owner by its id ('' for global): a number shown to the performer would not be the program's.
    const [owner, setOwner] = createSignal('');
    const [kind, setKind] = createSignal('note');
    const [note, setNote] = createSignal(60);
    const [channel, setChannel] = createSignal(1); // shown one-based
    const [gesture, setGesture] = createSignal('legacy');
    const ownerTrack = () => (owner() === '' ? null : (props.order().byInternalId(Number(owner())) ?? null));

    const add = () => void m.add(ownerTrack(), { controlName: name(), note: note(), channel: channel() - 1, messageKind: kind(), gesture: gesture() });

    return (
        <div class="midi-map-view" role="group" aria-label="MIDI map">
            <form class="midi-map-form" aria-label="New mapping" onSubmit={(ev) => { ev.preventDefault(); add(); }}>
                <label>Action <select aria-label="Action" value={name()} onChange={(e) => setName(e.currentTarget.value)}>
                    <For each={MidiControlNames}>{(n) => <option value={n}>{MidiControlText(n)}</option>}</For>
                </select></label>
                <label>Track <select aria-label="Track" value={owner()} onChange={(e) => setOwner(e.currentTarget.value)}>
                    <option value="">Global</option>
                    <For each={props.order().ordinary}>{(t) => <option value={String(t.internalId)}>{t.name}</option>}</For>
                </select></label>
                <label>Kind <select aria-label="Message kind" value={kind()} onChange={(e) => setKind(e.currentTarget.value)}>
                    <For each={Kinds}>{(k) => <option value={k}>{k}</option>}</For>
                </select></label>
                <label>Number <input type="number" aria-label="Note or controller" min={0} max={127} value={note()} onInput={(e) => setNote(Number(e.currentTarget.value))} /></label>
                <label>Channel <input type="number" aria-label="Channel" min={1} max={16} value={channel()} onInput={(e) => setChannel(Number(e.currentTarget.value))} /></label>
                <label>Gesture <select aria-label="Gesture" value={gesture()} onChange={(e) => setGesture(e.currentTarget.value)}>
                    <For each={Gestures}>{(g) => <option value={g}>{g}</option>}</For>
                </select></label>
                <button type="submit">Add</button>
                <Show when={learn().kind !== 'idle'} fallback={<button type="button" onClick={() => void m.startLearn(name(), ownerTrack(), gesture())}>Learn</button>}>
                    <button type="button" onClick={() => void m.cancelLearn()}>Cancel learn</button>
                </Show>
            </form>
            <p class="midi-learn-state" role="status" aria-live="polite">
                {(() => {
                    const l = learn();
                    if (l.kind === 'waiting') return `Waiting for MIDI… play the key or control for ${l.controlName}.`;
                    if (l.kind === 'calibrating') return `Waiting for MIDI… press the button of ${l.controlName}, then release it.`;
                    return l.text;
                })()}
            </p>
            <div class="midi-map-files" role="group" aria-label="MIDI map files">
                <button type="button" onClick={() => void m.exportMap(false)}>Export all</button>
                <button type="button" onClick={() => void m.exportMap(true)}>Export global</button>
                <button type="button" onClick={() => void m.importMap(false)}>Import all</button>
                <button type="button" onClick={() => void m.importMap(true)}>Import global</button>
                <button type="button" onClick={() => void m.clear(false)}>Clear all</button>
            </div>
            <section class="midi-pedal" aria-label="Controller input">
                <h3>Controller input</h3>
                <ol class="midi-pedal-events" aria-label="Latest controller messages" aria-live="polite">
                    <For each={pedal()} fallback={<li class="midi-pedal-none">Play a pedal, key or control of a remote-control port to see it here.</li>}>
                        {(e) => <li>{PedalEventWords(e)}</li>}
                    </For>
                </ol>
            </section>
            <table class="midi-map-list" aria-label="Mappings">
                <thead><tr><th>Action</th><th>Track</th><th>Input</th><th>Gesture</th><th /></tr></thead>
                <tbody>
                    <For each={entries()}>{(e) => <MappingRow entry={e} model={m} order={props.order} />}</For>
                </tbody>
            </table>
        </div>
    );
}

/**
 * A refused edit leaves the list as it was, so the row is not drawn again: the control is put back
 * to what the program holds. An accepted one brings a new list and a new row.
 */
function keep(el: HTMLInputElement | HTMLSelectElement, edit: Promise<{ ok: boolean }>, stored: string): void {
    void edit.then((outcome) => {
        if (!outcome.ok) el.value = stored;
    });
}

function MappingRow(props: { entry: MidiMapEntry; model: MidiMapModel; order: () => TrackOrder }) {
    const e = props.entry;
    const owner = () => MappingOwnerText(e, props.order());
    const label = `${e.controlName} on ${owner()}`;
    const moveTo = (id: string) => {
        const to = props.order().byInternalId(Number(id));
        if (id !== '' && to) void props.model.move(e, to, props.order());
    };
    return (
        <tr data-control={e.controlName} classList={{ inactive: e.inactive }}>
            <td title={e.controlName}>{MidiControlText(e.controlName)}</td>
            <td>{owner()}</td>
            <td>
                <Show when={e.messageKind === 'note' || e.messageKind === 'cc'} fallback={<span>{e.messageKind}</span>}>
                    <select aria-label={`${label}: message kind`} value={e.messageKind} onChange={(ev) => keep(ev.currentTarget, props.model.setInputType(e, ev.currentTarget.value, e.ctrlType || 'momentary'), e.messageKind)}>
                        <option value="note">note</option>
                        <option value="cc">cc</option>
                    </select>
                </Show>{' '}
                <select aria-label={`${label}: control type`} value={e.ctrlType} onChange={(ev) => keep(ev.currentTarget, props.model.setInputType(e, e.messageKind === 'cc' ? 'cc' : 'note', ev.currentTarget.value), e.ctrlType)}>
                    <For each={MidiControlTypes}>{(t) => <option value={t}>{t}</option>}</For>
                </select>{' '}
                <input type="number" aria-label={`${label}: number`} min={0} max={127} value={e.note}
                    onChange={(ev) => void props.model.setInput(e, Number(ev.currentTarget.value), -1)} />
                {' ch '}<input type="number" aria-label={`${label}: channel`} min={1} max={16} value={e.channel + 1}
                    onChange={(ev) => void props.model.setInput(e, -1, Number(ev.currentTarget.value) - 1)} />
                <Show when={IsCalibratableCcButton(e)}>
                    <span class="midi-cc-values" role="group" aria-label={`${label}: CC values`}>
                        {' '}press{' '}
                        <input type="number" aria-label={`${label}: press value`} min={0} max={127} value={e.ccPressValue}
                            onChange={(ev) => keep(ev.currentTarget, props.model.setCcValues(e, Number(ev.currentTarget.value), e.ccReleaseValue), String(e.ccPressValue))} />
                        {' '}release{' '}
                        <input type="number" aria-label={`${label}: release value`} min={0} max={127} value={e.ccReleaseValue}
                            onChange={(ev) => keep(ev.currentTarget, props.model.setCcValues(e, e.ccPressValue, Number(ev.currentTarget.value)), String(e.ccReleaseValue))} />
                    </span>
                    <button type="button" aria-label={`Calibrate ${label}`} onClick={() => void props.model.calibrate(e)}>Calibrate</button>
                </Show>
            </td>
            <td>
                <select aria-label={`${label}: gesture`} value={e.gesture} onChange={(ev) => void props.model.setGesture(e, ev.currentTarget.value)}>
                    <For each={Gestures}>{(g) => <option value={g}>{g}</option>}</For>
                </select>
            </td>
            <td>
                <Show when={e.parentTrackIndex >= 0}>
                    <select aria-label={`${label}: move to track`} value="" onChange={(ev) => moveTo(ev.currentTarget.value)}>
                        <option value="">Move to…</option>
                        <For each={props.order().ordinary}>{(t) => <option value={String(t.internalId)}>{t.name}</option>}</For>
                    </select>
                </Show>
                <button type="button" aria-label={`Delete ${label}`} onClick={() => void props.model.remove(e)}>Delete</button>
            </td>
        </tr>
    );
}
