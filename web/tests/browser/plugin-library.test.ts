// The plug-in browser in a browser against the real program (tests/browser/run-program.mjs): the
// program's scan lists the in-tree VST 3 test bundles and skips the ones that crash or hang while
// probed (named with their reasons), each entry reads its name, vendor, kind and buses apart, search, type and vendor narrow the list, a plug-in switched off leaves the load chooser
// and comes back when switched on, and a rescan shows its progress until it is done. The mock has no
// plug-in library: skipped there. Skipped, with a message, when Chromium is not installed.

import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget, TestBundleDir } from './target';
import { Until, Wait } from './wire';

const bin = process.env.QUILLVAR_BIN;

describe.skipIf(!haveChromium || !bin)('the plug-in browser against the program', () => {
    const session = UseProgramPage({
        start: () => {
            const faulty = path.join(path.dirname(TestBundleDir(bin!)), 'vst3-faulty');
            return StartTarget(undefined, 0, {
                withTestPlugins: true,
                preferences: { pluginDirectories: [faulty] },
                env: { QUILLVAR_PLUGIN_PROBE_TIMEOUT_MS: '1500' },
            });
        },
        browser: () => ({ viewport: { width: 1280, height: 900 } }),
    });
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;

    beforeAll(async () => {
        page = session.page;
        await page.getByRole('tab', { name: 'Plug-ins' }).click();
        await page.locator('#view-plugins').waitFor(Wait);
    });

    const library = () => page.getByRole('list', { name: 'Plug-ins found' });
    const entries = () => library().getByRole('listitem');
    const chooserOffers = async (name: string) => (await page.getByLabel('Plug-in to load', { exact: true }).locator('option', { hasText: name }).count()) > 0;

    it('lists what the scan found, without the plug-ins that crashed or hung', async () => {
        await library().getByRole('listitem', { name: 'QV Test Synth' }).waitFor(Wait);
        expect(await entries().allInnerTexts()).toHaveLength(2);
        const synth = library().getByRole('listitem', { name: 'QV Test Synth' });
        await expect(synth.locator('.plugin-library-kind').innerText()).resolves.toBe('Instrument');
        await expect(synth.locator('.plugin-library-vendor').innerText()).resolves.toBe('Quillvar tests');
        await expect(synth.locator('.plugin-library-buses').innerText()).resolves.toBe('0 in · 1 out · 1 MIDI in');
        // As text the entry reads its parts apart, not run together.
        expect((await synth.textContent())?.replace(/\s+/g, ' ')).toContain('QV Test Synth — Quillvar tests · Instrument · 0 in · 1 out · 1 MIDI in');
        await Until(() => chooserOffers('QV Test Gain'), 'the chooser offers the gain plug-in');
    });

    it('names the modules the scan could not take, with their reasons', async () => {
        await page.locator('.plugin-library-failed summary').click();
        const failed = page.getByRole('list', { name: 'Plug-ins that failed' });
        const crash = failed.getByRole('listitem', { name: 'QvTestCrash' });
        await crash.waitFor(Wait);
        await expect(crash.locator('.plugin-library-reason').innerText()).resolves.toMatch(/^probe /);
        await expect(failed.getByRole('listitem', { name: 'QvTestHang' }).locator('.plugin-library-reason').innerText()).resolves.toMatch(/^probe timed out/);
    });

    it('narrows the list by search, type and vendor', async () => {
        const search = page.getByLabel('Search plug-ins');
        await search.fill('synth');
        await Until(async () => (await entries().count()) === 1, 'only the synth');
        await search.fill('');
        await page.getByLabel('Plug-in type').selectOption('effect');
        await Until(async () => (await entries().count()) === 1 && (await entries().first().getAttribute('aria-label')) === 'QV Test Gain', 'only the gain effect');
        await page.getByLabel('Plug-in type').selectOption('all');
        await page.getByLabel('Plug-in vendor').selectOption('Quillvar tests');
        await Until(async () => (await entries().count()) === 2, 'both plug-ins of the vendor');
        await search.fill('no such plug-in');
        await page.getByText('No plug-in matches.').waitFor(Wait);
        await search.fill('');
    });

    it('takes a switched-off plug-in out of the load chooser and brings it back', async () => {
        const offer = page.getByRole('switch', { name: 'Offer QV Test Gain' });
        await offer.uncheck();
        await Until(async () => !(await chooserOffers('QV Test Gain')), 'the chooser without the gain plug-in');
        await Until(async () => !(await offer.isChecked()), 'the switch off as the program has it');
        await offer.check();
        await Until(() => chooserOffers('QV Test Gain'), 'the chooser with the gain plug-in again');
    });

    it('shows the progress of a rescan until it is done', async () => {
        const before = wire.of('pluginLibrary:scanProgress').length;
        await page.getByRole('button', { name: 'Rescan plug-in folders' }).click();
        // The hanging plug-in keeps the scan going for the probe's time-out: long enough to be seen.
        await page.getByRole('status', { name: 'Plug-in scan' }).waitFor(Wait);
        await page.getByRole('status', { name: 'Plug-in scan' }).waitFor({ ...Wait, state: 'detached' });
        const reports = wire.of('pluginLibrary:scanProgress').slice(before);
        expect(reports.at(-1)).toMatchObject({ scanning: false, status: 'Scan complete', percent: 100 });
        await library().getByRole('listitem', { name: 'QV Test Gain' }).waitFor(Wait);
        expect(await entries().count()).toBe(2);
    });
});
