// A stand-in for the program behind the page connection: answers requests with receipts and
// replies, and publishes events, in the message shapes of the page protocol. It models a small
// session well enough to exercise the page (quantised launches at bar lines, recording, scenes,
// the transport clock, tempo, swing, metronome, meters, engine load); it is not the engine.
// Node; test support only.

const TrackSeed = [
    { name: 'Drums', contentType: 0, armed: false, clips: { 0: 'Kit loop', 1: 'Kit busy', 2: 'Fill' } },
    { name: 'Bass', contentType: 0, armed: false, clips: { 0: 'Bass A', 2: 'Bass B' } },
    { name: 'Keys', contentType: 1, armed: false, clips: { 1: 'Chords', 2: 'Arp' } },
    { name: 'Vocals', contentType: 0, armed: true, clips: {} },
    { name: 'Guitar', contentType: 0, armed: false, clips: { 3: 'Riff' } },
];
const SceneNames = ['Intro', 'Verse', 'Chorus', 'Bridge', '', '', '', ''];

/** The seed session, or one of the given size for load tests: the seed's tracks and scenes first,
 *  then plain ones whose cells hold a clip in every third place. */
function SessionSeed(tracks, scenes) {
    const trackCount = Number.isInteger(tracks) && tracks > 0 ? tracks : TrackSeed.length;
    const sceneCount = Number.isInteger(scenes) && scenes > 0 ? scenes : SceneNames.length;
    const seeds = [];
    for (let i = 0; i < trackCount; i++) {
        if (i < TrackSeed.length) {
            seeds.push(TrackSeed[i]);
            continue;
        }
        const clips = {};
        for (let s = 0; s < sceneCount; s++) if ((i + s) % 3 === 0) clips[s] = `Loop ${i + 1}.${s + 1} long name`;
        seeds.push({ name: `Track ${i + 1}`, contentType: i % 4 === 3 ? 1 : 0, armed: false, clips });
    }
    const names = Array.from({ length: sceneCount }, (_, s) => SceneNames[s] ?? '');
    return { seeds, names };
}

function SceneIdOf(index) {
    return `sc${index + 1}`;
}

/** 0-based scene index of "sc<N>", else -1 (the request frame's rule). */
function ParseSceneId(text) {
    const m = /^[sS][cC]\s*([+-]?\d+)/.exec(text);
    if (!m) return -1;
    const n = Number(m[1]);
    return n >= 1 ? n - 1 : -1;
}

export class MockEngine {
    /** `post(message)` sends one message to the current view (it stamps "uiStateSeq"). */
    constructor(post, now = () => Date.now(), size = {}) {
        this.post = post;
        const { seeds, names } = SessionSeed(size.tracks, size.scenes);
        this.sceneNames = names;
        this.now = now;
        this.bpm = 120;
        this.playing = false;
        this.paused = false;
        this.barPosition = 0; // bars since the start, fractional
        this.lastTickMs = now();
        this.lastTransportPost = 0;
        this.lastBeatKey = '';
        this.metronome = { enabled: false, volume: 0.5, toPfl: false };
        this.swing = { ratio: 0.5, resolution: 1 };
        this.currentScene = 0;
        this.pendingScene = -1;
        this.taps = [];
        this.nextLayerId = 100;
        this.projectGeneration = 1;
        this.tracks = seeds.map((seed, i) => ({
            id: i + 1,
            name: seed.name,
            contentType: seed.contentType,
            armed: seed.armed,
            quantizeMode: 1,
            isPlaying: false,
            isRecording: false,
            trigPlay: false,
            trigRecord: false,
            pendingCellScene: -1,
            currentScene: 0,
            pendingStop: false,
            cells: names.map((_, s) =>
                seed.clips[s] ? [{ id: this.nextLayerId++, name: `Layer ${s + 1}`, clipName: seed.clips[s], recording: false }] : [],
            ),
        }));
    }

    // ---- requests ----

    /** Handles one request; returns nothing, posts its replies and events. */
    handle(req) {
        const type = typeof req.type === 'string' ? req.type : '';
        const handler = this.handlers()[type];
        if (!handler) {
            this.receipt(req, type, false, 'unhandled', 'unhandledMessageType');
            return;
        }
        handler(req);
    }

