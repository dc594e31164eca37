// The mixer: one strip per track with its levels, toggles, monitoring, sends, EQ and routing.
// Page main thread.
//
// Each strip reads its track's mixer signal, so a "trackState" redraws that strip alone. The
// controls show the engine's values: a slider that was moved sends the value once it is let go
// (or at each key step) and then follows the next "trackState"; when the request is refused it
// goes back to what the engine reported, and the refusal is said in plain words.

import { createEffect, createMemo, For, Index, onCleanup, Show, untrack, useContext, type Accessor } from 'solid-js';
import type { RequestOutcome } from '../bridge/connection';
import { EqBandNames, SendName, type MixerActions, type TrackLevel, type TrackToggle } from '../app/mixer-actions';
import { ReturnContentType, type TrackModel } from '../session/session-store';
import {
    ChannelKey,
    CurrentOutput,
    EqRangeDb,
    InputChoices,
    MonitorStyles,
    OutputChoices,
    SendCount,
    type ChannelChoice,
    type MixerModel,
} from '../session/track-mixer';
import { AriaBool, MeterFraction } from './dom';
import type { SessionSignals } from './session-signals';
import { UndoGesturesContext } from './undo-gestures-context';
import './meter.css';
import './MixerView.css';

/** Device channels offered in the choosers; a track's own channels beyond these are kept as a choice. */
export const DeviceChannelCount = 8;
export const MidiOutputModeCount = 4;
const ContentMidi = 1;
const ContentRecordMonitor = 2;
const KindWords = ['Audio', 'MIDI', 'Rec/Mon', 'Return'];

export function MixerView(props: { signals: SessionSignals; mixer: MixerActions }) {
    const tracks = () => props.signals.structure().tracks;
    return (
        <div class="mixer-view">
            {/* Above the strips, not after the last of them, where eight strips pushed it past the window's edge. */}
            <div class="mixer-global" role="group" aria-label="All tracks">
                <button class="mixer-all-overdub" aria-label="Overdub all: continuous overdub on all tracks" onClick={() => void props.mixer.toggleAllOverdub()}>
                    Overdub all
                </button>
            </div>
            <div class="mixer-scroll">
                <p class="grid-empty" hidden={tracks().length > 0}>
                    This session has no tracks yet.
                </p>
                <div class="mixer" role="group" aria-label="Mixer">
                    <For each={tracks()}>{(track) => <Strip track={track} signals={props.signals} mixer={props.mixer} />}</For>
                </div>
            </div>
        </div>
    );
}

/** The capture problems of a record/monitor track, as the performer reads them. */
export function CaptureIssueWords(mask: number): string {
    const words = [];
    if (mask & 1) words.push('input overflowed, audio was dropped');
    if (mask & 2) words.push('the take file could not be written');
    return `Take capture problem: ${words.length > 0 ? words.join('; ') : 'unknown'}.`;
}

