// The plug-in slots in a browser against the real program (tests/browser/run-program.mjs), with the
// in-tree VST 3 test bundles in the program's plug-in folder: the list offers them, a load shows the
// plug-in in its slot, bypass and eject change the slot as the program reports, and a load the chain
// rule refuses says why in the design's words; dragging a plug-in onto another track moves it there,
// with Ctrl held copies it. The mock has no plug-ins: skipped there. Skipped, with
// a message, when Chromium is not installed.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('the plug-in slots against the program', () => {
    const session = UseProgramPage({ start: () => StartTarget(undefined, 0, { withTestPlugins: true }) });
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;

    beforeAll(async () => {
        page = session.page;
        await page.getByRole('tab', { name: 'Plug-ins' }).click();
        await page.locator('#view-plugins').waitFor(Wait);
    });

    const pick = async (label: string, text: string) => {
        const select = page.getByLabel(label, { exact: true });
        const value = await select.locator('option', { hasText: text }).first().getAttribute('value');
        // By value alone: a plain string also matches labels, and the slot labelled "2" holds value "1".
        await select.selectOption({ value: value ?? '' });
    };
    const slot = (n: number) => page.getByRole('listitem', { name: `Slot ${n}`, exact: true });

    /** The first track, chosen by the name the list gives it: the track's own. */
    const pickFirstTrack = async () => {
        const first = (wire.lastSession().tracks as { id: string; name: string }[])[0];
        expect(first.id).toBe('t1');
        const select = page.getByLabel('Plug-in slots of', { exact: true });
        expect(await select.locator('option[value="t1"]').innerText()).toBe(first.name);
        await select.selectOption({ value: 't1' });
    };

    it('loads, bypasses and ejects a VST 3 effect on a track, naming its kind in any slot', async () => {
        await pickFirstTrack();
        await pick('Plug-in to load', 'QV Test Gain');
        await pick('Slot to load into', '3');
        await page.getByRole('button', { name: 'Load', exact: true }).click();
        await slot(3).locator('.plugin-slot-name', { hasText: 'QV Test Gain' }).waitFor(Wait);
        await slot(3).locator('.plugin-slot-status', { hasText: 'Active' }).waitFor(Wait);
        await slot(3).locator('.plugin-slot-kind', { hasText: '(VST 3)' }).waitFor(Wait);

        await page.getByRole('button', { name: 'Bypass slot 3' }).click();
        await page.locator('[aria-label="Bypass slot 3"][aria-pressed="true"]').waitFor(Wait);
        await slot(3).locator('.plugin-slot-status', { hasText: 'Bypassed' }).waitFor(Wait);

        await page.getByRole('button', { name: 'Eject slot 3' }).click();
        await slot(3).waitFor({ ...Wait, state: 'detached' });
        const last = wire.of('pluginSlotsChanged').filter((m) => m.trackId === 't1').pop();
        expect((last?.occupied as boolean[])[2]).toBe(false);
    });

    it('explains an instrument the master refuses and does not offer a bundle that cannot be loaded', async () => {
        await pick('Plug-in slots of', 'Master');
        await pick('Plug-in to load', 'QV Test Synth');
        await pick('Slot to load into', '1');
        await page.getByRole('button', { name: 'Load', exact: true }).click();
        await slot(1)
            .getByRole('status')
            .filter({ hasText: 'Plugin not loaded: the master bus only accepts audio effects, not VST instruments.' })
            .waitFor(Wait);

        // A bundle that cannot be loaded never passes the plug-in scan, so it is not offered.
        expect(await page.getByLabel('Plug-in to load', { exact: true }).locator('option', { hasText: 'QvTestBroken' }).count()).toBe(0);

        await pick('Plug-in to load', 'QV Test Gain');
        await pick('Slot to load into', '4');
        await page.getByRole('button', { name: 'Load', exact: true }).click();
        await slot(4).locator('.plugin-slot-name', { hasText: 'QV Test Gain' }).waitFor(Wait);
        await Until(() => wire.of('pluginSlotsChanged').some((m) => m.trackId === 'master' && (m.occupied as boolean[])[3] === true), 'the master slot in use');
    });

    // HTML5 drag with the mouse: hovering a track's name shows its slots, the drop lands on its free slot.
    const drag = async (from: number, toRef: string, modifier?: 'Control') => {
        await slot(from).hover();
        await page.mouse.down();
        const chip = page.locator(`.plugin-drop-target[data-ref="${toRef}"]`);
        await chip.hover();
        await chip.hover({ position: { x: 4, y: 4 } });
        await page.locator(`.plugin-drop-target[data-ref="${toRef}"][aria-current="true"]`).waitFor(Wait);
        const free = page.locator('.plugin-slot-free');
        await free.hover();
        await free.hover({ position: { x: 6, y: 6 } });
        if (modifier) await page.keyboard.down(modifier);
        await free.hover({ position: { x: 8, y: 8 } });
        await page.mouse.up();
        if (modifier) await page.keyboard.up(modifier);
    };
    const occupied = (ref: string) =>
        wire.of('pluginSlotsChanged').filter((m) => m.trackId === ref).pop()?.occupied as boolean[] | undefined;

    it('moves a plug-in to another track by dragging it, and copies it with Ctrl held', async () => {
        await pickFirstTrack();
        await pick('Plug-in to load', 'QV Test Gain');
        await pick('Slot to load into', '6');
        await page.getByRole('button', { name: 'Load', exact: true }).click();
        await slot(6).locator('.plugin-slot-status', { hasText: 'Active' }).waitFor(Wait);
        await Until(() => occupied('master') !== undefined, 'the master slots');
        const masterFree = (occupied('master') ?? []).findIndex((o) => !o);

        await drag(6, 'master');
        await slot(masterFree + 1).locator('.plugin-slot-name', { hasText: 'QV Test Gain' }).waitFor(Wait);
        await slot(masterFree + 1).locator('.plugin-slot-kind', { hasText: '(VST 3)' }).waitFor(Wait);
        const move = wire.sent.filter((f) => f.type === 'trackMovePlugin').pop();
        expect(move).toMatchObject({ fromTrackId: 't1', fromSlot: 5, toTrackId: 'master', toSlot: masterFree, copy: false });
        await Until(() => occupied('t1')?.[5] === false, 'the track slot emptied by the move');

        await drag(masterFree + 1, 't1', 'Control');
        const copy = wire.sent.filter((f) => f.type === 'trackMovePlugin').pop();
        expect(copy).toMatchObject({ fromTrackId: 'master', fromSlot: masterFree, toTrackId: 't1', copy: true });
        const toSlot = copy?.toSlot as number;
        await slot(toSlot + 1).locator('.plugin-slot-status', { hasText: 'Active' }).waitFor(Wait);
        // The source is back in its slot once the copy has its state.
        await Until(() => occupied('master')?.[masterFree] === true && occupied('t1')?.[toSlot] === true, 'both instances in their slots');
    });
});
