// The page connection: the one WebSocket to the program, owned here and nowhere else.
// Runs on the page's main thread.
//
// What it does for the rest of the page:
// - connects to ws(s)://<this host>/bridge; the session cookie is HttpOnly and the browser sends
//   it with the upgrade, so nothing here reads or stores it;
// - gives every request an id, follows its "commandAck" receipt and matches its reply: an "ack"
//   by the echoed id (or, for completions the engine posts later without an id, by "op"), or the
//   named message that answers it ("sessionInit" for "getSession"), by its id when it carries one;
// - refuses messages whose "uiStateSeq" does not rise, and messages of a socket it has dropped;
// - reconnects with growing, jittered delays when the connection drops, and fails the requests
//   that were in flight: a launch sent again after a reconnect would land at the wrong moment.
//
// Every request settles exactly once, with an outcome rather than an exception.

import { BackoffDelayMs, BackoffPolicy, DefaultBackoff } from './backoff';
import {
    InboundMessage,
    Json,
    JsonObject,
    OutboundRequest,
    ParseInbound,
    RepliedByMessage,
    AnsweredByReceipt,
} from './protocol';
import { SeqGate } from './seq-gate';

/** The part of the browser's WebSocket this module uses, so tests can stand in for it. */
export interface SocketLike {
    onopen: ((ev: unknown) => void) | null;
    onclose: ((ev: { code?: number; reason?: string }) => void) | null;
    onerror: ((ev: unknown) => void) | null;
    onmessage: ((ev: { data: unknown }) => void) | null;
    send(data: string): void;
    close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

/**
 * connecting: a socket is being opened. open: messages flow. waiting: dropped, a retry is
 * scheduled. replaced: another window became the program's view; no automatic retry, since two
 * windows retrying would keep taking the view from each other. stopped: closed on purpose.
 */
export type LinkState = 'connecting' | 'open' | 'waiting' | 'replaced' | 'stopped';

export interface LinkStatus {
    state: LinkState;
    /** Consecutive failed or short-lived connections; 0 once a connection has carried messages. */
    failures: number;
    /** Delay of the scheduled retry, while waiting. */
    retryInMs: number;
    /** Whether any connection of this page has carried messages. */
    everConnected: boolean;
}

export interface RequestOutcome {
    ok: boolean;
    type: string;
    /** Error code of a refusal: the engine's own, or one of the page's ("notConnected",
     *  "connectionLost", "noReply"). Empty when the engine refused without a code. */
    code?: string;
    reply?: InboundMessage;
}

/** Close code with which the program tells an old view that a newer one took its place. */
export const ViewReplacedCloseCode = 4000;

export interface ConnectionOptions {
    url: string;
    socketFactory?: SocketFactory;
    random?: () => number;
    backoff?: BackoffPolicy;
    /** How long a request may stay unanswered before it settles as "noReply". */
    replyTimeoutMs?: number;
}

interface PendingRequest {
    id: string;
    type: string;
    /** Message type that answers it, or null when an "ack" does. */
    answeredBy: string | null;
    received: boolean;
    timer: ReturnType<typeof setTimeout>;
    settle: (outcome: RequestOutcome) => void;
}

type Listener<T> = (value: T) => void;

export function BridgeUrlFor(location: { protocol: string; host: string }): string {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    return `${scheme}://${location.host}/bridge`;
}

export class BridgeConnection {
    private readonly url: string;
    private readonly socketFactory: SocketFactory;
    private readonly random: () => number;
    private readonly backoff: BackoffPolicy;
    private readonly replyTimeoutMs: number;

    private socket: SocketLike | null = null;
    private socketCarriedMessages = false;
    private retryTimer: ReturnType<typeof setTimeout> | null = null;
    private nextRequestNumber = 0;
    private readonly pending = new Map<string, PendingRequest>();
    private readonly gate = new SeqGate();
    private status: LinkStatus = { state: 'stopped', failures: 0, retryInMs: 0, everConnected: false };

    private readonly messageListeners = new Set<Listener<InboundMessage>>();
    /** What the program sent while the listeners were not in place yet, as it came; null while
     *  messages flow. */
    private held: string[] | null = null;
    private readonly statusListeners = new Set<Listener<LinkStatus>>();
    private readonly openListeners = new Set<Listener<void>>();
    private readonly heldListeners = new Set<Listener<string>>();

    constructor(options: ConnectionOptions) {
        this.url = options.url;
        this.socketFactory = options.socketFactory ?? ((url) => new WebSocket(url) as unknown as SocketLike);
        this.random = options.random ?? Math.random;
        this.backoff = options.backoff ?? DefaultBackoff;
        this.replyTimeoutMs = options.replyTimeoutMs ?? 10000;
    }

    /** Messages that are not receipts or replies: events and documents, in order. */
    onMessage(listener: Listener<InboundMessage>): () => void {
        this.messageListeners.add(listener);
        return () => this.messageListeners.delete(listener);
    }

