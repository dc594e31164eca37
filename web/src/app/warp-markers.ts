// Warp markers of one audio layer: the state the program reports ("layerWarpStateChanged") and the
// edits the performer makes on it (add, move, delete, warp on and off), each sent as the whole new
// list with "layer:setWarpState". Page main thread; framework-free.
//
// The program is the authority: an edit it refuses comes back as an unchanged warp state, which
// replaces whatever the page showed.

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';

export interface WarpMarker {
    sourceFrame: number;
    targetBeat: number;
}

export interface WarpTarget {
    trackId: number;
    /** The track's page reference ("t" and its position): the program's warp messages name it so. */
    trackRef?: string;
    /** "sc" + the 1-based scene row. */
    sceneId: string;
    layerId: number;
}

export interface WarpState {
    target: WarpTarget;
    enabled: boolean;
    markers: WarpMarker[];
}

/** Source frames per beat where no marker says otherwise: 120 BPM at 44.1 kHz. */
export const DefaultFramesPerBeat = 22050;

export interface WarpSender {
    send(type: string, fields?: JsonObject, target?: string): Promise<RequestOutcome>;
}

/** What a "layerWarpStateChanged" message says, with the markers in source order; null for any
 *  other message. */
export function WarpStateMessage(message: { type: string; [key: string]: unknown }): { trackId: string; sceneId: string; layerId: number; enabled: boolean; markers: WarpMarker[] } | null {
    if (message.type !== 'layerWarpStateChanged') return null;
    const list: unknown[] = Array.isArray(message.markers) ? message.markers : [];
    const markers = list
        .map((m) => ({ sourceFrame: Number((m as WarpMarker).sourceFrame), targetBeat: Number((m as WarpMarker).targetBeat) }))
        .filter((m) => Number.isFinite(m.sourceFrame) && Number.isFinite(m.targetBeat));
    return { trackId: String(message.trackId), sceneId: String(message.sceneId), layerId: Number(message.layerId), enabled: message.enabled === true, markers: SortMarkers(markers) };
}

/** Whether a warp message names the target's layer: the program names the track by its page
 *  reference; the track's number is taken as well. */
export function WarpMessageFor(target: WarpTarget, m: { trackId: string; sceneId: string; layerId: number }): boolean {
    const track = (target.trackRef !== undefined && m.trackId === target.trackRef) || m.trackId === String(target.trackId);
    return track && m.sceneId === target.sceneId && m.layerId === target.layerId;
}

/** The markers in source order, as the program keeps them. */
export function SortMarkers(markers: readonly WarpMarker[]): WarpMarker[] {
    return [...markers].sort((a, b) => a.sourceFrame - b.sourceFrame || a.targetBeat - b.targetBeat);
}

/** The source frame that plays at `beat`: straight lines between the markers (and from frame 0 at
 *  beat 0), continued past the last one at its slope. */
export function SourceFrameAtBeat(markers: readonly WarpMarker[], beat: number): number {
    const points = [{ sourceFrame: 0, targetBeat: 0 }, ...SortMarkers(markers)];
    let i = 0;
    while (i + 2 < points.length && points[i + 1].targetBeat < beat) i++;
    const a = points[i];
    const b = points[i + 1];
    const slope = b && b.targetBeat > a.targetBeat ? (b.sourceFrame - a.sourceFrame) / (b.targetBeat - a.targetBeat) : DefaultFramesPerBeat;
    return Math.max(1, Math.round(a.sourceFrame + (beat - a.targetBeat) * slope));
}

/** Whether the program would take the list: frames from 1, beats above 0, both increasing. */
export function MarkersValid(markers: readonly WarpMarker[]): boolean {
    const sorted = SortMarkers(markers);
    return sorted.every(
        (m, i) =>
            Number.isInteger(m.sourceFrame) &&
            m.sourceFrame >= 1 &&
            Number.isFinite(m.targetBeat) &&
            m.targetBeat > 0 &&
            (i === 0 || (m.sourceFrame > sorted[i - 1].sourceFrame && m.targetBeat > sorted[i - 1].targetBeat)),
    );
}

/** The target keys of a request: the program takes them as text only. */
function TargetFields(target: WarpTarget): JsonObject {
    return { trackId: String(target.trackId), sceneId: target.sceneId, layerId: String(target.layerId) };
}

export class WarpMarkers {
    private current: WarpState | null = null;
    private readonly listeners = new Set<(state: WarpState | null) => void>();

    constructor(private readonly sender: WarpSender) {}

    get state(): WarpState | null {
        return this.current;
    }

    subscribe(listener: (state: WarpState | null) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** Chooses the layer and asks the program for its warp state. */
    select(target: WarpTarget): Promise<RequestOutcome> {
        this.set({ target, enabled: false, markers: [] });
        return this.sender.send('requestLayerWarpState', TargetFields(target), 'Warp');
    }

    /** Takes the program's warp-state messages for the chosen layer. */
    handle(message: { type: string; [key: string]: unknown }): void {
        const state = WarpStateMessage(message);
        if (!state || !this.current || !WarpMessageFor(this.current.target, state)) return;
        this.set({ target: this.current.target, enabled: state.enabled, markers: state.markers });
    }

    setEnabled(enabled: boolean): Promise<RequestOutcome> | null {
        return this.commit(enabled, this.current?.markers ?? []);
    }

    /** A marker at `beat` pinning the source frame that plays there now; adding one turns warp on. */
    add(beat: number): Promise<RequestOutcome> | null {
        if (!this.current || !(beat > 0)) return null;
        const marker = { sourceFrame: SourceFrameAtBeat(this.current.markers, beat), targetBeat: beat };
        return this.commit(true, [...this.current.markers, marker]);
    }

    /** Moves marker `index` (in source order) to `beat`, keeping its source frame. */
    move(index: number, beat: number): Promise<RequestOutcome> | null {
        if (!this.current || index < 0 || index >= this.current.markers.length) return null;
        return this.commit(this.current.enabled, this.current.markers.map((m, i) => (i === index ? { ...m, targetBeat: beat } : m)));
    }

    remove(index: number): Promise<RequestOutcome> | null {
        if (!this.current || index < 0 || index >= this.current.markers.length) return null;
        return this.commit(this.current.enabled, this.current.markers.filter((_, i) => i !== index));
    }

    private commit(enabled: boolean, markers: WarpMarker[]): Promise<RequestOutcome> | null {
        if (!this.current || !MarkersValid(markers)) return null;
        const sorted = SortMarkers(markers);
        const before = this.current;
        const target = before.target;
        // Shown at once; the program's warp-state message confirms or corrects it. A refusal brings
        // no such message, so the markers the layer kept are shown again.
        const shown: WarpState = { target, enabled, markers: sorted };
        this.set(shown);
        const fields: JsonObject = { ...TargetFields(target), enabled, markers: sorted.map((m) => ({ ...m })), preserveMusicalSelection: true };
        return this.sender.send('layer:setWarpState', fields, 'Warp markers').then((outcome) => {
            if (!outcome.ok && this.current === shown) this.set(before);
            return outcome;
        });
    }

    private set(state: WarpState | null): void {
        this.current = state;
        for (const listener of this.listeners) listener(state);
    }
}
