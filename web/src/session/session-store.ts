// The page's copy of the session, kept current from the program's messages. Runs on the page's
// main thread; views read it and subscribe to what changed.
//
// "sessionInit" replaces the structure (tracks, scenes, swing, scene state). It does not carry
// the tracks' transport flags or the cells' layers: the program republishes those right after a
// document, one "trackState" and one "sceneLayersChanged" per cell. So that the grid does not
// flash empty in between, a document without "fullReset": true keeps what is known of tracks that
// still exist, matched by their numeric id (positions shift when tracks move); a full reset
// forgets everything.
//
// Messages are applied one by one or as a batch (the page applies everything that arrived within
// one animation frame together); listeners hear once per batch which aspects changed and, for the
// grid, exactly which cells and tracks, so a view redraws only what a batch touched.

import {
    BoolOr,
    InboundMessage,
    IsObject,
    Json,
    NumberOr,
    SceneIdOf,
    SceneIndexOf,
    StringOr,
} from '../bridge/protocol';
import { CellView, CellViewOf, LayerSummary, TrackRuntime } from './cell-state';
import { EmptyChain, MergeChain, SameChain, type SceneChainModel } from './scene-chain';
import { PluginSlotsModel } from './plugin-slots';
import { ProjectTitle, type ProjectTitleModel } from './project-title';
import { EmptyHistory, HistoryOf, type HistoryModel } from './session-history';
import {
    DefaultMaster,
    DefaultPfl,
    DefaultSessionRecord,
    MasterOf,
    MasterWithReply,
    MasterWithReturnLevels,
    PflOf,
    SessionRecordOf,
    type MasterModel,
    type PflModel,
    type SessionRecordModel,
} from './master-bus';
import { DefaultMixer, MidiDevicesOf, MixerOf, type MidiDevice, type MixerModel } from './track-mixer';
import { ReturnContentType, TrackOrder } from './track-order';

export interface TrackModel extends TrackRuntime {
    /** Page reference: "t" and the 1-based position in the track list. */
    ref: string;
    internalId: number;
    name: string;
    contentType: number;
    quantizeMode: number;
    armed: boolean;
    muted: boolean;
    solo: boolean;
    /** The track the engine holds selected (exactly one at most). */
    selected: boolean;
    /** The mixer strip: levels, toggles, sends, EQ and routing. */
    mixer: MixerModel;
}

export interface SceneModel {
    id: string;
    index: number;
    name: string;
}

export interface MeterLevel {
    peak: number;
    rms: number;
    /** The louder side of what the track takes in to record, which it sends with the transport stopped too. */
    input: number;
}

export interface TransportModel {
    playing: boolean;
    paused: boolean;
    recording: boolean;
    bpm: number;
    /** 0-based bar counter and beat within the bar (0..beatsPerBar - 1), as the engine counts them. */
    bar: number;
    beat: number;
    phase: number;
    /** Beats in a bar of the session's time signature, as the program sends it (4 until it does). */
    beatsPerBar: number;
}

export interface MetronomeModel {
    known: boolean;
    enabled: boolean;
    volume: number;
    toPfl: boolean;
}

export interface SwingModel {
    ratio: number;
    resolution: number;
    /** 0..1 amount: (ratio - 0.5) x 6. */
    amount: number;
}

export interface SceneStateModel {
    current: number;
    pendingIndex: number;
    hasPending: boolean;
}

export interface EngineLoadModel {
    known: boolean;
    cpuLoad: number;
    cpuPeak: boolean;
}

/**
 * Signs of trouble in the audio: the engine reports its load and its count of under-runs (device
 * blocks that found nothing rendered). From a program that sends no count, a block whose rendering
 * took longer than the block lasts (a load of 100 % or more) counts as an under-run, since it cannot
 * have reached the device in time.
 */
export interface EngineHealthModel {
    underruns: number;
    /** performance.now() of the last under-run, or -Infinity. */
    lastUnderrunAt: number;
    /** Highest load reported since the session arrived. */
    peakLoad: number;
}

