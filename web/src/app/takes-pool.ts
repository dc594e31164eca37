// The clip pool and the takes of a record/monitor track, as the program reports them: the pool's
// clips with their uses, a track's takes with their thumbnail peaks (asked for take by take once the
// list is in), and the requests that place a pool clip, audition, promote or delete a take. Page main
// thread.

import type { RequestOutcome } from '../bridge/connection';
import type { InboundMessage, Json, JsonObject } from '../bridge/protocol';

export interface TakesPoolLink {
    request(type: string, fields?: JsonObject, replyTimeoutMs?: number): Promise<RequestOutcome>;
}

export interface PoolClip {
    clipId: number;
    name: string;
    uses: number;
    keepInPool: boolean;
}

export interface TakeEntry {
    clipId: number;
    name: string;
    fileName: string;
    frames: number;
    onDisk: boolean;
    /** min/max pairs of the first channel over the whole take, empty until its waveform arrives. */
    peaks: number[];
}

export interface TakesPoolState {
    pool: PoolClip[];
    /** The session the pool belongs to; a placement names it so a stale one is refused. */
    generation: number;
    takesOf: string;
    takes: TakeEntry[];
}

/** Requests the program answers with a message, not an acknowledgement, end this soon. */
const MessageOnlyTimeoutMs = 1500;

/** One pair per thumbnail pixel column; also the fewest points the program hands out. */
export const TakeThumbnailPoints = 256;

function NumberOf(v: Json | undefined, fallback = 0): number {
    return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function ListOf(v: Json | undefined): Json[] {
    return Array.isArray(v) ? v : [];
}

export function PoolOf(message: InboundMessage): PoolClip[] {
    return ListOf(message.items).flatMap((item) =>
        item && typeof item === 'object' && !Array.isArray(item)
            ? [{ clipId: NumberOf(item.clipId, -1), name: String(item.name ?? ''), uses: NumberOf(item.uses), keepInPool: item.keepInPool === true }]
            : [],
    );
}

export function TakesOf(message: InboundMessage): TakeEntry[] {
    return ListOf(message.takes).flatMap((take) =>
        take && typeof take === 'object' && !Array.isArray(take)
            ? [
                  {
                      clipId: NumberOf(take.clipId, -1),
                      name: String(take.name ?? ''),
                      fileName: String(take.sourceFileName ?? ''),
                      frames: NumberOf(take.totalFrames),
                      onDisk: take.hasFileOnDisk === true,
                      peaks: [],
                  },
              ]
            : [],
    );
}

export class TakesPool {
    private current: TakesPoolState = { pool: [], generation: 0, takesOf: '', takes: [] };
    private readonly listeners = new Set<(state: TakesPoolState) => void>();
    /** Bumped by every new take list, so the thumbnails of a replaced list stop being asked for. */
    private listNumber = 0;

    constructor(private readonly link: TakesPoolLink) {}

    state(): TakesPoolState {
        return this.current;
    }

    subscribe(listener: (state: TakesPoolState) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    handle(message: InboundMessage): void {
        if (message.type === 'clipsPoolState') {
            this.set({ ...this.current, pool: PoolOf(message), generation: NumberOf(message.projectSessionGeneration) });
        } else if (message.type === 'rmTakesList' && message.trackId === this.current.takesOf) {
            const takes = TakesOf(message);
            this.set({ ...this.current, takes });
            void this.loadThumbnails(++this.listNumber, message.trackId, takes);
        } else if (message.type === 'rmTakeWaveform' && message.trackId === this.current.takesOf && message.error === undefined) {
            const clipId = NumberOf(message.clipId, -1);
            const peaks = ListOf(message.peaksL).map((p) => NumberOf(p));
            if (this.current.takes.some((t) => t.clipId === clipId)) {
                this.set({ ...this.current, takes: this.current.takes.map((t) => (t.clipId === clipId ? { ...t, peaks } : t)) });
            }
        } else if (message.type === 'sessionInit') {
            void this.refreshPool();
        }
    }

    /** The pool's state arrives as a message; only a refusal is answered. */
    async refreshPool(): Promise<void> {
        await this.link.request('clipsPool:requestState', {}, MessageOnlyTimeoutMs);
    }

    placeInCell(clipId: number, trackRef: string, sceneId: string): Promise<RequestOutcome> {
        return this.link.request(
            'clipsPool:addToCell',
            { clipId, targetTrackId: trackRef, targetSceneId: sceneId, sessionGeneration: this.current.generation },
            MessageOnlyTimeoutMs,
        );
    }

    async showTakes(trackRef: string): Promise<RequestOutcome> {
        this.set({ ...this.current, takesOf: trackRef, takes: [] });
        return this.link.request('requestRmTakes', { trackId: trackRef });
    }

    audition(clipId: number): Promise<RequestOutcome> {
        return this.link.request('rmTakeAuditionExternal', { clipId });
    }

    /** Answered once the program has placed the take: the acknowledgement follows the change. */
    promote(clipId: number, targetTrackRef: string, sceneId: string): Promise<RequestOutcome> {
        return this.link.request('rmTakePromoteToCell', { trackId: this.current.takesOf, clipId, targetTrackId: targetTrackRef, targetSceneId: sceneId });
    }

    remove(clipId: number): Promise<RequestOutcome> {
        return this.link.request('rmTakeDelete', { trackId: this.current.takesOf, clipId });
    }

    /**
     * One take at a time: the program answers each with an "rmTakeWaveform" message, and a request
     * waiting for that message type is settled by the next one that arrives.
     */
    private async loadThumbnails(list: number, trackRef: string, takes: TakeEntry[]): Promise<void> {
        for (const take of takes) {
            if (list !== this.listNumber || trackRef !== this.current.takesOf) return;
            if (take.frames < 1) continue;
            await this.link.request('requestRmTakeWaveform', { trackId: trackRef, clipId: take.clipId, maxPoints: TakeThumbnailPoints }, MessageOnlyTimeoutMs);
        }
    }

    private set(next: TakesPoolState): void {
        this.current = next;
        for (const l of this.listeners) l(next);
    }
}