    onStatus(listener: Listener<LinkStatus>): () => void {
        this.statusListeners.add(listener);
        listener(this.status);
        return () => this.statusListeners.delete(listener);
    }

    /** Called each time a connection opens, before any message of it is handled. */
    onOpen(listener: Listener<void>): () => void {
        this.openListeners.add(listener);
        return () => this.openListeners.delete(listener);
    }

    /** Called with each text the program sends while messages are kept, as it is kept. */
    onHeld(listener: Listener<string>): () => void {
        this.heldListeners.add(listener);
        return () => this.heldListeners.delete(listener);
    }

    /**
     * Keeps what the program sends from here on, unread, instead of handling it: for a page that
     * connects before its views exist. Replies settle their requests once it is handed on.
     */
    holdMessages(): void {
        this.held ??= [];
    }

    /**
     * Handles what was kept, in its order, and lets the rest flow. With `until`, it stops after the
     * first message `until` accepts and goes on keeping the rest, and what comes meanwhile, for
     * another call: a page can draw a session before it reads the flood of messages that follows
     * it, even when that flood is still on its way. The answer says whether it is still keeping.
     */
    releaseMessages(until?: (message: InboundMessage) => boolean): boolean {
        const held = this.held ?? [];
        this.held = null;
        while (held.length > 0) {
            const message = this.handleText(held.shift()!);
            if (message && until?.(message)) {
                this.held = held;
                return true;
            }
        }
        return false;
    }

    get currentStatus(): LinkStatus {
        return this.status;
    }

    get lastSeq(): number {
        return this.gate.lastSeq;
    }

    start(): void {
        if (this.socket || this.retryTimer) return;
        this.connect();
    }

    /** Closes the connection for good: pending requests settle as "connectionLost". */
    stop(): void {
        this.clearRetry();
        const socket = this.socket;
        this.socket = null;
        if (socket) this.closeQuietly(socket);
        this.failPending('connectionLost');
        this.setStatus({ ...this.status, state: 'stopped', retryInMs: 0 });
    }

    /** Skips the wait of a scheduled retry, or takes the view back after it was replaced. */
    reconnectNow(): void {
        if (this.status.state === 'open' || this.status.state === 'connecting') return;
        this.clearRetry();
        this.connect();
    }

    /**
     * Sends a message the program does not answer (an undo gesture's bracket). False when there
     * is no connection to send it on.
     */
    notify(type: string, fields: JsonObject = {}): boolean {
        if (!this.socket || this.status.state !== 'open') return false;
        try {
            this.socket.send(JSON.stringify({ ...fields, type }));
            return true;
        } catch {
            return false;
        }
    }

    /**
     * Sends a request. Resolves when the program has answered it, refused it, or when it can no
     * longer be answered. Never rejects. `replyTimeoutMs` overrides the usual wait for a request
     * the program needs longer for (a large file to decode).
     */
    request(type: string, fields: JsonObject = {}, replyTimeoutMs = this.replyTimeoutMs): Promise<RequestOutcome> {
        if (!this.socket || this.status.state !== 'open') {
            return Promise.resolve({ ok: false, type, code: 'notConnected' });
        }
        const id = `p${++this.nextRequestNumber}`;
        const message: OutboundRequest = { ...fields, type, _hostBridgeRequestId: id };
        return new Promise<RequestOutcome>((resolve) => {
            const entry: PendingRequest = {
                id,
                type,
                answeredBy: RepliedByMessage[type] ?? null,
                received: false,
                timer: setTimeout(() => this.settle(entry, { ok: false, type, code: 'noReply' }), replyTimeoutMs),
                settle: resolve,
            };
            this.pending.set(id, entry);
            try {
                this.socket!.send(JSON.stringify(message));
            } catch {
                this.settle(entry, { ok: false, type, code: 'connectionLost' });
            }
        });
    }

    private connect(): void {
        this.setStatus({ ...this.status, state: 'connecting', retryInMs: 0 });
        let socket: SocketLike;
        try {
            socket = this.socketFactory(this.url);
        } catch {
            this.scheduleRetry();
            return;
        }
        this.socket = socket;
        this.socketCarriedMessages = false;
        this.gate.reset();
        // What a dropped socket left unread is of a view the new connection replaces.
        if (this.held) this.held = [];
        socket.onopen = () => {
            if (this.socket !== socket) return;
            this.setStatus({ ...this.status, state: 'open', retryInMs: 0 });
            for (const listener of this.openListeners) listener();
        };
        socket.onmessage = (ev) => {
            if (this.socket !== socket) return;
            if (typeof ev.data !== 'string') return;
            if (this.held) {
                this.held.push(ev.data);
                for (const listener of this.heldListeners) listener(ev.data);
            } else {
                this.handleText(ev.data);
            }
        };
        socket.onerror = () => {
            // A close event always follows; the retry is decided there.
        };
        socket.onclose = (ev) => {
            if (this.socket !== socket) return;
            this.socket = null;
            this.failPending('connectionLost');
            if (ev.code === ViewReplacedCloseCode) {
                this.setStatus({ ...this.status, state: 'replaced', retryInMs: 0 });
                return;
            }
            if (!this.socketCarriedMessages) this.status = { ...this.status, failures: this.status.failures + 1 };
            this.scheduleRetry();
        };
    }