/** The program's start-up progress, while it has not yet sent the session. */
export interface StartupProgressModel {
    title: string;
    statusLine: string;
    detail: string;
    notice: string;
    /** 0..100, or -1 while the total is unknown. */
    percent: number;
}

/** How far the cells of the latest session have arrived. */
export interface LoadingModel {
    cellsExpected: number;
    cellsReceived: number;
}

export type Aspect =
    | 'structure'
    | 'tracks'
    | 'cells'
    | 'transport'
    | 'metronome'
    | 'swing'
    | 'sceneState'
    | 'chain'
    | 'meters'
    | 'engine'
    | 'startup'
    | 'zoom'
    | 'midiRouting'
    | 'history'
    | 'master'
    | 'recording'
    | 'pluginSlots'
    | 'project';

/** Which cells (by `CellKey`) and tracks (by numeric id) a batch changed; empty on structure changes,
 *  after which everything is new. */
export interface ChangeDetail {
    cells: ReadonlySet<string>;
    tracks: ReadonlySet<number>;
}

type Listener = (changed: ReadonlySet<Aspect>, detail: ChangeDetail) => void;

const MasterRef = 'master';
export { ReturnContentType };
/** Loads at or above this are shown as a warning before they become under-runs. */
export const HighLoadPercent = 90;
/** Page zoom limits, as the program clamps its preference. */
export const MinZoom = 0.5;
export const MaxZoom = 2;

export function CellKey(internalId: number, sceneIndex: number): string {
    return `${internalId}:${sceneIndex}`;
}

interface Pending {
    changed: Set<Aspect>;
    cells: Set<string>;
    tracks: Set<number>;
}

function FreshRuntime(): TrackRuntime {
    return {
        isPlaying: false,
        isRecording: false,
        triggeredPlay: false,
        triggeredRecord: false,
        pendingCellScene: -1,
        currentScene: 0,
        stopQueued: false,
        launchRequested: -1,
    };
}

function LayersOf(value: Json | undefined): LayerSummary[] {
    if (!Array.isArray(value)) return [];
    const out: LayerSummary[] = [];
    for (const item of value) {
        if (!IsObject(item)) continue;
        out.push({
            id: NumberOr(item.id, -1),
            name: StringOr(item.name, ''),
            clipName: StringOr(item.clipName, ''),
            missing: BoolOr(item.clipMissing, false),
            isPlaying: BoolOr(item.isPlaying, false),
            isRecording: BoolOr(item.isRecording, false),
            loopBeats: LoopBeatsOf(item),
            anchorBeat: Math.max(NumberOr(item.audioPlaybackAnchorBeat, -1), NumberOr(item.midiPlaybackAnchorBeat, -1)),
        });
    }
    return out;
}

/** A bar of 1 to 64 whole beats; anything else keeps what was known. */
function BeatsPerBarOr(value: unknown, known: number): number {
    return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 64 ? value : known;
}

/** The loop length the engine's playback snapshot gives, else the clip's length in bars. */
function LoopBeatsOf(layer: { [key: string]: Json }): number {
    for (const key of ['audioPlaybackLoopBeats', 'midiPlaybackLoopBeats']) {
        const beats = NumberOr(layer[key], -1);
        if (beats > 0) return beats;
    }
    for (const key of ['playbackBars', 'originalBars']) {
        const bars = NumberOr(layer[key], 0);
        if (bars > 0) return bars * 4;
    }
    return -1;
}

