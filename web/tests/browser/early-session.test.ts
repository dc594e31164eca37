// The session document may reach the page after the page has stopped waiting for it and drawn
// itself (a slow network, a busy program): against the mock and against the real program
// (QUILLVAR_BIN), every message of the program is kept from the page until it shows its empty grid;
// the grid then shows the session, its cells have all arrived and the session was asked for once.
// Skipped, with a message, when Chromium is not installed.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, haveChromium } from './harness';
import { StartTarget } from './target';
import { Wait, Wire } from './wire';

const Size = { tracks: 6, scenes: 5 };

describe.skipIf(!haveChromium)('the session document arriving after the page has drawn itself', () => {
    it('reaches the grid whole, asked for once', async () => {
        const target = await StartTarget(Size);
        const profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        const context = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: ChromiumFlags });
        try {
            const page = context.pages()[0] ?? (await context.newPage());
            const errors: string[] = [];
            page.on('pageerror', (err) => errors.push(String(err)));
            const wire = new Wire();
            await wire.install(page);
            wire.holdToPage();
            await page.goto(target.address);

            // The session and all its cells and tracks come from the program while the page waits.
            await expect.poll(() => wire.of('sessionInit').length, Wait).toBe(1);
            const doc = wire.of('sessionInit')[0] as unknown as { tracks: unknown[]; scenes: unknown[] };
            const cells = doc.tracks.length * doc.scenes.length;
            await expect.poll(() => wire.of('sceneLayersChanged').length, Wait).toBeGreaterThanOrEqual(cells);
            await expect.poll(() => wire.of('trackState').length, Wait).toBeGreaterThanOrEqual(doc.tracks.length);
            // The page stops waiting and draws itself without them.
            await expect.poll(() => page.locator('.grid-empty:not([hidden])').count(), Wait).toBe(1);
            expect(await page.locator('.track-head').count()).toBe(0);

            wire.release();
            // One more, after them all: a clip in the first cell that only this message tells of.
            wire.toPage({ type: 'sceneLayersChanged', trackId: 't1', sceneId: 'sc1', mode: 'Multi', layers: [{ id: 1, name: 'Layer 1', clipName: 'held back', isPlaying: false, isRecording: false }] });
            // Every track is a column, and the first cell shows the clip of the last message.
            await expect.poll(() => page.locator('.track-head').count(), Wait).toBe(doc.tracks.length);
            const first = page.locator('.cell[data-track="t1"][data-scene="sc1"]');
            await expect.poll(() => first.getAttribute('data-state'), Wait).toBe('stopped');
            expect(await first.locator('.cell-label').textContent()).toBe('held back');
            expect(wire.sent.filter((f) => f.type === 'getSession')).toHaveLength(1);
            expect(wire.of('sessionInit')).toHaveLength(1);
            // The grid answers its keys.
            await page.locator('.cell-fire[tabindex="0"]').focus();
            await page.keyboard.press('ArrowRight');
            await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-col')), Wait).toBe('1');
            expect(errors).toEqual([]);
        } finally {
            await context.close();
            rmSync(profileDir, { recursive: true, force: true });
            const end = await target.stop();
            expect(end, `the ${target.kind} did not stop cleanly\n${target.log()}`).toEqual({ code: 0, signal: null, killed: false });
        }
    }, 120000);
});
