// The session copy as reactive values for the views. Page main thread.
//
// The store stays a plain module; this adapter listens to it and keeps one signal per piece a
// view shows: one per cell, one per track header, one per meter, and one each for the transport,
// the scene state and the rest. A batch of messages updates, inside one reactive batch, only the
// signals of the cells and tracks it touched, and a signal whose value did not change notifies
// nobody, so an event redraws exactly the elements it concerns.

import { batch, createSignal, type Accessor, type Setter } from 'solid-js';
import type { CellView } from '../session/cell-state';
import type { SceneChainModel } from '../session/scene-chain';
import type { HistoryModel } from '../session/session-history';
import type { ProjectTitleModel } from '../session/project-title';
import type { MasterModel, PflModel, SessionRecordModel } from '../session/master-bus';
import { SameMixer, type MidiDevice, type MixerModel } from '../session/track-mixer';
import {
    CellKey,
    type Aspect,
    type ChangeDetail,
    type EngineHealthModel,
    type EngineLoadModel,
    type LoadingModel,
    type MetronomeModel,
    type SceneModel,
    type SceneStateModel,
    type SessionStore,
    type MeterLevel,
    type StartupProgressModel,
    type SwingModel,
    type TrackModel,
    type TransportModel,
} from '../session/session-store';
import type { TrackOrder } from '../session/track-order';

export interface Structure {
    tracks: readonly TrackModel[];
    scenes: readonly SceneModel[];
    /** The tracks' numbers as the program and its MIDI map count them. */
    order: TrackOrder<TrackModel>;
}

/** What a track header shows. */
export interface TrackHeadView {
    name: string;
    armed: boolean;
    /** A take records on the track; it goes on when the track is disarmed, until the track stops. */
    recording: boolean;
    active: boolean;
    muted: boolean;
    solo: boolean;
    stopQueued: boolean;
    quantizeMode: number;
    selected: boolean;
    /** The scene the track plays or last played. */
    currentScene: number;
}

interface Slot<T> {
    get: Accessor<T>;
    set: Setter<T>;
}

function MakeSlot<T>(value: T, equals: (a: T, b: T) => boolean): Slot<T> {
    const [get, set] = createSignal<T>(value, { equals });
    return { get, set };
}

export function SameCellView(a: CellView, b: CellView): boolean {
    return (
        a.state === b.state &&
        a.queued === b.queued &&
        a.hasMaterial === b.hasMaterial &&
        a.overdub === b.overdub &&
        a.label === b.label &&
        a.fullLabel === b.fullLabel &&
        a.layerCount === b.layerCount &&
        a.missingCount === b.missingCount &&
        a.loop?.beats === b.loop?.beats &&
        a.loop?.anchor === b.loop?.anchor &&
        a.takeStart === b.takeStart
    );
}

function SameHead(a: TrackHeadView, b: TrackHeadView): boolean {
    return a.name === b.name && a.armed === b.armed && a.recording === b.recording && a.active === b.active && a.muted === b.muted && a.solo === b.solo && a.stopQueued === b.stopQueued && a.quantizeMode === b.quantizeMode && a.selected === b.selected && a.currentScene === b.currentScene;
}

function HeadOf(track: TrackModel): TrackHeadView {
    return {
        name: track.name,
        armed: track.armed,
        recording: track.isRecording,
        active: track.isPlaying || track.isRecording,
        muted: track.muted,
        solo: track.solo,
        stopQueued: track.stopQueued === true,
        quantizeMode: track.quantizeMode,
        selected: track.selected,
        currentScene: track.currentScene,
    };
}

const Fresh = <T,>(): ((a: T, b: T) => boolean) => () => false;

export type MeterSource = 'output' | 'input';
/** Meter slots of an input level go by the track's reference after this. */
const InputKey = 'in:';

function LevelOf(meters: ReadonlyMap<string, MeterLevel>, key: string): number {
    if (key.startsWith(InputKey)) return meters.get(key.slice(InputKey.length))?.input ?? 0;
    return meters.get(key)?.peak ?? 0;
}

/** Meter levels are shown to a hundredth of the bar; finer changes would only cost redraws. */
function MeterStep(peak: number): number {
    return Math.round(peak * 100) / 100;
}

