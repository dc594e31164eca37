// A hand-written project loaded into the real program from the page (tests/browser/run-program.mjs):
// the progress overlay shows while the program loads, and the grid then shows the project's tracks,
// rows and cells. The app menu's window commands reach the program by their identifiers. Skipped
// against the mock, which loads no files, and without Chromium.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium, resultsDir, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { Wait } from './wire';
const againstProgram = Boolean(process.env.QUILLVAR_BIN);

/** The project as the program writes one: an audio track with a clip, a MIDI track with notes. */
function WriteProject(folder: string): string {
    mkdirSync(path.join(folder, 'audio'), { recursive: true });
    writeFileSync(path.join(folder, 'audio', '5_qv_1_0.wav'), ToneWav());
    const project = {
        AudioClips: [{ Filename: '5_qv_1_0.wav', Id: 5, KeepInPool: false, Name: 'Tone' }],
        AudioTracks: [
            {
                Id: 0, Name: 'Loaded', ContentType: 0, QuantizeMode: 1, AudioOutputChannels: 'master',
                Scenes: [{ Id: 0, Layers: [{ Id: 0, ClipId: 5, OriginalBars: 1 }] }, { Id: 1, StopButtonEnabled: false, Layers: [] }],
            },
            {
                Id: 1, Name: 'Keys', ContentType: 1, QuantizeMode: 1,
                Scenes: [{ Id: 1, Layers: [{ Id: 0, ClipId: -1, Midi: { LengthSamples: 88200, Events: [
                    { status: 144, data1: 60, data2: 100, sampleOffset: 0 },
                    { status: 128, data1: 60, data2: 0, sampleOffset: 22050 },
                ] } }] }],
            },
        ],
        MetroBPM: 120.0,
        SceneNames: ['Verse', 'Chorus', 'Outro'],
        SongName: 'Browser Song',
        TotalScenes: 3,
        TotalTracks: 2,
    };
    const file = path.join(folder, 'browser-song.qvp');
    writeFileSync(file, JSON.stringify(project, null, 4));
    return file;
}