    receipt(req, type, ok, phase, error) {
        const id = typeof req._hostBridgeRequestId === 'string' ? req._hostBridgeRequestId : typeof req.requestId === 'string' ? req.requestId : '';
        if (!id) return;
        const msg = { type: 'commandAck', _hostBridgeRequestId: id, requestId: id, commandType: type, ok, phase };
        if (error) msg.error = error;
        this.post(msg);
    }

    ack(req, op, payload) {
        const msg = { type: 'ack', op, ...payload };
        const id = typeof req._hostBridgeRequestId === 'string' ? req._hostBridgeRequestId : typeof req.requestId === 'string' ? req.requestId : '';
        if (id) msg._hostBridgeRequestId = id;
        this.post(msg);
    }

    handlers() {
        const withReceipt = (fn) => (req) => {
            this.receipt(req, req.type, true, 'received');
            fn(req);
        };
        return {
            getSession: withReceipt(() => this.sendSession(false)),
            rebuildSession: withReceipt(() => this.sendSession(true)),
            getMetronomeState: withReceipt(() => this.post({ type: 'metronomeState', ...this.metronome })),
            transportPlay: withReceipt((r) => {
                this.ack(r, r.type, { ok: true });
                this.startTransport();
            }),
            transportPause: withReceipt((r) => {
                this.ack(r, r.type, { ok: true });
                this.pauseTransport();
            }),
            transportToggle: withReceipt((r) => {
                this.ack(r, r.type, { ok: true, accepted: true, applied: false, operation: 'toggle' });
                if (this.playing) this.pauseTransport();
                else this.startTransport();
            }),
            transportStop: withReceipt((r) => {
                this.ack(r, r.type, { ok: true });
                this.stopTransport();
            }),
            transportFullStop: withReceipt((r) => {
                this.ack(r, r.type, { ok: true, accepted: true, applied: false });
                this.stopTransport();
            }),
            'tempo:set': withReceipt((r) => {
                const bpm = typeof r.bpm === 'number' ? r.bpm : 120;
                this.ack(r, r.type, { ok: true, bpm });
                this.setBpm(bpm);
            }),
            'tempo:tap': withReceipt((r) => {
                this.ack(r, r.type, { ok: true });
                this.tap();
            }),
            'tempo:reset': withReceipt((r) => {
                this.ack(r, r.type, { ok: true });
                this.setBpm(120);
            }),
            'globalMidiSwing:set': withReceipt((r) => this.setSwing(r)),
            'metronome:setEnabled': withReceipt((r) => {
                const enabled = typeof r.enabled === 'boolean' ? r.enabled : false;
                this.ack(r, r.type, { ok: true, enabled });
                this.metronome.enabled = enabled;
                this.post({ type: 'metronomeState', ...this.metronome });
            }),
            'metronome:setVolume': withReceipt((r) => {
                const volume = typeof r.volume === 'number' ? Math.fround(r.volume) : 1;
                this.ack(r, r.type, { ok: true, volume });
                this.metronome.volume = volume;
                this.post({ type: 'metronomeState', ...this.metronome });
            }),
            fireCell: withReceipt((r) => this.cellRequest(r, (t, s) => this.fireCell(t, s))),
            recordCell: withReceipt((r) => this.cellRequest(r, (t, s) => this.recordCell(t, s))),
            stopTrack: withReceipt((r) => this.trackRequest(r, (t) => this.stopTrack(t))),
            fireScene: withReceipt((r) => this.sceneRequest(r, (s) => this.fireScene(s))),
            stopScene: withReceipt((r) => this.sceneRequest(r, (s) => this.stopScene(s))),
            recordScene: withReceipt((r) => this.sceneRequest(r, (s) => this.recordScene(s))),
            addAudioClipFromDrop: withReceipt((r) => this.dropAudioClip(r)),
        };
    }

