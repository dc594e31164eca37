// The layer inspector's settings against the real program (tests/browser/run-program.mjs): each
// field, mode and switch shows the value of the program's layer record, not the one the performer
// sent, so a value the program clamps or derives shows as the program keeps it. The mock serves no
// layers: skipped there. Skipped, with a message, when Chromium is not installed.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { DropToneOnAnAudioTrack, UseProgramPage } from './program-page';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('layer settings read back from the program', () => {
    const session = UseProgramPage();
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    beforeAll(() => {
        page = session.page;
    });


    it('shows what the program keeps for each setting', async () => {
        const { position, ref, records } = await DropToneOnAnAudioTrack(session);
        const last = () => (records().at(-1)!.layers as Frame[])[0];
        const frames = Number(last().durationSec);
        expect(frames).toBeGreaterThan(1000);

        await page.getByRole('tab', { name: 'Layers' }).click();
        const view = page.locator('#view-layers');
        await view.getByLabel('Track', { exact: true }).selectOption({ index: position });
        await view.getByRole('button', { name: 'Show layers' }).click();
        const panel = view.locator('[data-testid="layer-panel"]').first();
        await panel.waitFor(Wait);
        // Before any edit the fields show the program's record: the end point is the clip's last frame.
        const field = (label: string) => panel.getByLabel(label, { exact: true });
        const shows = async (label: string, value: number) => Math.abs(Number(await field(label).inputValue()) - value) < 1e-5;
        await expect.poll(() => shows('End', Number(last().endPoint)), Wait).toBe(true);
        await expect.poll(() => shows('Volume', Number(last().volume)), Wait).toBe(true);

        const type = async (label: string, value: string) => {
            await field(label).fill(value);
            await field(label).press('Tab');
        };
        // Clamped by the page and the program alike; the program's record confirms it.
        await type('Gain', '99');
        await Until(() => last().gain === 18, 'the gain record');
        // A start point past the clip is clamped by the program into the clip.
        await type('Start', String(frames * 4));
        await Until(() => Number(last().startPoint) === frames - 1, 'the start point record');
        await expect.poll(() => field('Start').inputValue(), Wait).toBe(String(frames - 1));
        await type('Start', '0');
        await Until(() => Number(last().startPoint) === 0, 'the start point back');
        // The start mode is derived by the program from the play start and the region: a lead-in
        // asked for with the play start inside the region shows as a start from the play start.
        await field('Start mode').selectOption({ label: 'Lead-in' });
        await Until(() => wire.sent.some((f) => f.type === 'layer:setParam' && f.param === 'startMode' && f.value === 2), 'the start mode request');
        await Until(() => wire.of('ack').some((f) => f.param === 'startMode'), 'the start mode acknowledgement');
        await expect.poll(() => field('Start mode').inputValue(), Wait).toBe('0');
        expect(last().startMode).toBe(0);

        await field('Reverse sync').selectOption({ label: 'Keep position' });
        await Until(() => last().reverseSyncMode === 1, 'the reverse sync record');
        await field('Play mode').selectOption({ label: 'Once' });
        await Until(() => last().playMode === 0, 'the play mode record');
        await field('MIDI tails').check();
        await Until(() => last().allowMidiNoteTailsAcrossLoop === true, 'the MIDI tails record');
        await field('Tail overlap').selectOption({ label: 'Cut' });
        await Until(() => last().midiTailOverlapMode === 1, 'the tail overlap record');
        // The view is kept without a record of its own; the cell's next record carries it.
        await type('Zoom', '6');
        await type('View centre', '0.25');
        await Until(() => wire.sent.filter((f) => f.type === 'layer:setParam' && f.param === 'waveformViewState').length === 2, 'the view requests');
        await expect.poll(() => field('Play mode').inputValue(), Wait).toBe('0');
        expect(await field('MIDI tails').isChecked()).toBe(true);

        // A record from the program (here a change made outside the inspector) reaches the fields.
        wire.inject({ type: 'layer:setParam', trackId: ref, sceneId: 'sc1', layerId: String(last().id), param: 'volume', value: 0.3 });
        await Until(() => Math.abs(Number(last().volume) - 0.3) < 1e-6, 'the volume record');
        expect([last().waveformZoomX, last().waveformViewCenter]).toEqual([6, 0.25]);
        await expect.poll(() => shows('Volume', 0.3), Wait).toBe(true);
        expect(await field('Zoom').inputValue()).toBe('6');
    });
});
