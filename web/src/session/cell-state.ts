// What one cell of the grid is doing, worked out from its track's state and its layers.
// Pure; runs on the page's main thread.
//
// The track's flags are the engine's word on playing, recording and pending launches (a track
// plays one cell at a time: its current scene); the cell's layer list only tells whether the
// cell holds material. Layer flags are not trusted for playing: a stopped track does not always
// republish its cells' layers.

export type CellState = 'empty' | 'stopped' | 'queued' | 'playing' | 'recording';
/** What waits for the next boundary in a cell: a launch, a recording, an overdub onto the cell's
 *  material, or the stop of what plays. */
export type QueuedKind = 'play' | 'record' | 'overdub' | 'stop' | null;

export interface TrackRuntime {
    isPlaying: boolean;
    isRecording: boolean;
    triggeredPlay: boolean;
    triggeredRecord: boolean;
    pendingCellScene: number;
    currentScene: number;
    /** The page asked a quantised track to stop and the engine accepted: it stops at the boundary,
     *  and the engine's state says nothing of it until then. */
    stopQueued?: boolean;
    /** Scene of a launch the engine accepted without reporting it (a launch while the transport
     *  is stopped waits for play); -1 when none. */
    launchRequested?: number;
    /** The track went from an overdub waiting on the cell that plays to recording: an overdub,
     *  before the engine names its new layer. */
    overdubStarted?: boolean;
    /** The page ended the take of a quantised track and the engine accepted: the take closes at the
     *  boundary, and the engine's state says nothing of it until then. */
    takeEndQueued?: boolean;
    /** The transport beat where the page saw the track's recording begin; undefined when it does not record. */
    recordStartBeat?: number;
}

export interface LayerSummary {
    id: number;
    name: string;
    clipName: string;
    /** The clip's file was not found when the project loaded: the layer keeps its place and settings. */
    missing?: boolean;
    isPlaying: boolean;
    isRecording: boolean;
    /** Loop length in beats and the transport beat where the loop started, when the engine gave
     *  them; what the cell's position is worked out from. */
    loopBeats?: number;
    anchorBeat?: number;
}

/** Where a loop is: its length in beats and the transport beat at which it started. */
export interface LoopClock {
    beats: number;
    anchor: number;
}

export interface CellView {
    state: CellState;
    /** A launch or recording waiting for the next quantisation boundary in this cell. */
    queued: QueuedKind;
    hasMaterial: boolean;
    /** Text to show in the cell: the first layer's clip name (a file's name without its folder) or
     *  layer name. */
    label: string;
    /** The whole name of the first clip or layer, for the hover text. */
    fullLabel: string;
    layerCount: number;
    /** Layers whose clip's file was not found when the project loaded. */
    missingCount: number;
    /** The loop of a playing or recording cell, for its position; null otherwise. */
    loop: LoopClock | null;
    /** A recording that adds to the cell's material while it plays. */
    overdub: boolean;
    /** The transport beat where the recording layer began, when the engine gave it; else null. */
    takeStart: number | null;
}

/**
 * `scenePending`: a scene launch waits for the boundary in this cell's row; the engine reports it for
 * the scene alone, but each cell with material in the row starts with it.
 */
export function CellViewOf(track: TrackRuntime, sceneIndex: number, layers: readonly LayerSummary[] | undefined, scenePending = false): CellView {
    const list = layers ?? [];
    const hasMaterial = list.length > 0;
    const isCurrent = track.currentScene === sceneIndex;
    const pendingHere = track.pendingCellScene === sceneIndex && (track.triggeredPlay || track.triggeredRecord);
    const running = isCurrent && (track.isPlaying || track.isRecording);
    // A recording asked of the cell that plays waits for the boundary like a launch, whether or not
    // the engine names the cell; onto the material that plays it is an overdub.
    const playsHere = isCurrent && track.isPlaying && !track.isRecording;
    const recordWaits = track.triggeredRecord && (pendingHere || (track.pendingCellScene < 0 && playsHere));
    let queued: QueuedKind = recordWaits ? (playsHere ? 'overdub' : 'record') : pendingHere ? 'play' : null;
    // A track runs one cell at a time: a launch or a take waiting in another of its cells stops the
    // one that runs when it starts.
    const waitsElsewhere = (track.triggeredPlay || track.triggeredRecord) && track.pendingCellScene >= 0 && track.pendingCellScene !== sceneIndex;
    if (!queued && running && (track.stopQueued || waitsElsewhere)) queued = 'stop';
    if (!queued && isCurrent && track.isRecording && track.takeEndQueued) queued = 'play';
    if (!queued && !running && (track.launchRequested === sceneIndex || (scenePending && hasMaterial))) queued = 'play';

    let state: CellState;
    if (isCurrent && (track.isRecording || list.some((l) => l.isRecording))) state = 'recording';
    else if (isCurrent && track.isPlaying) state = 'playing';
    else if (queued) state = 'queued';
    else state = hasMaterial ? 'stopped' : 'empty';

    const first = list[0];
    const label = first ? FileNameOf(first.clipName) || first.name || `Layer ${first.id}` : '';
    const fullLabel = first ? first.clipName || first.name || label : '';
    const loop = state === 'playing' || state === 'recording' ? LoopOf(list) : null;
    // A new layer records beside layers that play: the layer list, not the track's flag, tells; until
    // the engine names the new layer, that the recording started from a queued overdub does.
    const recordingLayer = list.some((l) => l.isRecording);
    const overdub = state === 'recording' && (recordingLayer ? list.some((l) => !l.isRecording) : hasMaterial && track.overdubStarted === true);
    const missingCount = list.filter((l) => l.missing === true).length;
    const taking = state === 'recording' ? list.find((l) => l.isRecording && (l.anchorBeat ?? -1) >= 0) : undefined;
    // The page's own note of the start first: a layer's anchor may already name the loop the take
    // will become.
    const takeStart = state === 'recording' ? (track.recordStartBeat ?? taking?.anchorBeat ?? loop?.anchor ?? null) : null;
    return { state, queued, hasMaterial, label, fullLabel, layerCount: list.length, missingCount, loop, overdub, takeStart };
}

/** The longest loop of the cell's layers sets its cycle; layers without a known length are left out. */
function LoopOf(layers: readonly LayerSummary[]): LoopClock | null {
    let best: LoopClock | null = null;
    for (const l of layers) {
        const beats = l.loopBeats ?? -1;
        if (!(beats > 0)) continue;
        if (!best || beats > best.beats) best = { beats, anchor: (l.anchorBeat ?? -1) >= 0 ? l.anchorBeat! : 0 };
    }
    return best;
}

/** 0..1 position of a loop at a transport beat. */
export function LoopPosition(loop: LoopClock, playheadBeat: number): number {
    const into = (playheadBeat - loop.anchor) % loop.beats;
    return (into < 0 ? into + loop.beats : into) / loop.beats;
}

/** A clip imported from a file is named by the file's full path; the cell has room for its name. */
export function FileNameOf(clipName: string): string {
    const cut = Math.max(clipName.lastIndexOf('/'), clipName.lastIndexOf('\\'));
    return cut >= 0 && cut < clipName.length - 1 ? clipName.slice(cut + 1) : clipName;
}
