// The built-in effect panels in a browser against the real program (tests/browser/run-program.mjs):
// effects loaded from the slot list appear on the Effects tab; a panel's numeric entry and choice list
// send the parameter to the program, and the panel then shows the value the program reports, clamped
// where the effect clamps it. The mock has no effects: skipped there. Skipped, with a message, when
// Chromium is not installed.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('the built-in effect panels against the program', () => {
    const session = UseProgramPage();
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;
    beforeAll(() => {
        page = session.page;
    });


    const load = async (id: string, slot: number) => {
        await page.getByRole('tab', { name: 'Plug-ins' }).click();
        await page.getByLabel('Plug-in slots of', { exact: true }).selectOption({ value: 't1' });
        await page.getByLabel('Plug-in to load', { exact: true }).selectOption({ value: id });
        await page.getByLabel('Slot to load into', { exact: true }).selectOption({ value: String(slot) });
        await page.getByRole('button', { name: 'Load', exact: true }).click();
        await Until(() => lastSummary()?.occupied instanceof Array && (lastSummary()!.occupied as boolean[])[slot] === true, `${id} in slot ${slot + 1}`);
    };
    const lastSummary = (): Frame | undefined => wire.of('pluginSlotsChanged').filter((m) => m.trackId === 't1').pop();
    const reported = (key: string, slot: number, index: number) => ((lastSummary()?.[key] as number[][] | undefined)?.[slot] ?? [])[index];

    it('sets the gain from the numeric entry and shows the value the program reports', async () => {
        await load('native:gain', 0);
        await page.getByRole('tab', { name: 'Effects' }).click();
        await page.getByRole('button', { name: /^Open Gain in slot 1 of / }).click();
        const panel = page.getByRole('group', { name: /^Gain in slot 1 of / });
        await panel.waitFor(Wait);

        const entry = panel.getByRole('spinbutton', { name: /^Gain of Gain in slot 1 of .*, exact value$/ });
        await entry.fill('-6');
        await entry.press('Enter');
        await Until(() => wire.sent.some((f) => f.type === 'trackSetNativeGainParameter' && f.value === -6 && f.slot === 0), 'the gain request');
        await Until(() => reported('nativeGainParameters', 0, 0) === -6, 'the program to report -6 dB');
        await expect.poll(() => panel.getByRole('slider').inputValue(), Wait).toBe('-6');
        await panel.getByRole('button', { name: /^Close / }).click();
        await panel.waitFor({ ...Wait, state: 'detached' });
    });

    it('chooses the filter type from its list and shows a cutoff the program clamped', async () => {
        await load('native:filter', 1);
        await page.getByRole('tab', { name: 'Effects' }).click();
        await page.getByRole('button', { name: /^Open Filter in slot 2 of / }).click();
        const panel = page.getByRole('group', { name: /^Filter in slot 2 of / });
        await panel.waitFor(Wait);

        await panel.getByRole('combobox', { name: /^Type of Filter/ }).selectOption({ label: 'High-pass' });
        await Until(() => reported('nativeFilterParameters', 1, 0) === 1, 'the high-pass type');

        // The program keeps the cutoff below 0.45 of its rate: 19845 Hz at 44.1 kHz.
        const cutoff = panel.getByRole('spinbutton', { name: /^Cutoff of Filter.*, exact value$/ });
        await cutoff.fill('20000');
        await cutoff.press('Enter');
        await Until(() => reported('nativeFilterParameters', 1, 1) === 19845, 'the clamped cutoff');
        await expect.poll(() => cutoff.inputValue(), Wait).toBe('19845');
    });
});
