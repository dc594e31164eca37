// The session's MIDI map as the page edits it: the list the program last sent, MIDI learn with its
// waiting state, and the add, edit, move, delete, clear, export and import requests. Page main
// thread; framework-free.
//
// The list changes only when the program sends it again ("midiMapAllList"); every change asks for
// it. A learn waits for "midiMapCreated" or "midiLearnRejected" with its capture id; a CC button's
// calibration waits for the completion the program sends once the button was pressed and released.

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';
import type { Notices } from './notices';
import type { Requester } from './actions';
import type { OrderedTrack, TrackOrder } from '../session/track-order';

export interface MidiMapEntry {
    controlName: string;
    messageKind: string;
    note: number;
    channel: number;
    gesture: string;
    ctrlType: string;
    ccPressValue: number;
    ccReleaseValue: number;
    inactive: boolean;
    parentTrackIndex: number;
    displayTrackLabel: string;
}

/** One message of a remote-control port, as the program forwards it while the page listens. */
export interface PedalEvent {
    status: number;
    data1: number;
    data2: number;
}

/** How many of the controller's latest messages the view keeps. */
export const PedalEventsKept = 8;

/** A controller message in words: "note 60 on, velocity 100, channel 1" or "CC 64 = 127, channel 1". */
export function PedalEventWords(e: PedalEvent): string {
    const channel = (e.status & 0x0f) + 1;
    const kind = e.status & 0xf0;
    if (kind === 0x90 && e.data2 > 0) return `note ${e.data1} on, velocity ${e.data2}, channel ${channel}`;
    if (kind === 0x80 || kind === 0x90) return `note ${e.data1} off, channel ${channel}`;
    if (kind === 0xb0) return `CC ${e.data1} = ${e.data2}, channel ${channel}`;
    return `status ${e.status}, ${e.data1}, ${e.data2}`;
}

/** The control types an input can have; the program checks which fit the action. */
export const MidiControlTypes: readonly string[] = ['momentary', 'toggle', 'expression', 'momentary_timer'];

export type LearnState =
    | { kind: 'idle'; text: string }
    | { kind: 'waiting'; captureId: number; controlName: string }
    | { kind: 'calibrating'; captureId: number; controlName: string };

/** A button mapped from a controller's CC with an explicit gesture: it can learn its press and release values. */
export function IsCalibratableCcButton(entry: MidiMapEntry): boolean {
    return entry.messageKind === 'cc' && entry.gesture !== 'legacy';
}

/** Export and import wait for the performer in a file dialog. */
const FileDialogReplyMs = 600000;

/** The control names the program maps, for the editor's choice list. */
export const MidiControlNames: readonly string[] = [
    'PLAY_SONG', 'STOP_SONG', 'PAUSE_SONG', 'INC_BPM', 'DEC_BPM', 'TAP_TEMPO', 'NEXT_TRACK', 'PREVIOUS_TRACK',
    'SCENE_FIRE_CURRENT', 'SCENE_STOP_CURRENT', 'SCENE_RECORD_CURRENT', 'FIRE', 'STOP', 'RECORD', 'CLEAR',
    'MUTE', 'SOLO', 'ARM', 'GAIN', 'PAN', 'VOLUME', 'SEND_A', 'SEND_B', 'SEND_C', 'SEND_D',
];

/** The control names in the performer's words; the program's name stays the value sent. */
export const MidiControlWords: Readonly<Record<string, string>> = {
    PLAY_SONG: 'Play the song',
    STOP_SONG: 'Stop the song',
    PAUSE_SONG: 'Pause the song',
    INC_BPM: 'Tempo up',
    DEC_BPM: 'Tempo down',
    TAP_TEMPO: 'Tap the tempo',
    NEXT_TRACK: 'Next track',
    PREVIOUS_TRACK: 'Previous track',
    SCENE_FIRE_CURRENT: 'Launch the current scene',
    SCENE_STOP_CURRENT: 'Stop the current scene',
    SCENE_RECORD_CURRENT: 'Record the current scene',
    FIRE: 'Fire the track',
    STOP: 'Stop the track',
    RECORD: 'Record on the track',
    CLEAR: 'Clear the track',
    MUTE: 'Mute',
    SOLO: 'Solo',
    ARM: 'Arm for recording',
    GAIN: 'Gain',
    PAN: 'Pan',
    VOLUME: 'Volume',
    SEND_A: 'Send A',
    SEND_B: 'Send B',
    SEND_C: 'Send C',
    SEND_D: 'Send D',
};

