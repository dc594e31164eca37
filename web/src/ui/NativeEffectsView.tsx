// The built-in effects of the session: for each track (and the master) the slots that hold one,
// and the panel of the chosen effect with a control per parameter (a slider with numeric entry, or
// a chooser for switch-like parameters). Page main thread.
//
// The controls show what the slot summary reported, or the value last set from here; a refused
// request puts the control back and is said in plain words.

import { createSignal, For, Index, onCleanup, Show, type Accessor } from 'solid-js';
import type { NativeEffectSlots } from '../app/native-effect-actions';
import { ParameterLimits, ParameterText, PlainNumber, type NativeSlot } from '../session/native-effects';
import type { SessionSignals } from './session-signals';
import './NativeEffectsView.css';

interface Opened {
    trackRef: string;
    slot: number;
}

export function NativeEffectsView(props: { signals: SessionSignals; effects: NativeEffectSlots }) {
    const [version, setVersion] = createSignal(0);
    onCleanup(props.effects.subscribe(() => setVersion((v) => v + 1)));
    const [opened, setOpened] = createSignal<Opened | null>(null);
    const nameOf = (ref: string) => (ref === 'master' ? 'Master' : (props.signals.structure().tracks.find((t) => t.ref === ref)?.name ?? ref));
    const refs = () => {
        version();
        const tracks = props.signals.structure().tracks.map((t) => t.ref);
        return [...tracks, 'master'].filter((ref) => props.effects.slotsOf(ref).length > 0);
    };
    const openedSlot = (): NativeSlot | undefined => {
        version();
        const o = opened();
        return o ? props.effects.slotsOf(o.trackRef).find((s) => s.slot === o.slot) : undefined;
    };
    return (
        <div class="native-effects">
            <p class="grid-empty" hidden={refs().length > 0}>
                No built-in effect is loaded in a slot.
            </p>
            <For each={refs()}>
                {(ref) => (
                    <section class="native-effects-track" role="group" aria-label={`Built-in effects of ${nameOf(ref)}`}>
                        <h3>{nameOf(ref)}</h3>
                        <For each={(version(), props.effects.slotsOf(ref))}>
                            {(s) => <NativeEffectSlotButton trackName={nameOf(ref)} slot={s} open={() => setOpened({ trackRef: ref, slot: s.slot })} />}
                        </For>
                    </section>
                )}
            </For>
            <Show when={opened() && openedSlot()}>
                {(slot) => (
                    <NativeEffectPanel
                        trackRef={opened()!.trackRef}
                        trackName={nameOf(opened()!.trackRef)}
                        slot={slot}
                        effects={props.effects}
                        close={() => setOpened(null)}
                    />
                )}
            </Show>
        </div>
    );
}

/** The button that opens a slot's panel; slot lists elsewhere on the page use it too. */
export function NativeEffectSlotButton(props: { trackName: string; slot: NativeSlot; open: () => void }) {
    return (
        <button class="native-effect-open" aria-label={`Open ${props.slot.effect.name} in slot ${props.slot.slot + 1} of ${props.trackName}`} onClick={() => props.open()}>
            {props.slot.slot + 1}: {props.slot.effect.name}
        </button>
    );
}

export function NativeEffectPanel(props: { trackRef: string; trackName: string; slot: Accessor<NativeSlot>; effects: NativeEffectSlots; close: () => void }) {
    const effect = () => props.slot().effect;
    const title = () => `${effect().name} in slot ${props.slot().slot + 1} of ${props.trackName}`;
    return (
        <section class="native-effect-panel" role="group" aria-label={title()} data-effect={effect().id}>
            <header>
                <h3>{title()}</h3>
                <button class="native-effect-close" aria-label={`Close ${title()}`} onClick={() => props.close()}>
                    Close
                </button>
            </header>
            <Index each={effect().parameters}>
                {(_, index) => <ParameterControl {...props} index={index} />}
            </Index>
        </section>
    );
}

function ParameterControl(props: { trackRef: string; trackName: string; slot: Accessor<NativeSlot>; effects: NativeEffectSlots; index: number }) {
    const slot = props.slot;
    const p = () => slot().effect.parameters[props.index];
    const value = () => slot().values[props.index];
    const limits = () => ParameterLimits(slot().effect, props.index, slot().values);
    const label = () => `${p().name} of ${slot().effect.name} in slot ${slot().slot + 1} of ${props.trackName}`;
    const text = () => ParameterText(slot().effect, props.index, value(), slot().values);
    let range!: HTMLInputElement;
    let number!: HTMLInputElement;
    let select!: HTMLSelectElement;
    const commit = async (raw: number) => {
        const l = limits();
        const v = Number.isFinite(raw) ? Math.min(l.max, Math.max(l.min, raw)) : Number.NaN;
        const back = () => {
            const shown = PlainNumber(value(), limits().step);
            if (range) range.value = shown;
            if (number) number.value = shown;
            if (select) select.value = String(Math.trunc(value()));
        };
        if (!Number.isFinite(v)) return back();
        const outcome = await props.effects.setParameter(props.trackRef, slot(), props.index, v, props.trackName);
        if (!outcome.ok) back();
    };
    return (
        <div class="native-parameter" data-parameter={props.index}>
            <Show
                when={p().choices}
                fallback={
                    <label class="native-parameter-row">
                        <span class="native-parameter-name">{p().name}</span>
                        <input ref={range} type="range" min={limits().min} max={limits().max} step={limits().step} value={PlainNumber(value(), limits().step)} aria-label={label()} aria-valuetext={text()} onChange={() => void commit(Number(range.value))} />
                        <input ref={number} type="number" class="native-parameter-entry" min={limits().min} max={limits().max} step={limits().step} value={PlainNumber(value(), limits().step)} aria-label={`${label()}, exact value`} onChange={() => void commit(Number(number.value))} />
                        <output class="native-parameter-text">{text()}</output>
                    </label>
                }
            >
                {(choices) => (
                    <label class="native-parameter-row">
                        <span class="native-parameter-name">{p().name}</span>
                        <select ref={select} aria-label={label()} value={String(Math.trunc(value()))} onChange={() => void commit(Number(select.value))}>
                            <Index each={choices()}>{(c, i) => <option value={String(i)}>{c()}</option>}</Index>
                        </select>
                    </label>
                )}
            </Show>
        </div>
    );
}
