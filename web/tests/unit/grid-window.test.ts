// The grid draws only the cells in its window: which rows and columns that is for a scroll position,
// and that a large session is drawn in part, the keys walk into the cells not drawn yet, and the
// cells keep their place in the whole session. In a simulated DOM (no layout: the window is the
// page's own size from the top left).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InboundMessage } from '../../src/bridge/protocol';
import { SessionStore } from '../../src/session/session-store';
import { InstallKeyboard } from '../../src/ui/keyboard';
import { DefaultGridMetrics, GridController, WindowOf } from '../../src/ui/SessionGrid';
import { MountGrid } from './grid-mount';
import { SessionDoc, TrackState } from './fixtures';

const M = (m: object) => m as InboundMessage;
const metrics = { headWidth: 200, headHeight: 100, columnPitch: 100, rowPitch: 50 };

describe('the window of the grid', () => {
    it.each([
        ['the top left of a large session', { left: 0, top: 0 }, { rows: 16, cols: 64 }, { row0: 0, row1: 8, col0: 0, col1: 8 }],
        ['scrolled into its middle', { left: 1000, top: 200 }, { rows: 16, cols: 64 }, { row0: 2, row1: 12, col0: 8, col1: 18 }],
        ['scrolled to its end', { left: 5600, top: 400 }, { rows: 16, cols: 64 }, { row0: 6, row1: 16, col0: 54, col1: 64 }],
        ['a session smaller than the window', { left: 0, top: 0 }, { rows: 3, cols: 2 }, { row0: 0, row1: 3, col0: 0, col1: 2 }],
        ['an empty session', { left: 0, top: 0 }, { rows: 0, cols: 0 }, { row0: 0, row1: 0, col0: 0, col1: 0 }],
    ])('%s', (_what, scroll, size, expected) => {
        // 800 x 400 pixels: 6 columns beside the scene column and 6 rows under the headers, with a
        // margin of two on each side.
        expect(WindowOf({ ...scroll, width: 800, height: 400 }, metrics, size)).toEqual(expected);
    });

    it('leaves the margin out when asked to', () => {
        expect(WindowOf({ left: 1000, top: 200, width: 800, height: 400 }, metrics, { rows: 16, cols: 64 }, false)).toEqual({ row0: 4, row1: 10, col0: 10, col1: 16 });
    });
});

describe('a large session in the grid', { timeout: 120000 }, () => {
    const Tracks = 64;
    const Scenes = 16;
    let store: SessionStore;
    let grid: GridController;
    let uninstall: () => void;
    let dispose: () => void;

    beforeEach(() => {
        const mounted = MountGrid();
        ({ store, grid, dispose } = mounted);
        uninstall = InstallKeyboard(document, grid, mounted.actions);
        const tracks = Array.from({ length: Tracks }, (_, i) => ({ id: `t${i + 1}`, index: i, internalTrackId: i + 1, name: `Track ${i + 1}`, quantizeMode: 1, contentType: 0, armed: false, muted: false, solo: false, currentScene: -1 }));
        const scenes = Array.from({ length: Scenes }, (_, i) => ({ id: `sc${i + 1}`, index: i, name: '' }));
        store.apply(M(SessionDoc({ tracks, scenes })));
    }, 120000);

    afterEach(() => {
        uninstall();
        dispose();
    });

    it('draws the cells in the window only, each at its place in the whole session', async () => {
        const view = { left: 0, top: 0, width: window.innerWidth, height: window.innerHeight };
        const size = { rows: Scenes, cols: Tracks };
        const drawn = (w: { row0: number; row1: number; col0: number; col1: number }) => (w.row1 - w.row0) * (w.col1 - w.col0);
        // The session's first frame holds the cells in view; the margin around them comes once the
        // page is quiet after it.
        const inView = WindowOf(view, DefaultGridMetrics, size, false);
        expect(grid.element.querySelectorAll('.cell').length).toBe(drawn(inView));
        await new Promise((frame) => requestAnimationFrame(frame));
        // Without idle callbacks (this simulated DOM) the margin is built on the next turn.
        await new Promise((quiet) => (typeof requestIdleCallback === 'function' ? requestIdleCallback(quiet) : setTimeout(quiet, 0)));
        const expected = WindowOf(view, DefaultGridMetrics, size);
        expect(drawn(expected)).toBeGreaterThan(drawn(inView));
        const cells = grid.element.querySelectorAll<HTMLElement>('.cell');
        expect(cells.length).toBe(drawn(expected));
        expect(cells.length).toBeLessThan((Tracks * Scenes) / 4);
        expect(grid.element.querySelectorAll('.track-head').length).toBe(expected.col1 - expected.col0);
        const first = grid.element.querySelector<HTMLElement>('.cell[data-track="t2"][data-scene="sc3"]')!;
        expect([first.style.gridRow, first.style.gridColumn]).toEqual(['4', '3']);
        // The template holds every row and column, drawn or not.
        expect(grid.element.style.getPropertyValue('--track-count')).toBe(String(Tracks));
        expect(grid.element.style.getPropertyValue('--scene-count')).toBe(String(Scenes));
    });

    it('draws the cells the keys walk into and keeps one tab stop', () => {
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
        for (let i = 0; i < Tracks + 3; i++) document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
        for (let i = 0; i < Scenes + 3; i++) document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
        const focused = document.activeElement?.closest<HTMLElement>('.cell');
        expect([focused?.dataset.track, focused?.dataset.scene]).toEqual([`t${Tracks}`, `sc${Scenes}`]);
        expect(grid.element.querySelectorAll('.cell-fire[tabindex="0"]').length).toBe(1);
        expect(grid.element.querySelector('.cell[data-track="t1"][data-scene="sc1"]')).toBeNull();
        expect(grid.element.querySelectorAll('.cell').length).toBeLessThan((Tracks * Scenes) / 4);
    });
});

