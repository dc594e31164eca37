// Benchmark: a 64-track, 16-scene session in headless Chromium, against the mock or the real
// program (QUILLVAR_BIN). It measures, from inside the page, how soon after the session document
// the grid is drawn and answers a key, how long key presses wait while the program's per-cell
// messages arrive, and how much main-thread time each frame costs once only the transport and the
// meters change. The figures are printed and written to bench-large-session.json beside the
// screenshots; nothing here fails on a time, only on a page that does not work.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, haveChromium, resultsDir } from './harness';
import { StartTarget } from './target';

const Size = { tracks: 64, scenes: 16 };
const Cells = Size.tracks * Size.scenes;
/** The flood is over when no cell or track message came for this long. */
const QuietMs = 800;
const MeasureMs = 4000;
const GiveUpMs = 60000;

/** What the page records about itself, installed before its own script runs. */
interface BenchState {
    sessionAt: number;
    gridAt: number;
    firstKeyAt: number;
    cellMessages: number;
    trackMessages: number;
    lastFloodAt: number;
    transportMessages: number;
    meterMessages: number;
    keyDelays: number[];
    longTasks: { start: number; duration: number }[];
    frames: number;
}

function Instrument(expectedCells: number): void {
    const bench: BenchState = {
        sessionAt: -1,
        gridAt: -1,
        firstKeyAt: -1,
        cellMessages: 0,
        trackMessages: 0,
        lastFloodAt: -1,
        transportMessages: 0,
        meterMessages: 0,
        keyDelays: [],
        longTasks: [],
        frames: 0,
    };
    (window as unknown as { __bench: BenchState }).__bench = bench;
    // Each message is stamped when the page's main thread gets to it: a busy page stamps late.
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
        constructor(url: string | URL, protocols?: string | string[]) {
            super(url, protocols);
            this.addEventListener('message', (ev) => {
                const now = performance.now();
                const type = /"type":"([A-Za-z:]+)"/.exec(String(ev.data))?.[1] ?? '';
                if (type === 'sessionInit' && bench.sessionAt < 0) bench.sessionAt = now;
                else if (type === 'sceneLayersChanged') {
                    bench.cellMessages++;
                    bench.lastFloodAt = now;
                } else if (type === 'trackState') {
                    bench.trackMessages++;
                    bench.lastFloodAt = now;
                } else if (type === 'stateChanged') bench.transportMessages++;
                else if (type === 'trackMeters') bench.meterMessages++;
            });
        }
    };
    document.addEventListener(
        'keydown',
        (ev) => {
            const now = performance.now();
            bench.keyDelays.push(now - ev.timeStamp);
            if (bench.firstKeyAt < 0 && bench.gridAt >= 0) bench.firstKeyAt = now;
        },
        true,
    );
    new PerformanceObserver((list) => {
        for (const e of list.getEntries()) bench.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    const frame = () => {
        bench.frames++;
        if (bench.gridAt < 0 && bench.sessionAt >= 0 && document.querySelectorAll('.cell').length === expectedCells) bench.gridAt = performance.now();
        requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
}

function Median(values: number[]): number {
    if (values.length === 0) return NaN;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

const Ms = (v: number) => `${Math.round(v)} ms`;

describe.skipIf(!haveChromium)('a 64 × 16 session (benchmark)', () => {
    it('is drawn and answers keys soon after its document and while its cells arrive, and costs little per frame while playing', async () => {
        const target = await StartTarget(Size);
        const profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        const context = await chromium.launchPersistentContext(profileDir, {
            executablePath: chromiumPath,
            headless: true,
            args: ChromiumFlags,
            viewport: { width: 1280, height: 800 },
        });
        try {
            const page = context.pages()[0] ?? (await context.newPage());
            const errors: string[] = [];
            page.on('pageerror', (err) => errors.push(String(err)));
            await page.addInitScript(Instrument, Cells);
            const state = () => page.evaluate(() => (window as unknown as { __bench: BenchState }).__bench);
            await page.goto(target.address);

            // Keys go in from the moment the grid is drawn until the cells have stopped coming.
            const deadline = Date.now() + GiveUpMs;
            let keys = 0;
            for (;;) {
                const s = await state();
                const flooding = s.lastFloodAt < 0 || s.cellMessages + s.trackMessages < Cells + Size.tracks;
                const quietFor = await page.evaluate(() => performance.now() - (window as unknown as { __bench: BenchState }).__bench.lastFloodAt);
                if (s.gridAt >= 0 && !flooding && quietFor > QuietMs) break;
                if (Date.now() > deadline) throw new Error(`the session did not settle in ${GiveUpMs / 1000} s: ${JSON.stringify({ ...s, keyDelays: s.keyDelays.length, longTasks: s.longTasks.length })}\n${target.log()}`);
                if (s.gridAt >= 0) {
                    await page.keyboard.press(keys === 0 ? 'ArrowDown' : keys % 2 ? 'ArrowRight' : 'ArrowLeft');
                    keys++;
                }
                await page.waitForTimeout(20);
            }
            const flood = await state();
            expect(await page.locator('.cell').count()).toBe(Cells);
            expect(await page.evaluate(() => document.activeElement?.classList.contains('cell-fire') ?? false), 'the arrow keys reach the grid').toBe(true);

            // Playing: only the transport and the meters change now.
            await page.locator('.transport-play').click();
            await page.locator('.transport-play[aria-pressed="true"]').waitFor({ timeout: 20000 });
            await page.waitForTimeout(1000);
            const cdp = await context.newCDPSession(page);
            await cdp.send('Performance.enable');
            const taskSeconds = async () => {
                const { metrics } = await cdp.send('Performance.getMetrics');
                return metrics.find((m) => m.name === 'TaskDuration')?.value ?? NaN;
            };
            const before = await state();
            const task0 = await taskSeconds();
            await page.waitForTimeout(MeasureMs);
            const task1 = await taskSeconds();
            const after = await state();
            const frames = after.frames - before.frames;
            const perFrameMs = ((task1 - task0) * 1000) / Math.max(1, frames);

            const floodTasks = flood.longTasks.filter((t) => t.start >= flood.sessionAt);
            const figures = {
                target: target.kind,
                size: Size,
                gridDrawnAfterSessionMs: flood.gridAt - flood.sessionAt,
                firstKeyAnsweredAfterSessionMs: flood.firstKeyAt - flood.sessionAt,
                floodMessages: flood.cellMessages + flood.trackMessages,
                floodLastAfterSessionMs: flood.lastFloodAt - flood.sessionAt,
                keysDuringFlood: flood.keyDelays.length,
                keyDelayMedianMs: Median(flood.keyDelays),
                keyDelayMaxMs: Math.max(0, ...flood.keyDelays),
                longestTaskAfterSessionMs: Math.max(0, ...floodTasks.map((t) => t.duration)),
                longTasksAfterSession: floodTasks.length,
                playing: {
                    seconds: MeasureMs / 1000,
                    frames,
                    mainThreadMsPerFrame: perFrameMs,
                    transportMessagesPerSecond: ((after.transportMessages - before.transportMessages) * 1000) / MeasureMs,
                    meterMessagesPerSecond: ((after.meterMessages - before.meterMessages) * 1000) / MeasureMs,
                },
            };
            mkdirSync(resultsDir, { recursive: true });
            writeFileSync(path.join(resultsDir, 'bench-large-session.json'), JSON.stringify(figures, null, 2));
            console.log(
                [
                    `benchmark, ${Size.tracks} × ${Size.scenes} session against the ${target.kind}:`,
                    `  grid drawn ${Ms(figures.gridDrawnAfterSessionMs)} after "sessionInit"; first key answered ${Ms(figures.firstKeyAnsweredAfterSessionMs)} after it`,
                    `  ${figures.floodMessages} cell and track messages, the last ${Ms(figures.floodLastAfterSessionMs)} after "sessionInit"`,
                    `  ${figures.keysDuringFlood} keys meanwhile: delay median ${Ms(figures.keyDelayMedianMs)}, max ${Ms(figures.keyDelayMaxMs)}; longest main-thread task ${Ms(figures.longestTaskAfterSessionMs)} (${figures.longTasksAfterSession} over 50 ms)`,
                    `  playing: ${figures.playing.mainThreadMsPerFrame.toFixed(2)} ms of main-thread time per frame over ${frames} frames (${figures.playing.transportMessagesPerSecond.toFixed(0)} transport and ${figures.playing.meterMessagesPerSecond.toFixed(0)} meter messages a second)`,
                ].join('\n'),
            );
            await page.screenshot({ path: path.join(resultsDir, 'grid-64x16.png') });
            expect(errors).toEqual([]);
        } finally {
            await context.close();
            rmSync(profileDir, { recursive: true, force: true });
            const end = await target.stop();
            expect(end, `the ${target.kind} did not stop cleanly\n${target.log()}`).toEqual({ code: 0, signal: null, killed: false });
        }
    });
});
