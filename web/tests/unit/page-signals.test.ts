// Unit tests of what the page adds to the engine's word: batching per frame, queued stops and
// requested launches, loop positions, start-up progress, zoom and under-runs, and the signals
// that let one message redraw one cell.
import { createEffect, createRoot } from 'solid-js';
import { describe, expect, it, vi } from 'vitest';
import { FallbackFlushMs, FrameBatcher, type FrameScheduler } from '../../src/app/frame-batcher';
import type { InboundMessage } from '../../src/bridge/protocol';
import { CellViewOf, LoopPosition, type TrackRuntime } from '../../src/session/cell-state';
import { SessionStore } from '../../src/session/session-store';
import { CellStatusShort, CellStatusText } from '../../src/ui/SessionGrid';
import { SessionSignals } from '../../src/ui/session-signals';
import { StartupOverlay } from '../../src/ui/StatusLayer';
import { Layers, SessionDoc, TrackState } from './fixtures';

const M = (m: object) => m as InboundMessage;

/** Frames and timers that run only when the test says so. */
class ManualFrames implements FrameScheduler {
    frames: (() => void)[] = [];
    timers: { callback: () => void; ms: number; live: boolean }[] = [];
    requestFrame(callback: () => void): void {
        this.frames.push(callback);
    }
    setTimer(callback: () => void, ms: number): unknown {
        const timer = { callback, ms, live: true };
        this.timers.push(timer);
        return timer;
    }
    clearTimer(handle: unknown): void {
        (handle as { live: boolean }).live = false;
    }
    runFrame(): void {
        const due = this.frames;
        this.frames = [];
        due.forEach((f) => f());
    }
    runTimers(): void {
        const due = this.timers.filter((t) => t.live);
        this.timers = [];
        due.forEach((t) => t.callback());
    }
}

describe('the frame batcher', () => {
    it('applies everything that arrived before a frame as one batch, and a timer stands in for missing frames', () => {
        const batches: string[][] = [];
        const frames = new ManualFrames();
        const batcher = new FrameBatcher({ applyBatch: (b) => batches.push(b.map((m) => m.type)) }, frames);
        for (const type of ['a', 'b', 'c']) batcher.push(M({ type }));
        expect(batches).toEqual([]);
        expect(frames.frames.length).toBe(1);
        frames.runFrame();
        expect(batches).toEqual([['a', 'b', 'c']]);
        // The timer of that batch was cleared: it flushes nothing twice.
        frames.runTimers();
        expect(batches.length).toBe(1);

        // A hidden page gets no frame; the timer flushes, and the late frame finds nothing.
        batcher.push(M({ type: 'd' }));
        expect(frames.timers[0].ms).toBe(FallbackFlushMs);
        frames.runTimers();
        frames.runFrame();
        expect(batches).toEqual([['a', 'b', 'c'], ['d']]);
        batcher.push(M({ type: 'e' }));
        frames.runFrame();
        expect(batches.at(-1)).toEqual(['e']);
        expect(batcher.pending).toBe(0);

        // A session document is applied at once, after what waited before it; what follows it
        // waits for the next frame again.
        batcher.push(M({ type: 'f' }));
        batcher.push(M({ type: 'sessionInit' }));
        expect(batches.at(-1)).toEqual(['f', 'sessionInit']);
        batcher.push(M({ type: 'g' }));
        expect(batches.at(-1)).toEqual(['f', 'sessionInit']);
        frames.runFrame();
        frames.runFrame();
        expect(batches.at(-1)).toEqual(['g']);
        expect(batcher.pending).toBe(0);
    });

    it('tells the store\'s listeners once per batch, with the cells and tracks it touched', () => {
        const store = new SessionStore();
        store.apply(M(SessionDoc()));
        const heard = vi.fn();
        store.subscribe(heard);
        store.applyBatch([M(Layers('t1', 'sc2', ['Kit'])), M(Layers('t2', 'sc1', ['Bass'])), M(TrackState('t2', { isPlaying: true }))]);
        expect(heard).toHaveBeenCalledTimes(1);
        const [aspects, detail] = heard.mock.calls[0];
        expect([...aspects].sort()).toEqual(['cells', 'tracks']);
        expect([...detail.cells].sort()).toEqual(['11:1', '12:0']);
        expect([...detail.tracks]).toEqual([12]);
    });
});

