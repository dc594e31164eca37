// The look of each view as the browser computes it from the page's stylesheets, against the real
// program (QUILLVAR_BIN): a stylesheet whose rules stop applying (a rule left open swallows the rest
// of its file) leaves the page working but unstyled, which no other test sees. Each view is checked
// for what makes it that view: the grid is a grid of rounded cells under sticky headers, a mixer
// strip is a column with its meter, the program's dialog darkens the page behind it, the history list
// drops below its button, a cell's clear button stays invisible until the cell is pointed at; the
// views of forms lay their fields out with names and values apart. At the window sizes a stage
// laptop or screen has, the page never scrolls sideways and keeps the controls a performer needs in
// the window; and axe-core finds no WCAG 2.1 A or AA fault on any view or with a dialog open.
// Skipped without Chromium.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { DropToneOnAnAudioTrack, UseProgramPage, type DroppedTone } from './program-page';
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
/** The page's control surface colour (--panel-2): a control drawn by the browser's defaults has another. */
const ControlSurface = 'rgb(29, 33, 41)';

/** The views whose look is a form: where the view starts, one named field and its control. */
const FormViews = [
    { tab: 'Settings', root: '.settings-view', field: '.settings-row[data-key="qRandomLayerSaveFeedbackThresholdPercent"]', control: 'input' },
    { tab: 'MIDI map', root: '.midi-map-view', field: '.midi-map-form label', control: 'select' },
    { tab: 'Layers', root: '.layer-inspector', field: '.layer-target label', control: 'select' },
    { tab: 'Warp', root: '.warp-view', field: '.warp-target label', control: 'select' },
    { tab: 'Takes & pool', root: '.takes-pool-view', field: '.takes-pool-destination label', control: 'select' },
    { tab: 'Plug-ins', root: '.plugin-library', field: '.plugin-library-filters label', control: 'input' },
];

/** Where a field's name and its control sit, from the first text of the field and the control. */
async function FieldParts(page: Page, selector: string, control: string) {
    return page.evaluate(
        ({ selector, control }) => {
            const field = [...document.querySelectorAll<HTMLElement>(selector)].find((el) => el.offsetParent !== null)!;
            const walker = document.createTreeWalker(field, NodeFilter.SHOW_TEXT, { acceptNode: (n) => (n.textContent!.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT) });
            const text = walker.nextNode()!;
            const range = document.createRange();
            range.selectNodeContents(text);
            const name = range.getBoundingClientRect();
            const el = field.querySelector<HTMLElement>(control)!;
            const box = el.getBoundingClientRect();
            const cs = getComputedStyle(el);
            const view = field.closest('.view')!.getBoundingClientRect();
            return {
                inset: Math.round(Math.min(name.left, box.left) - view.left),
                apart: name.bottom <= box.top + 1 || name.right + 4 <= box.left,
                surface: cs.backgroundColor,
                radius: cs.borderTopLeftRadius,
                font: cs.fontSize,
            };
        },
        { selector, control },
    );
}

const AxeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** The WCAG 2.1 A and AA faults axe-core finds on the page as it is, each with where it is. */
async function AxeFaults(page: Page): Promise<string[]> {
    // Evaluated rather than added as a script tag: the page's own policy allows no inline script.
    if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AxeSource);
    return page.evaluate(async () => {
        const axe = (window as unknown as { axe: { run(ctx: Document, opts: object): Promise<{ violations: { id: string; nodes: { target: string[]; failureSummary?: string }[] }[] }> } }).axe;
        const result = await axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] });
        return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id} at ${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ')}`));
    });
}

const Sizes = [
    { width: 1024, height: 768 },
    { width: 1440, height: 900 },
    { width: 1920, height: 1080 },
];