/** A control name in words; one the page does not know (a newer program's) as the program names it. */
export function MidiControlText(name: string): string {
    return MidiControlWords[name] ?? name;
}

/**
 * Who owns a listed mapping, in the performer's words: "Global", the track's name, or the number
 * of a track a mapping waits for (an imported map can name one the session does not have).
 */
export function MappingOwnerText(entry: MidiMapEntry, order: TrackOrder): string {
    if (entry.inactive) return `Track ${entry.displayTrackLabel} (missing)`;
    if (entry.parentTrackIndex < 0) return 'Global';
    return order.atProgramPosition(entry.parentTrackIndex)?.name ?? `Track ${entry.displayTrackLabel}`;
}

export interface MessageSource {
    onMessage(listener: (message: JsonObject & { type: string }) => void): () => void;
}

export class MidiMapModel {
    entries: MidiMapEntry[] = [];
    learn: LearnState = { kind: 'idle', text: '' };
    /** The controller's latest messages, newest first, while the pedal feed is on. */
    pedal: PedalEvent[] = [];
    private pedalOn = false;
    private readonly listeners = new Set<() => void>();

    constructor(
        private readonly link: Requester & MessageSource,
        private readonly notices: Notices,
    ) {
        link.onMessage((m) => this.handle(m));
    }

    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    refresh(): Promise<RequestOutcome> {
        return this.link.request('midiMap:getAll');
    }

    /** A mapping by hand; `owner` null makes it global (it acts on the selected track). */
    add(owner: OrderedTrack | null, fields: JsonObject): Promise<RequestOutcome> {
        const scope: JsonObject = owner === null ? { parentTrackIndex: -1 } : { trackId: owner.internalId };
        return this.change('midiMap:add', { ...fields, ...scope }, 'Add mapping');
    }

