// The layer inspector in a browser against the real program (tests/browser/run-program.mjs): an
// audio file dropped on a cell shows its waveform from the program's peaks, and settings typed in
// the inspector reach the program clamped as it clamps them. The mock serves no layers: skipped
// there. Skipped, with a message, when Chromium is not installed.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { DropToneOnAnAudioTrack, UseProgramPage } from './program-page';
import { Until, Wait } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('the layer inspector against the program', () => {
    const session = UseProgramPage();
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    beforeAll(() => {
        page = session.page;
    });


    it('draws a dropped clip from its peaks and sends typed settings clamped', async () => {
        const { position } = await DropToneOnAnAudioTrack(session);

        await page.getByRole('tab', { name: 'Layers' }).click();
        const view = page.locator('#view-layers');
        await view.getByLabel('Track', { exact: true }).selectOption({ index: position });
        await view.getByRole('button', { name: 'Show layers' }).click();
        await Until(() => wire.of('layerWaveform').some((f) => f.sceneId === 'sc1' && Array.isArray(f.peaksL) && f.peaksL.length > 0), 'the waveform');
        const panel = view.locator('[data-testid="layer-panel"][data-kind="audio"]').first();
        await panel.waitFor(Wait);
        const canvas = panel.locator('canvas[data-testid="layer-waveform"]');
        expect(Number(await canvas.getAttribute('data-points'))).toBeGreaterThan(0);
        // Some pixels of the drawing are the waveform's colour.
        const lit = await canvas.evaluate((el) => {
            const c = el as HTMLCanvasElement;
            const data = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < data.length; i += 4) if (data[i + 2] > 200 && data[i + 3] > 0) n++;
            return n;
        });
        expect(lit).toBeGreaterThan(100);
        const draws = await canvas.getAttribute('data-draws');

        const type = async (label: string, value: string) => {
            const input = panel.getByLabel(label, { exact: true });
            // The field commits its value when it loses focus, as a performer's typing does.
            await input.fill(value);
            await input.press('Tab');
        };
        await type('Volume', '0.5');
        await type('Gain', '99');
        await Until(() => wire.sent.filter((f) => f.type === 'layer:setParam').length >= 2, 'the settings');
        const sent = wire.sent.filter((f) => f.type === 'layer:setParam');
        expect(sent.map((f) => [f.param, f.value])).toEqual([
            ['volume', 0.5],
            ['gain', 18],
        ]);
        for (const request of sent) {
            await Until(() => wire.replyTo(request) !== undefined, 'the setting reply');
            expect(wire.replyTo(request)).toMatchObject({ ok: true, param: request.param });
        }
        // A setting that does not touch the play range leaves the canvas alone.
        expect(await canvas.getAttribute('data-draws')).toBe(draws);
        await type('End', '0.5');
        await Until(() => wire.sent.some((f) => f.type === 'layer:setParam' && f.param === 'endPoint'), 'the end point');
        expect(Number(await canvas.getAttribute('data-draws'))).toBeGreaterThan(Number(draws));
    });

    it('draws, moves and deletes notes of a new MIDI layer and previews them', async () => {
        const tracks = wire.lastSession().tracks as { id: string; contentType: number }[];
        const position = tracks.findIndex((t) => t.contentType === 1);
        expect(position, 'a MIDI track in the startup session').toBeGreaterThanOrEqual(0);
        const view = page.locator('#view-layers');
        await view.getByLabel('Track', { exact: true }).selectOption({ index: position });
        await view.getByRole('button', { name: 'Show layers' }).click();
        await view.getByRole('button', { name: 'Add MIDI layer' }).click();
        const panel = view.locator('[data-testid="layer-panel"][data-kind="midi"]').first();
        await panel.waitFor(Wait);
        const grid = panel.locator('[data-testid="piano-grid"]');
        const box = (await grid.boundingBox())!;
        // Beat 1 (48 px a beat), the row of pitch 60 (8 px a row from pitch 96 down).
        await page.mouse.click(box.x + 48 + 5, box.y + (96 - 60) * 8 + 4);
        const setNotes = () => wire.sent.filter((f) => f.type === 'midiClip:setNotes');
        await Until(() => setNotes().length === 1, 'the new note');
        expect(setNotes()[0].notes).toEqual([{ pitch: 60, channel: 0, velocity: 100, startBeat: 1, lengthBeat: 0.25 }]);
        await Until(() => wire.replyTo(setNotes()[0]) !== undefined, 'the notes reply');
        expect(wire.replyTo(setNotes()[0])).toMatchObject({ ok: true });
        await Until(() => wire.sent.some((f) => f.type === 'midiPreviewNote' && f.pitch === 60 && f.noteOn === true), 'the preview');

        // Dragged one beat right and two rows up.
        const note = panel.locator('.piano-note').first();
        const n = (await note.boundingBox())!;
        await page.mouse.move(n.x + 2, n.y + 3);
        await page.mouse.down();
        await page.mouse.move(n.x + 2 + 48, n.y + 3 - 16, { steps: 4 });
        await page.mouse.up();
        await Until(() => setNotes().length === 2, 'the moved note');
        expect(setNotes()[1].notes).toEqual([{ pitch: 62, channel: 0, velocity: 100, startBeat: 2, lengthBeat: 0.25 }]);

        await panel.locator('.piano-note').first().dblclick();
        await Until(() => setNotes().some((f) => Array.isArray(f.notes) && f.notes.length === 0), 'the deleted note');
    });
});
