// Unit tests of the session copy and of how cell states are worked out.
import { beforeEach, describe, expect, it } from 'vitest';
import type { InboundMessage } from '../../src/bridge/protocol';
import { CellViewOf, type TrackRuntime } from '../../src/session/cell-state';
import { type Aspect, SessionStore } from '../../src/session/session-store';
import { Layers, SessionDoc, TrackState } from './fixtures';

const M = (m: object) => m as InboundMessage;

describe('cell state', () => {
    const idle: TrackRuntime = { isPlaying: false, isRecording: false, triggeredPlay: false, triggeredRecord: false, pendingCellScene: -1, currentScene: 0 };
    const clip = [{ id: 1, name: 'L1', clipName: 'Loop', isPlaying: false, isRecording: false }];

    it.each([
        ['no layers', idle, 0, [], 'empty', null],
        ['layers unknown yet', idle, 0, undefined, 'empty', null],
        ['a clip, track stopped', idle, 0, clip, 'stopped', null],
        ['the track plays this cell', { ...idle, isPlaying: true, currentScene: 1 }, 1, clip, 'playing', null],
        ['the track plays another cell', { ...idle, isPlaying: true, currentScene: 1 }, 0, clip, 'stopped', null],
        ['launch pending here', { ...idle, triggeredPlay: true, pendingCellScene: 0 }, 0, clip, 'queued', 'play'],
        ['launch pending elsewhere', { ...idle, triggeredPlay: true, pendingCellScene: 1 }, 0, clip, 'stopped', null],
        ['recording pending in an empty cell', { ...idle, triggeredRecord: true, pendingCellScene: 1 }, 1, [], 'queued', 'record'],
        ['recording this cell', { ...idle, isRecording: true, isPlaying: true, currentScene: 1 }, 1, [], 'recording', null],
        ['playing with an overdub pending', { ...idle, isPlaying: true, triggeredRecord: true, pendingCellScene: 0 }, 0, clip, 'playing', 'overdub'],
        ['playing with an overdub pending the engine gives no cell for', { ...idle, isPlaying: true, triggeredRecord: true }, 0, clip, 'playing', 'overdub'],
        ['another cell of a track with an overdub pending', { ...idle, isPlaying: true, triggeredRecord: true }, 1, clip, 'stopped', null],
        ['a recording pending into a stopped clip', { ...idle, triggeredRecord: true, pendingCellScene: 0 }, 0, clip, 'queued', 'record'],
        ['a layer records although the track flag lags', idle, 0, [{ ...clip[0], isRecording: true }], 'recording', null],
        ['stale layer flag of a stopped track', idle, 0, [{ ...clip[0], isPlaying: true }], 'stopped', null],
    ] as const)('%s', (_what, track, scene, layers, state, queued) => {
        const view = CellViewOf(track, scene, layers as never);
        expect(view.state).toBe(state);
        expect(view.queued).toBe(queued);
    });

    it('tells an overdub from a new take while it records', () => {
        const recording = { ...idle, isRecording: true, isPlaying: true };
        expect(CellViewOf(recording, 0, [clip[0], { ...clip[0], id: 2, isRecording: true }]).overdub).toBe(true);
        expect(CellViewOf(recording, 0, [{ ...clip[0], isRecording: true }]).overdub).toBe(false);
        expect(CellViewOf({ ...idle, isPlaying: true }, 0, clip).overdub).toBe(false);
        // The track records, its layer list not yet: no overdub to tell of.
        expect(CellViewOf(recording, 0, clip).overdub).toBe(false);
    });

    it('labels a cell with its first clip, else its layer name', () => {
        expect(CellViewOf(idle, 0, [{ id: 3, name: 'Take 3', clipName: '', isPlaying: false, isRecording: false }]).label).toBe('Take 3');
        expect(CellViewOf(idle, 0, clip).label).toBe('Loop');
        // An imported clip is named by the file's path; the cell shows the file's name.
        for (const [clipName, label] of [['/tmp/QuillvarDrop/tone.wav', 'tone.wav'], ['C:\\Loops\\kick.flac', 'kick.flac'], ['odd/', 'odd/']]) {
            expect(CellViewOf(idle, 0, [{ id: 1, name: 'Layer 1', clipName, isPlaying: false, isRecording: false }]).label).toBe(label);
        }
    });
});