    /** The request frame's track reference: an integer id, "t<N>", or a decimal text. */
    resolveTrackId(value) {
        if (typeof value === 'number') return Number.isInteger(value) && value >= 0 ? value : -1;
        if (typeof value !== 'string' || value === '') return -1;
        if (value === 'master' || value === 'MASTER') return -2;
        if (/^[tT]/.test(value) && value.length >= 2) {
            const n = parseInt(value.slice(1), 10);
            const track = Number.isFinite(n) && n >= 1 ? this.tracks[n - 1] : undefined;
            return track ? track.id : -1;
        }
        const n = parseInt(value, 10);
        return Number.isFinite(n) && n >= 0 ? n : -1;
    }

    echoes(r) {
        return {
            trackId: 'trackId' in r ? r.trackId : '',
            sceneId: typeof r.sceneId === 'string' ? r.sceneId : '',
            reqId: typeof r.reqId === 'number' ? r.reqId : 0,
            t0Ms: typeof r.t0Ms === 'number' ? r.t0Ms : 0,
        };
    }

    cellRequest(r, apply) {
        const echo = this.echoes(r);
        const id = this.resolveTrackId(r.trackId);
        const scene = ParseSceneId(echo.sceneId);
        const track = this.tracks.find((t) => t.id === id);
        let error = '';
        if (id < 0) error = 'invalidTrackId';
        else if (scene < 0) error = 'invalidSceneId';
        else if (!track) error = 'trackNotFound';
        else if (scene >= track.cells.length) error = 'sceneNotFound';
        this.ack(r, r.type, error ? { ok: false, error, ...echo } : { ok: true, ...echo });
        if (!error) apply(track, scene);
    }

    trackRequest(r, apply) {
        const trackId = 'trackId' in r ? r.trackId : '';
        const id = this.resolveTrackId(r.trackId);
        const track = this.tracks.find((t) => t.id === id);
        const error = id < 0 ? 'invalidTrackId' : !track ? 'trackNotFound' : '';
        this.ack(r, r.type, error ? { ok: false, error, trackId } : { ok: true, trackId });
        if (!error) apply(track);
    }

    sceneRequest(r, apply) {
        const sceneId = typeof r.sceneId === 'string' ? r.sceneId : '';
        const scene = ParseSceneId(sceneId);
        if (scene < 0) {
            this.ack(r, r.type, { ok: false, sceneId, reason: 'invalid-scene' });
            return;
        }
        this.ack(r, r.type, { ok: true, sceneId });
        if (scene < this.sceneNames.length) apply(scene);
    }

    /**
     * A dropped audio file: checked in the program's order of checks, "decoded" (the name must say
     * WAV, FLAC or MP3, and a WAV must start like one), then added to the cell a moment later, as
     * the core thread would. The clip is named by the path the file was stored under.
     */
    dropAudioClip(r) {
        const text = (key) => (typeof r[key] === 'string' ? r[key] : '');
        const echo = { trackId: text('trackId'), sceneId: text('sceneId'), fileName: text('fileName'), where: text('where') };
        const fail = (error) => this.ack(r, r.type, { ok: false, error, ...echo });
        const id = this.resolveTrackId(echo.trackId);
        const scene = ParseSceneId(echo.sceneId);
        if (id < 0 || scene < 0) return fail('invalidTargetIds');
        const track = this.tracks.find((t) => t.id === id);
        if (!track) return fail('trackNotFound');
        const dataUrl = text('dataUrl');
        const comma = dataUrl.indexOf(',');
        if (comma < 0) return fail('invalidDataUrl');
        const base64 = dataUrl.slice(comma + 1);
        if (!/^[A-Za-z0-9+/]*={0,2}$/.test(base64)) return fail('base64DecodeFailed');
        const bytes = Buffer.from(base64, 'base64');
        const name = echo.fileName.split(/[\\/]/).pop().replace(/^[A-Za-z]:/, '');
        if (!name) return fail('cannotOpenOutputFile');
        const ext = /\.([^.]+)$/.exec(name)?.[1].toLowerCase() ?? '';
        const looksLikeWav = bytes.length > 44 && bytes.toString('latin1', 0, 4) === 'RIFF' && bytes.toString('latin1', 8, 12) === 'WAVE';
        if (!['wav', 'flac', 'mp3'].includes(ext) || bytes.length === 0 || (ext === 'wav' && !looksLikeWav)) return fail('audioDecodeFailed');
        this.ack(r, r.type, { ok: true, ...echo });
        setTimeout(() => {
            // Like the core thread: a scene row that does not exist gets nothing, and says nothing.
            if (scene >= track.cells.length) return;
            track.cells[scene].push({ id: this.nextLayerId++, name: `Layer ${track.cells[scene].length + 1}`, clipName: `/tmp/QuillvarDrop/${name}`, recording: false });
            this.postLayers(track, scene);
            this.postTrack(track);
        }, 20);
    }

