// What one cell of the grid is doing, worked out from its track's state and its layers.
// Pure; runs on the page's main thread.
//
// The track's flags are the engine's word on playing, recording and pending launches (a track
// plays one cell at a time: its current scene); the cell's layer list only tells whether the
// cell holds material. Layer flags are not trusted for playing: a stopped track does not always
// republish its cells' layers.

export type CellState = 'empty' | 'stopped' | 'queued' | 'playing' | 'recording';
export type QueuedKind = 'play' | 'record' | null;

export interface TrackRuntime {
    isPlaying: boolean;
    isRecording: boolean;
    triggeredPlay: boolean;
    triggeredRecord: boolean;
    pendingCellScene: number;
    currentScene: number;
}

export interface LayerSummary {
    id: number;
    name: string;
    clipName: string;
    isPlaying: boolean;
    isRecording: boolean;
}

export interface CellView {
    state: CellState;
    /** A launch or recording waiting for the next quantisation boundary in this cell. */
    queued: QueuedKind;
    hasMaterial: boolean;
    /** Text to show in the cell: the first layer's clip name (a file's name without its folder) or
     *  layer name. */
    label: string;
    layerCount: number;
}

export function CellViewOf(track: TrackRuntime, sceneIndex: number, layers: readonly LayerSummary[] | undefined): CellView {
    const list = layers ?? [];
    const hasMaterial = list.length > 0;
    const isCurrent = track.currentScene === sceneIndex;
    const pendingHere = track.pendingCellScene === sceneIndex && (track.triggeredPlay || track.triggeredRecord);
    const queued: QueuedKind = pendingHere ? (track.triggeredRecord ? 'record' : 'play') : null;

    let state: CellState;
    if (isCurrent && (track.isRecording || list.some((l) => l.isRecording))) state = 'recording';
    else if (isCurrent && track.isPlaying) state = 'playing';
    else if (queued) state = 'queued';
    else state = hasMaterial ? 'stopped' : 'empty';

    const first = list[0];
    const label = first ? FileNameOf(first.clipName) || first.name || `Layer ${first.id}` : '';
    return { state, queued, hasMaterial, label, layerCount: list.length };
}

/** A clip imported from a file is named by the file's full path; the cell has room for its name. */
export function FileNameOf(clipName: string): string {
    const cut = Math.max(clipName.lastIndexOf('/'), clipName.lastIndexOf('\\'));
    return cut >= 0 && cut < clipName.length - 1 ? clipName.slice(cut + 1) : clipName;
}
