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

export interface MessageSource {
    onMessage(listener: (message: JsonObject & { type: string }) => void): () => void;
}

export class MidiMapModel {
    entries: MidiMapEntry[] = [];
    learn: LearnState = { kind: 'idle', text: '' };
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

    add(fields: JsonObject): Promise<RequestOutcome> {
        return this.change('midiMap:add', fields, 'Add mapping');
    }

    setInput(entry: MidiMapEntry, note: number, channel: number): Promise<RequestOutcome> {
        const global = entry.parentTrackIndex === -1;
        return this.change(global ? 'midiMap:updateGlobal' : 'midiMap:update', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, note, channel }, entry.controlName);
    }

    setGesture(entry: MidiMapEntry, gesture: string): Promise<RequestOutcome> {
        return this.change('midiMap:updateGesture', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, gesture }, entry.controlName);
    }

    move(entry: MidiMapEntry, visibleTrackNumber: number): Promise<RequestOutcome> {
        return this.change('midiMap:updateTrack', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex, visibleTrackNumber }, entry.controlName);
    }

    remove(entry: MidiMapEntry): Promise<RequestOutcome> {
        return this.change('midiMap:delete', { controlName: entry.controlName, parentTrackIndex: entry.parentTrackIndex }, entry.controlName);
    }

    clear(globalOnly: boolean): Promise<RequestOutcome> {
        return this.change(globalOnly ? 'midiMap:clearGlobal' : 'midiMap:clearAll', {}, 'Clear mappings');
    }

    /** Arms a capture; the next message the controller sends becomes the mapping. */
    async startLearn(controlName: string, trackIndex: number, gesture: string): Promise<RequestOutcome> {
        const fields: JsonObject = trackIndex < 0 ? { controlName, scope: 'global', gesture } : { controlName, trackIndex, gesture };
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