export class SessionStore {
    loaded = false;
    projectGeneration: number | null = null;
    /** The tracks as the page shows them: the performer's own first, the return tracks last. */
    tracks: TrackModel[] = [];
    scenes: SceneModel[] = [];
    transport: TransportModel = { playing: false, paused: false, recording: false, bpm: 120, bar: 0, beat: 0, phase: 0, beatsPerBar: 4 };
    metronome: MetronomeModel = { known: false, enabled: false, volume: 0.5, toPfl: false };
    swing: SwingModel = { ratio: 0.5, resolution: 1, amount: 0 };
    sceneState: SceneStateModel = { current: 0, pendingIndex: -1, hasPending: false };
    chain: SceneChainModel = EmptyChain();
    engine: EngineLoadModel = { known: false, cpuLoad: 0, cpuPeak: false };
    engineHealth: EngineHealthModel = { underruns: 0, lastUnderrunAt: -Infinity, peakLoad: 0 };
    /** The program's own under-run count at its last report, or null while it has sent none. */
    private reportedUnderruns: number | null = null;
    /** Transport position in beats from the start, for the cells' loop positions. */
    playheadBeat = 0;
    startup: StartupProgressModel | null = null;
    zoom = 1;
    loading: LoadingModel = { cellsExpected: 0, cellsReceived: 0 };
    readonly meters = new Map<string, MeterLevel>();
    /** MIDI input devices a MIDI track can take its notes from. */
    midiDevices: MidiDevice[] = [];
    /** The session's undo history. */
    history: HistoryModel = EmptyHistory();
    master: MasterModel = DefaultMaster();
    pfl: PflModel = DefaultPfl();
    sessionRecord: SessionRecordModel = DefaultSessionRecord();
    /** The project's file and whether the session has changes it does not hold, for the top bar. */
    project: ProjectTitleModel = { path: '', modified: false };
    /** What the plug-in slots of every track and of the master hold. */
    readonly pluginSlots = new PluginSlotsModel();

    private readonly cells = new Map<string, LayerSummary[]>();
    private readonly projectTitle = new ProjectTitle();
    /** The tracks in the performer's order, the program's and the MIDI map's numbers, translated. */
    order: TrackOrder<TrackModel> = new TrackOrder<TrackModel>();
    private readonly listeners = new Set<Listener>();
    private readonly cellsSeen = new Set<string>();
    /** Bar at which the transport last started, to let go of launches the engine never ran. */
    private startedAtBar: number | null = null;