describe('what a cell shows beyond the engine\'s flags', () => {
    const idle: TrackRuntime = { isPlaying: false, isRecording: false, triggeredPlay: false, triggeredRecord: false, pendingCellScene: -1, currentScene: 0 };
    const clip = [{ id: 1, name: 'L1', clipName: '/loops/Long loop name.wav', isPlaying: true, isRecording: false, loopBeats: 8, anchorBeat: 4 }];

    it.each([
        ['a queued stop of the playing cell', { ...idle, isPlaying: true, stopQueued: true }, 0, false, 'playing', 'stop', 'playing, stop queued', 'stop next'],
        ['a queued stop says nothing of another cell', { ...idle, isPlaying: true, stopQueued: true }, 1, false, 'stopped', null, 'stopped', 'stopped'],
        ['a launch accepted while stopped', { ...idle, launchRequested: 1 }, 1, false, 'queued', 'play', 'queued', 'queued'],
        ['an engine launch wins over the page\'s mark', { ...idle, triggeredRecord: true, pendingCellScene: 1, launchRequested: 1 }, 1, false, 'queued', 'record', 'record queued', 'rec next'],
        ['a stop queued on a recording', { ...idle, isRecording: true, isPlaying: true, stopQueued: true }, 0, false, 'recording', 'stop', 'recording, stop queued', 'stop next'],
        ['an overdub waiting for the bar of the playing cell', { ...idle, isPlaying: true, triggeredRecord: true }, 0, false, 'playing', 'overdub', 'playing, overdub queued', 'dub next'],
        ['a take waiting in another cell stops the one that plays', { ...idle, isPlaying: true, triggeredRecord: true, pendingCellScene: 1 }, 0, false, 'playing', 'stop', 'playing, stop queued', 'stop next'],
        ['a launch waiting in another cell stops the one that plays', { ...idle, isPlaying: true, triggeredPlay: true, pendingCellScene: 1 }, 0, false, 'playing', 'stop', 'playing, stop queued', 'stop next'],
        ['a take closed at the bar', { ...idle, isPlaying: true, isRecording: true, triggeredPlay: true, pendingCellScene: 0 }, 0, false, 'recording', 'play', 'recording, play queued', 'rec end'],
        ['a take closed by a second record', { ...idle, isPlaying: true, isRecording: true, triggeredRecord: true, pendingCellScene: 0 }, 0, false, 'recording', 'record', 'recording, record queued', 'rec end'],
        ['a cell of a scene whose launch waits', idle, 1, true, 'queued', 'play', 'queued', 'queued'],
        ['a cell that already plays in the scene whose launch waits', { ...idle, isPlaying: true }, 0, true, 'playing', null, 'playing', 'playing'],
    ] as const)('%s', (_what, track, scene, scenePending, state, queued, words, short) => {
        const view = CellViewOf(track, scene, clip, scenePending);
        expect([view.state, view.queued, CellStatusText(view)]).toEqual([state, queued, words]);
        // A narrow cell says the same in fewer letters, what waits first.
        expect(CellStatusShort(view)).toBe(short);
    });

    it('shows nothing waiting in an empty cell of a scene whose launch waits', () => {
        expect(CellViewOf(idle, 1, [], true)).toMatchObject({ state: 'empty', queued: null });
    });

    it('shows an overdub from the bar line on, before the engine names its new layer, and a first take as none', () => {
        const store = new SessionStore();
        store.apply(M(SessionDoc()));
        const overdub = () => store.cellView(store.tracks[0], 0).overdub;
        store.apply(M(Layers('t1', 'sc1', ['Kit'])));
        store.apply(M(TrackState('t1', { isPlaying: true })));
        store.apply(M(TrackState('t1', { isPlaying: true, isTriggeredForRecording: true })));
        expect(store.cellView(store.tracks[0], 0).queued).toBe('overdub');
        store.apply(M(TrackState('t1', { isPlaying: true, isRecording: true })));
        expect(overdub()).toBe(true);
        store.apply(M({ ...Layers('t1', 'sc1', []), layers: [...Layers('t1', 'sc1', ['Kit']).layers, { id: 2, name: 'Layer 2', clipName: '', isPlaying: true, isRecording: true }] }));
        expect(overdub()).toBe(true);
        store.applyBatch([M(Layers('t1', 'sc1', ['Kit', ''])), M(TrackState('t1', { isPlaying: true }))]);
        expect(overdub()).toBe(false);
        // A first take into the empty cell of the second track: its finished layer, named while the
        // track still records, is no overdub.
        store.apply(M(TrackState('t2', { isTriggeredForRecording: true, pendingCellScene: 1 })));
        store.apply(M(TrackState('t2', { isRecording: true, isPlaying: true, currentScene: 1 })));
        store.apply(M(Layers('t2', 'sc2', ['Take'])));
        expect(store.cellView(store.tracks[1], 1)).toMatchObject({ state: 'recording', overdub: false });
    });

    it('counts a new take from the bar it began on, and shows its end waiting once the engine took it', () => {
        const store = new SessionStore();
        store.apply(M(SessionDoc()));
        const track = () => store.tracks[1];
        const transport = (playheadBeat: number) => M({ type: 'stateChanged', what: 'transport', playing: true, paused: false, beatsPerBar: 4, bar: Math.floor(playheadBeat / 4), phase: 0, playheadBeat });
        store.apply(transport(7.9));
        store.apply(M(TrackState('t2', { quantizeMode: 2, armed: true, isTriggeredForRecording: true, pendingCellScene: 1 })));
        store.apply(M(TrackState('t2', { isRecording: true, isPlaying: true, currentScene: 1, isTriggeredForRecording: false })));
        // Reported a moment before the bar line it started on.
        expect(store.cellView(track(), 1).takeStart).toBe(8);
        store.noteTakeEndAccepted(track().internalId);
        const closing = store.cellView(track(), 1);
        expect([closing.state, closing.queued, CellStatusShort(closing)]).toEqual(['recording', 'play', 'rec end']);
        store.apply(M(TrackState('t2', { isRecording: false, isPlaying: true, currentScene: 1 })));
        expect(store.cellView(track(), 1)).toMatchObject({ state: 'playing', queued: null, takeStart: null });
        expect(track().takeEndQueued).toBe(false);
    });

    it('gives a running cell its loop and the whole clip name, and works out where the loop is', () => {
        const view = CellViewOf({ ...idle, isPlaying: true }, 0, clip);
        expect(view).toMatchObject({ label: 'Long loop name.wav', fullLabel: '/loops/Long loop name.wav', loop: { beats: 8, anchor: 4 } });
        expect(CellViewOf(idle, 0, clip).loop).toBeNull();
        expect([4, 6, 12, 13, 2].map((beat) => LoopPosition(view.loop!, beat))).toEqual([0, 0.25, 0, 0.125, 0.75]);
    });

    it('reads the loop from the playback snapshot, else from the clip\'s bars', () => {
        const store = new SessionStore();
        store.apply(M(SessionDoc()));
        const layer = (fields: object) => ({ type: 'sceneLayersChanged', trackId: 't1', sceneId: 'sc1', layers: [{ id: 1, name: 'L', clipName: 'x', ...fields }] });
        store.apply(M(TrackState('t1', { isPlaying: true })));
        const loopOf = (fields: object) => {
            store.apply(M(layer(fields)));
            return store.cellView(store.tracks[0], 0).loop;
        };
        expect(loopOf({ audioPlaybackLoopBeats: 16, audioPlaybackAnchorBeat: 8 })).toEqual({ beats: 16, anchor: 8 });
        expect(loopOf({ audioPlaybackLoopBeats: -1, midiPlaybackLoopBeats: 4, midiPlaybackAnchorBeat: -1 })).toEqual({ beats: 4, anchor: 0 });
        expect(loopOf({ audioPlaybackLoopBeats: -1, playbackBars: 2 })).toEqual({ beats: 8, anchor: 0 });
        expect(loopOf({})).toBeNull();
    });
});

