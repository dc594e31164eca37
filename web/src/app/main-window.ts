// The browser window is the program's main window: the page applies the zoom the program keeps in
// the preferences, and reports where its window is, which the program stores when it closes and
// opens the next window at. Page main thread.

import type { RequestOutcome } from '../bridge/connection';
import type { InboundMessage, JsonObject } from '../bridge/protocol';
import { NumberOr } from '../bridge/protocol';

export interface MainWindowLink {
    request(type: string, fields?: JsonObject): Promise<RequestOutcome>;
    onOpen(listener: () => void): () => void;
    onMessage(listener: (message: InboundMessage) => void): () => void;
}

export interface WindowPlacement {
    x: number;
    y: number;
    width: number;
    height: number;
    maximized: boolean;
}

/** The zoom of a "zoomFactor" message, held to 0.5..2; null for any other message. */
export function ZoomFactorOf(message: InboundMessage): number | null {
    if (message.type !== 'zoomFactor') return null;
    return Math.min(2, Math.max(0.5, NumberOr(message.factor, 1)));
}

/** Where the window is: its outer rectangle, and maximised when it fills the available screen. */
export function PlacementOf(win: Window): WindowPlacement {
    const maximized = win.outerWidth >= win.screen.availWidth && win.outerHeight >= win.screen.availHeight;
    return {
        x: Math.round(win.screenX),
        y: Math.round(win.screenY),
        width: Math.round(win.outerWidth),
        height: Math.round(win.outerHeight),
        maximized,
    };
}

function SamePlacement(a: WindowPlacement | null, b: WindowPlacement): boolean {
    return (
        a !== null &&
        a.x === b.x &&
        a.y === b.y &&
        a.width === b.width &&
        a.height === b.height &&
        a.maximized === b.maximized
    );
}

/**
 * Applies the zoom and keeps the program told of the window's placement. Browsers have no move
 * event, so the placement is also looked at every `pollMs`; a report goes out only when it changed,
 * and again on every new connection (the program may have restarted).
 */
export class MainWindow {
    private reported: WindowPlacement | null = null;

    constructor(
        private readonly link: MainWindowLink,
        private readonly win: Window,
        private readonly applyZoom: (factor: number) => void,
        pollMs = 1000,
    ) {
        link.onMessage((message) => {
            const factor = ZoomFactorOf(message);
            if (factor !== null) this.applyZoom(factor);
        });
        link.onOpen(() => {
            this.reported = null;
            this.report();
        });
        win.addEventListener('resize', () => this.report());
        win.setInterval(() => this.report(), pollMs);
    }

    report(): void {
        const now = PlacementOf(this.win);
        if (SamePlacement(this.reported, now)) return;
        this.reported = now;
        void this.link.request('windowPlacement', { ...now }).then((outcome) => {
            // A report the program did not take is sent again with the next change or connection.
            if (!outcome.ok && SamePlacement(this.reported, now)) this.reported = null;
        });
    }
}

/** The zoom as the page applies it: the whole document, as the browser's own zoom would. */
export function ZoomDocument(doc: Document): (factor: number) => void {
    return (factor) => {
        doc.documentElement.style.setProperty('zoom', String(factor));
    };
}