    setSwing(r) {
        let ratio;
        if ('ratio' in r) ratio = typeof r.ratio === 'number' ? r.ratio : 0.5;
        else {
            const amount = typeof r.swing === 'number' ? r.swing : 0;
            ratio = Math.min(1, Math.max(0, amount)) / 6 + 0.5;
        }
        ratio = Math.fround(Math.min(0.75, Math.max(0.5, ratio)));
        const resolution = Math.min(2, Math.max(0, Math.trunc(typeof r.resolution === 'number' ? r.resolution : 0)));
        this.ack(r, r.type, { ok: true, ratio, resolution });
        this.swing = { ratio, resolution };
        this.post({ type: 'globalMidiSwing', ratio, resolution, swing: Math.min(1, Math.max(0, (ratio - 0.5) * 6)) });
    }

    // ---- session documents and states ----

    sendSession(fullReset) {
        this.post({
            type: 'sessionInit',
            projectSessionGeneration: this.projectGeneration,
            fullReset,
            tracks: this.tracks.map((t, i) => ({
                id: `t${i + 1}`,
                index: i,
                internalTrackId: t.id,
                name: t.name,
                quantizeMode: t.quantizeMode,
                contentType: t.contentType,
                armed: t.armed,
                muted: false,
                solo: false,
                currentScene: t.currentScene,
                volume: 1,
                cellStopButtons: t.cells.map(() => false),
            })),
            scenes: this.sceneNames.map((name, i) => ({ id: SceneIdOf(i), index: i, name })),
            globalMidiSwingRatio: this.swing.ratio,
            globalMidiSwingResolution: this.swing.resolution,
            globalMidiSwing: Math.min(1, Math.max(0, (this.swing.ratio - 0.5) * 6)),
            globalTimeStretchEnabled: false,
            transportEpoch: 1,
            currentScene: this.currentScene,
            currentSceneId: SceneIdOf(this.currentScene),
            pendingSceneIndex: this.pendingScene,
            pendingSceneId: this.pendingScene >= 0 ? SceneIdOf(this.pendingScene) : '',
            hasPendingSceneLaunch: this.pendingScene >= 0,
            uiBus: { cmdDropped: 0, evtDropped: 0 },
        });
        this.tracks.forEach((t) => t.cells.forEach((_, s) => this.postLayers(t, s)));
        this.tracks.forEach((t) => this.postTrack(t));
        this.postTransport(true);
        this.post({ type: 'metronomeState', ...this.metronome });
        this.postSceneState();
    }

    trackRef(track) {
        return `t${this.tracks.indexOf(track) + 1}`;
    }

    postTrack(t) {
        this.post({
            type: 'trackState',
            trackId: this.trackRef(t),
            name: t.name,
            isPlaying: t.isPlaying,
            isRecording: t.isRecording,
            isTriggeredForPlaying: t.trigPlay,
            isTriggeredForRecording: t.trigRecord,
            pendingCellScene: t.pendingCellScene,
            currentScene: t.currentScene,
            numLayers: t.cells[t.currentScene]?.length ?? 0,
            currentLayerId: -1,
            armed: t.armed,
            muted: false,
            solo: false,
            quantizeMode: t.quantizeMode,
        });
    }

    postLayers(t, s) {
        this.post({
            type: 'sceneLayersChanged',
            trackId: this.trackRef(t),
            sceneId: SceneIdOf(s),
            mode: 'Multi',
            layers: t.cells[s].map((l) => {
                const playing = t.isPlaying && t.currentScene === s && !l.recording;
                // Every clip of the mock is a two-bar loop that starts on a bar line.
                return { id: l.id, name: l.name, clipName: l.clipName, isPlaying: playing, playing, isRecording: l.recording, recording: l.recording, playbackBars: 2, audioPlaybackLoopBeats: 8 };
            }),
        });
    }