describe('the session copy', () => {
    let store: SessionStore;
    let heard: Aspect[][];

    beforeEach(() => {
        store = new SessionStore();
        heard = [];
        store.subscribe((changed) => heard.push([...changed]));
        store.apply(M(SessionDoc()));
    });

    it('builds tracks and scenes from the session document', () => {
        expect(store.loaded).toBe(true);
        expect(store.tracks.map((t) => [t.ref, t.internalId, t.name, t.armed])).toEqual([
            ['t1', 11, 'Drums', false],
            ['t2', 12, 'Bass', true],
        ]);
        expect(store.scenes.map((s) => [s.id, s.name])).toEqual([
            ['sc1', 'Intro'],
            ['sc2', ''],
        ]);
        expect(heard[0]).toContain('structure');
    });

    it('follows track states and cell layers, and ignores references it does not know', () => {
        store.apply(M(Layers('t1', 'sc2', ['Kit'])));
        store.apply(M(TrackState('t1', { isPlaying: true, currentScene: 1 })));
        store.apply(M(TrackState('t9', { isPlaying: true })));
        store.apply(M(Layers('t1', 'sc9', ['Ghost'])));
        store.apply(M(Layers('t1', 'bogus', ['Ghost'])));
        const [drums, bass] = store.tracks;
        expect(store.cellView(drums, 1)).toMatchObject({ state: 'playing', label: 'Kit' });
        expect(store.cellView(drums, 0).state).toBe('empty');
        expect(store.cellView(bass, 1).state).toBe('empty');
        expect(heard.slice(1)).toEqual([['cells'], ['tracks']]);
    });

    it('keeps what it knows of surviving tracks across a new document, and forgets it on a full reset', () => {
        store.apply(M(Layers('t2', 'sc1', ['Bass A'])));
        store.apply(M(TrackState('t2', { isPlaying: true, currentScene: 0 })));
        store.apply(M(Layers('t1', 'sc1', ['Kit'])));
        // Drums was deleted: Bass moves to position 1 and keeps its layers and its playing state.
        const bassOnly = SessionDoc({ tracks: [{ ...SessionDoc().tracks[1], id: 't1', index: 0 }] });
        delete (bassOnly as { fullReset?: boolean }).fullReset;
        store.apply(M(bassOnly));
        expect(store.tracks.map((t) => t.ref)).toEqual(['t1']);
        expect(store.cellView(store.tracks[0], 0)).toMatchObject({ state: 'playing', label: 'Bass A' });

        store.apply(M(SessionDoc({ fullReset: true })));
        expect(store.tracks.map((t) => store.cellView(t, 0).state)).toEqual(['empty', 'empty']);
    });

    it('keeps the objects of tracks and scenes a new document leaves in place, and counts their cells as arrived', () => {
        for (const ref of ['t1', 't2']) for (const scene of ['sc1', 'sc2']) store.apply(M(Layers(ref, scene, [])));
        expect(store.loading).toEqual({ cellsExpected: 4, cellsReceived: 4 });
        const [drums, bass] = store.tracks;
        const scenes = [...store.scenes];
        // A third track at the end, as the program adds one; Bass is armed meanwhile, and the new
        // track's cells are the only ones that come again.
        const tracks = SessionDoc().tracks;
        const added = { ...tracks[0], id: 't3', index: 2, internalTrackId: 13, name: 'Keys' };
        store.apply(M(SessionDoc({ fullReset: undefined, tracks: [tracks[0], { ...tracks[1], armed: false }, added], refreshedTrackIds: [13] })));
        expect(store.tracks[0]).toBe(drums);
        expect(store.tracks[1]).toBe(bass);
        expect(bass.armed).toBe(false);
        expect(store.tracks[2]).toMatchObject({ ref: 't3', internalId: 13, name: 'Keys' });
        expect(store.scenes).toEqual(scenes);
        store.scenes.forEach((scene, i) => expect(scene).toBe(scenes[i]));
        expect(store.loading).toEqual({ cellsExpected: 6, cellsReceived: 4 });
        store.apply(M(Layers('t3', 'sc1', [])));
        store.apply(M(Layers('t3', 'sc2', [])));
        expect(store.loading).toEqual({ cellsExpected: 6, cellsReceived: 6 });

        // A renamed track, a track whose reference now names another place, or a renamed scene, is a
        // new object; a full reset makes every object anew and waits for every cell.
        store.apply(M(SessionDoc({ fullReset: undefined, tracks: [tracks[0], { ...tracks[1], name: 'Sub' }, added] })));
        expect(store.tracks[0]).toBe(drums);
        expect(store.tracks[1]).not.toBe(bass);
        expect(store.tracks[1].name).toBe('Sub');
        const moved = SessionDoc({ fullReset: undefined, tracks: [{ ...tracks[1], id: 't1', index: 0 }, { ...tracks[0], id: 't2', index: 1 }], scenes: [scenes[0], { id: 'sc2', index: 1, name: 'Verse' }] });
        store.apply(M(moved));
        expect(store.tracks.some((t) => t === drums || t === bass)).toBe(false);
        expect(store.scenes[0]).toBe(scenes[0]);
        expect(store.scenes[1]).not.toBe(scenes[1]);
        const kept = [...store.tracks];
        store.apply(M({ ...moved, fullReset: true }));
        expect(store.tracks.some((t, i) => t === kept[i])).toBe(false);
        expect(store.loading).toEqual({ cellsExpected: 4, cellsReceived: 0 });
    });

    it('follows the transport, tempo, metronome, swing, scene state, meters and engine load', () => {
        const messages = [
            { type: 'stateChanged', what: 'transport', playing: true, isPlaying: true, paused: false, recording: false, bpm: 124, bar: 3, beat: 2, phase: 0.5 },
            { type: 'tempo', bpm: 126.5 },
            { type: 'metronomeState', enabled: true, volume: 0.800000011920929, toPfl: false },
            { type: 'globalMidiSwing', ratio: 0.6, resolution: 2, swing: 0.6 },
            { type: 'sceneStateChanged', currentSceneIndex: 1, pendingSceneIndex: 0, hasPendingSceneLaunch: true },
            { type: 'trackMeters', levels: [{ trackId: 't1', peak: 0.5, rms: 0.25 }, { trackId: 'master', peak: 0.7, rms: 0.3 }] },
            { type: 'enginePerf', cpuLoad: 93.5, cpuPeak: true },
            { type: 'stateChanged', what: 'something else', playing: false },
            { type: 'videoCaptureState', phase: 'idle' },
        ];
        for (const m of messages) store.apply(M(m));
        expect(store.transport).toEqual({ playing: true, paused: false, recording: false, bpm: 126.5, bar: 3, beat: 2, phase: 0.5, beatsPerBar: 4 });
        expect(store.metronome).toMatchObject({ known: true, enabled: true, volume: 0.800000011920929 });
        expect(store.swing).toEqual({ ratio: 0.6, resolution: 2, amount: 0.6 });
        expect(store.sceneState).toEqual({ current: 1, pendingIndex: 0, hasPending: true });
        expect(store.meters.get('t1')).toEqual({ peak: 0.5, rms: 0.25, input: 0 });
        expect(store.masterMeter()).toEqual({ peak: 0.7, rms: 0.3, input: 0 });
        expect(store.engine).toEqual({ known: true, cpuLoad: 93.5, cpuPeak: true });
        expect(heard.length).toBe(1 + 7);
    });

    it('survives fields of the wrong type', () => {
        store.apply(M({ type: 'sessionInit', tracks: 'nope', scenes: [null, 3, { index: 'x' }] }));
        expect(store.tracks).toEqual([]);
        expect(store.scenes.map((s) => s.id)).toEqual(['sc1']);
        store.apply(M({ type: 'trackMeters', levels: [null, { trackId: 5 }] }));
        store.apply(M({ type: 'tempo', bpm: 'fast' }));
        expect(store.transport.bpm).toBe(120);
    });
});