    setInput(entry: MidiMapEntry, note: number, channel: number): Promise<RequestOutcome> {
        const global = entry.parentTrackIndex === -1;
        return this.change(global ? 'midiMap:updateGlobal' : 'midiMap:update', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, note, channel }, entry.controlName);
    }

    /** The input's message kind (note or CC) and its control type; the program refuses what does not fit the action. */
    setInputType(entry: MidiMapEntry, messageKind: string, ctrlType: string): Promise<RequestOutcome> {
        return this.change('midiMap:updateInput', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, messageKind, ctrlType }, entry.controlName);
    }

    /**
     * The values a CC button sends when pressed and released, typed instead of learned. Both must
     * differ and lie in 0..127; the program writes them to every gesture of the same button.
     */
    setCcValues(entry: MidiMapEntry, press: number, release: number): Promise<RequestOutcome> {
        if (!Number.isInteger(press) || !Number.isInteger(release) || press < 0 || press > 127 || release < 0 || release > 127 || press === release) {
            this.notices.push('refusal', `${entry.controlName}: press and release must be different values from 0 to 127.`);
            void this.refresh();
            return Promise.resolve({ ok: false, type: 'midiMap:updateCcValues', code: 'invalidCcValues' });
        }
        return this.change('midiMap:updateCcValues', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, press, release }, entry.controlName);
    }

    /**
     * Switches the feed of the controller's messages to the page. The program forwards them only
     * while asked, so the view asks while it is shown and stops when it is hidden.
     */
    async listenToPedal(on: boolean): Promise<RequestOutcome | null> {
        if (on === this.pedalOn) return null;
        this.pedalOn = on;
        if (!on) {
            this.pedal = [];
            this.emit();
        }
        return this.link.request('midiPedal:subscribe', { enabled: on });
    }

    setGesture(entry: MidiMapEntry, gesture: string): Promise<RequestOutcome> {
        return this.change('midiMap:updateGesture', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, gesture }, entry.controlName);
    }

    /** Gives the mapping to another ordinary track, which the program names by its MIDI map number. */
    move(entry: MidiMapEntry, to: OrderedTrack, order: TrackOrder): Promise<RequestOutcome> {
        const visibleTrackNumber = order.ordinaryNumber(to);
        if (visibleTrackNumber < 1) return Promise.resolve(this.refuseHere('midiMap:updateTrack', `${entry.controlName}: ${to.name} cannot own a mapping`));
        return this.change('midiMap:updateTrack', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, visibleTrackNumber }, entry.controlName);
    }

    remove(entry: MidiMapEntry): Promise<RequestOutcome> {
        return this.change('midiMap:delete', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex }, entry.controlName);
    }

    clear(globalOnly: boolean): Promise<RequestOutcome> {
        return this.change(globalOnly ? 'midiMap:clearGlobal' : 'midiMap:clearAll', {}, 'Clear mappings');
    }

    /** Arms a capture; the next message the controller sends becomes the mapping. */
    async startLearn(controlName: string, owner: OrderedTrack | null, gesture: string): Promise<RequestOutcome> {
        // The track goes by its id: a position would be counted in the program's list, returns included.
        const fields: JsonObject = owner === null ? { controlName, scope: 'global', gesture } : { controlName, trackId: owner.internalId, gesture };
        const outcome = await this.link.request('midiMap:capture', fields);
        if (outcome.ok && typeof outcome.reply?.captureId === 'number') {
            this.setLearn({ kind: 'waiting', captureId: outcome.reply.captureId, controlName });
        } else {
            this.setLearn({ kind: 'idle', text: `MIDI Learn refused: ${ErrorText(outcome)}` });
        }
        return outcome;
    }

    /** Starts the two-step learn of a CC button: the value it sends when pressed, then when released. */
    async calibrate(entry: MidiMapEntry): Promise<RequestOutcome> {
        const outcome = await this.link.request('midiMap:learnCcButton', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex });
        if (outcome.ok && typeof outcome.reply?.captureId === 'number') {
            this.setLearn({ kind: 'calibrating', captureId: outcome.reply.captureId, controlName: entry.controlName });
        } else {
            this.setLearn({ kind: 'idle', text: `CC calibration refused: ${ErrorText(outcome)}` });
        }
        return outcome;
    }

    async cancelLearn(): Promise<RequestOutcome> {
        const captureId = this.learn.kind === 'idle' ? 0 : this.learn.captureId;
        const outcome = await this.link.request('midiMap:cancelCapture', { captureId });
        if (outcome.ok) this.setLearn({ kind: 'idle', text: 'MIDI Learn cancelled.' });
        return outcome;
    }

    async exportMap(globalOnly: boolean): Promise<RequestOutcome> {
        const outcome = await this.link.request(globalOnly ? 'midiMap:exportGlobal' : 'midiMap:exportAll', {}, FileDialogReplyMs);
        if (outcome.ok) this.notices.push('info', `MIDI map exported to ${String(outcome.reply?.path ?? '')}.`);
        else if (outcome.code !== 'cancelled') this.notices.push('refusal', `The MIDI map was not exported: ${ErrorText(outcome)}.`);
        return outcome;
    }

    async importMap(globalOnly: boolean): Promise<RequestOutcome> {
        const outcome = await this.link.request(globalOnly ? 'midiMap:importGlobal' : 'midiMap:importAll', {}, FileDialogReplyMs);
        if (outcome.ok) {
            const r: JsonObject = outcome.reply ?? {};
            this.notices.push('info', `Imported ${Number(r.importedCount ?? 0)} mappings, skipped ${Number(r.skippedConflictingCount ?? 0)} in conflict, replaced ${Number(r.deletedCount ?? 0)}.`);
            void this.refresh();
        } else if (outcome.code !== 'cancelled') {
            this.notices.push('refusal', `The MIDI map was not imported: ${ErrorText(outcome)}.`);
        }
        return outcome;
    }

    private refuseHere(type: string, text: string): RequestOutcome {
        this.notices.push('refusal', `${text}.`);
        return { ok: false, type, code: 'notOrdinaryTrack' };
    }

    private async change(type: string, fields: JsonObject, target: string): Promise<RequestOutcome> {
        const outcome = await this.link.request(type, fields);
        if (!outcome.ok) this.notices.push('refusal', `${target}: ${ErrorText(outcome)}.`);
        void this.refresh();
        return outcome;
    }

    private setLearn(state: LearnState): void {
        this.learn = state;
        this.emit();
    }

    private emit(): void {
        for (const l of this.listeners) l();
    }

    private handle(m: JsonObject & { type: string }): void {
        if (m.type === 'midiMapAllList' && Array.isArray(m.entries)) {
            // An entry the list repeats unchanged keeps its object, so its row (and a number being typed
            // into it) survives a republish that something else caused.
            const before = new Map(this.entries.map((e) => [JSON.stringify(e), e]));
            this.entries = (m.entries as JsonObject[]).map((o) => {
                const next = EntryOf(o);
                return before.get(JSON.stringify(next)) ?? next;
            });
            this.emit();
        } else if (m.type === 'midiMapCreated') {
            if (this.learn.kind === 'waiting' && m.captureId === this.learn.captureId) {
                this.setLearn({ kind: 'idle', text: `Learned ${String(m.controlName)}: ${String(m.messageKind)} ${Number(m.note)}, channel ${Number(m.channel) + 1}.` });
            }
            void this.refresh();
        } else if (m.type === 'midiLearnRejected') {
            if (this.learn.kind === 'waiting' && m.captureId === this.learn.captureId) {
                this.setLearn({ kind: 'idle', text: String(m.text ?? 'MIDI Learn rejected') });
            }
        } else if (m.type === 'ack' && m.op === 'midiMap:learnCcButtonComplete') {
            if (this.learn.kind === 'calibrating' && m.captureId === this.learn.captureId) {
                const name = this.learn.controlName;
                this.setLearn({ kind: 'idle', text: m.ok === true ? `Calibrated ${name}.` : `CC calibration of ${name} failed: ${String(m.error ?? 'refused')}.` });
            }
            void this.refresh();
        } else if (m.type === 'midiPedalEvents' && Array.isArray(m.events)) {
            if (!this.pedalOn) return;
            const fresh: PedalEvent[] = [];
            for (const e of m.events as JsonObject[]) {
                if (e && typeof e.status === 'number' && typeof e.data1 === 'number' && typeof e.data2 === 'number') fresh.unshift({ status: e.status, data1: e.data1, data2: e.data2 });
            }
            this.pedal = [...fresh, ...this.pedal].slice(0, PedalEventsKept);
            this.emit();
        } else if (m.type === 'midiMapDeleted' || m.type === 'midiMapGlobalCleared' || m.type === 'sessionInit') {
            void this.refresh();
        }
    }
}

function ErrorText(outcome: RequestOutcome): string {
    const e = outcome.reply?.error;
    return typeof e === 'string' && e ? e : outcome.code || 'refused';
}

function EntryOf(o: JsonObject): MidiMapEntry {
    const num = (v: unknown, d: number) => (typeof v === 'number' ? v : d);
    const str = (v: unknown) => (typeof v === 'string' ? v : '');
    return {
        controlName: str(o.controlName),
        messageKind: str(o.messageKind),
        note: num(o.note, 0),
        channel: num(o.channel, 0),
        gesture: str(o.gesture) || 'legacy',
        ctrlType: str(o.ctrlType),
        ccPressValue: num(o.ccPressValue, 127),
        ccReleaseValue: num(o.ccReleaseValue, 0),
        inactive: o.inactive === true,
        parentTrackIndex: num(o.parentTrackIndex, -1),
        displayTrackLabel: str(o.displayTrackLabel),
    };
}
