// Unit tests of the requests a performer makes, the refusal words and the asking for the session.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Actions, MaxImportBytes, SaveReplyTimeoutMs } from '../../src/app/actions';
import { Notices } from '../../src/app/notices';
import { SessionLoader } from '../../src/app/session-loader';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { InboundMessage } from '../../src/bridge/protocol';
import { DescribeCode, DescribeRefusal } from '../../src/session/refusals';
import { SessionStore } from '../../src/session/session-store';
import { InstallProjectKeys } from '../../src/ui/ProjectBar';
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

describe('saving the project', () => {
    it.each([
        ['saved', { ok: true, reply: { type: 'ack', op: 'projectSave', path: '/songs/a.qvp' } }, ['info', 'Project saved: /songs/a.qvp']],
        [
            'saved with a take still recording',
            { ok: true, reply: { type: 'ack', op: 'projectSave', path: '/songs/a.qvp', recordingsLeftOut: 1 } },
            ['info', 'Project saved: /songs/a.qvp. The take still recording is not in it: save again once it has ended.'],
        ],
        [
            'saved with two takes still recording',
            { ok: true, reply: { type: 'ack', op: 'projectSave', path: '/songs/a.qvp', recordingsLeftOut: 2 } },
            ['info', 'Project saved: /songs/a.qvp. The 2 takes still recording are not in it: save again once they have ended.'],
        ],
        ['failed', { ok: false, code: 'saveFailed' }, ['refusal', 'The project could not be saved. The previous project file is unchanged.']],
        [
            'failed on a full disk',
            { ok: false, code: 'saveFailed', reply: { type: 'ack', op: 'projectSave', ok: false, error: 'saveFailed', reason: 'No space left on device' } },
            ['refusal', 'The project could not be saved (No space left on device). The previous project file is unchanged.'],
        ],
        ['cancelled in the file dialog (never answered)', { ok: false, code: 'noReply' }, null],
    ])('%s', async (_name, answer, notice) => {
        const link = new FakeRequester();
        link.answer = (type) => ({ type, ...answer }) as RequestOutcome;
        const notices = new Notices();
        const actions = new Actions(link, new SessionStore(), notices);
        await actions.saveProject();
        await actions.saveProject(true);
        expect(link.requests.map((r) => r.type)).toEqual(['projectSave', 'projectSaveAs']);
        expect(link.replyTimeouts).toEqual([SaveReplyTimeoutMs, SaveReplyTimeoutMs]);
        expect(notices.current.map((n) => [n.kind, n.text])).toEqual(notice ? [notice, notice] : []);
    });

    it('saves with Ctrl+S and saves as with Ctrl+Shift+S, also from a text field', () => {
        const calls: boolean[] = [];
        const actions = { saveProject: (saveAs = false) => (calls.push(saveAs), Promise.resolve({ ok: true, type: 'x' })) } as unknown as Actions;
        const remove = InstallProjectKeys(document, actions);
        const input = document.createElement('input');
        document.body.append(input);
        const press = (init: KeyboardEventInit, target: EventTarget = document) => {
            const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
            target.dispatchEvent(ev);
            return ev.defaultPrevented;
        };
        expect(press({ key: 's', ctrlKey: true })).toBe(true);
        expect(press({ key: 'S', ctrlKey: true, shiftKey: true }, input)).toBe(true);
        expect(press({ key: 's' })).toBe(false);
        expect(press({ key: 's', ctrlKey: true, repeat: true })).toBe(true);
        remove();
        press({ key: 's', ctrlKey: true });
        input.remove();
        expect(calls).toEqual([false, true]);
    });
});

