// The page's connection as the browser tests see it: both directions recorded through a WebSocket
// route, with hooks to alter what the page sends and to hand the page messages of the test's own;
// and a bounded wait. Node; test support.

import type { Page, WebSocketRoute } from 'playwright-core';
import { expect } from 'vitest';

export const Wait = { timeout: 20000 };

export type Frame = Record<string, unknown> & { type: string };

/** Both directions of the page's connection, recorded, with a hook to alter what the page sends. */
export class Wire {
    readonly sent: Frame[] = [];
    readonly received: Frame[] = [];
    tamper: ((request: Frame) => Frame) | null = null;
    private route: WebSocketRoute | null = null;
    private server: ReturnType<WebSocketRoute['connectToServer']> | null = null;
    private held: string[] | null = null;
    connections = 0;

    async install(page: Page): Promise<void> {
        await page.routeWebSocket(/\/bridge$/, (ws) => {
            this.connections += 1;
            this.route = ws;
            const server = ws.connectToServer();
            this.server = server;
            ws.onMessage((text) => {
                let frame = JSON.parse(String(text)) as Frame;
                if (this.tamper) frame = this.tamper(frame);
                this.sent.push(frame);
                server.send(JSON.stringify(frame));
            });
            server.onMessage((text) => {
                this.received.push(JSON.parse(String(text)) as Frame);
                if (this.held) this.held.push(String(text));
                else ws.send(text);
            });
        });
    }

    /** Sends a request of the test's own to the program over the page's connection. */
    inject(request: Frame): void {
        this.server?.send(JSON.stringify(request));
    }

    /** Sends a text of the test's own to the program as it is, JSON or not. */
    injectText(text: string): void {
        this.server?.send(text);
    }

    /** Keeps the program's messages from the page until `release`, as a slow network would. */
    holdToPage(): void {
        this.held ??= [];
    }

    /** Hands the page every message kept since `holdToPage`, in order, and passes the next at once. */
    release(): void {
        const held = this.held ?? [];
        this.held = null;
        for (const text of held) this.route?.send(text);
    }

    /** Hands the page a message as if the program had sent it (without a sequence number). */
    toPage(message: Frame): void {
        this.route?.send(JSON.stringify(message));
    }

    /** Drops the page's connection the way a network failure would. */
    async drop(): Promise<void> {
        await this.route?.close({ code: 1011, reason: 'dropped by test' });
    }

    of(type: string): Frame[] {
        return this.received.filter((f) => f.type === type);
    }

    lastSession(): Frame {
        const docs = this.of('sessionInit');
        expect(docs.length).toBeGreaterThan(0);
        return docs[docs.length - 1];
    }

    replyTo(request: Frame): Frame | undefined {
        return this.received.find((f) => f.type === 'ack' && f._hostBridgeRequestId === request._hostBridgeRequestId);
    }
}

/** Polls a condition, which may ask the page, ending with a failure after the usual wait. */
export async function Until(condition: () => boolean | Promise<boolean>, what: string): Promise<void> {
    const deadline = Date.now() + Wait.timeout;
    while (!(await condition())) {
        if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 20));
    }
}
