// The play range and the warp markers of a layer from the page, against the real program
// (tests/browser/run-program.mjs): a drag across the inspector's waveform sets the range in one
// "layer:setRange", the Warp tab reads the layer's warp state and adds a marker with
// "layer:setWarpState", and the inspector draws the markers the program publishes on the waveform.
// The mock serves no layers: skipped there. Skipped, with a message, when Chromium is not installed.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { DropToneOnAnAudioTrack, UseProgramPage } from './program-page';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('layer range and warp markers against the program', () => {
    const session = UseProgramPage();
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    beforeAll(() => {
        page = session.page;
    });


    it('sets the range by dragging, edits markers in the Warp tab and draws them on the waveform', async () => {
        const { position, records } = await DropToneOnAnAudioTrack(session);
        const last = () => (records().at(-1)!.layers as Frame[])[0];
        const frames = Number(last().durationSec);
        const layerId = Number(last().id);

        await page.getByRole('tab', { name: 'Layers' }).click();
        const inspector = page.locator('#view-layers');
        await inspector.getByLabel('Track', { exact: true }).selectOption({ index: position });
        await inspector.getByRole('button', { name: 'Show layers' }).click();
        const panel = inspector.locator('[data-testid="layer-panel"][data-kind="audio"]').first();
        await panel.waitFor(Wait);
        // The inspector asks an audio layer for its warp state, and shows it.
        await Until(() => wire.sent.some((f) => f.type === 'requestLayerWarpState' && f.layerId === String(layerId)), 'the warp state request');
        await expect.poll(() => panel.getByTestId('layer-warp').textContent(), Wait).toBe('Warp off · 0 markers');

        // A drag over the middle half of the waveform is one range request.
        const canvas = panel.locator('canvas[data-testid="layer-waveform"]');
        const box = (await canvas.boundingBox())!;
        await page.mouse.move(box.x + box.width / 4, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + (3 * box.width) / 4, box.y + box.height / 2, { steps: 4 });
        await page.mouse.up();
        await Until(() => wire.sent.some((f) => f.type === 'layer:setRange'), 'the range request');
        const range = wire.sent.find((f) => f.type === 'layer:setRange')!;
        expect(Math.abs(Number(range.start) - frames / 4)).toBeLessThan(frames / 50);
        expect(Math.abs(Number(range.end) - (3 * frames) / 4)).toBeLessThan(frames / 50);
        await Until(() => wire.replyTo(range) !== undefined, 'the range answer');
        expect(wire.replyTo(range)).toMatchObject({ ok: true });
        await Until(() => Number(last().startPoint) === Number(range.start) && Number(last().endPoint) === Number(range.end), 'the range record');
        expect(wire.sent.filter((f) => f.type === 'layer:setParam' && (f.param === 'startPoint' || f.param === 'endPoint'))).toEqual([]);

        // The Warp tab shows the program's state of the same layer and adds a marker at beat 0.5.
        await page.getByRole('tab', { name: 'Warp' }).click();
        const warp = page.locator('#view-warp');
        await warp.getByLabel('Track', { exact: true }).selectOption({ index: position });
        await warp.getByLabel('Layer', { exact: true }).fill(String(layerId));
        await warp.getByRole('button', { name: 'Show warp' }).click();
        await Until(() => wire.of('layerWarpStateChanged').length > 0, 'the warp state');
        const strip = warp.getByTestId('warp-strip');
        await strip.waitFor(Wait);
        const s = (await strip.boundingBox())!;
        // Four beats across the strip: an eighth of its width is beat 0.5, which plays frame 11025
        // of the half-second tone.
        await page.mouse.click(s.x + s.width / 8, s.y + s.height / 2);
        await Until(() => wire.sent.some((f) => f.type === 'layer:setWarpState'), 'the warp request');
        const set = wire.sent.find((f) => f.type === 'layer:setWarpState')!;
        expect(set).toMatchObject({ enabled: true, markers: [{ targetBeat: 0.5 }] });
        await Until(() => wire.of('layerWarpStateChanged').some((f) => f.enabled === true && Array.isArray(f.markers) && f.markers.length === 1), 'the published markers');
        await expect.poll(() => warp.getByTestId('warp-state').textContent(), Wait).toContain('Warp on · 1 marker');

        // Back in the inspector the marker is drawn where its source frame lies.
        await page.getByRole('tab', { name: 'Layers' }).click();
        await expect.poll(() => canvas.getAttribute('data-markers'), Wait).toBe('1');
        await expect.poll(() => panel.getByTestId('layer-warp').textContent(), Wait).toBe('Warp on · 1 marker');
        const markerFrame = Number((set.markers as { sourceFrame: number }[])[0].sourceFrame);
        const x = Math.min(Number(await canvas.getAttribute('width')) - 1, Math.round((markerFrame / frames) * Number(await canvas.getAttribute('width'))));
        const pink = await canvas.evaluate((el, column) => {
            const c = el as HTMLCanvasElement;
            const d = c.getContext('2d')!.getImageData(column, c.height - 2, 1, 1).data;
            return d[0] > 200 && d[1] < 150 && d[2] > 120;
        }, x);
        expect(pink, `a marker line at column ${x}`).toBe(true);
    });
});
