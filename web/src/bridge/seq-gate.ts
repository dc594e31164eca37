// Ordering of inbound messages by "uiStateSeq". Runs on the page's main thread.
//
// The program stamps every message with the next value of one process-wide counter. Within one
// connection the values must rise; a message whose value does not is a duplicate or arrived out
// of order and would roll the page's state back, so it is refused. The gate is reset for every
// new connection: the counter keeps rising across reconnects, but a restarted program starts
// again from 1 and its messages must not be refused for that.

export class SeqGate {
    private last = 0;
    private dropped = 0;

    reset(): void {
        this.last = 0;
    }

    /** True when the message may be applied. Messages without a sequence number pass. */
    admit(seq: unknown): boolean {
        if (typeof seq !== 'number' || !Number.isFinite(seq)) return true;
        if (seq <= this.last) {
            this.dropped += 1;
            return false;
        }
        this.last = seq;
        return true;
    }

    get lastSeq(): number {
        return this.last;
    }

    get droppedCount(): number {
        return this.dropped;
    }
}
