// Stand-ins for the browser's WebSocket and for the requester, for the unit tests.

import type { RequestOutcome, SocketLike } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';

export class FakeSocket implements SocketLike {
    onopen: SocketLike['onopen'] = null;
    onclose: SocketLike['onclose'] = null;
    onerror: SocketLike['onerror'] = null;
    onmessage: SocketLike['onmessage'] = null;
    readonly sent: JsonObject[] = [];
    closed = false;

    constructor(readonly url: string) {}

    send(data: string): void {
        this.sent.push(JSON.parse(data) as JsonObject);
    }

    close(): void {
        this.closed = true;
    }

    open(): void {
        this.onopen?.({});
    }

    receive(message: object): void {
        this.onmessage?.({ data: JSON.stringify(message) });
    }

    receiveText(text: string): void {
        this.onmessage?.({ data: text });
    }

    drop(code = 1006): void {
        this.onclose?.({ code });
    }

    last(): JsonObject {
        return this.sent[this.sent.length - 1];
    }
}

export class SocketFarm {
    readonly sockets: FakeSocket[] = [];
    readonly factory = (url: string) => {
        const socket = new FakeSocket(url);
        this.sockets.push(socket);
        return socket;
    };

    get latest(): FakeSocket {
        return this.sockets[this.sockets.length - 1];
    }
}

/** Records requests and answers each with the outcome the test chose (ok by default). */
export class FakeRequester {
    readonly requests: { type: string; fields: JsonObject }[] = [];
    /** The reply wait each request asked for (undefined: the usual one). */
    readonly replyTimeouts: (number | undefined)[] = [];
    answer: (type: string) => RequestOutcome = (type) => ({ ok: true, type });

    request(type: string, fields: JsonObject = {}, replyTimeoutMs?: number): Promise<RequestOutcome> {
        this.requests.push({ type, fields });
        this.replyTimeouts.push(replyTimeoutMs);
        return Promise.resolve(this.answer(type));
    }

    last(): { type: string; fields: JsonObject } {
        return this.requests[this.requests.length - 1];
    }
}
