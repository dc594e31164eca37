// The REC button in a browser against the real program (tests/browser/run-program.mjs): a recording
// started and stopped from the page shows its time and leaves its MP4 file, and a changed setting comes
// back as the program holds it. The program runs without a display, so its test pattern is recorded.
// The mock has no recorder: skipped there. Skipped, with a message, when Chromium is not installed.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromiumPath, ChromiumFlags, haveChromium } from './harness';
import { StartTarget, type Target } from './target';
import { Until, Wait, Wire } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('the window recorder against the program', () => {
    let target: Target;
    let context: BrowserContext;
    let page: Page;
    let profileDir: string;
    let videos: string;
    const wire = new Wire();
    const pageErrors: string[] = [];

    beforeAll(async () => {
        videos = mkdtempSync(path.join(tmpdir(), 'quillvar-videos-'));
        target = await StartTarget(undefined, 0, { preferences: { videoCaptureDirectory: videos }, env: { DISPLAY: '' } });
        profileDir = mkdtempSync(path.join(tmpdir(), 'quillvar-chromium-'));
        context = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: ChromiumFlags, viewport: { width: 1280, height: 800 } });
        page = context.pages()[0] ?? (await context.newPage());
        page.on('pageerror', (err) => pageErrors.push(String(err)));
        await wire.install(page);
        await page.goto(target.address);
        await Until(() => wire.of('sessionInit').length > 0, 'the session');
    });

    afterAll(async () => {
        await context?.close();
        if (profileDir) rmSync(profileDir, { recursive: true, force: true });
        if (videos) rmSync(videos, { recursive: true, force: true });
        if (!target) return;
        const end = await target.stop();
        expect(end, `the program did not stop cleanly\n${target.log()}`).toEqual({ code: 0, signal: null, killed: false });
        expect(pageErrors).toEqual([]);
    });

    it('records from the REC button and keeps the file', async () => {
        const rec = page.getByRole('button', { name: 'REC', exact: true });
        await rec.click();
        const stop = page.getByRole('button', { name: 'Stop REC' });
        await stop.waitFor(Wait);
        await expect.poll(() => stop.getAttribute('aria-pressed')).toBe('true');
        await page.getByLabel('Recording time').filter({ hasText: '0:01' }).waitFor(Wait);
        await stop.click();
        const saved = page.locator('.video-saved');
        await saved.waitFor(Wait);
        const state = wire.of('videoCaptureState').filter((f) => f.phase === 'saved').pop();
        // Nothing plays: the file is kept with the warning that the master output was silent.
        expect(String(state?.error ?? '')).toMatch(/^MP4 saved, but /);
        const file = String(state?.path ?? '');
        expect(path.dirname(file)).toBe(videos);
        expect(existsSync(file)).toBe(true);
        await expect.poll(() => saved.textContent()).toContain(path.basename(file));
    });

    it('changes a setting and shows what the program keeps', async () => {
        await page.getByRole('button', { name: 'Video settings' }).click();
        await page.getByLabel('Frame rate').selectOption('60');
        await Until(() => wire.of('videoCaptureSettings').some((f) => f.videoCaptureFps === 60), 'the new frame rate');
        await page.getByLabel('Video bit rate').selectOption('8');
        await Until(() => wire.of('videoCaptureSettings').some((f) => f.videoCaptureBitrateMbps === 8 && f.videoCaptureFps === 60), 'the new bit rate');
    });
});
