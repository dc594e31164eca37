// Applies the program's messages to the session copy in batches, one per animation frame. Page
// main thread; framework-free.
//
// After a session document the program sends one message per cell and per track (over a thousand
// for a large session) within a fraction of a second. Applied one by one, each would cost a
// render; collected and applied once per frame they cost one, and the page keeps answering keys
// and clicks in between. A hidden page gets no animation frames, so a timer flushes in their
// place after a short while.

import type { InboundMessage } from '../bridge/protocol';

export interface BatchSink {
    applyBatch(messages: readonly InboundMessage[]): void;
}

export interface FrameScheduler {
    requestFrame(callback: () => void): void;
    setTimer(callback: () => void, ms: number): unknown;
    clearTimer(handle: unknown): void;
}

const BrowserFrames: FrameScheduler = {
    requestFrame: (callback) => void requestAnimationFrame(() => callback()),
    setTimer: (callback, ms) => setTimeout(callback, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Longest a message waits when no frame comes (hidden page, stalled compositor). */
export const FallbackFlushMs = 100;

export class FrameBatcher {
    private queue: InboundMessage[] = [];
    private frameAsked = false;
    private timer: unknown = null;

    constructor(
        private readonly sink: BatchSink,
        private readonly frames: FrameScheduler = BrowserFrames,
    ) {}

    push(message: InboundMessage): void {
        this.queue.push(message);
        // A session document replaces the whole copy and is drawn at once, with what came before
        // it: waiting for the next frame would only put the grid one frame later on the screen.
        if (message.type === 'sessionInit') {
            this.flush();
            return;
        }
        if (this.frameAsked) return;
        this.frameAsked = true;
        this.frames.requestFrame(() => this.flush());
        this.timer = this.frames.setTimer(() => this.flush(), FallbackFlushMs);
    }

    /** Applies everything queued now; also what the frame or the fallback timer calls. */
    flush(): void {
        if (this.timer !== null) {
            this.frames.clearTimer(this.timer);
            this.timer = null;
        }
        // A frame that comes after the fallback already flushed finds nothing to do and must not
        // end the wait of a later batch.
        if (this.queue.length === 0) return;
        this.frameAsked = false;
        const batch = this.queue;
        this.queue = [];
        this.sink.applyBatch(batch);
    }

    get pending(): number {
        return this.queue.length;
    }
}
