// The clip pool and the takes of a record/monitor track, as the program reports them: the pool's
// clips with their uses, a track's takes with their overview peaks, and the requests that place a
// pool clip, audition, promote or delete a take. Page main thread.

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
    /** min/max pairs of the first channel, 256 buckets over the whole take. */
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
                      peaks: ListOf(take.peaksL).map((p) => NumberOf(p)),
                  },
              ]
            : [],
    );
}

export class TakesPool {
    private current: TakesPoolState = { pool: [], generation: 0, takesOf: '', takes: [] };
    private readonly listeners = new Set<(state: TakesPoolState) => void>();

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
            this.set({ ...this.current, takes: TakesOf(message) });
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

    private set(next: TakesPoolState): void {
        this.current = next;
        for (const l of this.listeners) l(next);
    }
}