describe('the page\'s marks on the session', () => {
    function Playing(quantizeMode: number) {
        const store = new SessionStore();
        store.apply(M(SessionDoc()));
        store.apply(M(Layers('t1', 'sc1', ['Kit'])));
        store.apply(M(TrackState('t1', { isPlaying: true, quantizeMode })));
        return store;
    }

    it('marks a stop of a quantised track as queued until the track stops, and not for one that stops at once', () => {
        const store = Playing(1);
        store.noteStopAccepted([11]);
        expect(store.cellView(store.tracks[0], 0).queued).toBe('stop');
        store.apply(M(TrackState('t1', { isPlaying: true, quantizeMode: 1 })));
        expect(store.cellView(store.tracks[0], 0).queued).toBe('stop');
        store.apply(M(TrackState('t1', { isPlaying: false, quantizeMode: 1 })));
        expect(store.cellView(store.tracks[0], 0)).toMatchObject({ state: 'stopped', queued: null });

        const immediate = Playing(0);
        immediate.noteStopAccepted([11]);
        expect(immediate.cellView(immediate.tracks[0], 0).queued).toBeNull();
    });

    it('keeps a launch accepted while stopped until the engine moves, play runs two bars, or the transport stops', () => {
        const store = new SessionStore();
        store.apply(M(SessionDoc()));
        // An empty cell has nothing to start: no mark.
        store.noteLaunchAccepted(12, 1);
        expect(store.cellView(store.tracks[1], 1).queued).toBeNull();
        store.applyBatch([M(Layers('t2', 'sc2', ['Bass'])), M(Layers('t1', 'sc1', ['Kit'])), M(Layers('t1', 'sc2', ['Fill']))]);
        store.noteLaunchAccepted(12, 1);
        expect(store.cellView(store.tracks[1], 1)).toMatchObject({ state: 'queued', queued: 'play' });
        store.apply(M(TrackState('t2', { isPlaying: true, currentScene: 1 })));
        expect(store.cellView(store.tracks[1], 1)).toMatchObject({ state: 'playing', queued: null });

        store.noteLaunchAccepted(11, 0);
        const transport = (bar: number) => M({ type: 'stateChanged', what: 'transport', playing: true, paused: false, bar, beat: 0, phase: 0 });
        store.apply(transport(5));
        store.apply(transport(6));
        expect(store.cellView(store.tracks[0], 0).queued).toBe('play');
        store.apply(transport(7));
        expect(store.cellView(store.tracks[0], 0).queued).toBeNull();

        store.noteLaunchAccepted(11, 1);
        store.noteTransportStopped();
        expect(store.cellView(store.tracks[0], 1).queued).toBeNull();
        // A launch the engine already shows needs no mark of the page.
        store.apply(M(TrackState('t1', { isTriggeredForPlaying: true, pendingCellScene: 1 })));
        store.noteLaunchAccepted(11, 1);
        expect(store.tracks[0].launchRequested).toBe(-1);
    });

    it('follows the start-up progress until the session arrives, the zoom within its limits, and counts under-runs', () => {
        let now = 1000;
        const store = new SessionStore(() => now);
        store.apply(M({ type: 'startupProgress', open: true, title: 'Quillvar', statusLine: 'Scanning plugins... (100/250)', detail: 'Reverb.so', percent: 40 }));
        expect(store.startup).toEqual({ title: 'Quillvar', statusLine: 'Scanning plugins... (100/250)', detail: 'Reverb.so', notice: '', percent: 40 });
        store.apply(M(SessionDoc()));
        expect(store.startup).toBeNull();
        store.apply(M({ type: 'startupProgress', statusLine: 'late' }));
        expect(store.startup).toBeNull();

        for (const [factor, zoom] of [[1.25, 1.25], [3, 2], [0.1, 0.5], ['big', 0.5], [0, 0.5]] as const) {
            store.apply(M({ type: 'zoomFactor', factor }));
            expect(store.zoom).toBe(zoom);
        }

        for (const load of [40, 95, 120, 80]) {
            store.apply(M({ type: 'enginePerf', cpuLoad: load, cpuPeak: load >= 90 }));
            now += 100;
        }
        expect(store.engineHealth).toEqual({ underruns: 1, lastUnderrunAt: 1200, peakLoad: 120 });

        // Once the program sends its own count, that count is shown; only a rise is a new under-run,
        // and a high load alone no longer counts.
        for (const [underruns, load, shown, lastAt] of [
            [7, 40, 7, 1200],
            [7, 130, 7, 1200],
            [9, 50, 9, 2000],
            [9, 60, 9, 2000],
        ] as const) {
            store.apply(M({ type: 'enginePerf', cpuLoad: load, cpuPeak: load >= 90, underruns }));
            expect([store.engineHealth.underruns, store.engineHealth.lastUnderrunAt]).toEqual([shown, lastAt]);
            now += 300;
        }
    });
});

