// A track's mixer strip as the engine reports it: levels, toggles, sends, EQ and routing, read
// from "trackState" (and from the track entries of "sessionInit", which carry the same keys plus
// the MIDI routing that "trackState" leaves out). Pure; page main thread.
//
// Every value shown in the mixer comes from here, never from what the page asked for: a request
// the engine refused or clamped leaves the strip showing what the track really does.

import { BoolOr, IsObject, NumberOr, StringOr, type Json } from '../bridge/protocol';

export const SendCount = 4;
export const EqBands = 3;
/** The EQ maps 0..1 linearly onto this many dB either side of 0 dB. */
export const EqRangeDb = 18;

/** Monitor styles of a track, by their number in the protocol. */
export const MonitorStyles = [
    { value: 0, label: 'Auto' },
    { value: 1, label: 'In' },
    { value: 2, label: 'Off' },
] as const;

/** The output list that routes a track to the master bus rather than to device channels. */
export const MasterBusChannels: readonly number[] = [-1, -1];
/** The output list of the pre-fader listen bus. */
export const PflBusChannels: readonly number[] = [-2, -2];

export interface MixerModel {
    volume: number;
    gain: number;
    /** -1 full left .. +1 full right (the engine reports 0..1). */
    pan: number;
    mon: number;
    feedback: number;
    muted: boolean;
    solo: boolean;
    pfl: boolean;
    armed: boolean;
    reverse: boolean;
    reverseSyncMode: number;
    continuousOverdub: boolean;
    /** The track stays in its own scene when the song changes scene. */
    playLock: boolean;
    monitorStyle: number;
    monitorAutoBehavior: number;
    /** Send levels 0..1, A to D. */
    fx: number[];
    fxPreMask: number;
    /** EQ band gains in dB, low to high. */
    eqDb: number[];
    inChannels: number[];
    outChannels: number[];
    outToMaster: boolean;
    isRecordMonitor: boolean;
    /** What went wrong while capturing takes: 1 input overflow, 2 writer or file error; 0 none. */
    rmCaptureIssueMask: number;
    numLayers: number;
    canUndoLayer: boolean;
    canRedoLayer: boolean;
    /** MIDI tracks: the input device (empty and -1 for none) and the output mode 0..3. */
    midiInputDeviceName: string;
    midiInputDeviceId: number;
    midiOutputMode: number;
    /** The track whose signal feeds this one ("t3"), "master" for the master bus, "" for none. */
    internalSource: string;
    /** 0 takes the source before its fader, otherwise after it. */
    internalTapPoint: number;
}

export function DefaultMixer(): MixerModel {
    return {
        volume: 1,
        gain: 1,
        pan: 0,
        mon: 0.5,
        feedback: 1,
        muted: false,
        solo: false,
        pfl: false,
        armed: false,
        reverse: false,
        reverseSyncMode: 0,
        continuousOverdub: false,
        playLock: false,
        monitorStyle: 0,
        monitorAutoBehavior: -1,
        fx: [0, 0, 0, 0],
        fxPreMask: 0,
        eqDb: [0, 0, 0],
        inChannels: [],
        outChannels: [],
        outToMaster: true,
        isRecordMonitor: false,
        rmCaptureIssueMask: 0,
        numLayers: 0,
        canUndoLayer: false,
        canRedoLayer: false,
        midiInputDeviceName: '',
        midiInputDeviceId: -1,
        midiOutputMode: 0,
        internalSource: '',
        internalTapPoint: 0,
    };
}

function Numbers(value: Json | undefined, length: number | null, fallback: readonly number[]): number[] {
    if (!Array.isArray(value)) return [...fallback];
    const out = value.filter((v): v is number => typeof v === 'number' && Number.isFinite(v));
    if (length === null) return out;
    return Array.from({ length }, (_, i) => out[i] ?? fallback[i] ?? 0);
}

/**
 * The strip after a "trackState" message or a "sessionInit" track entry: each key present
 * replaces the value before it, a missing or mistyped key keeps it. "sessionInit" names the
 * channel lists "inputChannels" and "outputChannels", "trackState" "inChannels" and "outChannels".
 */
