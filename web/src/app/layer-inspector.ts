// The layer inspector's model: the layers of one chosen cell, each with its waveform peaks (audio)
// or its notes (MIDI), and the edits the performer makes on them ("layer:setParam",
// "midiClip:setNotes", "midiPreviewNote"). Page main thread; framework-free.
//
// The program is the authority: peaks and notes come from its "layerWaveform" and "midiClipData"
// messages, and every setting from the cell's layer records ("sceneLayersChanged"), matched by
// track, scene and layer. A setting shows what was sent, clamped as the program clamps it, only
// until the program's record of the layer comes back.

import type { RequestOutcome } from '../bridge/connection';
import { BoolOr, IsObject, NumberOr, SceneIdOf, type Json, type JsonObject } from '../bridge/protocol';
import { WarpMessageFor, WarpStateMessage, type WarpMarker } from './warp-markers';

export interface InspectorSender {
    send(type: string, fields?: JsonObject, target?: string): Promise<RequestOutcome>;
}

// --- Parameters ------------------------------------------------------------------------------

export interface ParamSpec {
    param: string;
    label: string;
    min: number;
    max: number;
    step: number;
    initial: number;
    /** Value change for one pixel of vertical drag. */
    perPixel: number;
}

/** The largest frame a clip position can name (clip lengths are signed 32-bit frame counts). */
export const MaxFrame = 2147483647;

/** The numeric settings, with the ranges the program clamps them to. */
export const LayerParams: readonly ParamSpec[] = [
    { param: 'volume', label: 'Volume', min: 0, max: 2, step: 0.01, initial: 1, perPixel: 0.01 },
    { param: 'pan', label: 'Pan', min: -1, max: 1, step: 0.01, initial: 0, perPixel: 0.01 },
    { param: 'gain', label: 'Gain', min: 0, max: 18, step: 0.1, initial: 1, perPixel: 0.05 },
    { param: 'fadeIn', label: 'Fade in', min: 0, max: 44100, step: 1, initial: 0, perPixel: 100 },
    { param: 'fadeOut', label: 'Fade out', min: 0, max: 44100, step: 1, initial: 0, perPixel: 100 },
    { param: 'tuneSemitones', label: 'Tune', min: -24, max: 24, step: 0.01, initial: 0, perPixel: 0.1 },
    { param: 'playbackBpm', label: 'Tempo', min: 1, max: 999, step: 0.1, initial: 120, perPixel: 0.5 },
    { param: 'playbackBars', label: 'Bars', min: 0.25, max: 1024, step: 0.25, initial: 1, perPixel: 0.25 },
    // Range points are clip frames; the program clamps them into the clip.
    { param: 'startPoint', label: 'Start', min: 0, max: MaxFrame, step: 1, initial: 0, perPixel: 100 },
    { param: 'endPoint', label: 'End', min: 0, max: MaxFrame, step: 1, initial: 0, perPixel: 100 },
    { param: 'playStartPoint', label: 'Play start', min: 0, max: MaxFrame, step: 1, initial: 0, perPixel: 100 },
    // The waveform view: both travel together as "waveformViewState". The program keeps the centre
    // within the clip (0..1) and republishes the view only with the next change of the cell.
    { param: 'zoomX', label: 'Zoom', min: 1, max: 128, step: 0.01, initial: 1, perPixel: 0.05 },
    { param: 'viewCenter', label: 'View centre', min: 0, max: 1, step: 0.001, initial: 0.5, perPixel: 0.005 },
];

/** The settings that take one of a few modes. */
export interface ChoiceSpec {
    param: string;
    label: string;
    initial: number;
    options: readonly { value: number; label: string }[];
}

