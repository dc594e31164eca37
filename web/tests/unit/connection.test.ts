// Unit tests of the connection: request ids, receipts, replies, message order, reconnects.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackoffDelayMs, DefaultBackoff } from '../../src/bridge/backoff';
import { BridgeConnection, BridgeUrlFor, type LinkStatus, ViewReplacedCloseCode } from '../../src/bridge/connection';
import type { InboundMessage } from '../../src/bridge/protocol';
import { SeqGate } from '../../src/bridge/seq-gate';
import { SocketFarm } from './fakes';

describe('reconnect delays', () => {
    it.each([
        // attempt, random, delay
        [0, 0, 125],
        [0, 0.999999, 250],
        [1, 0, 250],
        [3, 0.5, 1500],
        [5, 0, 4000],
        [6, 0.999999, 8000],
        [40, 0, 4000],
        [-2, 0, 125],
    ])('attempt %d with random %d waits %d ms', (attempt, random, delay) => {
        expect(BackoffDelayMs(attempt, random, DefaultBackoff)).toBe(delay);
    });
});

describe('uiStateSeq gate', () => {
    it('admits rising numbers, refuses repeats and regressions, and starts over after a reset', () => {
        const gate = new SeqGate();
        expect([5, 6, 6, 4, 9, undefined, 'x', 10].map((s) => gate.admit(s))).toEqual([true, true, false, false, true, true, true, true]);
        expect(gate.droppedCount).toBe(2);
        gate.reset();
        expect(gate.admit(1)).toBe(true);
    });
});

