// The MIDI exports the page offers beside the cell, scene and track menus, against the real program
// (QUILLVAR_BIN): the whole clip pool from the app menu, and one MIDI layer from its panel in the
// layer inspector, saved through the program's save dialog that the page draws. The mock exports
// no MIDI: skipped there. Skipped, with a message, when Chromium is not installed.

import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { Until, Wait } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('MIDI exports from the page against the program', () => {
    const session = UseProgramPage({ scratch: ['quillvar-midi-export-'] });
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    let folder: string;

    beforeAll(() => {
        page = session.page;
        folder = session.scratch[0];
    });

    it('offers the clip pool in the app menu and says when there is nothing to export', async () => {
        await page.getByRole('button', { name: 'App menu' }).click();
        await page.getByRole('menu').getByRole('menuitem', { name: 'Export all MIDI of the clip pool' }).click();
        await Until(() => wire.sent.some((f) => f.type === 'exportMidi:pool'), 'the pool request');
        const notice = page.locator('.notice[data-kind="refusal"]', { hasText: 'Export all MIDI' });
        await notice.waitFor(Wait);
        expect(await notice.textContent()).toContain('there are no MIDI notes to export there.');
        expect(wire.received.find((f) => f.type === 'ack' && f.op === 'exportMidi:pool')).toMatchObject({ ok: false, error: 'no MIDI content' });
    });

    it('exports one MIDI layer from its panel as a file chosen in the save dialog', async () => {
        const tracks = wire.lastSession().tracks as { id: string; contentType: number }[];
        const position = tracks.findIndex((t) => t.contentType === 1);
        expect(position, 'a MIDI track in the startup session').toBeGreaterThanOrEqual(0);
        await page.getByRole('tab', { name: 'Layers' }).click();
        const view = page.locator('#view-layers');
        await view.getByLabel('Track', { exact: true }).selectOption({ index: position });
        await view.getByRole('button', { name: 'Show layers' }).click();
        await view.getByRole('button', { name: 'Add MIDI layer' }).click();
        const panel = view.locator('[data-testid="layer-panel"][data-kind="midi"]').first();
        await panel.waitFor(Wait);
        const grid = panel.locator('[data-testid="piano-grid"]');
        const box = (await grid.boundingBox())!;
        await page.mouse.click(box.x + 48 + 5, box.y + (96 - 60) * 8 + 4);
        await Until(() => wire.sent.some((f) => f.type === 'midiClip:setNotes' && wire.replyTo(f) !== undefined), 'the note');

        await panel.getByRole('button', { name: /^Export the MIDI of / }).click();
        await Until(() => wire.sent.some((f) => f.type === 'exportMidi:layer'), 'the layer request');
        const request = wire.sent.find((f) => f.type === 'exportMidi:layer')!;
        expect(request.layerId).toMatch(/^Layer_\d+$/);
        const dialog = page.getByRole('dialog', { name: 'Export MIDI' });
        await dialog.waitFor(Wait);
        await dialog.getByRole('textbox', { name: 'Folder', exact: true }).fill(folder);
        await dialog.getByRole('textbox', { name: 'Folder', exact: true }).press('Enter');
        const file = path.join(folder, 'layer.mid');
        await dialog.getByRole('textbox', { name: 'File name', exact: true }).fill(file);
        await dialog.getByRole('textbox', { name: 'File name', exact: true }).press('Enter');
        await dialog.waitFor({ state: 'detached', ...Wait });
        // Exports are answered after their dialogs, without the request's id.
        const answer = () => wire.received.find((f) => f.type === 'ack' && f.op === 'exportMidi:layer');
        await Until(() => answer() !== undefined, 'the export answer');
        expect(answer()).toMatchObject({ ok: true, path: file });
        await page.locator('.notice', { hasText: `MIDI saved as ${file}.` }).waitFor(Wait);
        expect(existsSync(file)).toBe(true);
        const bytes = readFileSync(file);
        expect(bytes.subarray(0, 4).toString('latin1')).toBe('MThd');
        // Format 0: one track, holding the drawn note (note-on of pitch 60).
        expect(bytes.readUInt16BE(8)).toBe(0);
        expect(bytes.includes(Buffer.from([0x90, 60]))).toBe(true);

        // The track's export goes to a folder; the confirmation says which.
        await page.getByRole('tab', { name: 'Session' }).click();
        const name = String((wire.lastSession().tracks as { name: string }[])[position].name);
        await page.locator('.grid .track-head', { hasText: name }).first().locator('.track-menu').focus();
        await page.keyboard.press('Enter');
        await page.getByRole('menu').getByRole('menuitem', { name: `Export the MIDI of ${name}` }).click();
        const picker = page.getByRole('dialog', { name: 'Export MIDI tracks to folder' });
        await picker.waitFor(Wait);
        await picker.getByRole('textbox', { name: 'Folder', exact: true }).fill(folder);
        await picker.getByRole('textbox', { name: 'Folder', exact: true }).press('Enter');
        await picker.getByRole('button', { name: 'Choose folder' }).click();
        await page.locator('.notice', { hasText: `1 MIDI file saved in ${folder}.` }).waitFor(Wait);
    });
});