function Strip(props: { track: TrackModel; signals: SessionSignals; mixer: MixerActions }) {
    const track = props.track;
    const m = props.signals.mixer(track);
    const head = props.signals.head(track);
    const peak = props.signals.meter(track.ref);
    const input = props.signals.meter(track.ref, 'input');
    const name = () => head().name;
    const isMidi = track.contentType === ContentMidi;
    // A return track takes no input, records nothing and has no monitoring: the engine refuses those.
    const isReturn = track.contentType === ReturnContentType;
    const mixer = props.mixer;
    const level = (which: TrackLevel) => (v: number) => mixer.setLevel(track, which, v);
    // The other tracks as sources: worked out again when the tracks change, not with every track state.
    const masterSource = createMemo(() => m().isRecordMonitor || m().internalSource === 'master');
    const sourceOptions = createMemo(() => InternalSourceOptions(props.signals, track, masterSource()));
    return (
        <section class="strip" data-track={track.ref} data-armed={String(m().armed)} aria-label={`Mixer strip of ${name()}`}>
            <header class="strip-head">
                <NameField track={track} mixer={mixer} name={name} />
                <span class="strip-kind">{m().isRecordMonitor ? KindWords[ContentRecordMonitor] : (KindWords[track.contentType] ?? '')}</span>
            </header>
            <Show when={m().rmCaptureIssueMask !== 0}>
                <p class="strip-capture-issue" role="alert">
                    {CaptureIssueWords(m().rmCaptureIssueMask)}{' '}
                    <button aria-label={`Clear the capture problem of ${name()}`} onClick={() => void mixer.clearCaptureIssue(track)}>
                        Clear
                    </button>
                </p>
            </Show>
            <span class="meter strip-meter" role="meter" aria-label={`Level of ${name()}`} aria-valuemin={0} aria-valuemax={1} aria-valuenow={MeterFraction(peak()).toFixed(2)}>
                <span class="meter-fill" style={{ transform: `scaleX(${MeterFraction(peak()).toFixed(3)})` }} />
            </span>
            {/* What an armed track takes in, to set the input level by before recording. */}
            <Show when={!isReturn && m().armed}>
                <span class="meter strip-meter" role="meter" data-source="input" aria-label={`Input level of ${name()}`} aria-valuemin={0} aria-valuemax={1} aria-valuenow={MeterFraction(input()).toFixed(2)}>
                    <span class="meter-fill" style={{ transform: `scaleX(${MeterFraction(input()).toFixed(3)})` }} />
                </span>
            </Show>
            <div class="strip-toggles">
                <Show when={!isReturn}>
                    <Toggle track={track} mixer={mixer} which="arm" on={() => m().armed} text="Arm" label={`Arm ${name()} for recording`} />
                </Show>
                <Toggle track={track} mixer={mixer} which="mute" on={() => m().muted} text="M" label={`Mute ${name()}`} />
                <Toggle track={track} mixer={mixer} which="solo" on={() => m().solo} text="S" label={`Solo ${name()}`} />
                <Toggle track={track} mixer={mixer} which="pfl" on={() => m().pfl} text="PFL" label={`PFL: listen to ${name()} before the fader`} />
                <Show when={!isReturn}>
                    <Toggle track={track} mixer={mixer} which="continuousOverdub" on={() => m().continuousOverdub} text="Ovr" label={`Ovr: continuous overdub on ${name()}`} />
                </Show>
                <Toggle track={track} mixer={mixer} which="reverse" on={() => m().reverse} text="Rev" label={`Rev: play ${name()} reversed`} />
                <Toggle track={track} mixer={mixer} which="playLock" on={() => m().playLock} text="Lock" label={`Lock: keep ${name()} in its own scene when the song changes scene`} />
            </div>
            <Fader label={`Volume of ${name()}`} text="Vol" min={0} max={1.5} step={0.01} value={() => m().volume} show={Decibels} commit={level('volume')} />
            <Fader label={`Pan of ${name()}`} text="Pan" min={-1} max={1} step={0.02} value={() => m().pan} show={PanWords} commit={level('pan')} />
            <Fader label={`Gain of ${name()}`} text="Gain" min={0} max={2} step={0.01} value={() => m().gain} show={Decibels} commit={level('gain')} />
            <Fader label={`Overdub feedback of ${name()}`} text="Fdbk" min={0} max={1} step={0.01} value={() => m().feedback} show={Percent} commit={level('feedback')} />
            <fieldset class="strip-group" hidden={isReturn}>
                <legend>Monitor</legend>
                <Choice
                    label={`Monitoring of ${name()}`}
                    value={() => String(m().monitorStyle)}
                    options={() => MonitorStyles.map((s) => ({ key: String(s.value), label: s.label }))}
                    commit={(key) => mixer.setMonitorStyle(track, Number(key))}
                />
                <Show when={!isMidi}>
                    <Fader label={`Monitor level of ${name()}`} text="Mon" min={0} max={1} step={0.01} value={() => m().mon} show={Percent} commit={(v) => mixer.setMonitorLevel(track, v)} />
                </Show>
            </fieldset>
            <fieldset class="strip-group">
                <legend>Sends</legend>
                <For each={Array.from({ length: SendCount }, (_, i) => i)}>
                    {(slot) => (
                        <div class="send">
                            <Fader label={`Send ${SendName(slot)} of ${name()}`} text={SendName(slot)} min={0} max={1} step={0.01} value={() => m().fx[slot]} show={Percent} commit={(v) => mixer.setSend(track, slot, v)} />
                            <PreSwitch track={track} mixer={mixer} slot={slot} m={m} name={name} />
                        </div>
                    )}
                </For>
            </fieldset>
            <fieldset class="strip-group">
                <legend>EQ</legend>
                <For each={[0, 1, 2]}>
                    {(band) => (
                        <Fader
                            label={`${EqBandNames[band]} EQ of ${name()}`}
                            text={EqBandNames[band]}
                            min={-EqRangeDb}
                            max={EqRangeDb}
                            step={0.5}
                            value={() => m().eqDb[band]}
                            show={(db) => `${db > 0 ? '+' : ''}${db.toFixed(1)} dB`}
                            commit={(db) => mixer.setEqDb(track, band, db)}
                        />
                    )}
                </For>
            </fieldset>
            <fieldset class="strip-group">
                <legend>Routing</legend>
                <Show
                    when={isMidi}
                    fallback={!isReturn && <ChannelChooser label={`Input of ${name()}`} current={() => m().inChannels} choices={InputChoices} commit={(c) => mixer.setInputChannels(track, c)} />}
                >
                    <Choice
                        label={`MIDI input device of ${name()}`}
                        value={() => MidiKey(m())}
                        options={() => MidiInputOptions(props.signals, m())}
                        commit={(key) => {
                            const [id, ...rest] = key.split('|');
                            return mixer.setMidiInputDevice(track, rest.join('|'), Number(id));
                        }}
                    />
                    <Choice
                        label={`MIDI output mode of ${name()}`}
                        value={() => String(m().midiOutputMode)}
                        options={() => Array.from({ length: MidiOutputModeCount }, (_, i) => ({ key: String(i), label: `MIDI out mode ${i + 1}` }))}
                        commit={(key) => mixer.setMidiOutputMode(track, Number(key))}
                    />
                </Show>
                <Show when={!isMidi && !isReturn}>
                    <Choice
                        label={`Input from a track into ${name()}`}
                        value={() => m().internalSource}
                        options={sourceOptions}
                        commit={(key) => mixer.setInternalInput(track, SourceOf(props.signals, key), m().internalTapPoint)}
                    />
                    <Show when={m().internalSource !== ''}>
                        <Choice
                            label={`Where ${name()} takes its input track`}
                            value={() => String(m().internalTapPoint === 0 ? 0 : 1)}
                            options={() => [
                                { key: '0', label: 'Before its fader' },
                                { key: '1', label: 'After its fader' },
                            ]}
                            commit={(key) => mixer.setInternalInput(track, SourceOf(props.signals, m().internalSource), Number(key))}
                        />
                    </Show>
                </Show>
                <ChannelChooser label={`Output of ${name()}`} current={() => CurrentOutput(m())} choices={OutputChoices} commit={(c) => mixer.setOutputChannels(track, c)} />
                <Choice
                    label={`Reverse mode of ${name()}`}
                    value={() => String(m().reverseSyncMode)}
                    options={() => [
                        { key: '0', label: 'Reverse: free' },
                        { key: '1', label: 'Reverse: keep time' },
                    ]}
                    commit={(key) => mixer.setReverseMode(track, Number(key))}
                />
            </fieldset>
            <div class="strip-tools">
                {/* The second words give way on a low window, where the three share one row. */}
                <button aria-label={`Undo take: the last take on ${name()}`} disabled={!m().canUndoLayer} onClick={() => void mixer.undoTrack(track)}>
                    Undo<span class="strip-tool-more"> take</span>
                </button>
                <button aria-label={`Redo take on ${name()}`} disabled={!m().canRedoLayer} onClick={() => void mixer.redoTrack(track)}>
                    Redo<span class="strip-tool-more"> take</span>
                </button>
                <button class="strip-clear" aria-label={`Clear track: every cell of ${name()}`} onClick={() => void mixer.clearTrack(track)}>
                    Clear<span class="strip-tool-more"> track</span>
                </button>
            </div>
        </section>
    );
}

