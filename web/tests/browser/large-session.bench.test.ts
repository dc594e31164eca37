// Benchmark: a 64-track, 16-scene session in headless Chromium, against the mock or the real
// program (QUILLVAR_BIN). It measures, from inside the page, how soon after the session document
// the grid is drawn and answers a key, how long key presses wait while the program's per-cell
// messages arrive, and how much main-thread time each frame costs once only the transport, the
// meters and the loop positions change, with a clip playing on each of the first eight tracks. The grid draws the cells in its window only. The figures are printed and written to bench-large-session.json beside the
// screenshots; nothing here fails on a time, only on a page that does not work.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, DropFile, haveChromium, resultsDir, ToneWav } from './harness';
import { StartTarget } from './target';

const Size = { tracks: 64, scenes: 16 };
const Cells = Size.tracks * Size.scenes;
/** The flood is over when no cell or track message came for this long. */
const QuietMs = 800;
const MeasureMs = 4000;
/** A sanitizer build of the program takes a while to make 64 tracks before it serves the page. */
const GiveUpMs = 120000;
/** Tracks that play a clip while the per-frame cost is measured. */
const PlayingTracks = 8;

/** What the page records about itself, installed before its own script runs. */
interface BenchState {
    sessionAt: number;
    /** Cells of the document: the program adds its return tracks to the tracks asked for. */
    cells: number;
    tracks: number;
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

function Instrument(): void {
    const bench: BenchState = {
        sessionAt: -1,
        cells: -1,
        tracks: -1,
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
                if (type === 'sessionInit' && bench.sessionAt < 0) {
                    bench.sessionAt = now;
                    const doc = JSON.parse(String(ev.data)) as { tracks: unknown[]; scenes: unknown[] };
                    bench.tracks = doc.tracks.length;
                    bench.cells = doc.tracks.length * doc.scenes.length;
                } else if (type === 'sceneLayersChanged') {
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
    // Watches for the grid only until it is drawn: an animation-frame loop left running would
    // make the browser run its whole rendering cycle every frame and be counted as the page's cost.
    const frame = () => {
        bench.frames++;
        // Drawn when the cell under the lower right corner of the grid's window is there.
        const scroller = document.querySelector('.grid-scroll');
        const box = scroller?.getBoundingClientRect();
        const corner = box && box.width > 0 ? document.elementFromPoint(Math.min(box.right, innerWidth) - 30, Math.min(box.bottom, innerHeight) - 30) : null;
        if (bench.gridAt < 0 && bench.sessionAt >= 0 && corner?.closest('.cell')) bench.gridAt = performance.now();
        if (bench.gridAt < 0) requestAnimationFrame(frame);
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
            await page.addInitScript(Instrument);
            const state = () => page.evaluate(() => (window as unknown as { __bench: BenchState }).__bench);
            await page.goto(target.address);

            // Keys go in from the moment the grid is drawn until the cells have stopped coming.
            const deadline = Date.now() + GiveUpMs;
            let keys = 0;
            for (;;) {
                const s = await state();
                const flooding = s.lastFloodAt < 0 || s.cellMessages < s.cells || s.trackMessages < s.tracks;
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
            // The window's cells, not the session's thousand.
            const drawn = await page.locator('.cell').count();
            expect(drawn).toBeGreaterThan(0);
            expect(drawn).toBeLessThan(flood.cells / 4);
            expect(flood.cells).toBeGreaterThanOrEqual(Cells);
            expect(await page.evaluate(() => document.activeElement?.classList.contains('cell-fire') ?? false), 'the arrow keys reach the grid').toBe(true);
            // On the narrow columns of so many tracks each header shows its whole name, so the
            // columns can be told apart, and names the whole name on hover.
            const heads = await page.evaluate(() =>
                [...document.querySelectorAll<HTMLElement>('.track-head .track-name')].map((n) => ({ name: n.textContent ?? '', title: n.title, cut: n.scrollHeight > n.clientHeight + 1 || n.scrollWidth > n.clientWidth + 1 })),
            );
            expect(heads.length).toBeGreaterThan(8);
            for (const h of heads) expect(h, JSON.stringify(h)).toMatchObject({ title: h.name, cut: false });
            expect(new Set(heads.map((h) => h.name)).size).toBe(heads.length);

            // Playing: a clip on each of the first tracks, so meters and loop positions move too.
            const wav = ToneWav();
            // The first tracks in view get a loop each; MIDI tracks among them take no audio file, so
            // what plays is what the audio tracks loaded.
            for (let t = 1; t <= PlayingTracks + 3; t++) {
                expect(await DropFile(page, `.cell[data-track="t${t}"][data-scene="sc1"]`, `loop${t}.wav`, wav)).toBe(true);
            }
            const Loaded = () => document.querySelectorAll('.cell[data-scene="sc1"][data-state="stopped"]').length;
            await page.waitForFunction((n) => document.querySelectorAll('.cell[data-scene="sc1"][data-state="stopped"]').length >= n, PlayingTracks / 2, { timeout: 60000 });
            const loaded = await page.evaluate(Loaded);
            await page.getByRole('button', { name: /^Launch scene/ }).first().click();
            await page.locator('.transport-play').click();
            await page.waitForFunction((n) => document.querySelectorAll('.cell[data-scene="sc1"][data-state="playing"]').length >= n, loaded, { timeout: 30000 });
            await page.mouse.move(640, 400);
            await page.locator('.transport-play[aria-pressed="true"]').waitFor({ timeout: 20000 });
            await page.waitForTimeout(1000);
            const cdp = await context.newCDPSession(page);
            await cdp.send('Performance.enable');
            // Seconds of main-thread work so far: all of it, and the script, style and layout parts.
            const work = async () => {
                const { metrics } = await cdp.send('Performance.getMetrics');
                const of = (name: string) => metrics.find((m) => m.name === name)?.value ?? NaN;
                return { task: of('TaskDuration'), script: of('ScriptDuration'), style: of('RecalcStyleDuration'), layout: of('LayoutDuration') };
            };
            const before = await state();
            const work0 = await work();
            await page.waitForTimeout(MeasureMs);
            const work1 = await work();
            const after = await state();
            // Frames of a 60 Hz display over the time measured.
            const frames = Math.round((MeasureMs * 60) / 1000);
            const perFrame = (key: keyof typeof work0) => ((work1[key] - work0[key]) * 1000) / Math.max(1, frames);
            const perFrameMs = perFrame('task');

            const floodTasks = flood.longTasks.filter((t) => t.start >= flood.sessionAt);
            const figures = {
                target: target.kind,
                size: Size,
                cells: flood.cells,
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
                    scriptMsPerFrame: perFrame('script'),
                    styleMsPerFrame: perFrame('style'),
                    layoutMsPerFrame: perFrame('layout'),
                    transportMessagesPerSecond: ((after.transportMessages - before.transportMessages) * 1000) / MeasureMs,
                    meterMessagesPerSecond: ((after.meterMessages - before.meterMessages) * 1000) / MeasureMs,
                    playingCells: await page.locator('.cell[data-state="playing"]').count(),
                },
            };
            mkdirSync(resultsDir, { recursive: true });
            writeFileSync(path.join(resultsDir, 'bench-large-session.json'), JSON.stringify(figures, null, 2));
            console.log(
                [
                    `benchmark, ${Size.tracks} × ${Size.scenes} session (${flood.cells} cells with the program's own tracks) against the ${target.kind}:`,
                    `  grid drawn ${Ms(figures.gridDrawnAfterSessionMs)} after "sessionInit"; first key answered ${Ms(figures.firstKeyAnsweredAfterSessionMs)} after it`,
                    `  ${figures.floodMessages} cell and track messages, the last ${Ms(figures.floodLastAfterSessionMs)} after "sessionInit"`,
                    `  ${figures.keysDuringFlood} keys meanwhile: delay median ${Ms(figures.keyDelayMedianMs)}, max ${Ms(figures.keyDelayMaxMs)}; longest main-thread task ${Ms(figures.longestTaskAfterSessionMs)} (${figures.longTasksAfterSession} over 50 ms)`,
                    `  playing: ${figures.playing.mainThreadMsPerFrame.toFixed(2)} ms of main-thread time per frame over ${frames} frames (script ${figures.playing.scriptMsPerFrame.toFixed(2)}, style ${figures.playing.styleMsPerFrame.toFixed(2)}, layout ${figures.playing.layoutMsPerFrame.toFixed(2)}; ${figures.playing.playingCells} cells playing, ${figures.playing.transportMessagesPerSecond.toFixed(0)} transport and ${figures.playing.meterMessagesPerSecond.toFixed(0)} meter messages a second)`,
                ].join('\n'),
            );
            await page.screenshot({ path: path.join(resultsDir, 'grid-64x16.png') });
            expect(errors).toEqual([]);
        } catch (err) {
            // The program's stop below must not hide why the run failed.
            console.error(String(err));
            throw err;
        } finally {
            await context.close();
            rmSync(profileDir, { recursive: true, force: true });
            // Tearing down 68 tracks takes a sanitizer build longer than the small session.
            const stopAsked = Date.now();
            const end = await target.stop(60000);
            console.log(`the ${target.kind} stopped ${Ms(Date.now() - stopAsked)} after it was asked to`);
            expect(end, `the ${target.kind} did not stop cleanly\n${target.log()}`).toEqual({ code: 0, signal: null, killed: false });
        }
    }, 240000);
});