describe('the page connection', () => {
    let farm: SocketFarm;
    let link: BridgeConnection;
    let statuses: LinkStatus[];
    let events: InboundMessage[];

    beforeEach(() => {
        vi.useFakeTimers();
        farm = new SocketFarm();
        link = new BridgeConnection({ url: 'ws://127.0.0.1:9/bridge', socketFactory: farm.factory, random: () => 0, replyTimeoutMs: 1000 });
        statuses = [];
        events = [];
        link.onStatus((s) => statuses.push(s));
        link.onMessage((m) => events.push(m));
        link.start();
        farm.latest.open();
    });

    afterEach(() => {
        link.stop();
        vi.useRealTimers();
    });

    it('connects to /bridge on the page host, ws or wss as the page', () => {
        expect(BridgeUrlFor({ protocol: 'http:', host: '127.0.0.1:4711' })).toBe('ws://127.0.0.1:4711/bridge');
        expect(BridgeUrlFor({ protocol: 'https:', host: 'localhost:8443' })).toBe('wss://localhost:8443/bridge');
        expect(farm.latest.url).toBe('ws://127.0.0.1:9/bridge');
        expect(link.currentStatus.state).toBe('open');
    });

    it('sends each request flat with its own id and settles it with the reply that echoes the id', async () => {
        const socket = farm.latest;
        const first = link.request('fireCell', { trackId: 3, sceneId: 'sc2' });
        const second = link.request('stopTrack', { trackId: 3 });
        const [a, b] = socket.sent;
        expect(a).toMatchObject({ type: 'fireCell', trackId: 3, sceneId: 'sc2' });
        expect(typeof a._hostBridgeRequestId).toBe('string');
        expect(a._hostBridgeRequestId).not.toBe(b._hostBridgeRequestId);

        socket.receive({ type: 'commandAck', _hostBridgeRequestId: a._hostBridgeRequestId, ok: true, phase: 'received', uiStateSeq: 1 });
        socket.receive({ type: 'ack', op: 'stopTrack', ok: false, error: 'trackNotFound', _hostBridgeRequestId: b._hostBridgeRequestId, uiStateSeq: 2 });
        socket.receive({ type: 'ack', op: 'fireCell', ok: true, _hostBridgeRequestId: a._hostBridgeRequestId, uiStateSeq: 3 });

        await expect(first).resolves.toMatchObject({ ok: true, type: 'fireCell' });
        await expect(second).resolves.toMatchObject({ ok: false, code: 'trackNotFound' });
        expect(events).toEqual([]);
    });

    it.each([
        ['an unknown type, from its receipt', { type: 'commandAck', ok: false, phase: 'unhandled', error: 'unhandledMessageType' }, 'unhandledMessageType'],
        ['a scene launch, whose code is under "reason"', { type: 'ack', op: 'fireScene', ok: false, reason: 'invalid-scene' }, 'invalid-scene'],
        ['a refusal without a code', { type: 'ack', op: 'fireScene', ok: false }, ''],
    ])('reports the refusal of %s', async (_what, reply, code) => {
        const pending = link.request('fireScene', { sceneId: 'sc0' });
        farm.latest.receive({ ...reply, _hostBridgeRequestId: farm.latest.last()._hostBridgeRequestId, uiStateSeq: 1 });
        await expect(pending).resolves.toMatchObject({ ok: false, code });
    });

    it('settles a request the program serves without an answer by its receipt, and no other', async () => {
        const folder = link.request('sessionRecord:openFolder');
        const id = farm.latest.last()._hostBridgeRequestId;
        const fire = link.request('fireCell', { trackId: 1, sceneId: 'sc1' });
        const fireId = farm.latest.last()._hostBridgeRequestId;
        farm.latest.receive({ type: 'commandAck', _hostBridgeRequestId: fireId, ok: true, phase: 'received', uiStateSeq: 1 });
        farm.latest.receive({ type: 'commandAck', _hostBridgeRequestId: id, ok: true, phase: 'received', uiStateSeq: 2 });
        await expect(folder).resolves.toMatchObject({ ok: true, type: 'sessionRecord:openFolder' });
        let fireDone = false;
        void fire.then(() => (fireDone = true));
        await Promise.resolve();
        expect(fireDone).toBe(false);
    });

    it('matches a completion that arrives without an id to the oldest request of its operation', async () => {
        const first = link.request('midiPanic');
        const second = link.request('midiPanic');
        farm.latest.receive({ type: 'ack', op: 'midiPanic', ok: true, uiStateSeq: 1 });
        await expect(first).resolves.toMatchObject({ ok: true });
        let secondDone = false;
        void second.then(() => (secondDone = true));
        // A late reply to a request that already timed out must not finish another one.
        farm.latest.receive({ type: 'ack', op: 'midiPanic', ok: true, _hostBridgeRequestId: 'p999', uiStateSeq: 2 });
        await Promise.resolve();
        expect(secondDone).toBe(false);
        expect(events).toEqual([]);

        // A completion no request waits for is handed on; a late reply with an id is not.
        farm.latest.receive({ type: 'ack', op: 'midiMap:learnCcButtonComplete', ok: true, captureId: 4, uiStateSeq: 3 });
        expect(events).toMatchObject([{ type: 'ack', op: 'midiMap:learnCcButtonComplete', captureId: 4 }]);
    });

    it('takes the session document as the answer to getSession and still hands it on', async () => {
        const pending = link.request('getSession');
        farm.latest.receive({ type: 'commandAck', _hostBridgeRequestId: farm.latest.last()._hostBridgeRequestId, ok: true, phase: 'received', uiStateSeq: 1 });
        farm.latest.receive({ type: 'sessionInit', tracks: [], scenes: [], uiStateSeq: 2 });
        await expect(pending).resolves.toMatchObject({ ok: true, reply: { type: 'sessionInit' } });
        expect(events.map((e) => e.type)).toEqual(['sessionInit']);
    });

    it('keeps what arrives while held, and hands it on in order when released, up to a message when asked', async () => {
        const socket = farm.latest;
        link.holdMessages();
        const kept: string[] = [];
        link.onHeld((text) => kept.push(JSON.parse(text).type));
        const session = link.request('getSession');
        const id = socket.sent[0]._hostBridgeRequestId;
        socket.receive({ type: 'commandAck', _hostBridgeRequestId: id, ok: true, uiStateSeq: 1 });
        socket.receive({ type: 'sessionInit', tracks: [], scenes: [], uiStateSeq: 2 });
        socket.receive({ type: 'sceneLayersChanged', trackId: 't1', sceneId: 'sc1', layers: [], uiStateSeq: 3 });
        socket.receive({ type: 'ack', op: 'midiMap:learnCcButtonComplete', ok: true, uiStateSeq: 4 });
        expect(events).toEqual([]);
        expect(kept).toEqual(['commandAck', 'sessionInit', 'sceneLayersChanged', 'ack']);

        expect(link.releaseMessages((m) => m.type === 'sessionInit')).toBe(true);
        await expect(session).resolves.toMatchObject({ ok: true, reply: { type: 'sessionInit' } });
        expect(events.map((m) => m.type)).toEqual(['sessionInit']);
        // What comes meanwhile waits behind what is still kept.
        socket.receive({ type: 'trackState', trackId: 't1', uiStateSeq: 5 });
        expect(events).toHaveLength(1);
        expect(link.releaseMessages()).toBe(false);
        socket.receive({ type: 'trackState', trackId: 't2', uiStateSeq: 6 });
        expect(events.map((m) => m.type)).toEqual(['sessionInit', 'sceneLayersChanged', 'ack', 'trackState', 'trackState']);
        // Only what was kept was told as kept.
        expect(kept).toEqual(['commandAck', 'sessionInit', 'sceneLayersChanged', 'ack', 'trackState']);
    });

    it('goes on keeping after a session document that was the last thing kept, and lets all flow when none came', () => {
        const socket = farm.latest;
        link.holdMessages();
        socket.receive({ type: 'sessionInit', tracks: [], scenes: [], uiStateSeq: 1 });
        expect(link.releaseMessages((m) => m.type === 'sessionInit')).toBe(true);
        // The flood after the document is still on its way: it is kept, not handled.
        socket.receive({ type: 'trackState', trackId: 't1', uiStateSeq: 2 });
        expect(events.map((m) => m.type)).toEqual(['sessionInit']);
        expect(link.releaseMessages((m) => m.type === 'sessionInit')).toBe(false);
        socket.receive({ type: 'trackState', trackId: 't2', uiStateSeq: 3 });
        expect(events.map((m) => m.type)).toEqual(['sessionInit', 'trackState', 'trackState']);
    });

    it('matches a named answer that carries an id to that request alone', async () => {
        const first = link.request('getPreferences');
        const firstId = farm.latest.last()._hostBridgeRequestId;
        const second = link.request('getPreferences');
        const secondId = farm.latest.last()._hostBridgeRequestId;
        let firstDone = false;
        void first.then(() => (firstDone = true));
        farm.latest.receive({ type: 'preferencesState', uiLanguage: 'ES', _hostBridgeRequestId: secondId, uiStateSeq: 1 });
        await expect(second).resolves.toMatchObject({ ok: true, reply: { uiLanguage: 'ES' } });
        expect(firstDone).toBe(false);
        // One for another request, or for none still waiting, settles nothing but still reaches the views.
        farm.latest.receive({ type: 'preferencesState', uiLanguage: 'DE', _hostBridgeRequestId: 'p999', uiStateSeq: 2 });
        await Promise.resolve();
        expect(firstDone).toBe(false);
        farm.latest.receive({ type: 'preferencesState', uiLanguage: 'EN', _hostBridgeRequestId: firstId, uiStateSeq: 3 });
        await expect(first).resolves.toMatchObject({ ok: true, reply: { uiLanguage: 'EN' } });
        expect(events.map((e) => e.uiLanguage)).toEqual(['ES', 'DE', 'EN']);
    });

    it('settles unanswered requests as noReply, and refuses requests while not connected', async () => {
        const pending = link.request('transportPlay');
        const patient = link.request('addAudioClipFromDrop', {}, 5000);
        vi.advanceTimersByTime(1000);
        await expect(pending).resolves.toMatchObject({ ok: false, code: 'noReply' });
        farm.latest.receive({ type: 'ack', op: 'addAudioClipFromDrop', ok: true, _hostBridgeRequestId: farm.latest.last()._hostBridgeRequestId });
        await expect(patient).resolves.toMatchObject({ ok: true });

        farm.latest.drop();
        await expect(link.request('transportPlay')).resolves.toMatchObject({ ok: false, code: 'notConnected' });
    });

    it('drops messages that are not objects with a type, or whose sequence number does not rise', () => {
        const socket = farm.latest;
        socket.receiveText('not json');
        socket.receiveText('[1,2]');
        socket.receive({ noType: true });
        socket.receive({ type: 'tempo', bpm: 100, uiStateSeq: 7 });
        socket.receive({ type: 'tempo', bpm: 90, uiStateSeq: 7 });
        socket.receive({ type: 'tempo', bpm: 80, uiStateSeq: 3 });
        socket.receive({ type: 'tempo', bpm: 110, uiStateSeq: 8 });
        expect(events.map((e) => e.bpm)).toEqual([100, 110]);
    });

    it('fails what was in flight when the connection drops and reconnects with growing delays', async () => {
        const pending = link.request('fireCell', { trackId: 1, sceneId: 'sc1' });
        farm.latest.receive({ type: 'tempo', bpm: 120, uiStateSeq: 50 });
        farm.latest.drop();
        await expect(pending).resolves.toMatchObject({ ok: false, code: 'connectionLost' });
        expect(link.currentStatus).toMatchObject({ state: 'waiting', retryInMs: 125, everConnected: true });

        // Connections that never carry a message count as failures and wait longer each time.
        const waits: number[] = [];
        for (let i = 0; i < 3; i++) {
            vi.advanceTimersByTime(link.currentStatus.retryInMs);
            expect(link.currentStatus.state).toBe('connecting');
            farm.latest.drop();
            waits.push(link.currentStatus.retryInMs);
        }
        expect(waits).toEqual([250, 500, 1000]);
        expect(farm.sockets.length).toBe(4);

        // A connection that carries messages resets the count; a restarted program counts from 1 again.
        vi.advanceTimersByTime(link.currentStatus.retryInMs);
        farm.latest.open();
        farm.latest.receive({ type: 'tempo', bpm: 99, uiStateSeq: 1 });
        expect(link.currentStatus).toMatchObject({ state: 'open', failures: 0 });
        expect(events.map((e) => e.bpm)).toEqual([120, 99]);
    });

    it('ignores a socket it has given up on', () => {
        const old = farm.latest;
        old.drop();
        link.reconnectNow();
        farm.latest.open();
        old.receive({ type: 'tempo', bpm: 1, uiStateSeq: 100 });
        old.drop();
        expect(events).toEqual([]);
        expect(link.currentStatus.state).toBe('open');
    });

    it('stays away when another window took the view, until asked to come back', () => {
        farm.latest.drop(ViewReplacedCloseCode);
        expect(link.currentStatus.state).toBe('replaced');
        vi.advanceTimersByTime(60000);
        expect(farm.sockets.length).toBe(1);
        link.reconnectNow();
        expect(farm.sockets.length).toBe(2);
        expect(statuses.map((s) => s.state)).toContain('connecting');
    });
});