/** The track's name, renamed on Enter or when the field is left; Escape puts the name back. */
function NameField(props: { track: TrackModel; mixer: MixerActions; name: Accessor<string> }) {
    let input!: HTMLInputElement;
    const commit = async () => {
        const outcome = await props.mixer.rename(props.track, input.value.trim());
        // Nothing sent, or refused: the field shows the engine's name again.
        if (!outcome?.ok) input.value = props.name();
    };
    return (
        <input
            ref={input}
            class="strip-name"
            type="text"
            value={props.name()}
            aria-label={`Name of ${props.name()}`}
            title={props.name()}
            spellcheck={false}
            onChange={() => void commit()}
            onKeyDown={(ev) => {
                if (ev.key === 'Enter') input.blur();
                if (ev.key === 'Escape') {
                    input.value = props.name();
                    input.blur();
                }
            }}
        />
    );
}

/**
 * Another track can feed this one, a return track cannot; the master bus feeds only a
 * record/monitor track (the engine takes no other source for the others).
 */
function InternalSourceOptions(signals: SessionSignals, track: TrackModel, offerMaster: boolean): Option[] {
    const options: Option[] = [{ key: '', label: 'No input track' }];
    if (offerMaster || track.contentType === ContentRecordMonitor) options.push({ key: 'master', label: 'From the master bus' });
    for (const t of signals.structure().tracks) if (t !== track && t.contentType !== ReturnContentType) options.push({ key: t.ref, label: `From ${t.name}` });
    return options;
}

