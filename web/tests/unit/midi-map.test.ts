import { describe, expect, it } from 'vitest';

import { MappingOwnerText, MidiMapModel, PedalEventWords, type MidiMapEntry } from '../../src/app/midi-map-actions';
import { Notices } from '../../src/app/notices';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { InboundMessage, JsonObject } from '../../src/bridge/protocol';
import { SessionStore } from '../../src/session/session-store';
import { SessionDoc } from './fixtures';

type Message = JsonObject & { type: string };

class FakeLink {
    readonly requests: { type: string; fields: JsonObject }[] = [];
    replies: Record<string, RequestOutcome> = {};
    private listener: ((m: Message) => void) | null = null;
    request(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
        this.requests.push({ type, fields });
        return Promise.resolve(this.replies[type] ?? { ok: true, type, reply: { type: 'ack' } });
    }
    onMessage(listener: (m: Message) => void): () => void {
        this.listener = listener;
        return () => (this.listener = null);
    }
    deliver(m: Message): void {
        this.listener?.(m);
    }
}

describe('the MIDI map model', () => {
    it('waits for MIDI until its own capture is created or rejected', async () => {
        const link = new FakeLink();
        const model = new MidiMapModel(link, new Notices());
        link.replies['midiMap:capture'] = { ok: true, type: 'midiMap:capture', reply: { type: 'ack', captureId: 7 } };
        await model.startLearn('PLAY_SONG', null, 'legacy');
        expect(link.requests[0]).toEqual({ type: 'midiMap:capture', fields: { controlName: 'PLAY_SONG', scope: 'global', gesture: 'legacy' } });
        expect(model.learn).toEqual({ kind: 'waiting', captureId: 7, controlName: 'PLAY_SONG' });

        // Another capture's outcome leaves this one waiting.
        link.deliver({ type: 'midiLearnRejected', captureId: 6, text: 'MIDI Learn rejected: x' });
        expect(model.learn.kind).toBe('waiting');
        link.deliver({ type: 'midiMapCreated', captureId: 7, controlName: 'PLAY_SONG', messageKind: 'note', note: 48, channel: 1 });
        expect(model.learn).toEqual({ kind: 'idle', text: 'Learned PLAY_SONG: note 48, channel 2.' });
        expect(link.requests.at(-1)?.type).toBe('midiMap:getAll');

        link.replies['midiMap:capture'] = { ok: true, type: 'midiMap:capture', reply: { type: 'ack', captureId: 8 } };
        await model.startLearn('FIRE', { internalId: 12, name: 'Bass', contentType: 0, mixer: { isRecordMonitor: false } }, 'double');
        expect(link.requests.at(-1)?.fields).toEqual({ controlName: 'FIRE', trackId: 12, gesture: 'double' });
        link.deliver({ type: 'midiLearnRejected', captureId: 8, text: 'MIDI Learn rejected: mapping already exists' });
        expect(model.learn).toEqual({ kind: 'idle', text: 'MIDI Learn rejected: mapping already exists' });
    });

    it('says why a capture was refused and keeps the list the program sent', async () => {
        const link = new FakeLink();
        const model = new MidiMapModel(link, new Notices());
        link.replies['midiMap:capture'] = { ok: false, type: 'midiMap:capture', code: 'x', reply: { type: 'ack', error: 'mapping already exists for GLOBAL' } };
        await model.startLearn('PLAY_SONG', null, 'legacy');
        expect(model.learn).toEqual({ kind: 'idle', text: 'MIDI Learn refused: mapping already exists for GLOBAL' });
        link.deliver({ type: 'midiMapAllList', entries: [{ controlName: 'FIRE', messageKind: 'cc', note: 20, channel: 1, gesture: 'single', parentTrackIndex: 0, displayTrackLabel: '1' }] });
        expect(model.entries).toHaveLength(1);
        expect(model.entries[0]).toMatchObject({ controlName: 'FIRE', note: 20, gesture: 'single', parentTrackIndex: 0 });
    });

    it('keeps an unchanged entry across a republished list, so its row and a value being typed survive', () => {
        const link = new FakeLink();
        const model = new MidiMapModel(link, new Notices());
        const fire = { controlName: 'FIRE', messageKind: 'note', note: 40, channel: 0, parentTrackIndex: 1, displayTrackLabel: '2' };
        const stop = { controlName: 'STOP_SONG', messageKind: 'note', note: 50, channel: 0, parentTrackIndex: -1 };
        link.deliver({ type: 'midiMapAllList', entries: [fire, stop] });
        const [firstFire, firstStop] = model.entries;
        link.deliver({ type: 'midiMapAllList', entries: [fire, { ...stop, note: 51 }] });
        expect(model.entries[0]).toBe(firstFire);
        expect(model.entries[1]).not.toBe(firstStop);
        expect(model.entries[1].note).toBe(51);
    });

    it('calibrates a CC button until the program says the values are learned', async () => {
        const link = new FakeLink();
        const model = new MidiMapModel(link, new Notices());
        link.deliver({ type: 'midiMapAllList', entries: [{ controlName: 'FIRE', messageKind: 'cc', note: 20, channel: 1, gesture: 'single', parentTrackIndex: 0, displayTrackLabel: '1' }] });
        const fire = model.entries[0];
        link.replies['midiMap:learnCcButton'] = { ok: true, type: 'midiMap:learnCcButton', reply: { type: 'ack', captureId: 11 } };
        await model.calibrate(fire);
        expect(link.requests.at(-1)).toEqual({ type: 'midiMap:learnCcButton', fields: { controlName: 'FIRE', parentTrackIndex: 0 } });
        expect(model.learn).toEqual({ kind: 'calibrating', captureId: 11, controlName: 'FIRE' });

        // Another calibration's completion changes nothing; this one's ends the wait and asks for the list.
        link.deliver({ type: 'ack', op: 'midiMap:learnCcButtonComplete', ok: true, captureId: 10 });
        expect(model.learn.kind).toBe('calibrating');
        link.deliver({ type: 'ack', op: 'midiMap:learnCcButtonComplete', ok: true, captureId: 11 });
        expect(model.learn).toEqual({ kind: 'idle', text: 'Calibrated FIRE.' });
        expect(link.requests.at(-1)?.type).toBe('midiMap:getAll');

        link.replies['midiMap:learnCcButton'] = { ok: true, type: 'midiMap:learnCcButton', reply: { type: 'ack', captureId: 12 } };
        await model.calibrate(fire);
        link.deliver({ type: 'ack', op: 'midiMap:learnCcButtonComplete', ok: false, error: 'mapping changed or CC calibration invalid', captureId: 12 });
        expect(model.learn).toEqual({ kind: 'idle', text: 'CC calibration of FIRE failed: mapping changed or CC calibration invalid.' });

        // A cancel names the calibration's id; a refusal says why.
        link.replies['midiMap:learnCcButton'] = { ok: true, type: 'midiMap:learnCcButton', reply: { type: 'ack', captureId: 13 } };
        await model.calibrate(fire);
        await model.cancelLearn();
        expect(link.requests.at(-1)).toEqual({ type: 'midiMap:cancelCapture', fields: { captureId: 13 } });
        link.replies['midiMap:learnCcButton'] = { ok: false, type: 'midiMap:learnCcButton', code: 'x', reply: { type: 'ack', error: 'mapping is not an explicit CC button gesture' } };
        await model.calibrate(fire);
        expect(model.learn).toEqual({ kind: 'idle', text: 'CC calibration refused: mapping is not an explicit CC button gesture' });
    });

    it('asks for the controller feed once per switch and keeps its messages only while on', async () => {
        const link = new FakeLink();
        const model = new MidiMapModel(link, new Notices());
        const feed = { type: 'midiPedalEvents', events: [{ status: 0x90, data1: 60, data2: 100 }, { status: 0xb1, data1: 64, data2: 127 }] };
        link.deliver(feed);
        expect(model.pedal).toEqual([]);
        await model.listenToPedal(true);
        await model.listenToPedal(true);
        link.deliver(feed);
        expect(model.pedal.map(PedalEventWords)).toEqual(['CC 64 = 127, channel 2', 'note 60 on, velocity 100, channel 1']);
        await model.listenToPedal(false);
        expect(model.pedal).toEqual([]);
        expect(link.requests.filter((r) => r.type === 'midiPedal:subscribe').map((r) => r.fields)).toEqual([{ enabled: true }, { enabled: false }]);
        expect(PedalEventWords({ status: 0x90, data1: 60, data2: 0 })).toBe('note 60 off, channel 1');
    });

    it.each([
        [100, 0, true],
        [64, 64, false],
        [128, 0, false],
        [-1, 5, false],
    ])('sends CC values press %d and release %d only when they are usable (%s)', async (press, release, sent) => {
        const link = new FakeLink();
        const notices = new Notices();
        const model = new MidiMapModel(link, notices);
        const entry = { controlName: 'FIRE', parentTrackIndex: 0 } as MidiMapEntry;
        await model.setCcValues(entry, press, release);
        const requests = link.requests.filter((r) => r.type === 'midiMap:updateCcValues');
        expect(requests).toEqual(sent ? [{ type: 'midiMap:updateCcValues', fields: { controlName: 'FIRE', parentTrackIndex: 0, press, release } }] : []);
        expect(notices.current.length).toBe(sent ? 0 : 1);
    });
});