describe('importing an audio file into a cell', () => {
    let link: FakeRequester;
    let notices: Notices;
    let actions: Actions;
    let store: SessionStore;

    beforeEach(() => {
        link = new FakeRequester();
        store = new SessionStore();
        store.apply(SessionDoc() as unknown as InboundMessage);
        notices = new Notices();
        actions = new Actions(link, store, notices);
    });

    it('exports MIDI by track id and scene reference, waits for the performer, and says what came of it', async () => {
        const [, bass] = store.tracks;
        const [, second] = store.scenes;
        const answers: Record<string, RequestOutcome> = {
            'exportMidi:clip': { ok: true, type: 'exportMidi:clip', reply: { type: 'ack', ok: true, path: '/music/Bass.mid' } as InboundMessage },
            'exportMidi:scenes': { ok: false, type: 'exportMidi:scenes', code: 'cancelled' },
            'exportMidi:tracks': { ok: true, type: 'exportMidi:tracks', reply: { type: 'ack', ok: true, count: 0 } as InboundMessage },
        };
        link.answer = (type) => answers[type];
        await actions.exportCellMidi(bass, second);
        await actions.exportSceneMidi(second);
        link.answer = (type) => (type === 'exportMidi:tracks' && link.requests.length > 3 ? { ok: false, type, code: 'no MIDI content' } : answers[type]);
        await actions.exportTrackMidi(bass);
        await actions.exportTrackMidi(bass);
        expect(link.requests).toEqual([
            { type: 'exportMidi:clip', fields: { trackId: 12, sceneId: 'sc2' } },
            { type: 'exportMidi:scenes', fields: { sceneIds: ['sc2'] } },
            { type: 'exportMidi:tracks', fields: { trackIds: [12] } },
            { type: 'exportMidi:tracks', fields: { trackIds: [12] } },
        ]);
        expect(link.replyTimeouts.every((t) => (t ?? 0) >= 60000)).toBe(true);
        // A cancelled choice is no refusal: nothing is said about it.
        expect(notices.current.map((n) => [n.kind, n.text])).toEqual([
            ['info', 'MIDI saved as /music/Bass.mid.'],
            ['refusal', 'Export track MIDI: no file could be written.'],
            ['refusal', 'Export track MIDI (Bass) refused: there are no MIDI notes to export there.'],
        ]);
    });

    it('sends the file as a data URL to the cell, the track by its position', async () => {
        const file = new File(['RIFF'], 'loop.WAV', { type: 'audio/wav' });
        const outcome = await actions.importFile(store.tracks[1], store.scenes[1], file, 'drop');
        expect(outcome.ok).toBe(true);
        expect(link.requests).toEqual([
            {
                type: 'addAudioClipFromDrop',
                fields: { where: 'drop', trackId: 't2', sceneId: 'sc2', fileName: 'loop.WAV', dataUrl: 'data:audio/wav;base64,UklGRg==' },
            },
        ]);
        // Ten seconds and one more per started megabyte.
        expect(link.replyTimeouts).toEqual([11000]);
        expect(notices.current).toEqual([]);
    });

    it.each([
        ['notes.txt', 10, 'Import audio (notes.txt into Drums, Intro) refused: Quillvar imports WAV, FLAC and MP3 files.'],
        ['loop.ogg', 10, 'Import audio (loop.ogg into Drums, Intro) refused: Quillvar imports WAV, FLAC and MP3 files.'],
        ['set.flac', MaxImportBytes + 1, 'Import audio (set.flac into Drums, Intro) refused: the file is too large to send (at most 47 MB).'],
    ])('refuses %s of %d bytes without sending it', async (name, size, text) => {
        const file = { name, size } as File;
        const outcome = await actions.importFile(store.tracks[0], store.scenes[0], file, 'picker');
        expect(outcome.ok).toBe(false);
        expect(link.requests).toEqual([]);
        expect(notices.current.map((n) => n.text)).toEqual([text]);
    });

    it('sends a MIDI file on a MIDI track as a MIDI clip, and refuses a file of the other kind', async () => {
        store.tracks[1].contentType = 1;
        const midi = new File(['MThd'], 'riff.MID', { type: 'audio/midi' });
        expect((await actions.importFile(store.tracks[1], store.scenes[0], midi, 'drop')).ok).toBe(true);
        expect(link.requests).toEqual([
            {
                type: 'addMidiClipFromDrop',
                fields: { where: 'drop', trackId: 't2', sceneId: 'sc1', fileName: 'riff.MID', dataUrl: 'data:audio/midi;base64,TVRoZA==' },
            },
        ]);
        // The program would answer "ok" to both and add nothing.
        expect((await actions.importFile(store.tracks[0], store.scenes[0], midi, 'drop')).code).toBe('midiFileOnAudioTrack');
        expect((await actions.importFile(store.tracks[1], store.scenes[0], new File(['x'], 'loop.wav'), 'picker')).code).toBe('audioFileOnMidiTrack');
        expect(link.requests).toHaveLength(1);
        expect(notices.current.map((n) => n.text)).toEqual([
            'Import audio (riff.MID into Drums, Intro) refused: a MIDI file goes on a MIDI track.',
            'Import MIDI (loop.wav into Bass, Intro) refused: a MIDI track takes MIDI files (.mid).',
        ]);
    });

    it('says in plain words why the engine refused the file', async () => {
        link.answer = (type): RequestOutcome => ({ ok: false, type, code: 'audioDecodeFailed' });
        await actions.importFile(store.tracks[1], store.scenes[0], new File(['x'], 'take.mp3'), 'drop');
        expect(notices.current.map((n) => n.text)).toEqual([
            'Import audio (take.mp3 into Bass, Intro) refused: the file could not be read as WAV, FLAC or MP3 audio.',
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