    constructor(private readonly clock: () => number = () => performance.now()) {}

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** Where the program keeps a track (its position in the program's list), or -1. */
    programPosition(track: TrackModel): number {
        return this.order.programPosition(track);
    }

    trackByRef(ref: string): TrackModel | undefined {
        return this.tracks.find((t) => t.ref === ref);
    }

    /** The layers the program last published for a cell; empty when it published none. */
    cellLayers(internalId: number, sceneIndex: number): readonly LayerSummary[] {
        return this.cells.get(CellKey(internalId, sceneIndex)) ?? [];
    }

    cellView(track: TrackModel, sceneIndex: number): CellView {
        const scenePending = this.sceneState.hasPending && this.sceneState.pendingIndex === sceneIndex;
        return CellViewOf(track, sceneIndex, this.cells.get(CellKey(track.internalId, sceneIndex)), scenePending);
    }

    masterMeter(): MeterLevel | undefined {
        return this.meters.get(MasterRef);
    }

    /** Applies one message; listeners hear which aspects changed. Unknown messages change nothing. */
    apply(message: InboundMessage): void {
        this.applyBatch([message]);
    }

    /** Applies messages in order and tells the listeners once, with everything they changed. */
    applyBatch(messages: readonly InboundMessage[]): void {
        const pending: Pending = { changed: new Set(), cells: new Set(), tracks: new Set() };
        for (const message of messages) this.applyOne(message, pending);
        this.emit(pending);
    }

    /**
     * The performer asked these tracks to stop and the engine accepted. A quantised track that is
     * running stops at the next boundary; until then its cell shows the stop as queued.
     */
    noteStopAccepted(internalIds: readonly number[]): void {
        const pending: Pending = { changed: new Set(), cells: new Set(), tracks: new Set() };
        for (const id of internalIds) {
            const track = this.tracks.find((t) => t.internalId === id);
            if (!track) continue;
            const running = track.isPlaying || track.isRecording;
            const next = running && (track.quantizeMode === 1 || track.quantizeMode === 2);
            if (track.stopQueued !== next || track.launchRequested !== -1) {
                track.stopQueued = next;
                track.launchRequested = -1;
                this.touchTrack(track, pending);
            }
        }
        this.emit(pending);
    }

    /**
     * The performer ended the take of a track and the engine accepted. A quantised take closes at
     * the next boundary; until then its cell shows the end as waiting.
     */
    noteTakeEndAccepted(internalId: number): void {
        const track = this.tracks.find((t) => t.internalId === internalId);
        if (!track || !track.isRecording || track.takeEndQueued || !(track.quantizeMode === 1 || track.quantizeMode === 2)) return;
        const pending: Pending = { changed: new Set(), cells: new Set(), tracks: new Set() };
        track.takeEndQueued = true;
        this.touchTrack(track, pending);
        this.emit(pending);
    }

    /**
     * The engine accepted a launch. When its state shows nothing of it (a launch while the
     * transport is stopped waits for play), the cell shows it as queued until the engine moves.
     */
    noteLaunchAccepted(internalId: number, sceneIndex: number): void {
        const track = this.tracks.find((t) => t.internalId === internalId);
        if (!track) return;
        const shown = (track.triggeredPlay || track.triggeredRecord) || ((track.isPlaying || track.isRecording) && track.currentScene === sceneIndex);
        // An empty cell has nothing to start.
        const empty = (this.cells.get(CellKey(internalId, sceneIndex)) ?? []).length === 0;
        if (shown || empty) return;
        const pending: Pending = { changed: new Set(), cells: new Set(), tracks: new Set() };
        track.launchRequested = sceneIndex;
        track.stopQueued = false;
        this.touchTrack(track, pending);
        this.emit(pending);
    }

    /**
     * A chain request was queued: its reply holds the steps and switches that were queued, which
     * the engine applies without announcing them.
     */
    noteChainReply(reply: InboundMessage): void {
        const pending: Pending = { changed: new Set(), cells: new Set(), tracks: new Set() };
        this.mergeChain(reply, pending.changed);
        this.emit(pending);
    }

    /**
     * The engine queued a MIDI routing change of a track. "trackState" does not carry a track's MIDI
     * routing, so the values the engine's reply says it queued are the word on it until the next
     * session document.
     */
    noteMidiRouting(internalId: number, change: Partial<Pick<MixerModel, 'midiInputDeviceName' | 'midiInputDeviceId' | 'midiOutputMode'>>): void {
        const track = this.tracks.find((t) => t.internalId === internalId);
        if (!track) return;
        const pending: Pending = { changed: new Set(), cells: new Set(), tracks: new Set() };
        track.mixer = { ...track.mixer, ...change };
        this.touchTrack(track, pending);
        this.emit(pending);
    }

    /** A master request's reply that states a value no state message carries (returns, limiter). */
    noteMasterReply(reply: InboundMessage | undefined): void {
        const next = MasterWithReply(this.master, reply);
        if (!next) return;
        this.master = next;
        this.emit({ changed: new Set(['master']), cells: new Set(), tracks: new Set() });
    }

    /** The whole transport was stopped: nothing waits for a boundary any more. */
    noteTransportStopped(): void {
        const pending: Pending = { changed: new Set(), cells: new Set(), tracks: new Set() };
        for (const track of this.tracks) this.forgetPageMarks(track, pending);
        this.emit(pending);
    }

    private emit(pending: Pending): void {
        if (pending.changed.size === 0) return;
        const detail: ChangeDetail = { cells: pending.cells, tracks: pending.tracks };
        for (const listener of this.listeners) listener(pending.changed, detail);
    }

    private touchTrack(track: TrackModel, pending: Pending): void {
        pending.tracks.add(track.internalId);
        pending.changed.add('tracks');
    }

    private forgetPageMarks(track: TrackModel, pending: Pending): void {
        if (!track.stopQueued && (track.launchRequested ?? -1) < 0) return;
        track.stopQueued = false;
        track.launchRequested = -1;
        this.touchTrack(track, pending);
    }

    private applyOne(message: InboundMessage, pending: Pending): void {
        const changed = pending.changed;
        switch (message.type) {
            case 'sessionInit':
                this.applySessionInit(message, changed);
                break;
            case 'trackState':
                this.applyTrackState(message, pending);
                break;
            case 'sceneLayersChanged':
                this.applySceneLayers(message, pending);
                break;
            case 'stateChanged':
                if (message.what === 'transport') {
                    const released: TrackModel[] = [];
                    this.applyTransport(message, changed, released);
                    for (const track of released) this.touchTrack(track, pending);
                }
                break;
            case 'tempo':
                this.transport = { ...this.transport, bpm: NumberOr(message.bpm, this.transport.bpm) };
                changed.add('transport');
                break;
            case 'metronomeState':
                this.metronome = {
                    known: true,
                    enabled: BoolOr(message.enabled, this.metronome.enabled),
                    volume: NumberOr(message.volume, this.metronome.volume),
                    toPfl: BoolOr(message.toPfl, this.metronome.toPfl),
                };
                changed.add('metronome');
                break;
            case 'globalMidiSwing':
                this.swing = {
                    ratio: NumberOr(message.ratio, this.swing.ratio),
                    resolution: NumberOr(message.resolution, this.swing.resolution),
                    amount: NumberOr(message.swing, this.swing.amount),
                };
                changed.add('swing');
                break;
            case 'sceneChanged':
            case 'sceneStateChanged':
                this.sceneState = {
                    current: NumberOr(message.currentSceneIndex, this.sceneState.current),
                    pendingIndex: NumberOr(message.pendingSceneIndex, -1),
                    hasPending: BoolOr(message.hasPendingSceneLaunch, false),
                };
                changed.add('sceneState');
                this.mergeChain(message, changed);
                break;
            case 'sessionHistoryState':
                this.history = HistoryOf(message);
                changed.add('history');
                this.projectTitle.applyHistory(this.history);
                this.noteProject(changed);
                break;
            case 'projectLoaded':
            case 'projectSaved':
            case 'projectState':
                this.projectTitle.apply(message);
                this.noteProject(changed);
                break;
            case 'midiRoutingChanged':
                this.midiDevices = MidiDevicesOf(message.midiTrackInputs);
                changed.add('midiRouting');
                break;
            case 'trackMeters':
                this.applyMeters(message, changed);
                break;
            case 'masterState':
                this.master = MasterOf(message, this.master);
                changed.add('master');
                break;
            case 'pflState':
                this.pfl = PflOf(message, this.pfl);
                changed.add('master');
                break;
            case 'masterReturnLevels':
                this.master = MasterWithReturnLevels(message, this.master);
                changed.add('master');
                break;
            case 'sessionRecordState':
            case 'sessionRecordInfo':
                this.sessionRecord = SessionRecordOf(message, this.sessionRecord);
                changed.add('recording');
                break;
            case 'enginePerf':
                this.engine = {
                    known: true,
                    cpuLoad: NumberOr(message.cpuLoad, 0),
                    cpuPeak: BoolOr(message.cpuPeak, false),
                };
                this.noteLoad(this.engine.cpuLoad, message.underruns);
                changed.add('engine');
                break;
            case 'startupProgress':
                this.applyStartup(message, changed);
                break;
            case 'pluginSlotsChanged':
            case 'pluginWindowState':
            case 'infoMessage':
                if (this.pluginSlots.apply(message)) changed.add('pluginSlots');
                break;
            case 'zoomFactor': {
                const factor = NumberOr(message.factor, NaN);
                if (!(factor > 0)) break;
                const zoom = Math.min(MaxZoom, Math.max(MinZoom, factor));
                if (zoom !== this.zoom) {
                    this.zoom = zoom;
                    changed.add('zoom');
                }
                break;
            }
            default:
                return;
        }
    }

    /** A request about a plug-in slot was answered; the slot shows what became of it. */
    notePluginSlots(update: (model: PluginSlotsModel) => void): void {
        update(this.pluginSlots);
        this.emit({ changed: new Set<Aspect>(['pluginSlots']), cells: new Set(), tracks: new Set() });
    }

    private noteProject(changed: Set<Aspect>): void {
        const next = this.projectTitle.model;
        if (next.path === this.project.path && next.modified === this.project.modified) return;
        this.project = next;
        changed.add('project');
    }

    private mergeChain(message: InboundMessage, changed: Set<Aspect>): void {
        const next = MergeChain(this.chain, message);
        if (SameChain(next, this.chain)) return;
        this.chain = next;
        changed.add('chain');
    }

    /**
     * A program that counts its under-runs sends the count ("underruns", since it started): that
     * count is shown, and only a rise of it is a new under-run (a page opened later does not light
     * the warning for old ones). Without it, a load of 100 % or more counts as one.
     */
    private noteLoad(load: number, reported: unknown): void {
        const h = this.engineHealth;
        const count = NumberOr(reported, -1);
        let underruns = h.underruns;
        let fresh = false;
        if (count >= 0) {
            fresh = this.reportedUnderruns !== null && count > this.reportedUnderruns;
            this.reportedUnderruns = count;
            underruns = count;
        } else if (load >= 100) {
            fresh = true;
            underruns += 1;
        }
        this.engineHealth = {
            underruns,
            lastUnderrunAt: fresh ? this.clock() : h.lastUnderrunAt,
            peakLoad: Math.max(h.peakLoad, load),
        };
    }

    private applyStartup(message: InboundMessage, changed: Set<Aspect>): void {
        // Progress that arrives once the session is here is old news.
        if (this.loaded) return;
        if (message.open === false) {
            this.startup = null;
        } else {
            this.startup = {
                title: StringOr(message.title, 'Quillvar'),
                statusLine: StringOr(message.statusLine, ''),
                detail: StringOr(message.detail, ''),
                notice: StringOr(message.notice, ''),
                percent: Math.min(100, NumberOr(message.percent, -1)),
            };
        }
        changed.add('startup');
    }

    private applySessionInit(doc: InboundMessage, changed: Set<Aspect>): void {
        const fullReset = doc.fullReset === true;
        const previous = new Map(this.tracks.map((t) => [t.internalId, t]));
        if (fullReset) {
            this.cells.clear();
            this.meters.clear();
            previous.clear();
        }

        const tracks: TrackModel[] = [];
        for (const item of Array.isArray(doc.tracks) ? doc.tracks : []) {
            if (!IsObject(item) || typeof item.id !== 'string') continue;
            const internalId = NumberOr(item.internalTrackId, -1);
            const before = previous.get(internalId);
            const runtime: TrackRuntime = before
                ? {
                      isPlaying: before.isPlaying,
                      isRecording: before.isRecording,
                      triggeredPlay: before.triggeredPlay,
                      triggeredRecord: before.triggeredRecord,
                      pendingCellScene: before.pendingCellScene,
                      currentScene: before.currentScene,
                      stopQueued: before.stopQueued,
                      launchRequested: before.launchRequested,
                      takeEndQueued: before.takeEndQueued,
                      recordStartBeat: before.recordStartBeat,
                  }
                : FreshRuntime();
            runtime.currentScene = NumberOr(item.currentScene, runtime.currentScene);
            const next: TrackModel = {
                ...runtime,
                ref: item.id,
                internalId,
                name: StringOr(item.name, item.id),
                contentType: NumberOr(item.contentType, 0),
                quantizeMode: NumberOr(item.quantizeMode, 0),
                armed: BoolOr(item.armed, false),
                selected: BoolOr(item.selected, false),
                muted: BoolOr(item.muted, false),
                solo: BoolOr(item.solo, false),
                mixer: MixerOf(item, before?.mixer ?? DefaultMixer()),
            };
            // The same track in the same place keeps its object, so that a view keeps what it built
            // for it (a column of the grid, a strip of the mixer) and only what changed is redrawn: a
            // track added to a large session then costs one new column, not a new grid. Views take a
            // track's reference, kind and name as they build it (a list of tracks by name), so a
            // track that changed one of them is built anew.
            const same = before && before.ref === next.ref && before.contentType === next.contentType && before.name === next.name;
            tracks.push(same ? Object.assign(before, next) : next);
        }

        const previousScenes = fullReset ? new Map<string, SceneModel>() : new Map(this.scenes.map((sc) => [sc.id, sc]));
        const scenes: SceneModel[] = [];
        for (const item of Array.isArray(doc.scenes) ? doc.scenes : []) {
            if (!IsObject(item)) continue;
            const index = NumberOr(item.index, scenes.length);
            const scene = { id: StringOr(item.id, SceneIdOf(index)), index, name: StringOr(item.name, '') };
            const kept = previousScenes.get(scene.id);
            scenes.push(kept && kept.index === scene.index && kept.name === scene.name ? kept : scene);
        }

        const liveIds = new Set(tracks.map((t) => t.internalId));
        const live = (key: string) => {
            const [id, scene] = key.split(':').map(Number);
            return liveIds.has(id) && scene < scenes.length;
        };
        for (const key of [...this.cells.keys()]) {
            if (!live(key)) this.cells.delete(key);
        }
        const liveRefs = new Set(tracks.map((t) => t.ref));
        for (const ref of [...this.meters.keys()]) {
            if (ref.startsWith('t') && !liveRefs.has(ref)) this.meters.delete(ref);
        }

        // The program's list may hold the return tracks anywhere among the others, first included.
        this.order = new TrackOrder(tracks);
        this.tracks = [...this.order.performer];
        this.scenes = scenes;
        this.loaded = true;
        this.startup = null;
        // The cells the page holds from before count as arrived: after a structure change the program
        // may send again only those of the tracks that are new.
        if (fullReset) this.cellsSeen.clear();
        for (const key of [...this.cellsSeen]) if (!live(key)) this.cellsSeen.delete(key);
        this.loading = { cellsExpected: tracks.length * scenes.length, cellsReceived: this.cellsSeen.size };
        this.projectGeneration = typeof doc.projectSessionGeneration === 'number' ? doc.projectSessionGeneration : null;
        if (this.projectGeneration !== null) {
            this.projectTitle.applySession(this.projectGeneration);
            this.noteProject(changed);
        }
        this.swing = {
            ratio: NumberOr(doc.globalMidiSwingRatio, 0.5),
            resolution: NumberOr(doc.globalMidiSwingResolution, 1),
            amount: NumberOr(doc.globalMidiSwing, 0),
        };
        this.sceneState = {
            current: NumberOr(doc.currentScene, 0),
            pendingIndex: NumberOr(doc.pendingSceneIndex, -1),
            hasPending: BoolOr(doc.hasPendingSceneLaunch, false),
        };
        this.chain = MergeChain(fullReset ? EmptyChain() : this.chain, doc);
        for (const aspect of ['structure', 'tracks', 'cells', 'swing', 'sceneState', 'chain', 'meters', 'startup'] as const) changed.add(aspect);
    }

    private applyTrackState(message: InboundMessage, pending: Pending): void {
        const track = this.trackByRef(StringOr(message.trackId, ''));
        if (!track) return;
        const changed = pending.changed;
        pending.tracks.add(track.internalId);
        track.name = StringOr(message.name, track.name);
        const dubWaited = track.triggeredRecord && track.isPlaying && !track.isRecording && (track.pendingCellScene < 0 || track.pendingCellScene === track.currentScene);
        const wasRecording = track.isRecording;
        track.isPlaying = BoolOr(message.isPlaying, track.isPlaying);
        track.isRecording = BoolOr(message.isRecording, track.isRecording);
        track.triggeredPlay = BoolOr(message.isTriggeredForPlaying, track.triggeredPlay);
        track.triggeredRecord = BoolOr(message.isTriggeredForRecording, track.triggeredRecord);
        track.pendingCellScene = NumberOr(message.pendingCellScene, track.pendingCellScene);
        track.currentScene = NumberOr(message.currentScene, track.currentScene);
        track.armed = BoolOr(message.armed, track.armed);
        track.selected = BoolOr(message.selected, track.selected);
        track.muted = BoolOr(message.muted, track.muted);
        track.solo = BoolOr(message.solo, track.solo);
        track.quantizeMode = NumberOr(message.quantizeMode, track.quantizeMode);
        track.mixer = MixerOf(message, track.mixer);
        // The engine's word replaces what the page assumed: a stop has happened once the track
        // no longer runs, a requested launch once the engine reports the track moving.
        if (track.stopQueued && !(track.isPlaying || track.isRecording)) track.stopQueued = false;
        track.overdubStarted = track.isRecording && (dubWaited || track.overdubStarted === true);
        // The engine names no start for a take until it ends; a quantised take starts on a bar line,
        // the one nearest the moment the track reports it recording, and counts its bars from there.
        if (track.isRecording && !wasRecording) {
            const perBar = Math.max(1, this.transport.beatsPerBar);
            track.recordStartBeat = Math.max(0, Math.round(this.playheadBeat / perBar) * perBar);
        } else if (!track.isRecording) track.recordStartBeat = undefined;
        if (!track.isRecording) track.takeEndQueued = false;
        if ((track.launchRequested ?? -1) >= 0 && (track.isPlaying || track.isRecording || track.triggeredPlay || track.triggeredRecord)) {
            track.launchRequested = -1;
        }
        changed.add('tracks');
    }

    private applySceneLayers(message: InboundMessage, pending: Pending): void {
        const track = this.trackByRef(StringOr(message.trackId, ''));
        const sceneIndex = SceneIndexOf(StringOr(message.sceneId, ''));
        if (!track || sceneIndex < 0 || sceneIndex >= this.scenes.length) return;
        const key = CellKey(track.internalId, sceneIndex);
        this.cells.set(key, LayersOf(message.layers));
        pending.cells.add(key);
        pending.changed.add('cells');
        if (!this.cellsSeen.has(key)) {
            this.cellsSeen.add(key);
            // Heard with 'cells'.
            this.loading = { ...this.loading, cellsReceived: this.cellsSeen.size };
        }
    }

    private applyTransport(message: InboundMessage, changed: Set<Aspect>, pendingTracks: TrackModel[]): void {
        const t = this.transport;
        this.transport = {
            playing: BoolOr(message.playing ?? message.isPlaying, t.playing),
            paused: BoolOr(message.paused ?? message.isPaused, t.paused),
            recording: BoolOr(message.recording ?? message.isRecording, t.recording),
            bpm: NumberOr(message.bpm, t.bpm),
            bar: NumberOr(message.bar, t.bar),
            beat: NumberOr(message.beat, t.beat),
            phase: NumberOr(message.phase, t.phase),
            beatsPerBar: BeatsPerBarOr(message.beatsPerBar, t.beatsPerBar),
        };
        const next = this.transport;
        this.playheadBeat = NumberOr(message.playheadBeat, next.beatsPerBar * (next.bar + next.phase));
        const running = next.playing && !next.paused;
        if (!running) {
            this.startedAtBar = null;
        } else if (this.startedAtBar === null) {
            this.startedAtBar = next.bar;
        } else if (next.bar - this.startedAtBar >= 2) {
            // Two bars into play a launch the engine accepted has long started, or never will.
            for (const track of this.tracks) {
                if ((track.launchRequested ?? -1) >= 0) {
                    track.launchRequested = -1;
                    pendingTracks.push(track);
                }
            }
        }
        changed.add('transport');
    }

    private applyMeters(message: InboundMessage, changed: Set<Aspect>): void {
        if (!Array.isArray(message.levels)) return;
        for (const level of message.levels) {
            if (!IsObject(level) || typeof level.trackId !== 'string') continue;
            const input = Math.max(NumberOr(level.recordPeakL, 0), NumberOr(level.recordPeakR, 0));
            this.meters.set(level.trackId, { peak: NumberOr(level.peak, 0), rms: NumberOr(level.rms, 0), input });
        }
        changed.add('meters');
    }
}
