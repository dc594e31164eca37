import { describe, expect, it, vi } from 'vitest';

import { MainWindow, PlacementOf } from '../../src/app/main-window';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';

class FakeLink {
    readonly requests: { type: string; fields: JsonObject }[] = [];
    private readonly openListeners: (() => void)[] = [];
    answer: RequestOutcome = { ok: true, type: 'windowPlacement' };

    request(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
        this.requests.push({ type, fields });
        return Promise.resolve(this.answer);
    }
    onOpen(listener: () => void): () => void {
        this.openListeners.push(listener);
        return () => undefined;
    }
    open(): void {
        for (const l of this.openListeners) l();
    }
}

function FakeWindow(x: number, y: number, w: number, h: number) {
    const listeners: (() => void)[] = [];
    const win = {
        screenX: x,
        screenY: y,
        outerWidth: w,
        outerHeight: h,
        screen: { availWidth: 1920, availHeight: 1080 },
        addEventListener: (_: string, l: () => void) => listeners.push(l),
        setInterval: vi.fn(),
        resize: () => listeners.forEach((l) => l()),
    };
    return win;
}

describe('main window', () => {
    it('reports the placement on every connection and only when it changed', async () => {
        const link = new FakeLink();
        const win = FakeWindow(10, 20, 1300, 900);
        new MainWindow(link, win as unknown as Window);
        link.open();
        expect(link.requests).toEqual([
            { type: 'windowPlacement', fields: { x: 10, y: 20, width: 1300, height: 900, maximized: false } },
        ]);
        win.resize();
        expect(link.requests.length).toBe(1);
        win.outerWidth = 1920;
        win.outerHeight = 1080;
        win.resize();
        expect(link.requests[1].fields).toEqual({ x: 10, y: 20, width: 1920, height: 1080, maximized: true });
        link.open();
        expect(link.requests.length).toBe(3);
        // A refused report is sent again at the next look.
        link.answer = { ok: false, type: 'windowPlacement', code: 'notConnected' };
        win.screenX = 50;
        win.resize();
        await Promise.resolve();
        win.resize();
        expect(link.requests.length).toBe(5);
    });

    it('reads the placement from the window', () => {
        const win = FakeWindow(5.4, 6.6, 1000, 700) as unknown as Window;
        expect(PlacementOf(win)).toEqual({ x: 5, y: 7, width: 1000, height: 700, maximized: false });
    });
});
