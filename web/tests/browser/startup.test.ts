// The page while the program starts: its start-up progress shows until the session arrives. Only
// the mock can be held in its start-up on purpose; the real program is covered by the waiting
// screen of page.test.ts. Skipped, with a message, when Chromium is not installed.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, haveChromium } from './harness';
import { StartTarget } from './target';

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