export class SessionSignals {
    readonly structure: Accessor<Structure>;
    readonly transport: Accessor<TransportModel>;
    readonly playheadBeat: Accessor<number>;
    /** The parts of the transport that change seldom, for views that must not follow every
     *  position update: whether it runs, the tempo and the bar number. */
    readonly running: Accessor<boolean>;
    readonly bpm: Accessor<number>;
    readonly bar: Accessor<number>;
    /** Whole beats since the start: changes once a beat. */
    readonly beatCount: Accessor<number>;
    /** Beats in a bar of the session's time signature. */
    readonly beatsPerBar: Accessor<number>;
    readonly swing: Accessor<SwingModel>;
    readonly metronome: Accessor<MetronomeModel>;
    readonly sceneState: Accessor<SceneStateModel>;
    readonly chain: Accessor<SceneChainModel>;
    readonly engine: Accessor<EngineLoadModel>;
    readonly engineHealth: Accessor<EngineHealthModel>;
    readonly startup: Accessor<StartupProgressModel | null>;
    readonly zoom: Accessor<number>;
    readonly loading: Accessor<LoadingModel>;
    readonly loaded: Accessor<boolean>;
    readonly midiDevices: Accessor<readonly MidiDevice[]>;
    readonly history: Accessor<HistoryModel>;
    readonly project: Accessor<ProjectTitleModel>;
    readonly master: Accessor<MasterModel>;
    readonly pfl: Accessor<PflModel>;
    readonly sessionRecord: Accessor<SessionRecordModel>;
    /** Counts up whenever a plug-in slot changed; the views read the slots from the store. */
    readonly pluginSlots: Accessor<number>;

    private readonly setStructure: Setter<Structure>;
    private readonly setTransport: Setter<TransportModel>;
    private readonly setPlayhead: Setter<number>;
    private readonly setRunning: Setter<boolean>;
    private readonly setBpm: Setter<number>;
    private readonly setBar: Setter<number>;
    private readonly setBeatCount: Setter<number>;
    private readonly setBeatsPerBar: Setter<number>;
    /** performance.now() when the playhead was last applied, to extrapolate it. */
    private playheadAt = 0;
    /** The row whose scene launch waits, as the cells last showed it; -1 when none. */
    private pendingRow = -1;
    private readonly setSwing: Setter<SwingModel>;
    private readonly setMetronome: Setter<MetronomeModel>;
    private readonly setSceneState: Setter<SceneStateModel>;
    private readonly setChain: Setter<SceneChainModel>;
    private readonly setEngine: Setter<EngineLoadModel>;
    private readonly setEngineHealth: Setter<EngineHealthModel>;
    private readonly setStartup: Setter<StartupProgressModel | null>;
    private readonly setZoom: Setter<number>;
    private readonly setLoading: Setter<LoadingModel>;
    private readonly setLoaded: Setter<boolean>;
    private readonly setMidiDevices: Setter<readonly MidiDevice[]>;
    private readonly setHistory: Setter<HistoryModel>;
    private readonly setProject: Setter<ProjectTitleModel>;
    private readonly setMaster: Setter<MasterModel>;
    private readonly setPfl: Setter<PflModel>;
    private readonly setSessionRecord: Setter<SessionRecordModel>;
    private readonly setPluginSlots: Setter<number>;
    private readonly mixers = new Map<number, Slot<MixerModel>>();
    private readonly cells = new Map<string, Slot<CellView>>();
    private readonly heads = new Map<number, Slot<TrackHeadView>>();
    private readonly meters = new Map<string, Slot<number>>();