export function MixerOf(item: { [key: string]: Json }, before: MixerModel): MixerModel {
    const enginePan = NumberOr(item.pan, (before.pan + 1) / 2);
    return {
        volume: NumberOr(item.volume, before.volume),
        gain: NumberOr(item.gain, before.gain),
        pan: Math.min(1, Math.max(-1, enginePan * 2 - 1)),
        mon: NumberOr(item.mon, before.mon),
        feedback: NumberOr(item.feedback, before.feedback),
        muted: BoolOr(item.muted, before.muted),
        solo: BoolOr(item.solo, before.solo),
        pfl: BoolOr(item.pfl, before.pfl),
        armed: BoolOr(item.armed, before.armed),
        reverse: BoolOr(item.reverse, before.reverse),
        reverseSyncMode: NumberOr(item.reverseSyncMode, before.reverseSyncMode),
        continuousOverdub: BoolOr(item.continuousOverdub, before.continuousOverdub),
        playLock: BoolOr(item.playLock, before.playLock),
        monitorStyle: NumberOr(item.monitorStyle, before.monitorStyle),
        monitorAutoBehavior: NumberOr(item.monitorAutoBehavior, before.monitorAutoBehavior),
        fx: Numbers(item.fx, SendCount, before.fx),
        fxPreMask: NumberOr(item.fxPreMask, before.fxPreMask),
        eqDb: Numbers(item.eq, EqBands, before.eqDb),
        inChannels: Numbers(item.inChannels ?? item.inputChannels, null, before.inChannels),
        outChannels: Numbers(item.outChannels ?? item.outputChannels, null, before.outChannels),
        outToMaster: BoolOr(item.outToMaster, before.outToMaster),
        isRecordMonitor: BoolOr(item.isRecordMonitor, before.isRecordMonitor),
        rmCaptureIssueMask: NumberOr(item.rmCaptureIssueMask, before.rmCaptureIssueMask),
        numLayers: NumberOr(item.numLayers, before.numLayers),
        canUndoLayer: BoolOr(item.canUndoLayer, before.canUndoLayer),
        canRedoLayer: BoolOr(item.canRedoLayer, before.canRedoLayer),
        midiInputDeviceName: StringOr(item.midiInputDeviceName, before.midiInputDeviceName),
        midiInputDeviceId: NumberOr(item.midiInputDeviceId, before.midiInputDeviceId),
        midiOutputMode: NumberOr(item.midiOutputMode, before.midiOutputMode),
        internalSource: 'internalInputSourceTrackId' in item ? InternalSourceOf(item.internalInputSourceTrackId) : before.internalSource,
        internalTapPoint: NumberOr(item.internalInputTapPoint, before.internalTapPoint),
    };
}

/** The engine names an internal source by its reference, the master bus by -2, and none by null. */
function InternalSourceOf(value: Json | undefined): string {
    if (value === -2 || value === 'master') return 'master';
    return typeof value === 'string' ? value : '';
}

export function SameMixer(a: MixerModel, b: MixerModel): boolean {
    for (const key of Object.keys(a) as (keyof MixerModel)[]) {
        const x = a[key];
        const y = b[key];
        if (Array.isArray(x) && Array.isArray(y)) {
            if (x.length !== y.length || x.some((v, i) => v !== y[i])) return false;
        } else if (x !== y) return false;
    }
    return true;
}

/** 0..1 EQ request value for a band gain in dB. */
export function EqValueOfDb(db: number): number {
    return Math.min(1, Math.max(0, (db + EqRangeDb) / (2 * EqRangeDb)));
}

/** A way to route a track's audio, as one entry of a chooser. */
export interface ChannelChoice {
    /** The chooser's value: the channel list joined by commas ("" for none). */
    key: string;
    label: string;
    channels: readonly number[];
}

export function ChannelKey(channels: readonly number[]): string {
    return channels.join(',');
}

/**
 * The input choices of a device with `count` channels: none, each channel alone, and each odd
 * and even pair as a stereo input. Device channels are counted from 0 in the protocol and from 1
 * on the page. A current list that is none of these is kept as a choice of its own.
 */
export function InputChoices(count: number, current: readonly number[]): ChannelChoice[] {
    const choices: ChannelChoice[] = [{ key: '', label: 'No input', channels: [] }, ...DeviceChoices(count, 'In')];
    return WithCurrent(choices, current, 'In');
}

/** The output choices: the master bus, the pre-fader listen bus and the device's channels. */
export function OutputChoices(count: number, current: readonly number[]): ChannelChoice[] {
    const choices: ChannelChoice[] = [
        { key: ChannelKey(MasterBusChannels), label: 'Master bus', channels: MasterBusChannels },
        { key: ChannelKey(PflBusChannels), label: 'Listen (PFL) bus', channels: PflBusChannels },
        ...DeviceChoices(count, 'Out'),
    ];
    return WithCurrent(choices, current, 'Out');
}

/** The output a track uses now: the master bus when the engine says so, else its channel list. */
export function CurrentOutput(mixer: MixerModel): readonly number[] {
    if (mixer.outToMaster) return MasterBusChannels;
    return mixer.outChannels.length === 0 ? MasterBusChannels : mixer.outChannels;
}

function DeviceChoices(count: number, word: string): ChannelChoice[] {
    const out: ChannelChoice[] = [];
    for (let c = 0; c + 1 < count; c += 2) out.push({ key: ChannelKey([c, c + 1]), label: `${word} ${c + 1}/${c + 2}`, channels: [c, c + 1] });
    for (let c = 0; c < count; c++) out.push({ key: ChannelKey([c]), label: `${word} ${c + 1}`, channels: [c] });
    return out;
}

function WithCurrent(choices: ChannelChoice[], current: readonly number[], word: string): ChannelChoice[] {
    const key = ChannelKey(current);
    if (choices.some((c) => c.key === key)) return choices;
    return [...choices, { key, label: `${word} ${current.map((c) => (c < 0 ? '–' : String(c + 1))).join('+')}`, channels: [...current] }];
}

/** MIDI input devices the engine offers for tracks, from "midiRoutingChanged". */
export interface MidiDevice {
    deviceId: number;
    name: string;
}

export function MidiDevicesOf(value: Json | undefined): MidiDevice[] {
    if (!Array.isArray(value)) return [];
    const out: MidiDevice[] = [];
    for (const item of value) {
        if (!IsObject(item)) continue;
        const name = StringOr(item.name, '');
        if (name) out.push({ deviceId: NumberOr(item.deviceId, -1), name });
    }
    return out;
}

/** What a record button shows: off, armed (the track will record), queued, recording. */
export type RecordLight = 'off' | 'armed' | 'queued' | 'recording';
