// A plug-in's own editor opened and closed from the slot list, in a browser against the real program
// (tests/browser/run-program.mjs) with the in-tree VST 3 test bundles: the editor button opens the
// gain plug-in's editor window on the program's X display (a private Xvfb started here when no display
// is set), the slot shows it open, and the button closes it again. The mock has no plug-ins: skipped
// there. Skipped, with a message, when Chromium or Xvfb is not installed.

import { spawnSync } from 'node:child_process';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium, StartDisplay, type Display } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);
const haveDisplay = Boolean(process.env.DISPLAY) || spawnSync('sh', ['-c', 'command -v Xvfb'], { encoding: 'utf8' }).status === 0;
if (!haveDisplay) console.warn('plug-in editor browser test skipped: no DISPLAY and no Xvfb');

describe.skipIf(!haveChromium || !forProgram || !haveDisplay)('plug-in editors from the slot list against the program', () => {
    // A display for the program's editor windows: the one set, else a private Xvfb stopped at the end.
    let display: Display | undefined;
    const session = UseProgramPage({
        setUp: async () => {
            display = await StartDisplay('1280x1024x24');
        },
        start: () => StartTarget(undefined, 0, { withTestPlugins: true, env: { DISPLAY: display!.name } }),
        tearDown: () => display?.stop(),
    });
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
        await select.selectOption(value ?? '');
    };
    const slot = (n: number) => page.getByRole('listitem', { name: `Slot ${n}`, exact: true });

    it('opens the editor of a master slot, shows it open and closes it', async () => {
        await pick('Plug-in slots of', 'Master');
        await pick('Plug-in to load', 'QV Test Gain');
        // The first free slot of a new session: slot 1.
        await page.getByRole('button', { name: 'Load', exact: true }).click();
        await slot(1).locator('.plugin-slot-name', { hasText: 'QV Test Gain' }).waitFor(Wait);

        await page.getByRole('button', { name: 'Open the editor of slot 1' }).click();
        await page.locator('[aria-label="Close the editor of slot 1"][aria-pressed="true"]').waitFor(Wait);
        await slot(1).locator('.plugin-editor-state', { hasText: 'Editor open' }).waitFor(Wait);
        const opened = wire.of('pluginWindowState').filter((m) => m.trackId === 'master' && m.slot === 0);
        expect(opened.some((m) => m.open === true)).toBe(true);

        await page.getByRole('button', { name: 'Close the editor of slot 1' }).click();
        await page.locator('[aria-label="Open the editor of slot 1"][aria-pressed="false"]').waitFor(Wait);
        await Until(() => wire.of('pluginWindowState').filter((m) => m.trackId === 'master' && m.slot === 0).pop()?.open === false, 'the editor closed');
        expect(await slot(1).locator('.plugin-editor-state').count()).toBe(0);
    });
});
