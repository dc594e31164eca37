// The take list of a record/monitor track in a browser against the real program
// (tests/browser/run-program.mjs): a project whose first track holds a take loads, the take list shows
// it, and its thumbnail is drawn from the take's own waveform, asked for once the list is in. The mock
// has no takes: skipped there. Skipped, with a message, when Chromium is not installed.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { Until, Wait } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

/** A record/monitor track whose one take is clip 5. */
function WriteProject(folder: string): string {
    mkdirSync(path.join(folder, 'audio'), { recursive: true });
    writeFileSync(path.join(folder, 'audio', '5_qv_1_0.wav'), ToneWav());
    const project = {
        AudioClips: [{ Filename: '5_qv_1_0.wav', Id: 5, KeepInPool: true, Name: 'Take' }],
        AudioTracks: [
            {
                Id: 0, Name: 'Takes', ContentType: 0, IsRecordMonitor: true, RmTakeClipIds: [5], RmTakeCounter: 1,
                AudioOutputChannels: 'master', Scenes: [{ Id: 0, Layers: [] }],
            },
        ],
        MetroBPM: 120.0,
        TotalScenes: 1,
        TotalTracks: 1,
    };
    const file = path.join(folder, 'takes.qvp');
    writeFileSync(file, JSON.stringify(project, null, 4));
    return file;
}

describe.skipIf(!haveChromium || !forProgram)('the takes of a record/monitor track against the program', () => {
    const session = UseProgramPage({ scratch: ['quillvar-project-'] });
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    let projectDir = '';
    beforeAll(() => {
        page = session.page;
        projectDir = session.scratch[0];
    });

    it('lists the take with a thumbnail drawn from its waveform', async () => {
        const file = WriteProject(projectDir);
        const loaded = await page.evaluate((p) => (window as unknown as { quillvarPage: { loadProject(p: string): Promise<{ ok: boolean }> } }).quillvarPage.loadProject(p), file);
        expect(loaded.ok).toBe(true);
        await Until(() => wire.of('projectLoaded').length > 0, 'the project');

        await page.getByRole('tab', { name: 'Takes & pool' }).click();
        const view = page.locator('#view-takes');
        await view.getByLabel('Takes of', { exact: true }).selectOption('t1');
        const take = view.getByRole('listitem', { name: 'Take 5' });
        await take.waitFor(Wait);
        expect(await take.textContent()).toContain('5_qv_1_0');

        await Until(() => wire.of('rmTakeWaveform').some((f) => f.clipId === 5 && f.error === undefined), 'the take waveform');
        const asked = wire.sent.filter((f) => f.type === 'requestRmTakeWaveform');
        expect(asked.map((f) => [f.trackId, f.clipId, f.maxPoints])).toEqual([['t1', 5, 256]]);
        // 256 min/max pairs: the thumbnail is the waveform's, not the list's.
        await take.locator('canvas.take-thumbnail[data-peaks="512"]').waitFor(Wait);
    });
});