describe.skipIf(!haveChromium || !againstProgram)('a project loaded from the page into the program', () => {
    const session = UseProgramPage({ scratch: ['quillvar-project-'] });
    const pageErrors = session.pageErrors;
    // Set once the block's beforeAll has run.
    let page: Page;
    let projectDir: string;

    beforeAll(async () => {
        page = session.page;
        projectDir = session.scratch[0];
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
    });

    it('adds and deletes tracks from the app menu, by mouse and by keys', async () => {
        const names = page.locator('.track-name');
        const before = await names.count();
        // By keys: the menu opens on the down arrow, the arrows move, Enter chooses.
        const menu = page.getByRole('menu', { name: 'App menu' });
        await page.getByRole('button', { name: 'App menu' }).focus();
        await page.keyboard.press('ArrowDown');
        await menu.waitFor(Wait);
        // New project, Open project…, then the first add-track command.
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent), Wait).toMatch(/^Add/);
        await page.keyboard.press('Enter');
        await menu.waitFor({ state: 'detached', ...Wait });
        await page.waitForFunction((n) => document.querySelectorAll('.track-name').length === n + 1, before, Wait);
        // By mouse.
        await page.getByRole('button', { name: 'App menu' }).click();
        await page.getByRole('menuitem', { name: 'Delete the last track' }).click();
        await page.waitForFunction((n) => document.querySelectorAll('.track-name').length === n, before, Wait);
        // By the shortcut of the menu.
        await page.keyboard.press('Control+Alt+Digit1');
        await page.waitForFunction((n) => document.querySelectorAll('.track-name').length === n + 1, before, Wait);
        expect(pageErrors).toEqual([]);
    });

    it('loads a project by path with the progress overlay, and the grid shows it (screenshot)', async () => {
        const file = WriteProject(projectDir);
        const overlay = page.locator('.project-progress');
        const loading = page.evaluate((p) => (window as unknown as { quillvarPage: { loadProject(p: string): Promise<{ ok: boolean }> } }).quillvarPage.loadProject(p), file);
        // The tracks added above are unsaved changes: the program asks first, and the page lets them go.
        const ask = page.getByRole('dialog', { name: /Save the changes to .* before opening another project\?/ });
        await ask.waitFor(Wait);
        await ask.getByRole('button', { name: "Don't save" }).click();
        await overlay.waitFor({ state: 'visible', ...Wait });
        await expect(overlay.getByRole('progressbar').getAttribute('aria-label')).resolves.toBe('Loading project…');
        expect((await loading).ok).toBe(true);
        await overlay.waitFor({ state: 'hidden', ...Wait });

        await page.waitForFunction(() => document.querySelector('.track-name')?.textContent === 'Loaded', undefined, Wait);
        const names = await page.locator('.track-name').allTextContents();
        expect(names.slice(0, 2)).toEqual(['Loaded', 'Keys']);
        expect(await page.locator('.scene-name').allTextContents()).toEqual(['Verse', 'Chorus', 'Outro']);
        // The clip and the MIDI notes are in their cells; the other cells are empty.
        await page.locator('.cell[data-track="t1"][data-scene="sc1"]:not([data-state="empty"])').waitFor(Wait);
        await page.locator('.cell[data-track="t2"][data-scene="sc2"]:not([data-state="empty"])').waitFor(Wait);
        expect(await page.locator('.cell[data-track="t1"][data-scene="sc2"]').getAttribute('data-state')).toBe('empty');
        await page.locator('.notice', { hasText: 'Loaded browser-song.qvp' }).waitFor(Wait);
        mkdirSync(resultsDir, { recursive: true });
        await page.screenshot({ path: path.join(resultsDir, 'project-loaded.png') });

        // A refused document leaves the grid as it is and says why.
        const bad = path.join(projectDir, 'bad.qvp');
        writeFileSync(bad, '{"TotalTracks": 0, "TotalScenes": 1000, "AudioTracks": []}');
        const refused = await page.evaluate((p) => (window as unknown as { quillvarPage: { loadProject(p: string): Promise<{ ok: boolean; code?: string }> } }).quillvarPage.loadProject(p), bad);
        expect(refused.ok).toBe(false);
        await page.locator('.notice', { hasText: 'Project load rejected: invalidTotalScenes' }).waitFor(Wait);
        expect((await page.locator('.track-name').allTextContents()).slice(0, 2)).toEqual(['Loaded', 'Keys']);
        expect(pageErrors).toEqual([]);
    });

    it('shows a layer whose audio file is missing as such and says which file was not found', async () => {
        const file = path.join(projectDir, 'unmounted.qvp');
        const project = {
            AudioClips: [{ Filename: '8_qv_1_0.wav', Id: 8, KeepInPool: false, Name: 'Away' }],
            AudioTracks: [{ Id: 0, Name: 'Drive', ContentType: 0, QuantizeMode: 1, Scenes: [{ Id: 0, Layers: [{ Id: 0, ClipId: 8 }] }] }],
            SceneNames: ['One'],
            TotalScenes: 1,
            TotalTracks: 1,
        };
        writeFileSync(file, JSON.stringify(project));
        const loaded = await page.evaluate((p) => (window as unknown as { quillvarPage: { loadProject(p: string): Promise<{ ok: boolean }> } }).quillvarPage.loadProject(p), file);
        expect(loaded.ok).toBe(true);
        await page.locator('.notice', { hasText: '1 audio file of this project was not found: 8_qv_1_0.wav' }).waitFor(Wait);
        const cell = page.locator('.cell[data-track="t1"][data-scene="sc1"]');
        await page.locator('.cell[data-track="t1"][data-scene="sc1"][data-missing="true"]').waitFor(Wait);
        await expect(cell.locator('.cell-fire').getAttribute('aria-label')).resolves.toMatch(/audio file missing/);
        expect(pageErrors).toEqual([]);
    });
});
