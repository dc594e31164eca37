// The page's copy of the session, kept current from the program's messages. Runs on the page's
// main thread; views read it and subscribe to what changed.
//
// "sessionInit" replaces the structure (tracks, scenes, swing, scene state). It does not carry
// the tracks' transport flags or the cells' layers: the program republishes those right after a
// document, one "trackState" and one "sceneLayersChanged" per cell. So that the grid does not
// flash empty in between, a document without "fullReset": true keeps what is known of tracks that
// still exist, matched by their numeric id (positions shift when tracks move); a full reset
// forgets everything.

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
}

export interface SceneModel {
    id: string;
    index: number;
    name: string;
}

export interface MeterLevel {
    peak: number;
    rms: number;
}

export interface TransportModel {
    playing: boolean;
    paused: boolean;
    recording: boolean;
    bpm: number;
    /** 0-based bar counter and beat within the bar (0..3), as the engine counts them. */
    bar: number;
    beat: number;
    phase: number;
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

export type Aspect =
    | 'structure'
    | 'tracks'
    | 'cells'
    | 'transport'
    | 'metronome'
    | 'swing'
    | 'sceneState'
    | 'meters'
    | 'engine';

type Listener = (changed: ReadonlySet<Aspect>) => void;

const MasterRef = 'master';

function CellKey(internalId: number, sceneIndex: number): string {
    return `${internalId}:${sceneIndex}`;
}

function FreshRuntime(): TrackRuntime {
    return {
        isPlaying: false,
        isRecording: false,
        triggeredPlay: false,
        triggeredRecord: false,
        pendingCellScene: -1,
        currentScene: 0,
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
            isPlaying: BoolOr(item.isPlaying, false),
            isRecording: BoolOr(item.isRecording, false),
        });
    }
    return out;
}

export class SessionStore {
    loaded = false;
    projectGeneration: number | null = null;
    tracks: TrackModel[] = [];
    scenes: SceneModel[] = [];
    transport: TransportModel = { playing: false, paused: false, recording: false, bpm: 120, bar: 0, beat: 0, phase: 0 };
    metronome: MetronomeModel = { known: false, enabled: false, volume: 0.5, toPfl: false };
    swing: SwingModel = { ratio: 0.5, resolution: 1, amount: 0 };
    sceneState: SceneStateModel = { current: 0, pendingIndex: -1, hasPending: false };
    engine: EngineLoadModel = { known: false, cpuLoad: 0, cpuPeak: false };
    readonly meters = new Map<string, MeterLevel>();

    private readonly cells = new Map<string, LayerSummary[]>();
    private readonly listeners = new Set<Listener>();

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    trackByRef(ref: string): TrackModel | undefined {
        return this.tracks.find((t) => t.ref === ref);
    }

    cellView(track: TrackModel, sceneIndex: number): CellView {
        return CellViewOf(track, sceneIndex, this.cells.get(CellKey(track.internalId, sceneIndex)));
    }

    masterMeter(): MeterLevel | undefined {
        return this.meters.get(MasterRef);
    }