    postSceneState() {
        const has = this.pendingScene >= 0;
        this.post({
            type: 'sceneChanged',
            sceneIndex: this.currentScene,
            currentSceneIndex: this.currentScene,
            sceneId: SceneIdOf(this.currentScene),
            currentSceneId: SceneIdOf(this.currentScene),
            sceneChainCursor: 0,
            pendingSceneIndex: has ? this.pendingScene : -1,
            pendingSceneId: has ? SceneIdOf(this.pendingScene) : '',
            hasPendingSceneLaunch: has,
            hasPendingSceneChange: has && this.pendingScene !== this.currentScene,
            pendingSceneChainAuto: false,
            sceneRuntimeSerial: 1,
        });
    }

    postTransport(force) {
        const bar = Math.floor(this.barPosition);
        const phase = this.barPosition - bar;
        const beat = Math.min(3, Math.floor(phase * 4));
        const key = `${bar}:${beat}`;
        const now = this.now();
        if (!force && key === this.lastBeatKey && now - this.lastTransportPost < 50) return;
        if (!force && now - this.lastTransportPost < 16) return;
        this.lastBeatKey = key;
        this.lastTransportPost = now;
        this.post({
            type: 'stateChanged',
            what: 'transport',
            isPlaying: this.playing,
            playing: this.playing,
            isPaused: this.paused,
            paused: this.paused,
            isRecording: this.tracks.some((t) => t.isRecording),
            recording: this.tracks.some((t) => t.isRecording),
            bpm: this.bpm,
            transportEpoch: 1,
            bar,
            beat,
            eighth: Math.floor(phase * 8) % 2,
            phase,
            playheadBeat: 4 * bar + 4 * phase,
            loopEnabled: false,
            loopStart: 0,
            loopEnd: 0,
            sentAtMs: now,
        });
    }

    // ---- the launcher model ----

    fireCell(t, s) {
        const hasMaterial = t.cells[s].length > 0;
        if (t.isRecording && t.currentScene === s) {
            // Firing a recording cell ends the take at the next bar line.
            t.trigRecord = true;
            t.pendingCellScene = s;
        } else if (!hasMaterial) {
            if (t.armed) this.recordCell(t, s);
            return;
        } else if (t.trigPlay && t.pendingCellScene === s) {
            t.trigPlay = false; // a second fire cancels the pending launch
            t.pendingCellScene = -1;
        } else if (t.isPlaying && t.currentScene === s) {
            return; // stopping is left to the stop button
        } else {
            t.trigPlay = true;
            t.pendingCellScene = s;
        }
        this.postTrack(t);
    }

    recordCell(t, s) {
        t.trigRecord = true;
        t.trigPlay = false;
        t.pendingCellScene = s;
        this.postTrack(t);
    }

    stopTrack(t) {
        if (t.trigPlay || t.trigRecord) {
            t.trigPlay = t.trigRecord = false;
            t.pendingCellScene = -1;
        }
        if (!this.playing) this.stopNow(t);
        else t.pendingStop = t.isPlaying || t.isRecording;
        this.postTrack(t);
    }

    fireScene(s) {
        this.pendingScene = s;
        for (const t of this.tracks) {
            if (t.cells[s].length > 0) {
                t.trigPlay = true;
                t.trigRecord = false;
                t.pendingCellScene = s;
            } else if (t.isPlaying) t.pendingStop = true;
            this.postTrack(t);
        }
        this.postSceneState();
    }

    stopScene(s) {
        for (const t of this.tracks) if (t.currentScene === s) this.stopTrack(t);
    }

    recordScene(s) {
        for (const t of this.tracks) if (t.armed) this.recordCell(t, s);
    }

    stopNow(t) {
        if (t.isRecording) this.endTake(t);
        t.isPlaying = false;
        t.pendingStop = false;
        this.postLayers(t, t.currentScene);
    }

    endTake(t) {
        t.isRecording = false;
        for (const layer of t.cells[t.currentScene]) layer.recording = false;
    }