    constructor(private readonly store: SessionStore) {
        [this.structure, this.setStructure] = createSignal<Structure>({ tracks: store.tracks, scenes: store.scenes, order: store.order }, { equals: Fresh() });
        [this.transport, this.setTransport] = createSignal(store.transport, { equals: Fresh() });
        [this.playheadBeat, this.setPlayhead] = createSignal(store.playheadBeat);
        [this.running, this.setRunning] = createSignal(store.transport.playing && !store.transport.paused);
        [this.bpm, this.setBpm] = createSignal(store.transport.bpm);
        [this.bar, this.setBar] = createSignal(store.transport.bar);
        [this.beatCount, this.setBeatCount] = createSignal(Math.floor(store.playheadBeat));
        [this.beatsPerBar, this.setBeatsPerBar] = createSignal(store.transport.beatsPerBar);
        [this.swing, this.setSwing] = createSignal(store.swing, { equals: Fresh() });
        [this.metronome, this.setMetronome] = createSignal(store.metronome, { equals: Fresh() });
        [this.sceneState, this.setSceneState] = createSignal(store.sceneState, { equals: Fresh() });
        [this.chain, this.setChain] = createSignal(store.chain, { equals: Fresh() });
        [this.engine, this.setEngine] = createSignal(store.engine, { equals: Fresh() });
        [this.engineHealth, this.setEngineHealth] = createSignal(store.engineHealth, { equals: Fresh() });
        [this.startup, this.setStartup] = createSignal(store.startup, { equals: Fresh() });
        [this.zoom, this.setZoom] = createSignal(store.zoom);
        [this.loading, this.setLoading] = createSignal(store.loading, { equals: (a, b) => a.cellsExpected === b.cellsExpected && a.cellsReceived === b.cellsReceived });
        [this.loaded, this.setLoaded] = createSignal(store.loaded);
        [this.midiDevices, this.setMidiDevices] = createSignal<readonly MidiDevice[]>(store.midiDevices, { equals: Fresh() });
        [this.history, this.setHistory] = createSignal(store.history, { equals: Fresh() });
        [this.project, this.setProject] = createSignal(store.project, { equals: Fresh() });
        [this.master, this.setMaster] = createSignal(store.master, { equals: Fresh() });
        [this.pfl, this.setPfl] = createSignal(store.pfl, { equals: Fresh() });
        [this.sessionRecord, this.setSessionRecord] = createSignal(store.sessionRecord, { equals: Fresh() });
        [this.pluginSlots, this.setPluginSlots] = createSignal(0);
        store.subscribe((changed, detail) => this.onChange(changed, detail));
    }

    /** The playhead now, in beats: the last one reported, moved on by the time since while the
     *  transport runs. Not reactive. */
    playheadNow(now = performance.now()): number {
        const t = this.store.transport;
        const beat = this.store.playheadBeat;
        return t.playing && !t.paused ? beat + ((now - this.playheadAt) * t.bpm) / 60000 : beat;
    }

    /** The signal of one cell; made on first use, so only cells on the page cost anything. */
    cell(track: TrackModel, sceneIndex: number): Accessor<CellView> {
        const key = CellKey(track.internalId, sceneIndex);
        let slot = this.cells.get(key);
        if (!slot) {
            slot = MakeSlot(this.store.cellView(track, sceneIndex), SameCellView);
            this.cells.set(key, slot);
        }
        return slot.get;
    }

    head(track: TrackModel): Accessor<TrackHeadView> {
        let slot = this.heads.get(track.internalId);
        if (!slot) {
            slot = MakeSlot(HeadOf(track), SameHead);
            this.heads.set(track.internalId, slot);
        }
        return slot.get;
    }

    /** The mixer strip of a track, as the engine last reported it. */
    mixer(track: TrackModel): Accessor<MixerModel> {
        let slot = this.mixers.get(track.internalId);
        if (!slot) {
            slot = MakeSlot(track.mixer, SameMixer);
            this.mixers.set(track.internalId, slot);
        }
        return slot.get;
    }

    /** Peak level of a track ("t3"), the master ("master") or the PFL bus; or of what a track takes in. */
    meter(ref: string, which: MeterSource = 'output'): Accessor<number> {
        const key = which === 'input' ? `${InputKey}${ref}` : ref;
        let slot = this.meters.get(key);
        if (!slot) {
            slot = MakeSlot(MeterStep(LevelOf(this.store.meters, key)), (a, b) => a === b);
            this.meters.set(key, slot);
        }
        return slot.get;
    }