describe('the signals of the views', () => {
    it('change only for the cells and tracks a batch touched, and only when what they show changed', () => {
        const store = new SessionStore();
        store.apply(M(SessionDoc()));
        const signals = new SessionSignals(store);
        const runs: string[] = [];
        const dispose = createRoot((end) => {
            for (const track of store.tracks) {
                for (const row of [0, 1]) {
                    const cell = signals.cell(track, row);
                    // An effect per cell, as each cell component has.
                    let first = true;
                    createEffect(() => {
                        cell();
                        if (!first) runs.push(`${track.ref}:${row}`);
                        first = false;
                    });
                }
            }
            return end;
        });
        store.apply(M(Layers('t1', 'sc2', ['Kit'])));
        expect(runs).toEqual(['t1:1']);
        // The same layers again, or a track field no cell shows, change nothing a cell shows.
        store.apply(M(Layers('t1', 'sc2', ['Kit'])));
        store.apply(M(TrackState('t2', { muted: true })));
        expect(runs).toEqual(['t1:1']);
        store.applyBatch([M(Layers('t2', 'sc1', ['Bass'])), M(TrackState('t2', { isPlaying: true, currentScene: 0 }))]);
        expect(runs).toEqual(['t1:1', 't2:0']);
        dispose();
    });

    it('show the program\'s start-up progress, else where the connection stands, until the session arrives', () => {
        const store = new SessionStore();
        const signals = new SessionSignals(store);
        const link = { state: 'connecting' as const, failures: 0, retryInMs: 0, everConnected: false };
        createRoot(() => {
            const overlay = StartupOverlay({ signals, link: () => link }) as HTMLElement;
            document.body.replaceChildren(overlay);
        });
        const overlay = document.querySelector<HTMLElement>('.overlay')!;
        expect(overlay.querySelector('.overlay-text')!.textContent).toBe('Connecting to Quillvar…');
        expect(overlay.querySelector('[role="progressbar"]')!.getAttribute('data-indeterminate')).toBe('true');
        store.apply(M({ type: 'startupProgress', title: 'Quillvar', statusLine: 'Loading startup project...', detail: 'set.qvp', percent: 60 }));
        expect(overlay.querySelector('.overlay-text')!.textContent).toBe('Loading startup project...');
        expect(overlay.querySelector('.overlay-detail')!.textContent).toBe('set.qvp');
        expect(overlay.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('60');
        expect(overlay.hidden).toBe(false);
        store.apply(M(SessionDoc()));
        expect(overlay.hidden).toBe(true);
    });
});