function SourceOf(signals: SessionSignals, key: string): TrackModel | 'master' | null {
    if (key === 'master') return 'master';
    return signals.structure().tracks.find((t) => t.ref === key) ?? null;
}

function Toggle(props: { track: TrackModel; mixer: MixerActions; which: TrackToggle; on: Accessor<boolean>; text: string; label: string }) {
    return (
        <button class={`strip-toggle toggle-${props.which}`} aria-pressed={AriaBool(props.on())} aria-label={props.label} title={props.label} onClick={() => void props.mixer.toggle(props.track, props.which)}>
            {props.text}
        </button>
    );
}

function PreSwitch(props: { track: TrackModel; mixer: MixerActions; slot: number; m: Accessor<MixerModel>; name: Accessor<string> }) {
    const pre = () => (props.m().fxPreMask & (1 << props.slot)) !== 0;
    return (
        <button
            class="send-pre"
            aria-pressed={AriaBool(pre())}
            aria-label={`Pre: send ${SendName(props.slot)} of ${props.name()} before the fader`}
            title={pre() ? 'Pre-fader: click for post' : 'Post-fader: click for pre'}
            onClick={() => void props.mixer.setSendPre(props.track, props.slot, !pre())}
        >
            {/* One word whatever the state, lit when pre-fader: a word that changed with the state
                could not also be the button's name. */}
            Pre
        </button>
    );
}

/**
 * A slider over an engine value. It follows the value while it is not held; what the performer
 * sets is sent when the slider is let go, and a refusal puts it back where the engine is.
 *
 * The keys move it a step (a tenth of its range with Page Up and Page Down) from where the page
 * last put it, not from the engine's latest echo, which may still be on its way: every press
 * counts. A run of presses is one undo step, as a drag is.
 */
export function Fader(props: { label: string; text: string; min: number; max: number; step: number; value: Accessor<number>; show: (v: number) => string; commit: (v: number) => Promise<RequestOutcome> }) {
    let input!: HTMLInputElement;
    // While a run of key presses lasts the slider shows the page's own value.
    let keyed = false;
    const run = useContext(UndoGesturesContext)?.keyRun(() => {
        keyed = false;
        input.value = String(props.value());
    });
    createEffect(() => {
        const v = props.value();
        if (!keyed) input.value = String(v);
    });
    const onChange = async () => {
        const outcome = await props.commit(Number(input.value));
        if (!outcome.ok) input.value = String(props.value());
    };
    const onKeyDown = (ev: KeyboardEvent) => {
        const next = FaderKeyValue(ev.key, Number(input.value), props.min, props.max, props.step);
        if (next === null) return;
        // The browser's own step would fire a change per press from the value the echo left.
        ev.preventDefault();
        if (next === Number(input.value)) return;
        keyed = true;
        input.value = String(next);
        run?.press();
        void props.commit(next).then((outcome) => {
            if (outcome.ok) return;
            run?.end();
            keyed = false;
            input.value = String(props.value());
        });
    };
    const endRun = () => {
        if (!keyed) return;
        if (run) run.end();
        else {
            keyed = false;
            input.value = String(props.value());
        }
    };
    onCleanup(endRun);
    return (
        <label class="fader">
            <span class="fader-name" aria-hidden="true">
                {props.text}
            </span>
            <input
                ref={input}
                type="range"
                min={props.min}
                max={props.max}
                step={props.step}
                aria-label={props.label}
                aria-valuetext={props.show(props.value())}
                onChange={() => void onChange()}
                onKeyDown={onKeyDown}
                onBlur={endRun}
            />
            <output class="fader-value" aria-hidden="true">
                {props.show(props.value())}
            </output>
        </label>
    );
}