    /** Runs what waits for the bar line, as the engine's bar handler does. */
    barLine() {
        for (const t of this.tracks) {
            let changed = false;
            if (t.pendingStop) {
                this.stopNow(t);
                changed = true;
            }
            if (t.trigRecord) {
                const s = t.pendingCellScene;
                if (t.isRecording && t.currentScene === s) {
                    this.endTake(t);
                    t.isPlaying = true;
                } else {
                    if (t.isRecording) this.endTake(t);
                    t.currentScene = s;
                    t.cells[s].push({ id: this.nextLayerId++, name: `Take ${this.nextLayerId}`, clipName: '', recording: true });
                    t.isRecording = true;
                    t.isPlaying = true;
                }
                t.trigRecord = false;
                t.pendingCellScene = -1;
                this.postLayers(t, t.currentScene);
                changed = true;
            } else if (t.trigPlay) {
                const previous = t.currentScene;
                if (t.isRecording) this.endTake(t);
                t.currentScene = t.pendingCellScene;
                t.isPlaying = true;
                t.trigPlay = false;
                t.pendingCellScene = -1;
                if (previous !== t.currentScene) this.postLayers(t, previous);
                this.postLayers(t, t.currentScene);
                changed = true;
            }
            if (changed) this.postTrack(t);
        }
        if (this.pendingScene >= 0) {
            this.currentScene = this.pendingScene;
            this.pendingScene = -1;
            this.postSceneState();
        }
    }

    // ---- transport clock ----

    startTransport() {
        const wasStopped = !this.playing && !this.paused;
        this.playing = true;
        this.paused = false;
        this.lastTickMs = this.now();
        this.postTransport(true);
        // Starting from the top is a bar line: what was queued starts with the transport.
        if (wasStopped) this.barLine();
    }

    pauseTransport() {
        if (!this.playing) return;
        this.playing = false;
        this.paused = true;
        this.postTransport(true);
    }

    stopTransport() {
        this.playing = false;
        this.paused = false;
        this.barPosition = 0;
        this.pendingScene = -1;
        for (const t of this.tracks) {
            t.trigPlay = t.trigRecord = false;
            t.pendingCellScene = -1;
            if (t.isPlaying || t.isRecording) this.stopNow(t);
            this.postTrack(t);
        }
        this.postTransport(true);
        this.postSceneState();
    }

    setBpm(bpm) {
        this.bpm = Math.min(999, Math.max(1, bpm));
        this.post({ type: 'tempo', bpm: this.bpm });
        this.postTransport(true);
    }

    tap() {
        const now = this.now();
        this.taps = this.taps.filter((t) => now - t < 2500);
        this.taps.push(now);
        if (this.taps.length < 2) return;
        const span = (this.taps[this.taps.length - 1] - this.taps[0]) / (this.taps.length - 1);
        if (span > 0) this.setBpm(Math.round((60000 / span) * 100) / 100);
    }

    /** Advances the clock; called every few milliseconds by the server. */
    tick() {
        const now = this.now();
        const elapsed = now - this.lastTickMs;
        this.lastTickMs = now;
        if (this.playing) {
            const before = Math.floor(this.barPosition);
            this.barPosition += elapsed / 1000 / ((60 / this.bpm) * 4);
            if (Math.floor(this.barPosition) !== before) this.barLine();
            this.postTransport(false);
        }
    }

    /** Periodic status: meters and engine load. */
    status(nowSeconds) {
        const levels = this.tracks.map((t, i) => {
            const live = t.isPlaying || t.isRecording;
            const peak = live ? 0.35 + 0.3 * Math.abs(Math.sin(nowSeconds * 3.1 + i)) : 0;
            return { trackId: this.trackRef(t), peak, rms: peak * 0.6, peakL: peak, peakR: peak, rmsL: peak * 0.6, rmsR: peak * 0.6 };
        });
        const master = Math.max(0, ...levels.map((l) => l.peak));
        levels.push({ trackId: 'master', peak: master, rms: master * 0.6, peakL: master, peakR: master, rmsL: master * 0.6, rmsR: master * 0.6 });
        this.post({ type: 'trackMeters', levels });
        const load = this.playing ? 9 + 4 * Math.abs(Math.sin(nowSeconds)) : 2;
        this.post({ type: 'enginePerf', cpuLoad: load, cpuPeak: load >= 90, bufferDurationUs: 5805, engineUs: load * 58 });
    }
}