export const LayerChoices: readonly ChoiceSpec[] = [
    { param: 'playMode', label: 'Play mode', initial: 1, options: [{ value: 0, label: 'Once' }, { value: 1, label: 'Loop' }] },
    {
        param: 'startMode',
        label: 'Start mode',
        initial: 0,
        options: [
            { value: 0, label: 'From play start' },
            { value: 1, label: 'Region by phase' },
            { value: 2, label: 'Lead-in' },
        ],
    },
    { param: 'reverseSyncMode', label: 'Reverse sync', initial: 0, options: [{ value: 0, label: 'Free' }, { value: 1, label: 'Keep position' }] },
    { param: 'midiTailOverlapMode', label: 'Tail overlap', initial: 0, options: [{ value: 0, label: 'Layer' }, { value: 1, label: 'Cut' }] },
];

/** The on/off settings. */
export const LayerToggles: readonly { param: string; label: string }[] = [
    { param: 'mute', label: 'Mute' },
    { param: 'solo', label: 'Solo' },
    { param: 'reverse', label: 'Reverse' },
    { param: 'timeStretchEnabled', label: 'Stretch' },
    { param: 'regionEnabled', label: 'Region' },
    { param: 'allowMidiNoteTailsAcrossLoop', label: 'MIDI tails' },
];

const ViewParams = new Set(['zoomX', 'viewCenter']);

/** A layer's settings as the program's layer record gives them; absent keys keep `before`. */
export function SettingsOf(record: JsonObject, before: Pick<InspectedLayer, 'params' | 'toggles' | 'clipFrames'>): Pick<InspectedLayer, 'params' | 'toggles' | 'clipFrames'> {
    const key: Record<string, string> = { zoomX: 'waveformZoomX', viewCenter: 'waveformViewCenter' };
    const params: Record<string, number> = { ...before.params };
    // Most settings are single-precision in the program: seven digits show them without float noise.
    for (const spec of LayerParams) params[spec.param] = Number(NumberOr(record[key[spec.param] ?? spec.param], params[spec.param]).toPrecision(7));
    for (const spec of LayerChoices) params[spec.param] = NumberOr(record[spec.param], params[spec.param]);
    const toggles: Record<string, boolean> = { ...before.toggles };
    for (const t of LayerToggles) toggles[t.param] = BoolOr(record[t.param === 'regionEnabled' ? 'useSelection' : t.param], toggles[t.param]);
    // "durationSec" carries the clip's length in frames.
    return { params, toggles, clipFrames: Math.max(0, NumberOr(record.durationSec, before.clipFrames)) };
}

export function ParamSpecOf(param: string): ParamSpec | undefined {
    return LayerParams.find((p) => p.param === param);
}

/** A typed or dragged value within the setting's range, on its step; null when it is no number. */
export function ClampParam(spec: ParamSpec, value: number): number | null {
    if (!Number.isFinite(value)) return null;
    const clamped = Math.min(spec.max, Math.max(spec.min, value));
    const stepped = Math.round(clamped / spec.step) * spec.step;
    // Rounding to the step must not leave the range nor carry float noise into the request.
    return Number(Math.min(spec.max, Math.max(spec.min, stepped)).toFixed(6));
}

/** The value after dragging `dy` pixels (up is positive) from `start`. */
export function DragValue(spec: ParamSpec, start: number, dy: number): number {
    return ClampParam(spec, start + dy * spec.perPixel) ?? start;
}

// --- Waveforms -------------------------------------------------------------------------------

export interface Waveform {
    totalFrames: number;
    sampleRate: number;
    channels: number;
    rangeStartFrame: number;
    rangeEndFrame: number;
    /** Min/max pairs per channel: [min0, max0, min1, max1, ...]. */
    peaksL: number[];
    peaksR: number[];
}

/** One column per pixel: the lowest minimum and highest maximum of the pairs that fall in it,
 *  each within -1..1. Fewer pairs than columns spread each pair over several columns. */
