// The look of each view as the browser computes it from the page's stylesheets, against the real
// program (QUILLVAR_BIN): a stylesheet whose rules stop applying (a rule left open swallows the rest
// of its file) leaves the page working but unstyled, which no other test sees. Each view is checked
// for what makes it that view: the grid is a grid of rounded cells under sticky headers, a mixer
// strip is a column with its meter, the program's dialog darkens the page behind it, the history list
// drops below its button, a cell's clear button stays invisible until the cell is pointed at.
// Skipped without Chromium.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { DropToneOnAnAudioTrack, UseProgramPage } from './program-page';
import { Wait } from './wire';

/** The computed values of the named properties of the first element matching the selector. */
async function Look(page: Page, selector: string, props: string[]): Promise<Record<string, string>> {
    await page.locator(selector).first().waitFor(Wait);
    return page.evaluate(
        ({ selector, props }) => {
            const el = document.querySelector(selector)!;
            const cs = getComputedStyle(el);
            return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
        },
        { selector, props },
    );
}

const Transparent = /^(transparent|rgba\(0, 0, 0, 0\))$/;

describe.skipIf(!haveChromium || !process.env.QUILLVAR_BIN)('the views look as their stylesheets say', () => {
    const session = UseProgramPage();
    let page: Page;

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
    });

    it('draws the transport as one bar and the grid as rounded cells under sticky headers', async () => {
        expect(await Look(page, '.transport', ['display', 'flex-wrap'])).toEqual({ display: 'flex', 'flex-wrap': 'nowrap' });
        expect(await Look(page, '.grid', ['display'])).toEqual({ display: 'grid' });
        expect(await Look(page, '.track-head', ['position', 'display'])).toEqual({ position: 'sticky', display: 'grid' });
        expect(await Look(page, '.scene-head', ['position'])).toEqual({ position: 'sticky' });
        const cell = await Look(page, '.cell', ['border-top-left-radius', 'min-height', 'display']);
        expect(cell).toEqual({ 'border-top-left-radius': '8px', 'min-height': '64px', display: 'grid' });
        // The clear button of a filled cell is not a dark box: it shows only under the pointer.
        const tone = await DropToneOnAnAudioTrack(session);
        await page.mouse.move(1, 1);
        const clear = await Look(page, `${tone.cell} .cell-clear`, ['background-color', 'color']);
        expect(clear['background-color']).toMatch(Transparent);
        expect(clear.color).toMatch(Transparent);
        expect(await Look(page, '.track-head .meter', ['height', 'overflow'])).toEqual({ height: '8px', overflow: 'hidden' });
    });

    it('draws every mixer strip as a column with its meter', async () => {
        await page.getByRole('tab', { name: 'Mixer' }).click();
        await page.locator('#view-mixer .strip').first().waitFor(Wait);
        const strips = await page.evaluate(() =>
            [...document.querySelectorAll('#view-mixer .strip')].map((strip) => {
                const cs = getComputedStyle(strip);
                const meter = strip.querySelector('.meter');
                const box = meter?.getBoundingClientRect();
                return {
                    display: cs.display,
                    direction: cs.flexDirection,
                    meter: meter ? { height: getComputedStyle(meter).height, wide: (box?.width ?? 0) > 40 } : null,
                };
            }),
        );
        expect(strips.length).toBeGreaterThan(0);
        for (const strip of strips) expect(strip).toEqual({ display: 'flex', direction: 'column', meter: { height: '8px', wide: true } });
        expect(await Look(page, '.mixer', ['display'])).toEqual({ display: 'flex' });
        // Eight strips fit a 1440-pixel window side by side.
        const eight = await page.evaluate(() => {
            const strips = [...document.querySelectorAll('#view-mixer .strip')];
            const mixer = document.querySelector('#view-mixer .mixer')!.getBoundingClientRect();
            return strips.length >= 8 ? strips[7].getBoundingClientRect().right - mixer.left : 0;
        });
        expect(eight).toBeGreaterThan(0);
        expect(eight).toBeLessThanOrEqual(1440 - 16);
        // A change, so that the history list has a step to show.
        await page.locator('#view-mixer .strip .toggle-mute').first().click();
        await page.locator('#view-mixer .strip .toggle-mute[aria-pressed="true"]').first().waitFor(Wait);
        await page.getByRole('tab', { name: 'Session' }).click();
    });

    it('keeps the bar and beat in view when the transport bar scrolls sideways on a narrow window', async () => {
        await page.setViewportSize({ width: 700, height: 800 });
        try {
            await page.locator('.transport').evaluate((bar) => bar.scrollTo({ left: bar.scrollWidth, behavior: 'instant' }));
            const [bar, position] = await Promise.all([page.locator('.transport').boundingBox(), page.locator('.transport .position').boundingBox()]);
            expect(position!.x).toBeGreaterThanOrEqual(bar!.x - 1);
            expect(position!.x + position!.width).toBeLessThanOrEqual(bar!.x + bar!.width + 1);
            expect(await Look(page, '.transport', ['position', 'top'])).toEqual({ position: 'sticky', top: '0px' });
        } finally {
            await page.setViewportSize({ width: 1280, height: 800 });
        }
    });

    it('drops the history list below its button, over the view', async () => {
        await page.locator('.history-open:not([disabled])').click();
        const list = await Look(page, '.history-list', ['position', 'z-index']);
        expect(list).toEqual({ position: 'absolute', 'z-index': '20' });
        const [button, box] = await Promise.all([page.locator('.history-open').boundingBox(), page.locator('.history-list').boundingBox()]);
        expect(box!.y).toBeGreaterThanOrEqual(button!.y + button!.height - 1);
        await page.keyboard.press('Escape');
        if (await page.locator('.history-list').isVisible()) await page.locator('.history-open').click();
    });

    it('puts the program\'s save-as dialog over a darkened page', async () => {
        await page.locator('.project-save-as').click();
        const dialog = page.getByRole('dialog');
        await dialog.first().waitFor(Wait);
        const backdrop = await Look(page, '.program-dialog-backdrop', ['position', 'background-color', 'z-index']);
        expect(backdrop.position).toBe('fixed');
        expect(backdrop['background-color']).not.toMatch(Transparent);
        expect(Number(backdrop['z-index'])).toBeGreaterThanOrEqual(100);
        const box = await page.locator('.program-dialog-backdrop').boundingBox();
        const view = page.viewportSize()!;
        expect(box).toEqual({ x: 0, y: 0, width: view.width, height: view.height });
        expect(await Look(page, '.program-dialog', ['display', 'flex-direction'])).toEqual({ display: 'flex', 'flex-direction': 'column' });
        await page.keyboard.press('Escape');
        await page.locator('.program-dialog-backdrop').waitFor({ state: 'detached', ...Wait });
    });
});
