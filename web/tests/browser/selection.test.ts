// Track, scene and layer selection against the real program (tests/browser/run-program.mjs): the
// focused track is selected and the program's "selected" flag names it; Shift and the arrows step the
// track (the program skips to the next one and says when there is none) and the scene row, and the
// grid's focus follows what the program confirmed, or goes to the track it says is selected; a layer
// of a cell is selected once the program found it; "Rebuild session" in the app menu asks first and
// then starts the session over from the start-up settings. Skipped against the mock and without Chromium.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DropFile, haveChromium, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('selection against the program', () => {
    const session = UseProgramPage();
    const wire = session.wire;
    let page: Page;
    const bar = () => page.getByRole('group', { name: 'Selection' });
    const selectedRefs = () => {
        // The last state of each track tells whether it is selected.
        const last = new Map<string, boolean>();
        for (const t of (wire.lastSession().tracks as Frame[]) ?? []) last.set(String(t.id), t.selected === true);
        for (const f of wire.of('trackState')) if (typeof f.selected === 'boolean') last.set(String(f.trackId), f.selected);
        return [...last].filter(([, on]) => on).map(([ref]) => ref);
    };
    const tabStop = () => page.locator('.cell-fire[tabindex="0"]');
    const replies = (type: string) => wire.sent.filter((f) => f.type === type).map((f) => wire.replyTo(f));

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
    });

    it('selects the focused track and steps to the next ones with the focus following', async () => {
        await page.locator('.cell-fire[data-row="0"][data-col="1"]').focus();
        await bar().getByRole('button', { name: 'Select track' }).click();
        await Until(() => selectedRefs().join() === 't2', 'the second track selected');
        const second = String((wire.lastSession().tracks as Frame[])[1].name);
        await bar().getByText(`Selected track: ${second}`).waitFor(Wait);

        await page.locator('.cell-fire[data-row="0"][data-col="1"]').focus();
        await page.keyboard.press('Shift+ArrowRight');
        await Until(() => selectedRefs().join() === 't3', 'the third track selected');
        expect(replies('selectNextTrack')[0]).toMatchObject({ ok: true, selectedTrackId: 't3' });
        await expect.poll(() => tabStop().getAttribute('data-col'), Wait).toBe('2');
        // The keyboard focus went along, so the next step comes from the new track.
        await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-col')), Wait).toBe('2');
        await page.keyboard.press('Shift+ArrowRight');
        await Until(() => selectedRefs().join() === 't4', 'the fourth track selected');
        await page.keyboard.press('Shift+ArrowRight');
        await Until(() => replies('selectNextTrack').length === 3 && replies('selectNextTrack')[2] !== undefined, 'the third step answered');
        expect(replies('selectNextTrack')[2]).toMatchObject({ ok: false, error: 'noNextTrack', selectedTrackId: 't4' });
        await page.locator('.notice', { hasText: 'The last track is selected already.' }).waitFor(Wait);

        await page.keyboard.press('Shift+ArrowLeft');
        await Until(() => selectedRefs().join() === 't3', 'back to the third track');
        await expect.poll(() => tabStop().getAttribute('data-col'), Wait).toBe('2');

        // Away from it, the selected track's name asks the program and brings the focus back.
        await page.locator('.cell-fire[data-row="0"][data-col="0"]').focus();
        await bar().getByRole('button', { name: /^Selected track: / }).click();
        await Until(() => replies('getSelectedTrack').some((r) => r !== undefined), 'the selected track asked');
        expect(replies('getSelectedTrack')[0]).toMatchObject({ selectedTrackId: 't3' });
        await expect.poll(() => tabStop().getAttribute('data-col'), Wait).toBe('2');
    });

    it('steps the scene row the program confirms', async () => {
        await page.keyboard.press('Shift+ArrowDown');
        await Until(() => replies('selectScene').some((r) => r?.ok === true), 'the scene confirmed');
        expect(wire.sent.find((f) => f.type === 'selectScene')).toMatchObject({ sceneId: 'sc2' });
        await expect.poll(() => tabStop().getAttribute('data-row'), Wait).toBe('1');
        await expect.poll(() => tabStop().getAttribute('data-col'), Wait).toBe('2');
    });

    it('selects a layer of the focused cell', async () => {
        expect(await DropFile(page, '.cell[data-track="t1"][data-scene="sc1"]', 'tone.wav', ToneWav())).toBe(true);
        await Until(() => wire.of('sceneLayersChanged').some((f) => f.trackId === 't1' && f.sceneId === 'sc1' && Array.isArray(f.layers) && f.layers.length > 0), 'the layer');
        await page.locator('.cell-fire[data-row="0"][data-col="0"]').focus();
        const choice = bar().getByRole('combobox', { name: 'Layer of the focused cell' });
        await choice.waitFor(Wait);
        await bar().getByRole('button', { name: 'Select layer' }).click();
        await Until(() => replies('selectChild').some((r) => r !== undefined), 'the layer confirmed');
        const request = wire.sent.find((f) => f.type === 'selectChild')!;
        expect(request).toMatchObject({ trackId: 't1', sceneId: 'sc1' });
        expect(String(request.layerId)).toMatch(/^Layer_\d+$/);
        expect(wire.replyTo(request)).toMatchObject({ ok: true, layerId: request.layerId });
        await page.locator('.notice', { hasText: /Selected .+, layer \d+\./ }).waitFor(Wait);
    });

    it('rebuilds the session from the start-up settings after asking', async () => {
        const sessions = wire.of('sessionInit').length;
        await page.getByRole('button', { name: 'App menu' }).click();
        await page.getByRole('menuitem', { name: 'Rebuild session' }).click();
        await page.getByRole('button', { name: 'Rebuild', exact: true }).click();
        await Until(() => wire.sent.some((f) => f.type === 'rebuildSession'), 'the rebuild request');
        await Until(() => wire.of('sessionInit').length > sessions, 'the new session');
        expect(wire.lastSession().fullReset).toBe(true);
        await page.locator('.notice', { hasText: 'The session was rebuilt from the start-up settings.' }).waitFor(Wait);
        // The dropped clip went with the old session.
        await page.locator('.cell[data-track="t1"][data-scene="sc1"][data-state="empty"]').waitFor(Wait);
        expect(session.pageErrors).toEqual([]);
    });
});
