// The REC button in a browser against the real program (tests/browser/run-program.mjs): a recording
// started and stopped from the page shows its time and leaves its MP4 file, and a changed setting comes
// back as the program holds it. Headless, the program has no display and records its test pattern; on
// a virtual X server (Xvfb, started here when there is no display) it records Chromium's app window
// while a clip plays. The mock has no recorder: skipped there. Skipped, with a message, when Chromium
// (or, for the app window, Xvfb and ffprobe) is not installed.

import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { ChromiumFlags, DropFile, haveChromium, StartDisplay, ToneWav, type Display } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('the window recorder against the program', () => {
    let videos: string;
    const session = UseProgramPage({
        scratch: ['quillvar-videos-'],
        start: ({ scratch }) => {
            videos = scratch[0];
            return StartTarget(undefined, 0, { preferences: { videoCaptureDirectory: videos }, env: { DISPLAY: '' } });
        },
    });
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    beforeAll(() => {
        page = session.page;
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

const haveXvfb = existsSync('/usr/bin/Xvfb') && existsSync('/usr/bin/ffprobe');

describe.skipIf(!haveChromium || !forProgram || !haveXvfb)('the app window on a virtual X server', () => {
    let display: Display | undefined;
    let videos: string;
    const session = UseProgramPage({
        scratch: ['quillvar-videos-'],
        setUp: async () => {
            display = await StartDisplay('1600x1000x24');
        },
        start: ({ scratch }) => {
            videos = scratch[0];
            return StartTarget(undefined, 0, { preferences: { videoCaptureDirectory: videos, videoCaptureSize: 1 }, env: { DISPLAY: display!.name } });
        },
        // An app window, as the program opens it; the page is loaded once the bridge is watched.
        browser: () => ({
            headless: false,
            args: [...ChromiumFlags, '--app=data:text/html,<title>starting</title>', '--window-size=1200,800'],
            env: { ...process.env, DISPLAY: display!.name },
            viewport: null,
        }),
        tearDown: () => display?.stop(),
    });
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    beforeAll(() => {
        page = session.page;
    });

    it('records the window and the playing clip', async () => {
        const tracks = wire.lastSession().tracks as { id: string; contentType: number }[];
        const ref = tracks.find((t) => t.contentType === 0)?.id ?? 't1';
        const cell = `.cell[data-track="${ref}"][data-scene="sc1"]`;
        expect(await DropFile(page, cell, 'tone.wav', ToneWav())).toBe(true);
        await page.locator(`${cell}[data-state="stopped"]`).waitFor(Wait);
        await page.getByRole('button', { name: /^Launch scene/ }).first().click();
        await page.locator('.transport-play').click();
        await page.locator(`${cell}[data-state="playing"]`).waitFor(Wait);

        await page.getByRole('button', { name: 'REC', exact: true }).click();
        await Until(() => wire.of('videoCaptureState').some((f) => f.phase === 'recording' || f.phase === 'error'), 'the recording');
        expect(wire.of('videoCaptureState').filter((f) => f.phase === 'error'), 'the window was found').toEqual([]);
        const stop = page.getByRole('button', { name: 'Stop REC' });
        await stop.waitFor(Wait);
        await page.getByLabel('Recording time').filter({ hasText: '0:03' }).waitFor(Wait);
        await stop.click();
        await page.locator('.video-saved').waitFor(Wait);
        const state = wire.of('videoCaptureState').filter((f) => f.phase === 'saved').pop();
        // A machine that holds the program up while the JACK server goes on stops the master for a
        // moment: the file keeps that silence in step with the picture and says so.
        expect(String(state?.error ?? ''), 'the clip was heard').toMatch(Number(state?.audioResyncs) > 0 ? /^MP4 saved, but the Master audio stopped / : /^$/);
        expect(Number(state?.audioBlocksWithSignal)).toBeGreaterThan(0);
        const size = await page.evaluate(() => ({ w: window.outerWidth, h: window.outerHeight }));
        const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width,height,r_frame_rate,sample_rate', '-of', 'compact', String(state?.path)], { encoding: 'utf8' });
        const video = /codec_name=h264\|width=(\d+)\|height=(\d+)\|r_frame_rate=30\/1/.exec(probe.stdout);
        expect(video, probe.stdout + probe.stderr).not.toBeNull();
        // The window's own size, evened: the app window was captured, not a test pattern.
        expect(Math.abs(Number(video![1]) - size.w)).toBeLessThanOrEqual(2);
        expect(Math.abs(Number(video![2]) - size.h)).toBeLessThanOrEqual(2);
        expect(probe.stdout).toMatch(/codec_name=aac\|sample_rate=(44100|48000)/);
    });
});
