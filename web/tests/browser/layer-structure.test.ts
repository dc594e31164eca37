// Layer structure, cell drag, the clip pool and the take list in a browser against the real program
// (tests/browser/run-program.mjs): a clip dropped on a cell is listed in the pool, placed from the
// pool into another cell, an audio track's take list shows that it holds no takes, a cell dragged in
// the grid moves, and an inspected layer is duplicated and dragged onto another cell. The mock has no pool: skipped there. Skipped,
// with a message, when Chromium is not installed.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DragOntoCell, haveChromium } from './harness';
import { DropToneOnAnAudioTrack, UseProgramPage } from './program-page';
import { Until, Wait } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('the clip pool and takes against the program', () => {
    const session = UseProgramPage();
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    beforeAll(() => {
        page = session.page;
    });


    it('lists a dropped clip in the pool and places it into another cell', async () => {
        const { ref } = await DropToneOnAnAudioTrack(session);

        await page.getByRole('tab', { name: 'Takes & pool' }).click();
        const view = page.locator('#view-takes');
        await view.getByRole('button', { name: 'Refresh pool' }).click();
        const clip = view.getByRole('listitem', { name: /^Pool clip / }).first();
        await clip.waitFor(Wait);
        expect(await clip.textContent()).toContain('tone.wav');

        await view.getByLabel('Destination track', { exact: true }).selectOption(ref);
        await view.getByLabel('Destination scene', { exact: true }).selectOption('sc2');
        await clip.getByRole('button', { name: 'Place in cell' }).click();
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc2' && Array.isArray(f.layers) && f.layers.length > 0), 'the placed clip');
        await view.locator('.pool-clip-uses', { hasText: '2 uses' }).waitFor(Wait);

        await view.getByLabel('Takes of', { exact: true }).selectOption(ref);
        await Until(() => wire.of('rmTakesList').some((f) => f.trackId === ref), 'the take list');
        await view.getByText('No takes to show.').waitFor(Wait);
    });

    it('moves a cell dragged onto another in the grid', async () => {
        const tracks = wire.lastSession().tracks as { id: string; contentType: number }[];
        const ref = tracks[tracks.findIndex((t) => t.contentType === 0)].id;
        await page.getByRole('tab', { name: 'Session' }).click();
        const accepted = await DragOntoCell(page, `.cell[data-track="${ref}"][data-scene="sc3"]`, 'application/x-quillvar-cell', `${ref} sc1`);
        expect(accepted).toBe(true);
        await Until(() => wire.sent.some((f) => f.type === 'cellDnD' && f.srcSceneId === 'sc1' && f.destSceneId === 'sc3' && f.copy === false), 'the drag request');
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc3' && Array.isArray(f.layers) && f.layers.length > 0), 'the moved cell');
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc1' && Array.isArray(f.layers) && f.layers.length === 0), 'the emptied cell');
    });

    it('duplicates an inspected layer and drags it onto a cell of the grid', async () => {
        const tracks = wire.lastSession().tracks as { id: string; contentType: number }[];
        const position = tracks.findIndex((t) => t.contentType === 0);
        const ref = tracks[position].id;
        await page.getByRole('tab', { name: 'Layers' }).click();
        const view = page.locator('#view-layers');
        await view.getByLabel('Track', { exact: true }).selectOption({ index: position });
        await view.getByLabel('Scene', { exact: true }).fill('3');
        await view.getByRole('button', { name: 'Show layers' }).click();
        const panel = view.locator('[data-testid="layer-panel"]').first();
        await panel.waitFor(Wait);
        await panel.getByRole('button', { name: 'Duplicate' }).click();
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc3' && Array.isArray(f.layers) && f.layers.length === 2), 'the duplicate');

        const trackId = await view.getByLabel('Track', { exact: true }).inputValue();
        const layerId = await panel.getAttribute('data-layer');
        await page.getByRole('tab', { name: 'Session' }).click();
        const accepted = await DragOntoCell(page, `.cell[data-track="${ref}"][data-scene="sc4"]`, 'application/x-quillvar-layer', `${trackId} 2 ${layerId}`);
        expect(accepted).toBe(true);
        await Until(() => wire.sent.some((f) => f.type === 'layerDnD' && f.destSceneId === 'sc4' && f.copy === false), 'the layer drag');
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc4' && Array.isArray(f.layers) && f.layers.length === 1), 'the moved layer');

        // Both layers left in the cell go in one step.
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc3' && Array.isArray(f.layers) && f.layers.length === 1), 'the cell the layer left');
        await page.getByRole('tab', { name: 'Layers' }).click();
        await view.getByLabel('Scene', { exact: true }).fill('2');
        await view.getByRole('button', { name: 'Show layers' }).click();
        await panel.waitFor(Wait);
        await view.getByRole('button', { name: 'Duplicate' }).first().click();
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc2' && Array.isArray(f.layers) && f.layers.length === 2), 'two layers to delete');
        await view.getByRole('button', { name: 'Show layers' }).click();
        await view.locator('[data-testid="layer-panel"]').nth(1).waitFor(Wait);
        await view.getByRole('button', { name: 'Delete all layers' }).click();
        await Until(() => wire.sent.some((f) => f.type === 'layer:deleteBatch'), 'the batch delete');
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === ref && f.sceneId === 'sc2' && Array.isArray(f.layers) && f.layers.length === 0), 'the emptied cell');
    });
});
