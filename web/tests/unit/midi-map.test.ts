import { describe, expect, it } from 'vitest';

import { MidiMapModel, PedalEventWords, type MidiMapEntry } from '../../src/app/midi-map-actions';
import { Notices } from '../../src/app/notices';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';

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
        await model.startLearn('PLAY_SONG', -1, 'legacy');
        expect(link.requests[0]).toEqual({ type: 'midiMap:capture', fields: { controlName: 'PLAY_SONG', scope: 'global', gesture: 'legacy' } });
        expect(model.learn).toEqual({ kind: 'waiting', captureId: 7, controlName: 'PLAY_SONG' });

        // Another capture's outcome leaves this one waiting.
        link.deliver({ type: 'midiLearnRejected', captureId: 6, text: 'MIDI Learn rejected: x' });
        expect(model.learn.kind).toBe('waiting');
        link.deliver({ type: 'midiMapCreated', captureId: 7, controlName: 'PLAY_SONG', messageKind: 'note', note: 48, channel: 1 });
        expect(model.learn).toEqual({ kind: 'idle', text: 'Learned PLAY_SONG: note 48, channel 2.' });
        expect(link.requests.at(-1)?.type).toBe('midiMap:getAll');

        link.replies['midiMap:capture'] = { ok: true, type: 'midiMap:capture', reply: { type: 'ack', captureId: 8 } };
        await model.startLearn('FIRE', 1, 'double');
        expect(link.requests.at(-1)?.fields).toEqual({ controlName: 'FIRE', trackIndex: 1, gesture: 'double' });
        link.deliver({ type: 'midiLearnRejected', captureId: 8, text: 'MIDI Learn rejected: mapping already exists' });
        expect(model.learn).toEqual({ kind: 'idle', text: 'MIDI Learn rejected: mapping already exists' });
    });

    it('says why a capture was refused and keeps the list the program sent', async () => {
        const link = new FakeLink();
        const model = new MidiMapModel(link, new Notices());
        link.replies['midiMap:capture'] = { ok: false, type: 'midiMap:capture', code: 'x', reply: { type: 'ack', error: 'mapping already exists for GLOBAL' } };
        await model.startLearn('PLAY_SONG', -1, 'legacy');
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
