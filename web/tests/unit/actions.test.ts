// Unit tests of the requests a performer makes, the refusal words and the asking for the session.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Actions } from '../../src/app/actions';
import { Notices } from '../../src/app/notices';
import { SessionLoader } from '../../src/app/session-loader';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { InboundMessage } from '../../src/bridge/protocol';
import { DescribeCode, DescribeRefusal } from '../../src/session/refusals';
import { SessionStore } from '../../src/session/session-store';
import { FakeRequester } from './fakes';
import { SessionDoc } from './fixtures';

describe('refusals in plain words', () => {
    it.each([
        ['fireCell', 'sceneNotFound', 'Bass, Intro', 'Fire cell (Bass, Intro) refused: that track has no cell in that scene.'],
        ['fireScene', 'no-song', 'Intro', 'Launch scene (Intro) refused: no session is loaded yet.'],
        ['transportPlay', 'queueUnavailableOrFull', undefined, 'Play refused: the engine is too busy or is shutting down; try again.'],
        ['stopTrack', 'connectionLost', 'Bass', 'Stop track (Bass) failed: the connection dropped before Quillvar answered.'],
        ['fancyNewThing', 'someNewCode', undefined, 'fancyNewThing refused: the engine refused it (someNewCode).'],
        ['tempo:set', '', undefined, 'Set tempo refused: the engine could not read the request.'],
    ])('%s with %s', (type, code, target, text) => {
        expect(DescribeRefusal(type, code, target)).toBe(text);
    });

    it('has words for every code the performer can meet from the launch, transport and scene requests', () => {
        const codes = ['songNotAvailable', 'invalidTrackId', 'trackNotFound', 'invalidSceneId', 'sceneNotFound', 'queueUnavailableOrFull',
            'invalid-scene', 'no-song', 'metronomeNotAvailable', 'invalidSwing', 'invalidSwingRatio', 'invalidEnabled', 'unhandledMessageType',
            'notConnected', 'noReply'];
        for (const code of codes) expect(DescribeCode(code)).not.toContain(code);
    });
});

describe('actions', () => {
    let link: FakeRequester;
    let store: SessionStore;
    let notices: Notices;
    let actions: Actions;

    beforeEach(() => {
        vi.useFakeTimers();
        link = new FakeRequester();
        store = new SessionStore();
        store.apply(SessionDoc() as unknown as InboundMessage);
        notices = new Notices();
        actions = new Actions(link, store, notices, () => 1234.5);
    });

    afterEach(() => vi.useRealTimers());

    it('addresses cells by numeric track id and scene reference, with a launch number and time', async () => {
        const [, bass] = store.tracks;
        const [, second] = store.scenes;
        await actions.fireCell(bass, second);
        await actions.fireCell(bass, second);
        await actions.recordCell(bass, second);
        await actions.stopTrack(bass);
        await actions.fireScene(second);
        expect(link.requests).toEqual([
            { type: 'fireCell', fields: { trackId: 12, sceneId: 'sc2', reqId: 1, t0Ms: 1234.5 } },
            { type: 'fireCell', fields: { trackId: 12, sceneId: 'sc2', reqId: 2, t0Ms: 1234.5 } },
            { type: 'recordCell', fields: { trackId: 12, sceneId: 'sc2', reqId: 3, t0Ms: 1234.5 } },
            { type: 'stopTrack', fields: { trackId: 12 } },
            { type: 'fireScene', fields: { sceneId: 'sc2' } },
        ]);
    });

    it('reports a refusal once, naming what was refused', async () => {
        link.answer = (type): RequestOutcome => ({ ok: false, type, code: 'trackNotFound' });
        await actions.fireCell(store.tracks[0], store.scenes[1]);
        expect(notices.current.map((n) => [n.kind, n.text])).toEqual([
            ['refusal', 'Fire cell (Drums, Scene 2) refused: that track no longer exists.'],
        ]);
        vi.advanceTimersByTime(6000);
        expect(notices.current).toEqual([]);
    });

    it.each([
        ['128', 128],
        [' 96.5 ', 96.5],
        ['110,25', 110.25],
        ['999', 999],
    ])('sends the typed tempo %j as %d', async (text, bpm) => {
        await actions.setTempo(text);
        expect(link.last()).toEqual({ type: 'tempo:set', fields: { bpm } });
    });

    it.each(['', 'fast', '0', '1000', 'NaN', '1e9'])('refuses the typed tempo %j without asking the engine', (text) => {
        expect(actions.setTempo(text)).toBeNull();
        expect(link.requests).toEqual([]);
        expect(notices.current[0].text).toBe('Tempo must be a number from 1 to 999.');
    });

    it('plays or stops with one key, and keeps the other swing setting when changing one', async () => {
        await actions.playOrStop();
        store.apply({ type: 'stateChanged', what: 'transport', playing: true, paused: false } as InboundMessage);
        await actions.playOrStop();
        store.apply({ type: 'stateChanged', what: 'transport', playing: false, paused: true } as InboundMessage);
        await actions.playOrStop();
        store.apply({ type: 'globalMidiSwing', ratio: 0.6, resolution: 2, swing: 0.6 } as InboundMessage);
        await actions.setSwingAmount(1.4);
        await actions.setSwingResolution(0);
        await actions.toggleMetronome();
        await actions.setMetronomeVolume(-1);
        expect(link.requests).toEqual([
            { type: 'transportPlay', fields: {} },
            { type: 'transportStop', fields: {} },
            { type: 'transportPlay', fields: {} },
            { type: 'globalMidiSwing:set', fields: { swing: 1, resolution: 2 } },
            { type: 'globalMidiSwing:set', fields: { ratio: 0.6, resolution: 0 } },
            { type: 'metronome:setEnabled', fields: { enabled: true } },
            { type: 'metronome:setVolume', fields: { volume: 0 } },
        ]);
    });
});

describe('asking for the session', () => {
    it('asks on every connection, again while unanswered, and stops once the session arrived', async () => {
        let open = () => {};
        let deliver: (m: { type: string }) => void = () => {};
        const answers: RequestOutcome[] = [
            { ok: false, type: 'getSession', code: 'noReply' },
            { ok: false, type: 'getSession', code: 'noReply' },
            { ok: true, type: 'getSession' },
        ];
        const asked: string[] = [];
        new SessionLoader({
            request: (type) => {
                asked.push(type);
                if (type !== 'getSession') return Promise.resolve({ ok: true, type });
                const answer = answers.shift()!;
                if (answer.ok) deliver({ type: 'sessionInit' });
                return Promise.resolve(answer);
            },
            onOpen: (l) => ((open = l), () => {}),
            onMessage: (l) => ((deliver = l), () => {}),
        });
        open();
        await vi.waitFor(() => expect(asked.filter((t) => t === 'getSession').length).toBe(3));
        expect(asked).toContain('getMetronomeState');

        answers.push({ ok: false, type: 'getSession', code: 'connectionLost' });
        open();
        await vi.waitFor(() => expect(asked.filter((t) => t === 'getSession').length).toBe(4));
    });
});