describe.skipIf(!haveChromium || !process.env.QUILLVAR_BIN)('the views look as their stylesheets say', () => {
    const session = UseProgramPage();
    let page: Page;
    let tone: DroppedTone;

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
        tone = await DropToneOnAnAudioTrack(session);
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

    it('lays out each form view inset from the window, in the page\'s controls, with names and values apart', async () => {
        for (const view of FormViews) {
            await page.getByRole('tab', { name: view.tab, exact: true }).click();
            await page.locator(`${view.root} :is(${view.field})`).first().waitFor(Wait);
            const parts = await FieldParts(page, `${view.root} :is(${view.field})`, view.control);
            expect({ view: view.tab, ...parts, inset: parts.inset >= 8 }).toEqual({ view: view.tab, inset: true, apart: true, surface: ControlSurface, radius: '6px', font: '15px' });
        }
        // A preference's range and the name of the preference after it are on lines of their own.
        await page.getByRole('tab', { name: 'Settings', exact: true }).click();
        const [range, next] = await Promise.all([
            page.locator('.settings-row[data-key="qRandomLayerSaveFeedbackThresholdPercent"] .settings-range').boundingBox(),
            page.locator('.settings-row[data-key="defaultTrackLayersRandomPanning"] .settings-label').boundingBox(),
        ]);
        expect(next!.y).toBeGreaterThanOrEqual(range!.y + range!.height);
        // A preference the program keeps as a 32-bit float reads to its field's step, not to the float's noise.
        expect(await page.locator('.settings-row[data-key="masterSoftLimiterThreshold"] input').inputValue()).toMatch(/^\d+(\.\d{1,4})?$/);
        // Each settings group is a panel of its own.
        const group = await Look(page, '.settings-group', ['background-color', 'border-top-left-radius']);
        expect(group).toEqual({ 'background-color': 'rgb(23, 26, 32)', 'border-top-left-radius': '8px' });
        await page.getByRole('tab', { name: 'Session', exact: true }).click();
    });

    it('keeps the page from scrolling sideways and what a performer needs in the window, from 1024 x 768 to 1920 x 1080', async () => {
        const needed = ['.history-undo', '.history-redo', '.history-open', '.project-save', '.project-save-as'];
        try {
            for (const size of Sizes) {
                await page.setViewportSize(size);
                for (const tab of ['Session', 'Mixer', 'Settings', 'Takes & pool']) {
                    await page.getByRole('tab', { name: tab, exact: true }).click();
                    const seen = await page.evaluate(
                        ({ needed, mixer }) => {
                            const inside = (el: Element | null) => {
                                const r = el?.getBoundingClientRect();
                                return !!r && r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
                            };
                            const off = needed.filter((s) => !inside(document.querySelector(s)));
                            if (mixer && !inside(document.querySelector('.mixer-all-overdub'))) off.push('.mixer-all-overdub');
                            return { sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth, off };
                        },
                        { needed, mixer: tab === 'Mixer' },
                    );
                    expect({ size, tab, ...seen }).toEqual({ size, tab, sideways: 0, off: [] });
                }
                // From 900 pixels high every strip, its routing included, fits the mixer's area.
                if (size.height >= 900) {
                    await page.getByRole('tab', { name: 'Mixer', exact: true }).click();
                    const fit = await page.evaluate(() => {
                        const area = document.querySelector('#view-mixer .mixer-scroll')!.getBoundingClientRect();
                        const lowest = Math.max(...[...document.querySelectorAll('#view-mixer .strip')].map((s) => s.getBoundingClientRect().bottom));
                        return area.bottom - lowest;
                    });
                    expect(fit, `strips at ${size.width} x ${size.height}`).toBeGreaterThanOrEqual(0);
                }
            }
        } finally {
            await page.setViewportSize({ width: 1280, height: 800 });
            await page.getByRole('tab', { name: 'Session', exact: true }).click();
        }
    });

    it('finds no WCAG 2.1 A or AA fault on any view, its controls showing what they act on', async () => {
        const ready: Record<string, () => Promise<void>> = {
            Layers: async () => {
                const view = page.locator('#view-layers');
                await view.getByLabel('Track', { exact: true }).selectOption({ index: tone.position });
                await view.getByRole('button', { name: 'Show layers' }).click();
                await view.locator('[data-testid="layer-panel"]').first().waitFor(Wait);
            },
            Warp: async () => {
                const view = page.locator('#view-warp');
                await view.getByLabel('Track', { exact: true }).selectOption({ index: tone.position });
                await view.getByRole('button', { name: 'Show warp' }).click();
                await view.getByTestId('warp-strip').waitFor(Wait);
            },
            Settings: () => page.locator('.settings-row[data-key]').first().waitFor(Wait),
            'MIDI map': async () => {
                await page.locator('.midi-map-form').getByRole('button', { name: 'Add', exact: true }).click();
                await page.locator('.midi-map-list tbody tr').first().waitFor(Wait);
            },
            Files: () => page.locator('.file-browser-entry').first().waitFor(Wait),
            'Takes & pool': async () => {
                await page.locator('.pool-refresh').click();
                await page.locator('.pool-clip').first().waitFor(Wait);
            },
        };
        const tabs = await page.getByRole('tab').allTextContents();
        expect(tabs.length).toBeGreaterThan(10);
        for (const tab of tabs) {
            await page.getByRole('tab', { name: tab, exact: true }).click();
            await page.locator(`[role="tabpanel"]:not([hidden]) > *`).first().waitFor(Wait);
            await ready[tab]?.();
            expect({ tab, faults: await AxeFaults(page) }).toEqual({ tab, faults: [] });
        }
        await page.getByRole('tab', { name: 'Session', exact: true }).click();
    });

    it('makes the page behind the save-as dialog inert, and the dialog has no WCAG fault', async () => {
        await page.locator('.project-save-as').click();
        const dialog = page.getByRole('dialog').first();
        await dialog.waitFor(Wait);
        const behind = await page.evaluate(() => ['.grid .cell-fire', '.transport button', '[role="tab"]', '.history-undo'].map((s) => document.querySelector(s)?.closest('[inert]') !== null));
        expect(behind).toEqual([true, true, true, true]);
        // The keyboard goes round the dialog's own controls and never reaches the grid behind it.
        for (let i = 0; i < 12; i++) {
            await page.keyboard.press('Tab');
            expect(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null)).toBe(true);
        }
        expect(await AxeFaults(page)).toEqual([]);
        await page.keyboard.press('Escape');
        await page.locator('.program-dialog-backdrop').waitFor({ state: 'detached', ...Wait });
        // Closed, the page is live again.
        expect(await page.evaluate(() => document.querySelectorAll('[inert]').length)).toBe(0);
    });
});