export function PeakColumns(peaks: readonly number[], width: number): { min: number; max: number }[] {
    const pairs = Math.floor(peaks.length / 2);
    const columns = Math.max(0, Math.floor(width));
    const out: { min: number; max: number }[] = [];
    if (pairs === 0 || columns === 0) return out;
    const clip = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(-1, v)) : 0);
    for (let c = 0; c < columns; c++) {
        const from = Math.floor((c * pairs) / columns);
        const to = Math.max(from + 1, Math.floor(((c + 1) * pairs) / columns));
        let min = 1;
        let max = -1;
        for (let p = from; p < to && p < pairs; p++) {
            min = Math.min(min, clip(peaks[2 * p]), clip(peaks[2 * p + 1]));
            max = Math.max(max, clip(peaks[2 * p]), clip(peaks[2 * p + 1]));
        }
        out.push({ min, max });
    }
    return out;
}

/** The play range as fractions of the width, from the start and end points (0..1 of the clip). */
export function PlayRange(startPoint: number, endPoint: number): { from: number; to: number } {
    const from = Math.min(1, Math.max(0, Number.isFinite(startPoint) ? startPoint : 0));
    const to = Math.min(1, Math.max(from, Number.isFinite(endPoint) ? endPoint : 1));
    return { from, to };
}

/** A clip frame as a fraction of the clip; the end point names the last frame it plays. A clip of
 *  unknown length gives `fallback`. */
export function FrameFraction(frame: number, frames: number, fallback: number, end = false): number {
    if (!(frames > 1) || !Number.isFinite(frame)) return fallback;
    return Math.min(1, Math.max(0, (end ? frame + 1 : frame) / frames));
}

// --- Notes -----------------------------------------------------------------------------------

export interface Note {
    pitch: number;
    channel: number;
    velocity: number;
    startBeat: number;
    lengthBeat: number;
}

export const MinNoteBeats = 1 / 16;

export function SnapBeat(beat: number, grid: number): number {
    if (!(grid > 0)) return beat;
    return Math.round(beat / grid) * grid;
}

function ValidNote(n: Note): Note {
    return {
        pitch: Math.min(127, Math.max(0, Math.round(n.pitch))),
        channel: Math.min(15, Math.max(0, Math.round(n.channel))),
        velocity: Math.min(127, Math.max(1, Math.round(n.velocity))),
        startBeat: Math.max(0, n.startBeat),
        lengthBeat: Math.max(MinNoteBeats, n.lengthBeat),
    };
}

export function AddNote(notes: readonly Note[], pitch: number, beat: number, grid: number, velocity = 100): Note[] {
    const startBeat = Math.max(0, SnapBeat(Math.floor(beat / (grid || 1)) * (grid || 1), grid));
    return SortNotes([...notes, ValidNote({ pitch, channel: 0, velocity, startBeat, lengthBeat: grid > 0 ? grid : 1 })]);
}

export function MoveNote(notes: readonly Note[], index: number, dBeat: number, dPitch: number, grid: number): Note[] {
    return SortNotes(notes.map((n, i) => (i === index ? ValidNote({ ...n, startBeat: SnapBeat(n.startBeat + dBeat, grid), pitch: n.pitch + dPitch }) : n)));
}

export function ResizeNote(notes: readonly Note[], index: number, endBeat: number, grid: number): Note[] {
    return notes.map((n, i) => (i === index ? ValidNote({ ...n, lengthBeat: SnapBeat(endBeat, grid) - n.startBeat }) : n));
}

export function SetVelocity(notes: readonly Note[], index: number, velocity: number): Note[] {
    return notes.map((n, i) => (i === index ? ValidNote({ ...n, velocity }) : n));
}

export function DeleteNote(notes: readonly Note[], index: number): Note[] {
    return notes.filter((_, i) => i !== index);
}

export function SortNotes(notes: readonly Note[]): Note[] {
    return [...notes].sort((a, b) => a.startBeat - b.startBeat || a.pitch - b.pitch);
}

export function NotesOf(value: Json | undefined): Note[] {
    if (!Array.isArray(value)) return [];
    const out: Note[] = [];
    for (const item of value) {
        if (!IsObject(item)) continue;
        const n = { pitch: NumberOr(item.pitch, -1), channel: NumberOr(item.channel, 0), velocity: NumberOr(item.velocity, 100), startBeat: NumberOr(item.startBeat, 0), lengthBeat: NumberOr(item.lengthBeat, 0.25) };
        if (n.pitch >= 0 && n.pitch <= 127) out.push(n);
    }
    return SortNotes(out);
}

