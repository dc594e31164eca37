// The master and PFL buses and the session recording as the program reports them. Page main
// thread; framework-free.
//
// "masterState" carries the master's volume, outputs, tone control and recorder flags; "pflState"
// the PFL level and outputs; "sessionRecordState" the recorder's state and elapsed time, about
// five times a second; "masterReturnLevels" the four return levels, sent when a page connects or asks
// for the session. The soft limiter travels in no state message: the page learns it from the replies
// to its own requests and starts from the program's defaults, and so it learns the return levels it
// sets.

import { BoolOr, IsObject, NumberOr, StringOr, type InboundMessage, type Json } from '../bridge/protocol';

export interface MasterModel {
    known: boolean;
    volume: number;
    outChannels: number[];
    loCutEnabled: boolean;
    hiCutEnabled: boolean;
    loCutAmount: number;
    hiCutAmount: number;
    loCutFreq: number;
    hiCutFreq: number;
    /** The four return levels, 0..1. */
    returns: number[];
    limiterOn: boolean;
    limiterThreshold: number;
    limiterCeiling: number;
}

export interface PflModel {
    known: boolean;
    volume: number;
    outChannels: number[];
}

export interface SessionRecordModel {
    recording: boolean;
    paused: boolean;
    elapsedSeconds: number;
    /** The file of the latest start, "" before one. */
    path: string;
    folder: string;
}

/** The ranges the master enforces; the page's controls offer the same. */
export const MasterGainDb = { min: -24, max: 24 } as const;
export const LoCutFreqHz = { min: 20, max: 1000 } as const;
export const HiCutFreqHz = { min: 1000, max: 20000 } as const;
export const LimiterMax = 0.9999;
export const ReturnCount = 4;

export function DefaultMaster(): MasterModel {
    return {
        known: false,
        volume: 1,
        outChannels: [0, 1],
        loCutEnabled: false,
        hiCutEnabled: false,
        loCutAmount: 0,
        hiCutAmount: 0,
        loCutFreq: 80,
        hiCutFreq: 12000,
        returns: [1, 1, 1, 1],
        limiterOn: true,
        limiterThreshold: 0.95,
        limiterCeiling: 0.99,
    };
}

export function DefaultPfl(): PflModel {
    return { known: false, volume: 1, outChannels: [2, 3] };
}

export function DefaultSessionRecord(): SessionRecordModel {
    return { recording: false, paused: false, elapsedSeconds: 0, path: '', folder: '' };
}

function Channels(value: Json | undefined, before: number[]): number[] {
    if (!Array.isArray(value)) return before;
    return value.filter((v): v is number => typeof v === 'number' && Number.isInteger(v));
}

export function MasterOf(message: InboundMessage, before: MasterModel): MasterModel {
    return {
        ...before,
        known: true,
        volume: NumberOr(message.volume, before.volume),
        outChannels: Channels(message.outChannels, before.outChannels),
        loCutEnabled: BoolOr(message.masterLoCutEnabled, before.loCutEnabled),
        hiCutEnabled: BoolOr(message.masterHiCutEnabled, before.hiCutEnabled),
        loCutAmount: NumberOr(message.masterLoCutAmount, before.loCutAmount),
        hiCutAmount: NumberOr(message.masterHiCutAmount, before.hiCutAmount),
        loCutFreq: NumberOr(message.masterLoCutFreq, before.loCutFreq),
        hiCutFreq: NumberOr(message.masterHiCutFreq, before.hiCutFreq),
    };
}

/** "masterReturnLevels": four levels of 0..1; a malformed list leaves the levels as they were. */
export function MasterWithReturnLevels(message: InboundMessage, before: MasterModel): MasterModel {
    const levels = message.levels;
    if (!Array.isArray(levels) || levels.length !== ReturnCount || !levels.every((v) => typeof v === 'number' && Number.isFinite(v))) {
        return before;
    }
    return { ...before, returns: (levels as number[]).map((v) => Math.min(1, Math.max(0, v))) };
}

export function PflOf(message: InboundMessage, before: PflModel): PflModel {
    return { known: true, volume: NumberOr(message.volume, before.volume), outChannels: Channels(message.outChannels, before.outChannels) };
}

export function SessionRecordOf(message: InboundMessage, before: SessionRecordModel): SessionRecordModel {
    if (message.type === 'sessionRecordInfo') {
        return { ...before, path: StringOr(message.recordingPath, before.path), folder: StringOr(message.recordingDir, before.folder) };
    }
    return {
        ...before,
        recording: BoolOr(message.recording, before.recording),
        paused: BoolOr(message.paused, before.paused),
        elapsedSeconds: Math.max(0, NumberOr(message.elapsedSeconds, before.elapsedSeconds)),
    };
}

/**
 * A reply to "master:setParam" that states a stored value the state messages do not carry (a return
 * level, the soft limiter): the model with it, or null when the reply says nothing of the kind.
 */
export function MasterWithReply(before: MasterModel, reply: InboundMessage | undefined): MasterModel | null {
    if (!reply || !IsObject(reply) || reply.ok !== true) return null;
    const param = StringOr(reply.param, '');
    const value = reply.value;
    const at = ['return_FX1', 'return_FX2', 'return_FX3', 'return_FX4'].indexOf(param);
    if (at >= 0 && typeof value === 'number') {
        const returns = [...before.returns];
        returns[at] = Math.min(1, Math.max(0, value));
        return { ...before, returns };
    }
    if (param === 'softLimiterOn' && typeof value === 'boolean') return { ...before, limiterOn: value };
    if (param === 'softLimiterThreshold' && typeof value === 'number') {
        // The program keeps the ceiling above the threshold.
        const ceiling = value >= before.limiterCeiling ? Math.min(value + 0.001, LimiterMax) : before.limiterCeiling;
        return { ...before, limiterThreshold: value, limiterCeiling: ceiling };
    }
    if (param === 'softLimiterCeiling' && typeof value === 'number') {
        const threshold = before.limiterThreshold >= value ? Math.max(value - 0.001, 0) : before.limiterThreshold;
        return { ...before, limiterCeiling: value, limiterThreshold: threshold };
    }
    return null;
}

/** "1:05" for 65 seconds; hours when there are any. */
export function ElapsedWords(seconds: number): string {
    const whole = Math.max(0, Math.floor(seconds));
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    const mm = h > 0 ? String(m).padStart(2, '0') : String(m);
    return `${h > 0 ? `${h}:` : ''}${mm}:${String(s).padStart(2, '0')}`;
}

export function SameMaster(a: MasterModel, b: MasterModel): boolean {
    return JSON.stringify(a) === JSON.stringify(b);
}
