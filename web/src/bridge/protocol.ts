// The message shapes of the page connection, as the page reads and writes them, and the small
// reference helpers both sides agree on. Runs on the page's main thread.
//
// Everything the program sends is a flat JSON object with "type"; messages carry "uiStateSeq".
// Fields are read where they are used, each with its expected JSON type and a fallback, so that a
// missing or mistyped field never breaks the page; the page never relies on key order.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

/** Every inbound message after parsing: an object with a string "type". */
export interface InboundMessage extends JsonObject {
    type: string;
}

/** Requests the page sends. The request id is added by the connection. */
export interface OutboundRequest {
    type: string;
    [field: string]: Json;
}

/** Scene rows travel as "sc" and the 1-based row number. */
export function SceneIdOf(sceneIndex: number): string {
    return `sc${sceneIndex + 1}`;
}

/** 0-based scene index of an "sc<N>" reference, or -1 when it names no row. */
export function SceneIndexOf(sceneId: string): number {
    const m = /^[sS][cC](\d+)$/.exec(sceneId);
    if (!m) return -1;
    const n = Number(m[1]);
    return n >= 1 ? n - 1 : -1;
}

export function IsObject(value: unknown): value is JsonObject {
    return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Parses one text frame; anything but an object with a string "type" is not a message. */
export function ParseInbound(text: string): InboundMessage | null {
    let value: unknown;
    try {
        value = JSON.parse(text);
    } catch {
        return null;
    }
    if (!IsObject(value) || typeof value.type !== 'string') return null;
    return value as InboundMessage;
}

export function NumberOr(value: unknown, fallback: number): number {
    return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export function BoolOr(value: unknown, fallback: boolean): boolean {
    return typeof value === 'boolean' ? value : fallback;
}

export function StringOr(value: unknown, fallback: string): string {
    return typeof value === 'string' ? value : fallback;
}

/**
 * Requests that the program answers with a named message instead of an "ack": the page waits
 * for that message to know the request was served.
 */
export const RepliedByMessage: Readonly<Record<string, string>> = {
    getSession: 'sessionInit',
    rebuildSession: 'sessionInit',
    getMetronomeState: 'metronomeState',
    'browser:listDir': 'browser:dir',
    'browser:getState': 'browser:state',
    'midiMap:getAll': 'midiMapAllList',
    'midiMap:getGlobal': 'midiMapGlobalList',
    getPreferences: 'preferencesState',
    getAudioMidiState: 'audioMidiState',
    getAudioConfig: 'audioConfig',
    // Every outcome, refusals too, comes as the layer's waveform message.
    requestLayerWaveform: 'layerWaveform',
    requestRmTakeWaveform: 'rmTakeWaveform',
    // A cancelled picker sends nothing; the request then ends on its long wait.
    'pluginDirectories:browse': 'pluginDirectories:selected',
    'projectTemplates:directory:browse': 'projectTemplates:directory:selected',
    // The session recording requests are answered by no ack: a start by its file's details, the
    // others by the recorder's next state report.
    'sessionRecord:start': 'sessionRecordInfo',
    'sessionRecord:pause': 'sessionRecordState',
    'sessionRecord:resume': 'sessionRecordState',
    'sessionRecord:stop': 'sessionRecordState',
    // The window recorder and the live stream answer with their state messages.
    'videoCapture:start': 'videoCaptureState',
    'videoCapture:stop': 'videoCaptureState',
    'videoCapture:cancel': 'videoCaptureState',
    'videoCapture:status': 'videoCaptureState',
    'videoCapture:configure': 'videoCaptureState',
    'youtubeLive:start': 'youtubeLiveState',
    'youtubeLive:stop': 'youtubeLiveState',
    'youtubeLive:status': 'youtubeLiveState',
};

/**
 * Requests the program serves without any answer of its own (it only shows a folder, or switches a
 * feed on): their "commandAck" receipt is all that comes back, so it settles them.
 */
export const AnsweredByReceipt: ReadonlySet<string> = new Set(['sessionRecord:openFolder', 'midiPedal:subscribe']);