// --- The model -------------------------------------------------------------------------------

export interface InspectedLayer {
    layerId: number;
    name: string;
    kind: 'audio' | 'midi' | 'unknown';
    params: Record<string, number>;
    toggles: Record<string, boolean>;
    waveform: Waveform | null;
    notes: Note[];
    cc1: Json[];
    clipLengthBeats: number;
    /** The clip's length in frames from the program's record; 0 until it comes. */
    clipFrames: number;
    /** The audio layer's warp state from the program; null until it comes. */
    warp: { enabled: boolean; markers: WarpMarker[] } | null;
}

/** Where the warp markers fall on the waveform: each source frame as a fraction of the clip. */
export function MarkerFractions(warp: InspectedLayer['warp'], frames: number): number[] {
    if (!warp || !(frames > 0)) return [];
    return warp.markers.map((m) => m.sourceFrame / frames).filter((f) => f >= 0 && f <= 1);
}

export interface InspectorState {
    trackId: number;
    /** The track's page reference ("t" and its position), as the layer records name it. */
    trackRef: string;
    sceneIndex: number;
    layers: InspectedLayer[];
}

export interface LayerRef {
    id: number;
    name: string;
}

/** Pairs asked for each waveform: enough for a wide inspector, within the program's limits. */
export const WaveformPoints = 1024;

export class LayerInspector {
    private current: InspectorState | null = null;
    /** The last layer records of each cell, by track reference and scene id. */
    private readonly records = new Map<string, JsonObject[]>();
    private readonly listeners = new Set<(state: InspectorState | null) => void>();

    constructor(private readonly sender: InspectorSender) {}

    get state(): InspectorState | null {
        return this.current;
    }