    /** Handles one text of the program; the message, or null when it was refused. */
    private handleText(text: string): InboundMessage | null {
        const message = ParseInbound(text);
        if (!message) return null;
        if (!this.gate.admit(message.uiStateSeq)) return null;
        if (!this.socketCarriedMessages) {
            this.socketCarriedMessages = true;
            this.setStatus({ ...this.status, failures: 0, everConnected: true });
        }
        if (message.type === 'commandAck') {
            this.handleReceipt(message);
            return message;
        }
        if (message.type === 'ack') {
            this.handleAck(message);
            return message;
        }
        this.settleAnsweredBy(message);
        for (const listener of this.messageListeners) listener(message);
        return message;
    }

    /**
     * A named message that carries a request's id answers that request alone; one without an id (a
     * report the program sends unasked, or an answer from a program that adds no id) answers every
     * request waiting for its type, as each of them learns the same state from it.
     */
    private settleAnsweredBy(message: InboundMessage): void {
        const id = message._hostBridgeRequestId;
        if (typeof id === 'string') {
            const entry = this.pending.get(id);
            if (entry && entry.answeredBy === message.type) this.settle(entry, { ok: true, type: entry.type, reply: message });
            return;
        }
        for (const entry of [...this.pending.values()]) {
            if (entry.answeredBy === message.type) this.settle(entry, { ok: true, type: entry.type, reply: message });
        }
    }

    private handleReceipt(receipt: InboundMessage): void {
        const id = receipt._hostBridgeRequestId ?? receipt.requestId;
        const entry = typeof id === 'string' ? this.pending.get(id) : undefined;
        if (!entry) return;
        if (receipt.ok === false) {
            this.settle(entry, { ok: false, type: entry.type, code: CodeOf(receipt), reply: receipt });
            return;
        }
        entry.received = true;
        if (AnsweredByReceipt.has(entry.type)) this.settle(entry, { ok: true, type: entry.type, reply: receipt });
    }

    private handleAck(ack: InboundMessage): void {
        const id = ack._hostBridgeRequestId;
        let entry = typeof id === 'string' ? this.pending.get(id) : undefined;
        if (typeof id !== 'string' && typeof ack.op === 'string') {
            // Completions posted by the engine later carry no id; the oldest request of that
            // operation is the one they finish. A reply with an id that is no longer pending (its
            // request timed out) finishes nothing.
            for (const candidate of this.pending.values()) {
                if (candidate.type === ack.op && candidate.answeredBy === null) {
                    entry = candidate;
                    break;
                }
            }
        }
        if (!entry) {
            // A completion no request waits for (the end of a two-step learn, say) is news for the
            // listeners.
            if (typeof id !== 'string') for (const listener of this.messageListeners) listener(ack);
            return;
        }
        const refused = ack.ok === false;
        this.settle(entry, refused ? { ok: false, type: entry.type, code: CodeOf(ack), reply: ack } : { ok: true, type: entry.type, reply: ack });
    }

    private settle(entry: PendingRequest, outcome: RequestOutcome): void {
        if (this.pending.get(entry.id) !== entry) return;
        this.pending.delete(entry.id);
        clearTimeout(entry.timer);
        entry.settle(outcome);
    }

    private failPending(code: string): void {
        for (const entry of [...this.pending.values()]) this.settle(entry, { ok: false, type: entry.type, code });
    }

    private scheduleRetry(): void {
        const delay = BackoffDelayMs(this.status.failures, this.random(), this.backoff);
        this.setStatus({ ...this.status, state: 'waiting', retryInMs: delay });
        this.clearRetry();
        this.retryTimer = setTimeout(() => {
            this.retryTimer = null;
            this.connect();
        }, delay);
    }

    private clearRetry(): void {
        if (this.retryTimer) clearTimeout(this.retryTimer);
        this.retryTimer = null;
    }

    private closeQuietly(socket: SocketLike): void {
        socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
        try {
            socket.close(1000, 'page closed');
        } catch {
            // Already closed.
        }
    }

    private setStatus(next: LinkStatus): void {
        this.status = next;
        for (const listener of this.statusListeners) listener(next);
    }
}

/** The refusal code of a reply: "error", or "reason" (scene launches put it there). */
export function CodeOf(reply: JsonObject): string {
    const code: Json | undefined = reply.error ?? reply.reason;
    return typeof code === 'string' ? code : '';
}