/** Where a key moves a slider from `from`, on its step grid; null for a key that does not move it. */
export function FaderKeyValue(key: string, from: number, min: number, max: number, step: number): number | null {
    const page = Math.max(step, Math.round((max - min) / 10 / step) * step);
    const by: Record<string, number> = { ArrowUp: step, ArrowRight: step, ArrowDown: -step, ArrowLeft: -step, PageUp: page, PageDown: -page };
    let target: number;
    if (key === 'Home') target = min;
    else if (key === 'End') target = max;
    else if (key in by) target = from + by[key];
    else return null;
    const steps = Math.round((Math.min(max, Math.max(min, target)) - min) / step);
    // Rounded to the step's decimals, so that 0.1 + 0.2 is sent as 0.3.
    const decimals = Math.max(0, Math.ceil(-Math.log10(step)) + 1);
    return Math.min(max, Number((min + steps * step).toFixed(decimals)));
}

export interface Option {
    key: string;
    label: string;
}

export function Choice(props: { label: string; value: Accessor<string>; options: Accessor<Option[]>; commit: (key: string) => Promise<RequestOutcome> }) {
    let select!: HTMLSelectElement;
    const onChange = async () => {
        const outcome = await props.commit(select.value);
        if (!outcome.ok) select.value = props.value();
    };
    // After the options are in place, so that a value whose option has just arrived is chosen.
    createEffect(() => {
        props.options();
        select.value = props.value();
    });
    return (
        <select ref={select} class="choice" aria-label={props.label} title={props.label} onChange={() => void onChange()}>
            {/* By position: a new list of the same choices updates texts instead of rebuilding options. */}
            <Index each={props.options()}>
                {(o) => (
                    <option value={o().key}>
                        {o().label}
                    </option>
                )}
            </Index>
        </select>
    );
}

function ChannelChooser(props: {
    label: string;
    current: Accessor<readonly number[]>;
    choices: (count: number, current: readonly number[]) => ChannelChoice[];
    commit: (channels: readonly number[]) => Promise<RequestOutcome>;
}) {
    // Worked out again only when the routing changes, not with every track state.
    const key = createMemo(() => ChannelKey(props.current()));
    const choices = createMemo(() => {
        key();
        return props.choices(DeviceChannelCount, untrack(props.current));
    });
    return (
        <Choice
            label={props.label}
            value={key}
            options={choices}
            commit={(key) => props.commit(choices().find((c) => c.key === key)?.channels ?? [])}
        />
    );
}

function MidiKey(m: MixerModel): string {
    return m.midiInputDeviceName ? `${m.midiInputDeviceId}|${m.midiInputDeviceName}` : '-1|';
}

/** No device, the devices the engine offers, and the track's own device when it is not among them. */
function MidiInputOptions(signals: SessionSignals, m: MixerModel): Option[] {
    const options: Option[] = [{ key: '-1|', label: 'No MIDI input' }];
    for (const d of signals.midiDevices()) options.push({ key: `${d.deviceId}|${d.name}`, label: d.name });
    const own = MidiKey(m);
    if (!options.some((o) => o.key === own)) options.push({ key: own, label: m.midiInputDeviceName });
    return options;
}

export function Decibels(gain: number): string {
    if (!(gain > 0)) return '-∞ dB';
    const db = 20 * Math.log10(gain);
    return `${db > 0 ? '+' : ''}${db.toFixed(1)} dB`;
}

export function PanWords(pan: number): string {
    if (Math.abs(pan) < 0.005) return 'C';
    return `${Math.round(Math.abs(pan) * 100)}${pan < 0 ? 'L' : 'R'}`;
}

function Percent(v: number): string {
    return `${Math.round(v * 100)}%`;
}
