// The page while the program starts: its start-up progress shows until the session arrives, against
// the mock held in its start-up on purpose and against the real program starting a large session.
// Skipped, with a message, when Chromium is not installed.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, haveChromium } from './harness';
import { StartTarget, type Target } from './target';
import { Wait, Wire } from './wire';

const StartupMs = 2500;

describe.skipIf(!haveChromium || Boolean(process.env.QUILLVAR_BIN))('the page while the program starts', () => {
    it('shows the start-up progress until the session arrives', async () => {
        const target = await StartTarget(undefined, StartupMs);
        const profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        const context = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: ChromiumFlags });
        try {
            const page = context.pages()[0] ?? (await context.newPage());
            await page.goto(target.address);
            const overlay = page.locator('.overlay');
            await overlay.locator('.overlay-text', { hasText: /^Scanning plugins\.\.\. \(\d+\/40\)$/ }).waitFor({ timeout: 10000 });
            expect(await overlay.locator('.overlay-detail').textContent()).toMatch(/^Plugin\d+\.so$/);
            const bar = overlay.getByRole('progressbar', { name: 'Start-up progress' });
            await page.waitForFunction(() => Number(document.querySelector('.startup-bar')?.getAttribute('aria-valuenow') ?? 0) > 0);
            expect(await bar.getAttribute('data-indeterminate')).toBe('false');
            expect(await page.locator('.cell').count()).toBe(0);
            await overlay.waitFor({ state: 'hidden', timeout: 20000 });
            expect(await page.locator('.cell').count()).toBeGreaterThan(0);
        } finally {
            await context.close();
            rmSync(profileDir, { recursive: true, force: true });
            const end = await target.stop();
            expect(end).toEqual({ code: 0, signal: null, killed: false });
        }
    });
});

// The real program cannot be held in its start-up on purpose: a large startup session keeps it busy
// for a while, and the browser is running before the program starts, so that the page usually
// connects before the session exists. What is checked is what holds either way: the program's
// progress is well formed and ends before the session, and the start-up screen never stands beside
// a grid.
describe.skipIf(!haveChromium || !process.env.QUILLVAR_BIN)('the page while the real program starts', () => {
    it('shows the program\'s start-up progress, never beside the grid, until the session arrives', async () => {
        const profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        const context = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: ChromiumFlags });
        let target: Target | null = null;
        try {
            const page = context.pages()[0] ?? (await context.newPage());
            // Every frame, what the start-up screen said and whether the grid had cells meanwhile.
            await page.addInitScript(() => {
                const seen: { text: string; cells: number }[] = [];
                (window as unknown as { startupSeen: typeof seen }).startupSeen = seen;
                const look = () => {
                    const overlay = document.querySelector<HTMLElement>('.overlay');
                    if (overlay && !overlay.hidden) {
                        const text = overlay.querySelector('.overlay-text')?.textContent ?? '';
                        const cells = document.querySelectorAll('.cell').length;
                        const last = seen[seen.length - 1];
                        if (!last || last.text !== text || last.cells !== cells) seen.push({ text, cells });
                    }
                    requestAnimationFrame(look);
                };
                requestAnimationFrame(look);
            });
            const wire = new Wire();
            await wire.install(page);
            target = await StartTarget({ tracks: 64, scenes: 16 });
            await page.goto(target.address);
            await page.locator('.overlay').waitFor({ state: 'hidden', timeout: 60000 });
            await page.locator('.cell').first().waitFor(Wait);

            const progress = wire.of('startupProgress');
            const shown = (await page.evaluate(() => (window as unknown as { startupSeen: { text: string; cells: number }[] }).startupSeen)) ?? [];
            // The start-up screen never stands beside a grid.
            expect(shown.filter((s) => s.cells > 0)).toEqual([]);
            const sessionAt = wire.received.findIndex((f) => f.type === 'sessionInit');
            expect(sessionAt).toBeGreaterThanOrEqual(0);
            // The progress ends before the session comes, and never comes back.
            expect(progress.every((p) => wire.received.indexOf(p) < sessionAt)).toBe(true);
            const open = progress.filter((p) => p.open === true);
            if (open.length === 0) {
                console.log('the program had its session before the page connected; no start-up progress to show');
                return;
            }
            expect(progress[progress.length - 1].open).toBe(false);
            for (const p of open) {
                expect(p.title).toMatch(/^Quillvar /);
                expect(String(p.statusLine)).not.toBe('');
                expect(Number(p.percent)).toBeGreaterThanOrEqual(-1);
            }
            // Whether a frame of the page showed these lines depends on how long the last stages take
            // (often a few frames only); the mock test above holds the display long enough to check it.
        } finally {
            await context.close();
            rmSync(profileDir, { recursive: true, force: true });
            if (target) {
                const end = await target.stop();
                expect(end, `the program did not stop cleanly\n${target.log()}`).toEqual({ code: 0, signal: null, killed: false });
            }
        }
    });
});
