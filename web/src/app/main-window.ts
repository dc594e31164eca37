// The browser window is the program's main window: the page reports where its window is, which the
// program stores when it closes and opens the next window at. (The zoom the program sends is applied
// by the session store and the app.) Page main thread.

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';

export interface MainWindowLink {
    request(type: string, fields?: JsonObject): Promise<RequestOutcome>;
    onOpen(listener: () => void): () => void;
}

export interface WindowPlacement {
    x: number;
    y: number;
    width: number;
    height: number;
    maximized: boolean;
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
 * Keeps the program told of the window's placement. Browsers have no move
 * event, so the placement is also looked at every `pollMs`; a report goes out only when it changed,
 * and again on every new connection (the program may have restarted).
 */
export class MainWindow {
    private reported: WindowPlacement | null = null;

    constructor(
        private readonly link: MainWindowLink,
        private readonly win: Window,
        pollMs = 1000,
    ) {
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