    /** Applies one message; listeners hear which aspects changed. Unknown messages change nothing. */
    apply(message: InboundMessage): void {
        const changed = new Set<Aspect>();
        switch (message.type) {
            case 'sessionInit':
                this.applySessionInit(message, changed);
                break;
            case 'trackState':
                this.applyTrackState(message, changed);
                break;
            case 'sceneLayersChanged':
                this.applySceneLayers(message, changed);
                break;
            case 'stateChanged':
                if (message.what === 'transport') this.applyTransport(message, changed);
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
                break;
            case 'trackMeters':
                this.applyMeters(message, changed);
                break;
            case 'enginePerf':
                this.engine = {
                    known: true,
                    cpuLoad: NumberOr(message.cpuLoad, 0),
                    cpuPeak: BoolOr(message.cpuPeak, false),
                };
                changed.add('engine');
                break;
            default:
                return;
        }
        if (changed.size === 0) return;
        for (const listener of this.listeners) listener(changed);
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
                  }
                : FreshRuntime();
            runtime.currentScene = NumberOr(item.currentScene, runtime.currentScene);
            tracks.push({
                ...runtime,
                ref: item.id,
                internalId,
                name: StringOr(item.name, item.id),
                contentType: NumberOr(item.contentType, 0),
                quantizeMode: NumberOr(item.quantizeMode, 0),
                armed: BoolOr(item.armed, false),
                muted: BoolOr(item.muted, false),
                solo: BoolOr(item.solo, false),
            });
        }

        const scenes: SceneModel[] = [];
        for (const item of Array.isArray(doc.scenes) ? doc.scenes : []) {
            if (!IsObject(item)) continue;
            const index = NumberOr(item.index, scenes.length);
            scenes.push({ id: StringOr(item.id, SceneIdOf(index)), index, name: StringOr(item.name, '') });
        }

        const liveIds = new Set(tracks.map((t) => t.internalId));
        for (const key of [...this.cells.keys()]) {
            const [id, scene] = key.split(':').map(Number);
            if (!liveIds.has(id) || scene >= scenes.length) this.cells.delete(key);
        }
        const liveRefs = new Set(tracks.map((t) => t.ref));
        for (const ref of [...this.meters.keys()]) {
            if (ref.startsWith('t') && !liveRefs.has(ref)) this.meters.delete(ref);
        }

        this.tracks = tracks;
        this.scenes = scenes;
        this.loaded = true;
        this.projectGeneration = typeof doc.projectSessionGeneration === 'number' ? doc.projectSessionGeneration : null;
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
        for (const aspect of ['structure', 'tracks', 'cells', 'swing', 'sceneState', 'meters'] as const) changed.add(aspect);
    }

    private applyTrackState(message: InboundMessage, changed: Set<Aspect>): void {
        const track = this.trackByRef(StringOr(message.trackId, ''));
        if (!track) return;
        track.name = StringOr(message.name, track.name);
        track.isPlaying = BoolOr(message.isPlaying, track.isPlaying);
        track.isRecording = BoolOr(message.isRecording, track.isRecording);
        track.triggeredPlay = BoolOr(message.isTriggeredForPlaying, track.triggeredPlay);
        track.triggeredRecord = BoolOr(message.isTriggeredForRecording, track.triggeredRecord);
        track.pendingCellScene = NumberOr(message.pendingCellScene, track.pendingCellScene);
        track.currentScene = NumberOr(message.currentScene, track.currentScene);
        track.armed = BoolOr(message.armed, track.armed);
        track.muted = BoolOr(message.muted, track.muted);
        track.solo = BoolOr(message.solo, track.solo);
        track.quantizeMode = NumberOr(message.quantizeMode, track.quantizeMode);
        changed.add('tracks');
    }

    private applySceneLayers(message: InboundMessage, changed: Set<Aspect>): void {
        const track = this.trackByRef(StringOr(message.trackId, ''));
        const sceneIndex = SceneIndexOf(StringOr(message.sceneId, ''));
        if (!track || sceneIndex < 0 || sceneIndex >= this.scenes.length) return;
        this.cells.set(CellKey(track.internalId, sceneIndex), LayersOf(message.layers));
        changed.add('cells');
    }

    private applyTransport(message: InboundMessage, changed: Set<Aspect>): void {
        const t = this.transport;
        this.transport = {
            playing: BoolOr(message.playing ?? message.isPlaying, t.playing),
            paused: BoolOr(message.paused ?? message.isPaused, t.paused),
            recording: BoolOr(message.recording ?? message.isRecording, t.recording),
            bpm: NumberOr(message.bpm, t.bpm),
            bar: NumberOr(message.bar, t.bar),
            beat: NumberOr(message.beat, t.beat),
            phase: NumberOr(message.phase, t.phase),
        };
        changed.add('transport');
    }

    private applyMeters(message: InboundMessage, changed: Set<Aspect>): void {
        if (!Array.isArray(message.levels)) return;
        for (const level of message.levels) {
            if (!IsObject(level) || typeof level.trackId !== 'string') continue;
            this.meters.set(level.trackId, { peak: NumberOr(level.peak, 0), rms: NumberOr(level.rms, 0) });
        }
        changed.add('meters');
    }
}