    private onChange(changed: ReadonlySet<Aspect>, detail: ChangeDetail): void {
        const s = this.store;
        batch(() => {
            if (changed.has('structure')) {
                this.setLoaded(s.loaded);
                this.refreshAllCells();
                this.setStructure({ tracks: s.tracks, scenes: s.scenes, order: s.order });
            } else {
                if (changed.has('tracks')) this.refreshTracks(detail.tracks);
                if (changed.has('cells')) this.refreshCells(detail.cells);
            }
            if (changed.has('cells') || changed.has('structure')) this.setLoading(s.loading);
            if (changed.has('transport')) {
                this.setTransport(s.transport);
                this.setPlayhead(s.playheadBeat);
                this.playheadAt = performance.now();
                this.setRunning(s.transport.playing && !s.transport.paused);
                this.setBpm(s.transport.bpm);
                this.setBar(s.transport.bar);
                this.setBeatCount(Math.floor(s.playheadBeat + 1e-6));
                this.setBeatsPerBar(s.transport.beatsPerBar);
            }
            if (changed.has('swing')) this.setSwing(s.swing);
            if (changed.has('metronome')) this.setMetronome(s.metronome);
            if (changed.has('sceneState')) {
                this.setSceneState(s.sceneState);
                // The cells of a row whose launch waits say so too: those of the row that waited and
                // of the one that waits now are worked out again.
                const pending = s.sceneState.hasPending ? s.sceneState.pendingIndex : -1;
                if (pending !== this.pendingRow && !changed.has('structure')) this.refreshRows([this.pendingRow, pending]);
                this.pendingRow = pending;
            }
            if (changed.has('chain')) this.setChain(s.chain);
            if (changed.has('engine')) {
                this.setEngine(s.engine);
                this.setEngineHealth(s.engineHealth);
            }
            if (changed.has('startup')) this.setStartup(s.startup);
            if (changed.has('zoom')) this.setZoom(s.zoom);
            if (changed.has('midiRouting')) this.setMidiDevices(s.midiDevices);
            if (changed.has('history')) this.setHistory(s.history);
            if (changed.has('project')) this.setProject(s.project);
            if (changed.has('master')) {
                this.setMaster(s.master);
                this.setPfl(s.pfl);
            }
            if (changed.has('recording')) this.setSessionRecord(s.sessionRecord);
            if (changed.has('pluginSlots')) this.setPluginSlots((n) => n + 1);
            if (changed.has('meters')) {
                for (const [key, slot] of this.meters) slot.set(MeterStep(LevelOf(s.meters, key)));
            }
        });
    }

    private refreshAllCells(): void {
        const s = this.store;
        const live = new Set<string>();
        for (const track of s.tracks) {
            this.heads.get(track.internalId)?.set(HeadOf(track));
            this.mixers.get(track.internalId)?.set(track.mixer);
            for (let row = 0; row < s.scenes.length; row++) {
                const key = CellKey(track.internalId, row);
                live.add(key);
                this.cells.get(key)?.set(s.cellView(track, row));
            }
        }
        // Cells of tracks or scenes that are gone would otherwise be kept for ever.
        for (const key of [...this.cells.keys()]) if (!live.has(key)) this.cells.delete(key);
        const ids = new Set(s.tracks.map((t) => t.internalId));
        for (const id of [...this.heads.keys()]) if (!ids.has(id)) this.heads.delete(id);
        for (const id of [...this.mixers.keys()]) if (!ids.has(id)) this.mixers.delete(id);
    }

    private refreshRows(rows: readonly number[]): void {
        const s = this.store;
        for (const row of rows) {
            if (row < 0 || row >= s.scenes.length) continue;
            for (const track of s.tracks) this.cells.get(CellKey(track.internalId, row))?.set(s.cellView(track, row));
        }
    }

    private refreshTracks(ids: ReadonlySet<number>): void {
        const s = this.store;
        for (const id of ids) {
            const track = s.tracks.find((t) => t.internalId === id);
            if (!track) continue;
            this.heads.get(id)?.set(HeadOf(track));
            this.mixers.get(id)?.set(track.mixer);
            for (let row = 0; row < s.scenes.length; row++) this.cells.get(CellKey(id, row))?.set(s.cellView(track, row));
        }
    }

    private refreshCells(keys: ReadonlySet<string>): void {
        const s = this.store;
        const byId = new Map(s.tracks.map((t) => [t.internalId, t]));
        for (const key of keys) {
            const slot = this.cells.get(key);
            if (!slot) continue;
            const [id, row] = key.split(':').map(Number);
            const track = byId.get(id);
            if (track) slot.set(s.cellView(track, row));
        }
    }
}