describe('track numbers on a session whose returns come first in the program\'s list', () => {
    const R = (n: number) => ({ id: `t${n}`, index: n - 1, internalTrackId: 999 + n, name: `Return FX${n}`, quantizeMode: 0, contentType: 3 });
    const T = (position: number, id: number, name: string, extra: object = {}) => ({ id: `t${position + 1}`, index: position, internalTrackId: id, name, quantizeMode: 1, contentType: 0, ...extra });
    // Four returns, then the performer's tracks, a record/monitor track among them.
    const doc = SessionDoc({ tracks: [R(1), R(2), R(3), R(4), T(4, 1, 'Drums'), T(5, 2, 'Monitor', { contentType: 2 }), T(6, 3, 'Bass'), T(7, 4, 'Keys', { isRecordMonitor: true }), T(8, 5, 'Vox')] });

    function Setup() {
        const store = new SessionStore();
        store.apply(doc as InboundMessage);
        const link = new FakeLink();
        const notices = new Notices();
        return { store, link, notices, model: new MidiMapModel(link, notices) };
    }

    it('translates between the performer\'s columns, the program\'s positions and the map\'s numbers', () => {
        const { store } = Setup();
        const order = store.order;
        const byName = (name: string) => store.tracks.find((t) => t.name === name)!;
        expect(store.tracks.map((t) => t.name)).toEqual(['Drums', 'Monitor', 'Bass', 'Keys', 'Vox', 'Return FX1', 'Return FX2', 'Return FX3', 'Return FX4']);
        expect(order.ordinary.map((t) => t.name)).toEqual(['Drums', 'Bass', 'Vox']);
        const cases: [string, number, number, number][] = [
            // name, column on stage, position in the program's list, MIDI map number
            ['Drums', 0, 4, 1],
            ['Monitor', 1, 5, -1],
            ['Bass', 2, 6, 2],
            ['Keys', 3, 7, -1],
            ['Vox', 4, 8, 3],
            ['Return FX1', 5, 0, -1],
            ['Return FX4', 8, 3, -1],
        ];
        for (const [name, column, position, number] of cases) {
            const t = byName(name);
            expect([order.column(t), order.programPosition(t), order.ordinaryNumber(t)], name).toEqual([column, position, number]);
            expect(order.atProgramPosition(position)?.name, name).toBe(name);
            expect(order.byInternalId(t.internalId)?.name, name).toBe(name);
        }
        expect(order.atProgramPosition(-1)).toBeUndefined();
        expect(order.atProgramPosition(9)).toBeUndefined();
    });

    it('sends the program what it means: a track by id, a move by the map\'s number, a listed owner by name', async () => {
        const { store, link, model, notices } = Setup();
        const byName = (name: string) => store.tracks.find((t) => t.name === name)!;
        const entry: MidiMapEntry = { controlName: 'VOLUME', messageKind: 'cc', note: 7, channel: 0, gesture: 'legacy', ctrlType: 'expression', ccPressValue: 127, ccReleaseValue: 0, inactive: false, parentTrackIndex: 6, displayTrackLabel: '2' };

        await model.add(byName('Drums'), { controlName: 'VOLUME', note: 7, channel: 0, messageKind: 'cc', gesture: 'legacy' });
        await model.add(null, { controlName: 'PLAY_SONG', note: 60, channel: 0, messageKind: 'note', gesture: 'legacy' });
        await model.startLearn('VOLUME', byName('Vox'), 'legacy');
        await model.move(entry, byName('Vox'), store.order);
        const sent = link.requests.filter((r) => r.type !== 'midiMap:getAll');
        expect(sent).toEqual([
            { type: 'midiMap:add', fields: { controlName: 'VOLUME', note: 7, channel: 0, messageKind: 'cc', gesture: 'legacy', trackId: 1 } },
            { type: 'midiMap:add', fields: { controlName: 'PLAY_SONG', note: 60, channel: 0, messageKind: 'note', gesture: 'legacy', parentTrackIndex: -1 } },
            { type: 'midiMap:capture', fields: { controlName: 'VOLUME', trackId: 5, gesture: 'legacy' } },
            { type: 'midiMap:updateTrack', fields: { controlName: 'VOLUME', parentTrackIndex: 6, visibleTrackNumber: 3 } },
        ]);

        // A return cannot own a mapping: nothing goes out, and the performer is told.
        link.requests.length = 0;
        expect((await model.move(entry, byName('Return FX1'), store.order)).ok).toBe(false);
        expect(link.requests).toEqual([]);
        expect(notices.current.at(-1)?.text).toContain('Return FX1');

        const owners: [Partial<MidiMapEntry>, string][] = [
            [{ parentTrackIndex: 6, displayTrackLabel: '2' }, 'Bass'],
            [{ parentTrackIndex: 0, displayTrackLabel: 'Return FX1' }, 'Return FX1'],
            [{ parentTrackIndex: -1, displayTrackLabel: 'GLOBAL' }, 'Global'],
            [{ parentTrackIndex: -7, displayTrackLabel: '5', inactive: true }, 'Track 5 (missing)'],
        ];
        for (const [fields, text] of owners) expect(MappingOwnerText({ ...entry, ...fields }, store.order)).toBe(text);
    });
});
