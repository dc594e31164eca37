// The window recording (REC) and the live stream (LIVE) as the page shows them: their phases, the
// elapsed time, the last error and the recording settings. Page main thread; framework-free.
//
// The program answers every request with its state messages and also reports every change of the
// recorder by itself, so the state here follows those messages only. The stream key typed by the
// performer is sent with the start request and never kept here.

import type { InboundMessage, JsonObject } from '../bridge/protocol';
import type { Requester } from './actions';

export type RecPhase = 'idle' | 'starting' | 'recording' | 'stopping' | 'saved' | 'error';
export type LivePhase = 'idle' | 'starting' | 'sending' | 'recording' | 'stopping' | 'ended' | 'error';

export interface VideoCaptureSettings {
    videoCaptureDirectory: string;
    videoCaptureSize: number;
    videoCaptureFps: number;
    videoCaptureBitrateMbps: number;
    videoCaptureAudio: boolean;
    videoCaptureAudioKbps: number;
}

export interface VideoCaptureView {
    rec: { phase: RecPhase; path: string; error: string; elapsedMs: number; audioBlocksDropped: number; audioResyncs: number };
    live: { phase: LivePhase; error: string; elapsedMs: number };
    settings: VideoCaptureSettings;
}

export const SizeChoices = [
    [0, 'Up to 3840 × 2160'],
    [1, 'Up to 1920 × 1080'],
    [2, 'Up to 1280 × 720'],
] as const;
export const FpsChoices = [30, 60] as const;
export const BitrateChoices = [8, 16, 32] as const;
export const AudioKbpsChoices = [128, 192, 256] as const;

const RecPhases: readonly RecPhase[] = ['idle', 'starting', 'recording', 'stopping', 'saved', 'error'];
const LivePhases: readonly LivePhase[] = ['idle', 'starting', 'sending', 'recording', 'stopping', 'ended', 'error'];

function Str(v: unknown): string {
    return typeof v === 'string' ? v : '';
}
function Num(v: unknown): number {
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** Whether a phase means the job is under way (its button stops it). */
export function IsBusy(phase: RecPhase | LivePhase): boolean {
    return phase === 'starting' || phase === 'recording' || phase === 'sending' || phase === 'stopping';
}

/**
 * What a recording under way has lost of the master's audio, for the performer to see before the file
 * is saved: blocks the recorder could not keep, and times the engine stopped while the picture went on
 * (both silence in the file). Empty while nothing was lost.
 */
export function AudioTrouble(rec: { audioBlocksDropped: number; audioResyncs: number }): string {
    const parts: string[] = [];
    if (rec.audioBlocksDropped > 0) parts.push(`${rec.audioBlocksDropped} audio block${rec.audioBlocksDropped === 1 ? '' : 's'} lost`);
    if (rec.audioResyncs > 0) parts.push(`audio stopped ${rec.audioResyncs === 1 ? 'once' : `${rec.audioResyncs} times`}`);
    return parts.join(', ');
}

/** "m:ss" of an elapsed time. */
export function FormatElapsed(ms: number): string {
    const s = Math.floor(Math.max(0, ms) / 1000);
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

type Listener = (view: VideoCaptureView) => void;

export class VideoCapture {
    private view: VideoCaptureView = {
        rec: { phase: 'idle', path: '', error: '', elapsedMs: 0, audioBlocksDropped: 0, audioResyncs: 0 },
        live: { phase: 'idle', error: '', elapsedMs: 0 },
        settings: {
            videoCaptureDirectory: '',
            videoCaptureSize: 0,
            videoCaptureFps: 30,
            videoCaptureBitrateMbps: 16,
            videoCaptureAudio: true,
            videoCaptureAudioKbps: 192,
        },
    };
    private readonly listeners = new Set<Listener>();

    constructor(private readonly link: Requester) {}

    get current(): VideoCaptureView {
        return this.view;
    }

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        listener(this.view);
        return () => this.listeners.delete(listener);
    }

    /** Takes the program's state messages; false for any other message. */
    handle(message: InboundMessage): boolean {
        if (message.type === 'videoCaptureState') {
            const phase = RecPhases.includes(message.phase as RecPhase) ? (message.phase as RecPhase) : 'idle';
            this.update({
                rec: {
                    phase,
                    // A refusal carries only its text: the last file stays shown.
                    path: 'path' in message ? Str(message.path) : this.view.rec.path,
                    error: Str(message.error),
                    elapsedMs: Num(message.elapsedMs),
                    audioBlocksDropped: Num(message.audioBlocksDropped),
                    audioResyncs: Num(message.audioResyncs),
                },
            });
            return true;
        }
        if (message.type === 'youtubeLiveState') {
            const phase = LivePhases.includes(message.phase as LivePhase) ? (message.phase as LivePhase) : 'idle';
            this.update({ live: { phase, error: Str(message.error), elapsedMs: Num(message.elapsedMs) } });
            return true;
        }
        if (message.type === 'videoCaptureSettings') {
            this.update({
                settings: {
                    videoCaptureDirectory: Str(message.videoCaptureDirectory),
                    videoCaptureSize: Num(message.videoCaptureSize),
                    videoCaptureFps: Num(message.videoCaptureFps),
                    videoCaptureBitrateMbps: Num(message.videoCaptureBitrateMbps),
                    videoCaptureAudio: message.videoCaptureAudio === true,
                    videoCaptureAudioKbps: Num(message.videoCaptureAudioKbps),
                },
            });
            return true;
        }
        if (message.type === 'videoCaptureFolderSelected' && typeof message.path === 'string') {
            void this.configure({ videoCaptureDirectory: message.path });
            return true;
        }
        return false;
    }

    refresh(): void {
        void this.link.request('videoCapture:status');
        void this.link.request('youtubeLive:status');
    }

    /** The REC button: starts a recording, or stops the one under way. */
    toggleRecording(): void {
        void this.link.request(IsBusy(this.view.rec.phase) ? 'videoCapture:stop' : 'videoCapture:start');
    }

    cancelRecording(): void {
        void this.link.request('videoCapture:cancel');
    }

    /** The LIVE button: starts streaming to the ingest address with the key, or stops the stream. */
    toggleLive(url: string, streamKey: string): void {
        if (IsBusy(this.view.live.phase)) {
            void this.link.request('youtubeLive:stop');
            return;
        }
        void this.link.request('youtubeLive:start', { url: url.trim(), streamKey: streamKey.trim() });
    }

    configure(change: Partial<VideoCaptureSettings>): Promise<unknown> {
        return this.link.request('videoCapture:configure', { ...this.view.settings, ...change } as JsonObject);
    }

    browseFolder(): void {
        void this.link.request('videoCapture:browseFolder');
    }

    openFolder(): void {
        void this.link.request('videoCapture:openFolder');
    }

    private update(change: Partial<VideoCaptureView>): void {
        this.view = { ...this.view, ...change };
        for (const l of this.listeners) l(this.view);
    }
}
