// The views' script and the session may reach the page in either order, and nothing that arrives
// meanwhile is lost: against the mock and against the real program (QUILLVAR_BIN), either the views'
// script is held back until the session document and every cell and track message of it have
// reached the page, or every message of the program is kept from the page until it has stopped
// waiting and shows its empty grid. The grid then shows the session, its cells have all arrived and
// the session was asked for once; views that cannot be fetched leave a note in their place. Skipped,
// with a message, when Chromium is not installed.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, type Page, type Route } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, haveChromium } from './harness';
import { StartTarget } from './target';
import { Wait, Wire } from './wire';

const Size = { tracks: 6, scenes: 5 };

/** The page on a fresh browser profile against a fresh target, with its connection recorded. */
async function Open(run: (page: Page, wire: Wire, address: string) => Promise<void>): Promise<void> {
    const target = await StartTarget(Size);
    const profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
    const context = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: ChromiumFlags });
    try {
        const page = context.pages()[0] ?? (await context.newPage());
        const errors: string[] = [];
        page.on('pageerror', (err) => errors.push(String(err)));
        const wire = new Wire();
        await wire.install(page);
        await run(page, wire, target.address);
        expect(errors).toEqual([]);
    } finally {
        await context.close();
        rmSync(profileDir, { recursive: true, force: true });
        const end = await target.stop();
        expect(end, `the ${target.kind} did not stop cleanly\n${target.log()}`).toEqual({ code: 0, signal: null, killed: false });
    }
}

/** Waits until the program has sent the session and every cell and track message of it. */
async function SessionSent(wire: Wire): Promise<{ tracks: unknown[]; scenes: unknown[] }> {
    await expect.poll(() => wire.of('sessionInit').length, Wait).toBe(1);
    const doc = wire.of('sessionInit')[0] as unknown as { tracks: unknown[]; scenes: unknown[] };
    await expect.poll(() => wire.of('sceneLayersChanged').length, Wait).toBeGreaterThanOrEqual(doc.tracks.length * doc.scenes.length);
    await expect.poll(() => wire.of('trackState').length, Wait).toBeGreaterThanOrEqual(doc.tracks.length);
    return doc;
}

/** One more message, after all the program's: a clip in the first cell that only it tells of. */
function LastMessage(wire: Wire): void {
    wire.toPage({ type: 'sceneLayersChanged', trackId: 't1', sceneId: 'sc1', mode: 'Multi', layers: [{ id: 1, name: 'Layer 1', clipName: 'held back', isPlaying: false, isRecording: false }] });
}

/** Every track is a column, the first cell shows the last message's clip, the session was asked for once and the grid answers its keys. */
async function GridWhole(page: Page, wire: Wire, doc: { tracks: unknown[] }): Promise<void> {
    await expect.poll(() => page.locator('.track-head').count(), Wait).toBe(doc.tracks.length);
    const first = page.locator('.cell[data-track="t1"][data-scene="sc1"]');
    await expect.poll(() => first.getAttribute('data-state'), Wait).toBe('stopped');
    expect(await first.locator('.cell-label').textContent()).toBe('held back');
    expect(wire.sent.filter((f) => f.type === 'getSession')).toHaveLength(1);
    expect(wire.of('sessionInit')).toHaveLength(1);
    await page.locator('.cell-fire[tabindex="0"]').focus();
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-col')), Wait).toBe('1');
}

describe.skipIf(!haveChromium)('the session and the views arriving in either order', () => {
    it('reaches the grid whole when the views come after the session', async () => {
        await Open(async (page, wire, address) => {
            // The views' script waits here until the test lets it go.
            let held: Route | null = null;
            const views = new Promise<void>((resolve) => {
                void page.route(/\/assets\/page-[^/]*\.js$/, (route) => {
                    held = route;
                    resolve();
                });
            });
            // The document's load waits for the held script.
            await page.goto(address, { waitUntil: 'commit' });
            await views;
            const doc = await SessionSent(wire);
            LastMessage(wire);
            expect(await page.locator('.grid').count()).toBe(0);
            await held!.continue();
            await GridWhole(page, wire, doc);
        });
    }, 120000);

    it('reaches the grid whole when the session comes after the page has drawn itself', async () => {
        await Open(async (page, wire, address) => {
            wire.holdToPage();
            await page.goto(address);
            const doc = await SessionSent(wire);
            // The page stops waiting and draws itself without them.
            await expect.poll(() => page.locator('.grid-empty:not([hidden])').count(), Wait).toBe(1);
            expect(await page.locator('.track-head').count()).toBe(0);
            wire.release();
            LastMessage(wire);
            await GridWhole(page, wire, doc);
        });
    }, 120000);

    it('says so when the views cannot be fetched', async () => {
        await Open(async (page, _wire, address) => {
            await page.route(/\/assets\/page-[^/]*\.js$/, (route) => route.fulfill({ status: 404, body: '' }));
            await page.goto(address);
            await expect.poll(() => page.locator('#app').textContent(), Wait).toContain('could not load its views');
        });
    }, 120000);
});
