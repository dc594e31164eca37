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

/** The mixer strip of a new track, in the engine's units (pan 0..1, EQ in dB). */
function FreshMix(contentType) {
    const audio = contentType !== 1;
    return {
        volume: 1,
        gain: 1,
        pan: 0.5,
        mon: 0.5,
        feedback: 1,
        muted: false,
        solo: false,
        pfl: false,
        reverse: false,
        reverseSyncMode: 0,
        continuousOverdub: false,
        monitorStyle: 0,
        monitorAutoBehavior: -1,
        fx: [0, 0, 0, 0],
        fxPreMask: 0,
        eq: [0, 0, 0],
        inChannels: audio ? [0, 1] : [],
        outChannels: [0, 1],
        outToMaster: true,
        midiInputDeviceName: '',
        midiInputDeviceId: -1,
        midiOutputMode: 0,
        playLock: false,
        // The feeding track's reference, -2 for the master bus, null for none.
        internalSource: null,
        internalTapPoint: 0,
    };
}

/** The MIDI input devices the mock offers to MIDI tracks. */
const MidiInputs = [
    { deviceId: 1, name: 'Mock Keys In' },
    { deviceId: 3, name: 'Mock Pads In' },
];

const Clamp01 = (v) => Math.min(1, Math.max(0, v));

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
        // The session history of the strip's edits: each entry holds the track's strip before and after.
        this.history = { undo: [], redo: [], revision: 0 };
        this.structureTimer = null;
        this.chain = { ids: [], enabled: false, autoEnabled: false, paused: false, loopEnabled: false, recordLoopEnabled: false, autoMode: 'SceneCycleBar', cursor: 0, activeStep: -1 };
        this.sceneSerial = 1;
        this.tracks = seeds.map((seed, i) =>
            this.newTrack(i + 1, seed.name, seed.contentType, 1, seed.armed, names.map((_, s) =>
                seed.clips[s] ? [{ id: this.nextLayerId++, name: `Layer ${s + 1}`, clipName: seed.clips[s], recording: false }] : [],
            )),
        );
    }

    newTrack(id, name, contentType, quantizeMode, armed, cells) {
        return {
            id,
            name,
            contentType,
            armed,
            quantizeMode,
            isPlaying: false,
            isRecording: false,
            trigPlay: false,
            trigRecord: false,
            pendingCellScene: -1,
            currentScene: 0,
            pendingStop: false,
            mix: FreshMix(contentType),
            undo: [],
            redo: [],
            cells,
        };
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
            fireTrack: withReceipt((r) => this.trackRequest(r, (t) => this.fireTrack(t))),
            fireScene: withReceipt((r) => this.sceneRequest(r, (s) => this.fireScene(s))),
            stopScene: withReceipt((r) => this.sceneRequest(r, (s) => this.stopScene(s))),
            recordScene: withReceipt((r) => this.sceneRequest(r, (s) => this.recordScene(s))),
            addAudioClipFromDrop: withReceipt((r) => this.dropAudioClip(r)),
            ...this.structureHandlers(withReceipt),
            ...this.mixerHandlers(withReceipt),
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

    // ---- the track strip and cell content ----

    /** The requests of the track strip, with the engine's replies; each change republishes the track. */
    mixerHandlers(withReceipt) {
        const value = (key, fallback) => (r) => (typeof r[key] === 'number' && Number.isFinite(r[key]) ? r[key] : fallback);
        const level = (key, convert, echo = (v) => Math.fround(convert(v))) => (r) => {
            const v = value('value', key === 'feedback' ? 1 : 0)(r);
            this.trackChange(r, { value: echo(v) }, (t) => (t.mix[key] = Math.fround(convert(v))));
        };
        const toggle = (key, replyKey) => (r) => this.trackToggle(r, replyKey, (t) => (t.mix[key] = !t.mix[key]), (t) => t.mix[key]);
        const handlers = {
            setTrackVolume: level('volume', (v) => (v > 0 ? v : 0)),
            setTrackGain: level('gain', (v) => (v > 0 ? v : 0)),
            setTrackPan: level('pan', (v) => (v + 1) * 0.5, (v) => v),
            setTrackFeedback: level('feedback', Clamp01),
            setTrackMon: (r) => {
                const mon = Math.fround(Clamp01(value('mon', 0.5)(r)));
                this.trackChange(r, { mon }, (t) => (t.mix.mon = mon), (t) => (t.contentType === 1 ? 'midiTrackDoesNotSupportLiveMonitorLevel' : ''));
            },
            setTrackMonitorStyle: (r) => {
                const mode = Number.isInteger(r.mode) ? r.mode : -1;
                const auto = Number.isInteger(r.autoBehavior) ? r.autoBehavior : -2;
                if (auto < -2 || auto > 1) return this.ack(r, r.type, { ok: false, error: 'invalidAutoBehavior' });
                if (mode < 0 || mode > 2) return this.ack(r, r.type, { ok: false, error: 'invalidMonitorStyle', trackId: 'trackId' in r ? r.trackId : '', mode });
                this.trackChange(r, { mode }, (t) => {
                    t.mix.monitorStyle = mode;
                    if (auto >= -1) t.mix.monitorAutoBehavior = auto;
                });
            },
            setTrackEq: (r) => this.indexedChange(r, 'band', 3, 'invalidBand', (t, band) => {
                const v = Math.fround(Clamp01(value('value', 0.5)(r)));
                t.mix.eq[band] = Math.fround((v - 0.5) * 36);
                return { value: v };
            }),
            setTrackFx: (r) => this.indexedChange(r, 'slot', 4, 'invalidSlot', (t, slot) => {
                const v = Math.fround(Clamp01(value('value', 0)(r)));
                t.mix.fx[slot] = v;
                return { value: v };
            }),
            setTrackFxPre: (r) => this.indexedChange(r, 'slot', 4, 'invalidSlot', (t, slot) => {
                const isPre = r.isPre === true;
                t.mix.fxPreMask = isPre ? t.mix.fxPreMask | (1 << slot) : t.mix.fxPreMask & ~(1 << slot);
                return { isPre };
            }),
            setTrackInputChannels: (r) => {
                const channels = Array.isArray(r.channels) ? r.channels.filter(Number.isInteger) : [];
                this.trackChange(r, { channels }, (t) => (t.mix.inChannels = channels), (t) => (t.contentType === 1 ? 'midiTrackDoesNotAcceptAudioInputRouting' : ''));
            },
            setTrackOutputChannels: (r) => {
                const channels = Array.isArray(r.channels) ? r.channels.filter(Number.isInteger) : [];
                this.trackChange(r, { channels }, (t) => {
                    const toMaster = channels.length >= 2 && channels[0] === -1 && channels[1] === -1;
                    t.mix.outToMaster = toMaster;
                    if (!toMaster) t.mix.outChannels = channels;
                });
            },
            setTrackMidiInputDevice: (r) => {
                const track = this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId));
                if (!track) return this.ack(r, r.type, { ok: false, error: 'trackNotFound' });
                let deviceId = Number.isInteger(r.deviceId) ? r.deviceId : -1;
                let deviceName = typeof r.deviceName === 'string' ? r.deviceName : '';
                const byId = MidiInputs.find((d) => d.deviceId === deviceId);
                if (deviceId >= 0 && !byId) deviceId = -1;
                else if (byId && !deviceName) deviceName = byId.name;
                if (deviceId < 0 && deviceName) deviceId = MidiInputs.find((d) => d.name === deviceName)?.deviceId ?? -1;
                track.mix.midiInputDeviceName = deviceName;
                track.mix.midiInputDeviceId = deviceId;
                this.ack(r, r.type, { ok: true, trackId: this.trackRef(track), deviceName, deviceId });
                this.postTrack(track);
            },
            setTrackMidiOutputMode: (r) => {
                const track = this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId));
                if (!track) return this.ack(r, r.type, { ok: false, error: 'trackNotFound' });
                const mode = Math.min(3, Math.max(0, Number.isInteger(r.mode) ? r.mode : 0));
                track.mix.midiOutputMode = mode;
                this.ack(r, r.type, { ok: true, trackId: this.trackRef(track), mode });
                this.postTrack(track);
            },
            'track:setReverseMode': (r) => {
                const track = this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId));
                if (!track || !(r.mode === 0 || r.mode === 1)) return this.ack(r, r.type, { ok: false, error: 'invalidTrackOrMode' });
                track.mix.reverseSyncMode = r.mode;
                this.ack(r, r.type, { ok: true, trackId: r.trackId, mode: r.mode, error: '' });
                this.postTrack(track);
            },
            toggleTrackMute: toggle('muted', 'muted'),
            toggleTrackSolo: toggle('solo', 'solo'),
            toggleTrackPfl: toggle('pfl', 'pfl'),
            toggleTrackContinuousOverdub: toggle('continuousOverdub', 'continuousOverdub'),
            toggleTrackPlayLock: toggle('playLock', 'playLock'),
            setTrackName: (r) => {
                const name = typeof r.name === 'string' ? r.name : '';
                const reply = { trackId: 'trackId' in r ? r.trackId : '', name, ok: true, accepted: false, applied: false, publishPending: false };
                if (name === '') return this.ack(r, r.type, reply);
                const track = this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId));
                if (!track) return this.ack(r, r.type, { ...reply, ok: false, error: 'trackNotFound' });
                this.ack(r, r.type, { ...reply, accepted: true, publishPending: true });
                this.recordEdit(r.type, track, () => (track.name = name), 'Rename Track');
                this.postTrack(track);
            },
            'track:setInternalInputRouting': (r) => {
                const trackId = 'trackId' in r ? r.trackId : '';
                const track = this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId));
                if (!track) return this.ack(r, r.type, { ok: false, error: 'invalidTrackId' });
                const source = r.sourceTrackId === undefined || r.sourceTrackId === null ? -1 : r.sourceTrackId === 'master' || r.sourceTrackId === -2 ? -2 : this.resolveTrackId(r.sourceTrackId);
                const from = this.tracks.find((t) => t.id === source);
                this.recordEdit(r.type, track, () => {
                    // Like the engine: the master bus feeds only record/monitor tracks, and the mock has none.
                    track.mix.internalSource = from && from !== track ? this.trackRef(from) : null;
                    track.mix.internalTapPoint = Number.isInteger(r.tapPoint) ? r.tapPoint : 0;
                });
                this.ack(r, r.type, { ok: true, trackId });
                this.postTrack(track);
            },
            toggleTrackReverse: (r) => this.trackToggle(r, 'reverse', (t) => (t.mix.reverse = typeof r.reverse === 'boolean' ? r.reverse : !t.mix.reverse), (t) => t.mix.reverse),
            toggleTrackArm: (r) => this.toggleArm(r),
            toggleGlobalContinuousOverdub: (r) => {
                const all = this.tracks.every((t) => t.mix.continuousOverdub);
                this.ack(r, r.type, { ok: true });
                for (const t of this.tracks) {
                    t.mix.continuousOverdub = !all;
                    this.postTrack(t);
                }
            },
            sessionUndo: (r) => {
                this.ack(r, r.type, { ok: true });
                this.historyStep(false, 1);
            },
            sessionRedo: (r) => {
                this.ack(r, r.type, { ok: true });
                this.historyStep(true, 1);
            },
            sessionHistoryJump: (r) => {
                const whole = (v) => Number.isInteger(v) && v >= 0;
                if (!whole(r.steps) || !whole(r.revision) || !whole(r.sessionGeneration)) return this.ack(r, r.type, { ok: false, error: 'invalidHistoryRequest' });
                if (r.steps === 0 || r.steps > 128) return this.ack(r, r.type, { ok: false, error: 'invalidStepCount' });
                if ('redo' in r && typeof r.redo !== 'boolean') return this.ack(r, r.type, { ok: false, error: 'invalidDirection' });
                this.ack(r, r.type, { ok: true });
                const side = r.redo === true ? this.history.redo : this.history.undo;
                // A jump from a history that changed meanwhile, or past its end, only republishes it.
                if (r.revision !== this.history.revision || r.sessionGeneration !== this.projectGeneration || r.steps > side.length) return this.postHistory();
                this.historyStep(r.redo === true, r.steps);
            },
            cellClear: (r) => this.clearCell(r),
            trackClear: (r) => this.trackContent(r, (t) => this.remember(t, t.cells.map((_, s) => s))),
            trackUndo: (r) => this.trackContent(r, (t) => this.undoRedo(t, t.undo, t.redo)),
            trackRedo: (r) => this.trackContent(r, (t) => this.undoRedo(t, t.redo, t.undo)),
        };
        return Object.fromEntries(Object.entries(handlers).map(([type, fn]) => [type, withReceipt(fn)]));
    }

    /** A value request: the track by id or position, the reply's own fields, the change, a republish. */
    trackChange(r, fields, apply, refuse = () => '') {
        const trackId = 'trackId' in r ? r.trackId : '';
        let id = this.resolveTrackId(r.trackId);
        if ((r.trackId === undefined || r.trackId === null) && Number.isInteger(r.trackIndex)) id = this.tracks[r.trackIndex]?.id ?? -1;
        const track = this.tracks.find((t) => t.id === id);
        const error = !track ? 'trackNotFound' : refuse(track);
        this.ack(r, r.type, error ? { ok: false, error, trackId, ...fields } : { ok: true, trackId, ...fields });
        if (error) return;
        this.recordEdit(r.type, track, () => apply(track));
        this.postTrack(track);
    }

    indexedChange(r, key, count, invalid, apply) {
        const index = Number.isInteger(r[key]) ? r[key] : -1;
        if (index < 0 || index >= count) return this.ack(r, r.type, { ok: false, error: invalid, trackId: 'trackId' in r ? r.trackId : '', [key]: index });
        const track = this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId));
        if (!track) return this.ack(r, r.type, { ok: false, error: 'trackNotFound', trackId: 'trackId' in r ? r.trackId : '', [key]: index });
        let fields;
        this.recordEdit(r.type, track, () => (fields = apply(track, index)));
        this.ack(r, r.type, { ok: true, trackId: r.trackId, [key]: index, ...fields });
        this.postTrack(track);
    }

    trackToggle(r, replyKey, apply, read) {
        const trackId = 'trackId' in r ? r.trackId : '';
        const id = this.resolveTrackId(r.trackId);
        const track = this.tracks.find((t) => t.id === id);
        const error = id < 0 ? 'invalidTrackId' : !track ? 'trackNotFound' : '';
        if (error) return this.ack(r, r.type, { ok: false, error, trackId, [replyKey]: false });
        this.recordEdit(r.type, track, () => apply(track));
        this.ack(r, r.type, { ok: true, trackId, [replyKey]: read(track) });
        this.postTrack(track);
    }

    toggleArm(r) {
        const trackId = 'trackId' in r ? r.trackId : '';
        let track = this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId));
        if (!track && (r.trackId === undefined || r.trackId === null) && Number.isInteger(r.trackIndex)) track = this.tracks[r.trackIndex];
        if (!track) return this.ack(r, r.type, { ok: false, error: 'trackNotFound', trackId });
        this.recordEdit(r.type, track, () => (track.armed = !track.armed));
        this.ack(r, r.type, { ok: true, trackId, armed: track.armed });
        this.postTrack(track);
    }

    clearCell(r) {
        const trackId = 'trackId' in r ? r.trackId : '';
        const sceneId = typeof r.sceneId === 'string' ? r.sceneId : '';
        const id = this.resolveTrackId(r.trackId);
        const scene = ParseSceneId(sceneId);
        const track = this.tracks.find((t) => t.id === id);
        let error = '';
        if (id < 0) error = 'invalidTrackId';
        else if (scene < 0) error = 'invalidSceneId';
        else if (!track || scene >= track.cells.length) error = 'sceneNotFound';
        if (error) return this.ack(r, r.type, { ok: false, error, trackId, sceneId });
        this.ack(r, r.type, { ok: true, trackId, sceneId, accepted: true, applied: false, publishPending: true });
        this.remember(track, [scene]);
    }

    trackContent(r, apply) {
        const trackId = 'trackId' in r ? r.trackId : '';
        const id = this.resolveTrackId(r.trackId);
        const track = this.tracks.find((t) => t.id === id);
        const error = id < 0 ? 'invalidTrackId' : !track ? 'trackNotFound' : '';
        this.ack(r, r.type, error ? { ok: false, error, trackId } : { ok: true, trackId });
        if (!error) apply(track);
    }

    /** Empties cells of a track, keeping what they held so that the track's undo brings it back. */
    remember(t, scenes) {
        const held = scenes.filter((s) => t.cells[s].length > 0);
        if (held.length === 0) return this.postTrack(t);
        if (t.isRecording && held.includes(t.currentScene)) this.endTake(t);
        if (held.includes(t.currentScene)) t.isPlaying = false;
        t.undo.push(held.map((s) => ({ scene: s, before: t.cells[s], after: [] })));
        t.redo = [];
        for (const s of held) {
            t.cells[s] = [];
            this.postLayers(t, s);
        }
        this.postTrack(t);
    }

    undoRedo(t, from, to) {
        const step = from.pop();
        if (step) {
            for (const c of step) {
                t.cells[c.scene] = from === t.undo ? c.before : c.after;
                this.postLayers(t, c.scene);
            }
            to.push(step);
        }
        this.postTrack(t);
    }

    /** Runs an edit of a track's strip and files it in the session history, as the core thread does. */
    recordEdit(type, track, edit, label) {
        const snapshot = () => JSON.parse(JSON.stringify({ mix: track.mix, armed: track.armed, name: track.name }));
        const before = snapshot();
        edit();
        const after = snapshot();
        if (JSON.stringify(before) === JSON.stringify(after)) return;
        const text = label ?? type.replace(/^set|^toggle/, (w) => (w === 'set' ? 'Set' : 'Toggle')).replace(/([a-z])([A-Z])/g, '$1 $2');
        this.history.undo.push({ text, track, before, after });
        this.history.redo = [];
        this.postHistory();
    }

    /** Undoes (or redoes) `steps` entries and republishes the tracks they touched and the history. */
    historyStep(redo, steps) {
        const from = redo ? this.history.redo : this.history.undo;
        const to = redo ? this.history.undo : this.history.redo;
        const touched = new Set();
        for (let i = 0; i < steps && from.length > 0; i++) {
            const entry = from.pop();
            const state = JSON.parse(JSON.stringify(redo ? entry.after : entry.before));
            entry.track.mix = state.mix;
            entry.track.armed = state.armed;
            entry.track.name = state.name;
            touched.add(entry.track);
            to.push(entry);
        }
        for (const t of touched) this.postTrack(t);
        this.postHistory();
    }

    postHistory() {
        const h = this.history;
        h.revision += 1;
        const entries = (list) => [...list].reverse().map((e) => ({ text: e.text, steps: 1 }));
        this.post({
            type: 'sessionHistoryState',
            canUndo: h.undo.length > 0,
            canRedo: h.redo.length > 0,
            undoText: h.undo.length > 0 ? `Undo ${h.undo[h.undo.length - 1].text}` : 'Undo',
            redoText: h.redo.length > 0 ? `Redo ${h.redo[h.redo.length - 1].text}` : 'Redo',
            revision: h.revision,
            sessionGeneration: this.projectGeneration,
            undoEntries: entries(h.undo),
            redoEntries: entries(h.redo),
        });
    }

    postMidiRouting() {
        this.post({ type: 'midiRoutingChanged', midiTrackInputs: MidiInputs, selectedMidiInput: '', selectedMidiOutput: '', inputOk: true, outputOk: true, changed: false });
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

    // ---- session structure ----
    //
    // Like the engine: each request is checked and answered at once, the change is made a moment
    // later, and the page hears of it through one session document however many changes came
    // close together.

    structureHandlers(withReceipt) {
        const int = (r, key, fallback) => (typeof r[key] === 'number' && Number.isFinite(r[key]) ? Math.trunc(r[key]) : fallback);
        const echo = (r) => ('trackId' in r ? r.trackId : '');
        const later = (fn) => setTimeout(() => {
            fn();
            this.structureChanged();
        }, 5);
        return {
            addTrack: withReceipt((r) => {
                const isRm = r.isRecordMonitor === true;
                const contentType = isRm ? 2 : int(r, 'contentType', 0) === 1 ? 1 : 0;
                const insertIndex = int(r, 'insertIndex', -1) >= 0 ? int(r, 'insertIndex', -1) : int(r, 'insertAfterIndex', -1) >= 0 ? int(r, 'insertAfterIndex', -1) + 1 : -1;
                const quantizeMode = int(r, 'quantizeMode', 0);
                const id = Math.max(-1, ...this.tracks.map((t) => t.id)) + 1;
                const base = { trackId: 'trackId' in r ? r.trackId : 't-1', trackIdInt: id, quantizeMode, insertIndex };
                this.ack(r, r.type, { ok: true, accepted: true, applied: false, publishPending: true, ...base });
                later(() => {
                    const kind = contentType === 1 ? 'MIDI' : contentType === 2 ? 'Rec/Mon' : 'Audio';
                    const track = this.newTrack(id, `${kind} ${id}`, contentType, quantizeMode, false, this.sceneNames.map(() => []));
                    const at = insertIndex < 0 || insertIndex > this.tracks.length ? this.tracks.length : insertIndex;
                    this.tracks.splice(at, 0, track);
                });
            }),
            deleteTrack: withReceipt((r) => {
                const trackIndex = int(r, 'trackIndex', -1);
                const base = { trackId: echo(r), trackIndex };
                const byId = 'trackId' in r && r.trackId !== null;
                const byIndex = 'trackIndex' in r && r.trackIndex !== null;
                const idSide = byId ? this.tracks.find((t) => t.id === this.resolveTrackId(r.trackId))?.id ?? -1 : -1;
                const indexSide = byIndex ? this.tracks[trackIndex]?.id ?? -1 : -1;
                let error = '';
                let resolved = -1;
                if (byId && byIndex) {
                    if (idSide >= 0 && idSide === indexSide) resolved = idSide;
                    else error = 'trackTargetMismatch';
                } else if (byId || byIndex) {
                    resolved = byId ? idSide : indexSide;
                    if (resolved < 0) error = 'trackNotFound';
                } else error = 'missingTrackTarget';
                if (error) {
                    const extra = {};
                    if (byId) extra.resolvedTrackIdFromTrackId = idSide;
                    if (byIndex) extra.resolvedTrackIdFromTrackIndex = indexSide;
                    return this.ack(r, r.type, { ok: false, error, ...base, ...extra });
                }
                this.ack(r, r.type, { ok: true, ...base, resolvedTrackId: resolved });
                later(() => {
                    this.tracks = this.tracks.filter((t) => t.id !== resolved);
                    this.renumberTracks();
                });
            }),
            duplicateTrack: withReceipt((r) => {
                const id = this.resolveTrackId(r.trackId);
                const insertIndex = int(r, 'insertIndex', -1);
                if (id < 0) return this.ack(r, r.type, { ok: false, error: 'invalidTrackId', trackId: echo(r) });
                const source = this.tracks.find((t) => t.id === id);
                if (!source) return this.ack(r, r.type, { ok: false, error: 'trackNotFound', trackId: echo(r) });
                this.ack(r, r.type, { ok: true, trackId: echo(r), insertIndex });
                later(() => {
                    const copyId = Math.max(...this.tracks.map((t) => t.id)) + 1;
                    const cells = source.cells.map((layers) => layers.map((l) => ({ ...l, id: this.nextLayerId++, recording: false })));
                    const copy = this.newTrack(copyId, `${source.name} copy`, source.contentType, source.quantizeMode, false, cells);
                    const from = this.tracks.indexOf(source);
                    const at = insertIndex < 0 || insertIndex > this.tracks.length ? from + 1 : insertIndex;
                    this.tracks.splice(at, 0, copy);
                });
            }),
            reorderTracks: withReceipt((r) => {
                const fromIndex = int(r, 'fromIndex', -1);
                const toIndex = int(r, 'toIndex', -1);
                const n = this.tracks.length;
                const valid = n >= 2 && fromIndex >= 0 && fromIndex < n && toIndex >= 0 && toIndex < n && fromIndex !== toIndex;
                if (!valid) return this.ack(r, r.type, { ok: false, error: 'invalidTrackIndexes', fromIndex, toIndex });
                this.ack(r, r.type, { ok: true, fromIndex, toIndex });
                later(() => {
                    const [moved] = this.tracks.splice(fromIndex, 1);
                    this.tracks.splice(toIndex, 0, moved);
                    this.renumberTracks();
                });
            }),
            setTrackQuantizeMode: withReceipt((r) => this.setQuantizeMode(r)),
            convertTrackToQModeMulti: withReceipt((r) => this.setQuantizeMode(r)),
            convertMidiTrackToAudio: withReceipt((r) => {
                const id = 'trackId' in r && r.trackId !== null ? this.resolveTrackId(r.trackId) : this.tracks[int(r, 'trackIndex', -1)]?.id ?? -1;
                const track = this.tracks.find((t) => t.id === id);
                if (!track) return this.ack(r, r.type, { ok: false, error: 'trackNotFound', trackId: echo(r) });
                this.ack(r, r.type, { ok: true, trackId: echo(r) });
                if (track.contentType === 1) later(() => (track.contentType = 0));
            }),
            setTrackName: withReceipt((r) => {
                const name = typeof r.name === 'string' ? r.name : '';
                const reply = { trackId: echo(r), name, ok: true, accepted: false, applied: false, publishPending: false };
                if (name === '') return this.ack(r, r.type, reply);
                const id = 'trackId' in r && r.trackId !== null ? this.resolveTrackId(r.trackId) : this.tracks[int(r, 'trackIndex', -1)]?.id ?? -1;
                const track = this.tracks.find((t) => t.id === id);
                if (!track) return this.ack(r, r.type, { ...reply, ok: false, error: 'trackNotFound' });
                this.ack(r, r.type, { ...reply, accepted: true, publishPending: true });
                setTimeout(() => {
                    this.recordEdit(r.type, track, () => (track.name = name), 'Rename Track');
                    this.postTrack(track);
                }, 5);
            }),
            addScene: withReceipt((r) => {
                this.ack(r, r.type, { ok: true, totalScenes: Math.max(this.sceneNames.length + 1, 1) });
                later(() => {
                    this.sceneNames.push(`Scene ${this.sceneNames.length + 1}`);
                    for (const t of this.tracks) t.cells.push([]);
                });
            }),
            deleteScene: withReceipt((r) => {
                const sceneIndex = int(r, 'sceneIndex', -1);
                const total = this.sceneNames.length;
                if (total < 2) return this.ack(r, r.type, { ok: false, error: 'cannotDeleteLastScene', sceneIndex, totalScenes: total });
                if (sceneIndex < 0 || sceneIndex >= total) return this.ack(r, r.type, { ok: false, error: 'invalidSceneIndex', sceneIndex, totalScenes: total });
                this.ack(r, r.type, { ok: true, sceneIndex });
                later(() => {
                    this.sceneNames.splice(sceneIndex, 1);
                    for (const t of this.tracks) {
                        t.cells.splice(sceneIndex, 1);
                        if (t.currentScene >= t.cells.length) t.currentScene = t.cells.length - 1;
                    }
                    if (this.currentScene >= this.sceneNames.length) this.currentScene = this.sceneNames.length - 1;
                });
            }),
            copyScene: withReceipt((r) => {
                const fromIndex = int(r, 'fromIndex', -1);
                const toIndex = int(r, 'toIndex', -1);
                const overwrite = r.overwrite === true;
                const total = this.sceneNames.length;
                const base = { fromIndex, toIndex, overwrite };
                const valid = total >= 1 && fromIndex >= 0 && fromIndex < total && toIndex >= 0 && (overwrite ? toIndex < total && toIndex !== fromIndex : toIndex <= total);
                if (!valid) return this.ack(r, r.type, { ok: false, error: 'invalidSceneIndexes', ...base, totalScenes: total });
                this.ack(r, r.type, { ok: true, ...base });
                later(() => {
                    const copyOf = (t) => t.cells[fromIndex].map((l) => ({ ...l, id: this.nextLayerId++, recording: false }));
                    if (overwrite) {
                        for (const t of this.tracks) t.cells[toIndex] = copyOf(t);
                    } else {
                        const name = `${this.sceneNames[fromIndex] || `Scene ${fromIndex + 1}`} copy`;
                        for (const t of this.tracks) t.cells.splice(toIndex, 0, copyOf(t));
                        this.sceneNames.splice(toIndex, 0, name);
                    }
                });
            }),
            reorderScenes: withReceipt((r) => {
                const fromIndex = int(r, 'fromIndex', -1);
                const toIndex = int(r, 'toIndex', -1);
                const total = this.sceneNames.length;
                const valid = fromIndex >= 0 && fromIndex < total && toIndex >= 0 && toIndex < total && fromIndex !== toIndex;
                if (!valid) return this.ack(r, r.type, { ok: false, error: 'invalidSceneIndexes', fromIndex, toIndex, totalScenes: total });
                this.ack(r, r.type, { ok: true, fromIndex, toIndex });
                later(() => {
                    const move = (list) => list.splice(toIndex, 0, list.splice(fromIndex, 1)[0]);
                    move(this.sceneNames);
                    for (const t of this.tracks) move(t.cells);
                });
            }),
            setSceneName: withReceipt((r) => {
                const sceneId = typeof r.sceneId === 'string' ? r.sceneId : '';
                const name = typeof r.name === 'string' ? r.name : '';
                const index = ParseSceneId(sceneId);
                const flags = { ok: false, accepted: false, applied: false, publishPending: false, sceneId, name };
                if (index < 0 || index >= this.sceneNames.length) return this.ack(r, r.type, { ...flags, error: 'invalidSceneIndex', totalScenes: this.sceneNames.length });
                if (name === '') return this.ack(r, r.type, { ...flags, error: 'emptyName' });
                this.ack(r, r.type, { ...flags, ok: true, accepted: true, publishPending: true });
                later(() => (this.sceneNames[index] = name));
            }),
            setSceneChainIds: withReceipt((r) => {
                const ids = Array.isArray(r.sceneChainIds) ? r.sceneChainIds.filter((v) => typeof v === 'string') : [];
                this.chain.ids = ids;
                this.ack(r, r.type, { ok: true, sceneChainIds: ids, ...this.chainSwitches(), sceneRuntimeSerial: this.sceneSerial });
            }),
            setSceneChainState: withReceipt((r) => {
                const c = this.chain;
                const pick = (key, type, fallback) => (typeof r[key] === type ? r[key] : fallback);
                const sent = {
                    sceneChainEnabled: pick('sceneChainEnabled', 'boolean', c.enabled),
                    sceneChainAutoEnabled: pick('sceneChainAutoEnabled', 'boolean', c.autoEnabled),
                    sceneChainLoopEnabled: pick('sceneChainLoopEnabled', 'boolean', c.loopEnabled),
                    sceneChainRecordLoopEnabled: pick('sceneChainRecordLoopEnabled', 'boolean', c.recordLoopEnabled),
                    sceneChainAutoMode: pick('sceneChainAutoMode', 'string', c.autoMode),
                    sceneChainCursor: pick('sceneChainCursor', 'number', this.chainCursor()),
                };
                Object.assign(c, {
                    enabled: sent.sceneChainEnabled,
                    autoEnabled: sent.sceneChainAutoEnabled,
                    loopEnabled: sent.sceneChainLoopEnabled,
                    recordLoopEnabled: sent.sceneChainRecordLoopEnabled,
                    autoMode: sent.sceneChainAutoMode === 'SceneCycle' ? 'SceneCycleBar' : sent.sceneChainAutoMode,
                    cursor: sent.sceneChainCursor,
                });
                this.ack(r, r.type, { ok: true, ...sent, sceneChainPaused: c.paused, sceneRuntimeSerial: this.sceneSerial });
            }),
            setSceneChainPaused: withReceipt((r) => {
                this.chain.paused = r.paused === true;
                this.ack(r, r.type, { ok: true, sceneChainPaused: this.chain.paused, sceneRuntimeSerial: this.sceneSerial });
            }),
            rewindSceneChain: withReceipt((r) => {
                if (this.validSteps().length === 0) return this.ack(r, r.type, { ok: false, reason: 'empty' });
                this.chain.cursor = 0;
                this.ack(r, r.type, { ok: true, sceneChainCursor: 0, sceneRuntimeSerial: this.sceneSerial });
                this.postSceneState();
            }),
            fireSceneChain: withReceipt((r) => this.fireChainStep(r, this.chainCursor(), false)),
            fireSceneChainStep: withReceipt((r) => this.fireChainStep(r, int(r, 'stepIndex', -1), true)),
        };
    }

    /**
     * As the engine does after a move or a delete: an ordinary track's id becomes its position, a
     * return track's 1000 and up. The page must take the ids from the next session document.
     */
    renumberTracks() {
        let returns = 0;
        this.tracks.forEach((t, i) => (t.id = t.contentType === 3 ? 1000 + returns++ : i));
    }

    setQuantizeMode(r) {
        const qMode = Math.min(3, Math.max(0, typeof r.qMode === 'number' ? Math.trunc(r.qMode) : 2));
        const op = r.type === 'setTrackQuantizeMode' ? 'setTrackQuantizeMode' : 'convertTrackToQModeMulti';
        const trackId = 'trackId' in r ? r.trackId : '';
        const id = this.resolveTrackId(r.trackId);
        if (id < 0) return this.ack(r, op, { ok: false, error: 'invalidTrackId', trackId, qMode });
        const track = this.tracks.find((t) => t.id === id);
        if (!track) return this.ack(r, op, { ok: false, error: 'trackNotFound', trackId, qMode });
        if (track.quantizeMode === qMode) return this.ack(r, op, { ok: true, unchanged: true, trackId, qMode });
        this.ack(r, op, { ok: true, accepted: true, trackId, qMode, previousQMode: track.quantizeMode, poolGrowthPrepared: qMode === 3 });
        setTimeout(() => {
            track.quantizeMode = qMode;
            this.postTrack(track);
        }, 5);
    }

    validSteps() {
        return this.chain.ids.filter((id) => {
            const m = /^sc(\d+)$/.exec(id);
            return m && Number(m[1]) >= 1 && Number(m[1]) <= this.sceneNames.length;
        });
    }

    chainCursor() {
        const n = this.validSteps().length;
        return n === 0 ? 0 : Math.min(Math.max(this.chain.cursor, 0), n - 1);
    }

    chainSwitches() {
        const c = this.chain;
        return {
            sceneChainEnabled: c.enabled,
            sceneChainAutoEnabled: c.autoEnabled,
            sceneChainLoopEnabled: c.loopEnabled,
            sceneChainRecordLoopEnabled: c.recordLoopEnabled,
            sceneChainAutoMode: c.autoMode,
            sceneChainCursor: this.chainCursor(),
        };
    }

    fireChainStep(r, requested, byStep) {
        const steps = this.validSteps();
        if (steps.length === 0) return this.ack(r, r.type, { ok: false, reason: byStep ? 'invalid-step' : 'empty' });
        const step = Math.min(Math.max(requested, 0), steps.length - 1);
        const scene = ParseSceneId(steps[step]);
        this.chain.cursor = step;
        this.chain.activeStep = step;
        this.sceneSerial += 1;
        const reply = { ok: true, sceneId: SceneIdOf(scene), sceneChainCursor: step, sceneRuntimeSerial: this.sceneSerial };
        this.ack(r, r.type, byStep ? { ...reply, stepIndex: step } : reply);
        this.fireScene(scene);
    }

    /** One session document for changes that come close together, as the program debounces them. */
    structureChanged() {
        if (this.structureTimer) return;
        this.structureTimer = setTimeout(() => {
            this.structureTimer = null;
            this.sendSession(false);
        }, 30);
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
                currentScene: t.currentScene,
                ...this.mixFields(t),
                inputChannels: t.mix.inChannels,
                outputChannels: t.mix.outChannels,
                midiInputDeviceName: t.mix.midiInputDeviceName,
                midiInputDeviceId: t.mix.midiInputDeviceId,
                midiOutputMode: t.mix.midiOutputMode,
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
            sceneChainIds: [...this.chain.ids],
            ...this.chainSwitches(),
            sceneChainPaused: this.chain.paused,
            sceneChainActiveStep: this.chain.activeStep,
            uiBus: { cmdDropped: 0, evtDropped: 0 },
        });
        this.tracks.forEach((t) => t.cells.forEach((_, s) => this.postLayers(t, s)));
        this.tracks.forEach((t) => this.postTrack(t));
        this.postTransport(true);
        this.post({ type: 'metronomeState', ...this.metronome });
        this.postSceneState();
        this.postMidiRouting();
        this.postHistory();
    }

    /** The strip's keys, as "trackState" and the session document carry them. */
    mixFields(t) {
        const m = t.mix;
        return {
            muted: m.muted,
            solo: m.solo,
            pfl: m.pfl,
            reverse: m.reverse,
            reverseSyncMode: m.reverseSyncMode,
            continuousOverdub: m.continuousOverdub,
            playLock: m.playLock,
            monitorStyle: m.monitorStyle,
            monitorAutoBehavior: m.monitorAutoBehavior,
            volume: m.volume,
            gain: m.gain,
            pan: m.pan,
            mon: m.mon,
            feedback: m.feedback,
            fx: [...m.fx],
            fxPreMask: m.fxPreMask,
            eq: [...m.eq],
            outToMaster: m.outToMaster,
            isRecordMonitor: false,
        };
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
            canUndoLayer: t.undo.length > 0,
            canRedoLayer: t.redo.length > 0,
            armed: t.armed,
            selected: false,
            autoSpread: false,
            layersRandomPanning: false,
            quantizeMode: t.quantizeMode,
            ...this.mixFields(t),
            inChannels: [...t.mix.inChannels],
            outChannels: [...t.mix.outChannels],
            rmStartWithMaster: false,
            rmStartWithTransport: false,
            rmLinkStart: false,
            rmMaxRecordSeconds: 120,
            rmCaptureWrittenFrames: 0,
            rmCaptureSampleRate: 44100,
            rmCaptureDroppedFrames: 0,
            rmCaptureIssueMask: 0,
            rmsVolL: 0,
            rmsVolR: 0,
            internalInputSourceTrackId: t.mix.internalSource,
            internalInputTapPoint: t.mix.internalTapPoint,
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
            sceneChainCursor: this.chainCursor(),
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

    /**
     * The track's own fire, as a foot switch gives it: in the song's scene (unless play-locked, which
     * the mock's tracks never are), an armed track that records ends its take and one that plays
     * overdubs at the next bar line; otherwise the cell is fired.
     */
    fireTrack(t) {
        const s = this.currentScene;
        if (t.armed && (t.isRecording || t.isPlaying) && t.currentScene === s) {
            t.trigRecord = true;
            t.pendingCellScene = s;
            this.postTrack(t);
        } else this.fireCell(t, s);
    }

    recordCell(t, s) {
        // Like the engine: only an armed track records, and only into an empty cell.
        if (!t.armed || t.cells[s].length > 0) return;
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
                    // A take over material is an overdub: a layer more. Either way the track's undo takes it back.
                    t.undo.push([{ scene: s, before: [...t.cells[s]], after: t.cells[s] }]);
                    t.redo = [];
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
        // The mock's audio never drops out; the program counts its device's under-runs the same way.
        this.post({ type: 'enginePerf', cpuLoad: load, cpuPeak: load >= 90, bufferDurationUs: 5805, engineUs: load * 58, underruns: 0 });
    }
}