    subscribe(listener: (state: InspectorState | null) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    private target(layerId: number): JsonObject {
        const s = this.current!;
        return { trackId: String(s.trackId), sceneId: SceneIdOf(s.sceneIndex), layerId: String(layerId) };
    }

    /** Chooses the cell and asks for every layer's waveform and notes; the replies fill them in.
     *  The settings come from the cell's last layer records, and from each one that follows. */
    select(trackId: number, sceneIndex: number, layers: readonly LayerRef[], trackRef = ''): void {
        const list = layers.length ? layers : [{ id: 0, name: '' }];
        this.set({
            trackId,
            trackRef,
            sceneIndex,
            layers: list.map((l, i) => ({
                layerId: l.id >= 0 ? l.id : i,
                name: l.name,
                kind: 'unknown',
                params: Object.fromEntries([...LayerParams, ...LayerChoices].map((p) => [p.param, p.initial])),
                toggles: Object.fromEntries(LayerToggles.map((t) => [t.param, false])),
                waveform: null,
                notes: [],
                cc1: [],
                clipLengthBeats: 4,
                clipFrames: 0,
                warp: null,
            })),
        });
        const known = this.records.get(`${trackRef}|${SceneIdOf(sceneIndex)}`);
        if (known) this.applyRecords(known);
        for (const layer of this.current!.layers) {
            void this.sender.send('requestLayerWaveform', { ...this.target(layer.layerId), maxPoints: WaveformPoints }, 'Layer waveform');
            void this.sender.send('midiClip:get', this.target(layer.layerId), 'MIDI clip');
        }
    }

    private matches(message: { [key: string]: unknown }): InspectedLayer | undefined {
        const s = this.current;
        if (!s || String(message.trackId) !== String(s.trackId) || message.sceneId !== SceneIdOf(s.sceneIndex)) return undefined;
        return s.layers.find((l) => String(l.layerId) === String(message.layerId));
    }

    private applyRecords(records: readonly JsonObject[]): void {
        const s = this.current;
        if (!s) return;
        let changed = false;
        const layers = s.layers.map((l) => {
            const record = records.find((r) => String(r.id) === String(l.layerId));
            if (!record) return l;
            const next = SettingsOf(record, l);
            // A cell's records come whole for any change in it: a layer whose settings did not
            // change keeps its object, so its panel is left alone.
            const same = next.clipFrames === l.clipFrames && Object.keys(next.params).every((k) => next.params[k] === l.params[k]) && Object.keys(next.toggles).every((k) => next.toggles[k] === l.toggles[k]);
            if (same) return l;
            changed = true;
            return { ...l, ...next };
        });
        if (changed) this.set({ ...s, layers });
    }

    handle(message: { type: string; [key: string]: unknown }): void {
        // A document that names the tracks whose cells follow ("refreshedTrackIds") leaves every other
        // track where it was; after any other document the program sends every cell again, and a
        // reference may name another track now.
        if (message.type === 'sessionInit' && !Array.isArray(message.refreshedTrackIds)) this.records.clear();
        if (message.type === 'sceneLayersChanged') {
            const records = Array.isArray(message.layers) ? (message.layers as Json[]).filter(IsObject) : [];
            const key = `${String(message.trackId)}|${String(message.sceneId)}`;
            this.records.set(key, records);
            const s = this.current;
            if (s && key === `${s.trackRef}|${SceneIdOf(s.sceneIndex)}`) this.applyRecords(records);
            return;
        }
        const warp = WarpStateMessage(message);
        if (warp) {
            const s = this.current;
            const layer = s?.layers.find((l) => WarpMessageFor({ trackId: s.trackId, trackRef: s.trackRef, sceneId: SceneIdOf(s.sceneIndex), layerId: l.layerId }, warp));
            if (layer) this.update(layer.layerId, { warp: { enabled: warp.enabled, markers: warp.markers } });
            return;
        }
        if (message.type !== 'layerWaveform' && message.type !== 'midiClipData') return;
        const layer = this.matches(message);
        if (!layer) return;
        const nums = (v: unknown) => (Array.isArray(v) ? v.map((x) => (typeof x === 'number' ? x : 0)) : []);
        if (message.type === 'layerWaveform') {
            if (typeof message.error === 'string') return;
            // An audio layer: its warp markers are drawn on the waveform too.
            if (layer.kind !== 'audio') void this.sender.send('requestLayerWarpState', this.target(layer.layerId), 'Warp');
            this.update(layer.layerId, {
                kind: 'audio',
                waveform: {
                    totalFrames: NumberOr(message.totalFrames as Json, 0),
                    sampleRate: NumberOr(message.sampleRate as Json, 0),
                    channels: NumberOr(message.channels as Json, 1),
                    rangeStartFrame: NumberOr(message.rangeStartFrame as Json, 0),
                    rangeEndFrame: NumberOr(message.rangeEndFrame as Json, 0),
                    peaksL: nums(message.peaksL),
                    peaksR: nums(message.peaksR),
                },
            });
        } else {
            this.update(layer.layerId, {
                kind: 'midi',
                notes: NotesOf(message.notes as Json),
                cc1: Array.isArray(message.cc1) ? (message.cc1 as Json[]) : [],
                clipLengthBeats: Math.max(1, NumberOr(message.clipLengthBeats as Json, 4)),
            });
        }
    }

    /** Sends one numeric setting, clamped; the field shows what was sent. */
    setParam(layerId: number, param: string, value: number): Promise<RequestOutcome> | null {
        const spec = ParamSpecOf(param);
        const layer = this.current?.layers.find((l) => l.layerId === layerId);
        if (!spec || !layer) return null;
        const v = ClampParam(spec, value);
        if (v === null) return null;
        const params = { ...layer.params, [param]: v };
        this.update(layerId, { params });
        if (ViewParams.has(param)) {
            const value = { zoomX: params.zoomX, viewCenter: params.viewCenter };
            return this.sender.send('layer:setParam', { ...this.target(layerId), param: 'waveformViewState', value }, 'Waveform view');
        }
        return this.sender.send('layer:setParam', { ...this.target(layerId), param, value: v }, spec.label);
    }

    /** Sets the play range in one step (both points, one undo step), in clip frames. */
    setRange(layerId: number, start: number, end: number): Promise<RequestOutcome> | null {
        const layer = this.current?.layers.find((l) => l.layerId === layerId);
        if (!layer || layer.kind !== 'audio' || !Number.isFinite(start) || !Number.isFinite(end)) return null;
        const from = Math.max(0, Math.round(Math.min(start, end)));
        const to = Math.max(from, Math.round(Math.max(start, end)));
        this.update(layerId, { params: { ...layer.params, startPoint: from, endPoint: to } });
        return this.sender.send('layer:setRange', { ...this.target(layerId), start: from, end: to }, 'Play range');
    }

    /** Sends one mode; only the modes the control offers are sent. */
    setChoice(layerId: number, param: string, value: number): Promise<RequestOutcome> | null {
        const spec = LayerChoices.find((c) => c.param === param);
        const layer = this.current?.layers.find((l) => l.layerId === layerId);
        if (!spec || !layer || !spec.options.some((o) => o.value === value)) return null;
        this.update(layerId, { params: { ...layer.params, [param]: value } });
        return this.sender.send('layer:setParam', { ...this.target(layerId), param, value }, spec.label);
    }

    setToggle(layerId: number, param: string, on: boolean): Promise<RequestOutcome> | null {
        const layer = this.current?.layers.find((l) => l.layerId === layerId);
        if (!layer) return null;
        this.update(layerId, { toggles: { ...layer.toggles, [param]: on } });
        return this.sender.send('layer:setParam', { ...this.target(layerId), param, value: on }, param);
    }

    /** Replaces a MIDI layer's notes with an edited list; the modulation points go along unchanged. */
    setNotes(layerId: number, notes: readonly Note[]): Promise<RequestOutcome> | null {
        const layer = this.current?.layers.find((l) => l.layerId === layerId);
        if (!layer || layer.kind !== 'midi') return null;
        const sorted = SortNotes(notes);
        this.update(layerId, { notes: sorted });
        const shown = this.current;
        // A refused edit leaves the clip as it was: its notes are shown again.
        return this.sender.send('midiClip:setNotes', { ...this.target(layerId), notes: NotesPayload(sorted), cc1: layer.cc1 }, 'MIDI notes').then((outcome) => {
            if (!outcome.ok && this.current === shown) this.update(layerId, { notes: layer.notes });
            return outcome;
        });
    }

    /** An empty MIDI layer in the chosen cell of a MIDI track, to draw notes into. */
    addMidiLayer(): Promise<RequestOutcome> | null {
        if (!this.current) return null;
        return this.sender.send('cellAddEmptyMidiLayer', { trackId: String(this.current.trackId), sceneId: SceneIdOf(this.current.sceneIndex) }, 'New MIDI layer');
    }

    preview(pitch: number, velocity: number, noteOn: boolean): Promise<RequestOutcome> | null {
        if (!this.current) return null;
        return this.sender.send('midiPreviewNote', { trackId: String(this.current.trackId), pitch, channel: 0, velocity, noteOn }, 'Note preview');
    }

    private update(layerId: number, change: Partial<InspectedLayer>): void {
        if (!this.current) return;
        this.set({ ...this.current, layers: this.current.layers.map((l) => (l.layerId === layerId ? { ...l, ...change } : l)) });
    }

    private set(state: InspectorState | null): void {
        this.current = state;
        for (const listener of this.listeners) listener(state);
    }
}

/** The notes as "midiClip:setNotes" carries them. */
export function NotesPayload(notes: readonly Note[]): Json[] {
    return notes.map((n) => ({ pitch: n.pitch, channel: n.channel, velocity: n.velocity, startBeat: n.startBeat, lengthBeat: n.lengthBeat }));
}