describe("a session's first frame", () => {
    it('holds the cells a scroller of the size the browser last reported shows, and reads no layout', () => {
        const { store, grid, dispose } = MountGrid();
        // Laying the page out to measure it while the session is being built costs a second layout
        // in the frame that must show the cells; the scroller's size comes from a resize observer.
        grid.noteViewSize(800, 400);
        const reads = [
            vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get'),
            vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get'),
            vi.spyOn(HTMLElement.prototype, 'offsetLeft', 'get'),
            vi.spyOn(HTMLElement.prototype, 'offsetTop', 'get'),
            vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get'),
            vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get'),
        ];
        try {
            const tracks = Array.from({ length: 64 }, (_, i) => ({ id: `t${i + 1}`, index: i, internalTrackId: i + 1, name: `Track ${i + 1}`, contentType: 0 }));
            const scenes = Array.from({ length: 16 }, (_, i) => ({ id: `sc${i + 1}`, index: i, name: '' }));
            store.apply(M(SessionDoc({ tracks, scenes })));
            expect(reads.map((read) => read.mock.calls.length)).toEqual([0, 0, 0, 0, 0, 0]);
        } finally {
            for (const read of reads) read.mockRestore();
        }
        // 800 x 400 pixels at the stylesheet's pitches, headers counted as cells: 6 columns, 6 rows.
        const cells = [...grid.element.querySelectorAll<HTMLElement>('.cell')];
        expect(cells.length).toBe(36);
        expect(cells.at(-1)?.dataset.track).toBe('t6');
        expect(cells.at(-1)?.dataset.scene).toBe('sc6');
        dispose();
    });
});

describe('the countdown to the bar', () => {
    // A launch waits on the first track, a scene launch on the second row; the transport runs at the
    // same beat in either time signature, which ends its bars on other beats.
    it.each([
        ['four beats a bar, as the program sends them', { beatsPerBar: 4, bar: 3, phase: 0.25, playheadBeat: 13 }, 3],
        ['three beats a bar', { beatsPerBar: 3, bar: 4, phase: 1 / 3, playheadBeat: 13 }, 2],
        ['five beats a bar', { beatsPerBar: 5, bar: 2, phase: 0.6, playheadBeat: 13 }, 2],
        ['a program that names no time signature counts four', { bar: 3, phase: 0.25, playheadBeat: 13 }, 3],
    ])('%s', (_what, position, left) => {
        const { store, dispose } = MountGrid();
        store.apply(M(SessionDoc({ hasPendingSceneLaunch: true, pendingSceneIndex: 1 })));
        store.apply(M(TrackState('t1', { isTriggeredForPlaying: true, pendingCellScene: 1, currentScene: -1 })));
        store.apply(M({ type: 'stateChanged', what: 'transport', playing: true, paused: false, ...position }));
        const status = document.querySelector('.cell[data-track="t1"][data-scene="sc2"] .cell-status');
        expect(status?.textContent).toBe(`queued ${left}`);
        expect(document.querySelectorAll('.scene-mark')[1].textContent).toBe(`next ${left}`);
        dispose();
    });
});
