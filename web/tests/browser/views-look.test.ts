// The look of each view as the browser computes it from the page's stylesheets, against the real
// program (QUILLVAR_BIN): a stylesheet whose rules stop applying (a rule left open swallows the rest
// of its file) leaves the page working but unstyled, which no other test sees. Each view is checked
// for what makes it that view: the grid is a grid of rounded cells under sticky headers, a mixer
// strip is a column with its meter, the program's dialog darkens the page behind it, the history list
// drops below its button, a cell's clear button stays invisible until the cell is pointed at; the
// views of forms lay their fields out with names and values apart. At the window sizes a stage
// laptop or screen has, with eight tracks and long scene names, the page never scrolls sideways,
// keeps the controls a performer needs in the window, lays no control over another, scrolls no area
// inside another and fits a whole mixer strip in the mixer's area; and axe-core finds no WCAG 2.1 A
// or AA fault on any view or with a dialog open. Skipped without Chromium.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DropFile, haveChromium, ToneWav } from './harness';
import { DropToneOnAnAudioTrack, UseProgramPage, type DroppedTone } from './program-page';
import { StartTarget } from './target';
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

/** Scene names longer than a scene header: words, and one word that cannot break. */
const LongSceneNames = ['The very long opening scene of the second set', 'W'.repeat(28)];

/**
 * What is laid out wrong in the shown view and the bars around it: boxes of siblings that overlap,
 * a scroll area inside another (the page counts as one), and content cut off by more than a glyph's
 * overhang. A cell's fire button is the cell's face, under its small buttons by design: its words
 * are checked against those buttons instead. Overlays (menus, lists, positioned absolutely or fixed)
 * and text cut with an ellipsis or a line clamp are meant to be as they are.
 */
async function LayoutFaults(page: Page): Promise<{ overlaps: string[]; nestedScrolls: string[]; cut: string[] }> {
    return page.evaluate(() => {
        const roots = ['[role="tabpanel"]:not([hidden])', '.transport', '.video-capture', '.view-bar', '.keys'].flatMap((s) => [...document.querySelectorAll<HTMLElement>(s)]);
        const name = (el: Element) => `${el.tagName.toLowerCase()}${[...el.classList].map((c) => `.${c}`).join('')}${el.getAttribute('aria-label') ? `[${el.getAttribute('aria-label')}]` : ''}`;
        const shown = (el: Element) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
        };
        const overlay = (el: Element) => ['absolute', 'fixed'].includes(getComputedStyle(el).position);
        const overlap = (a: DOMRect, b: DOMRect) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
        const scrolls = (el: Element) => {
            const cs = getComputedStyle(el);
            const can = (o: string) => o === 'auto' || o === 'scroll';
            return (can(cs.overflowY) && el.scrollHeight > el.clientHeight + 1) || (can(cs.overflowX) && el.scrollWidth > el.clientWidth + 1);
        };
        const page = document.scrollingElement!;
        const pageScrolls = page.scrollHeight > page.clientHeight + 1 || page.scrollWidth > page.clientWidth + 1;
        const overlaps = new Set<string>();
        const nestedScrolls = new Set<string>();
        const cut = new Set<string>();
        for (const root of roots) {
            for (const el of [root, ...root.querySelectorAll('*')]) {
                if (!shown(el)) continue;
                if (scrolls(el)) {
                    let outer = el.parentElement;
                    while (outer && outer !== page && !scrolls(outer)) outer = outer.parentElement;
                    if (outer && outer !== page) nestedScrolls.add(`${name(el)} inside ${name(outer)}`);
                    else if (pageScrolls) nestedScrolls.add(`${name(el)} inside the page`);
                }
                const cs = getComputedStyle(el);
                if (['hidden', 'clip'].includes(cs.overflowY) && cs.webkitLineClamp === 'none' && el.scrollHeight > el.clientHeight + 4) cut.add(`${name(el)}: ${el.scrollHeight} in ${el.clientHeight}`);
                const kids = [...el.children].filter((k) => shown(k) && !overlay(k) && !k.classList.contains('cell-fire'));
                for (let i = 0; i < kids.length; i++) {
                    for (let j = i + 1; j < kids.length; j++) {
                        if (overlap(kids[i].getBoundingClientRect(), kids[j].getBoundingClientRect())) overlaps.add(`${name(kids[i])} over ${name(kids[j])}`);
                    }
                }
                if (el.classList.contains('cell-fire')) {
                    const buttons = [...el.parentElement!.children].filter((b) => b !== el && b.tagName === 'BUTTON' && shown(b));
                    for (const words of el.querySelectorAll('span')) {
                        if (!words.textContent!.trim()) continue;
                        // Where the words are drawn: their text, as far as their box shows it.
                        const range = document.createRange();
                        range.selectNodeContents(words);
                        const text = range.getBoundingClientRect();
                        const box = words.getBoundingClientRect();
                        const drawn = new DOMRect(text.left, text.top, Math.max(0, Math.min(text.right, box.right) - text.left), text.height);
                        for (const b of buttons) if (overlap(drawn, b.getBoundingClientRect())) overlaps.add(`${name(words)} "${words.textContent}" under ${name(b)}`);
                    }
                }
            }
        }
        return { overlaps: [...overlaps], nestedScrolls: [...nestedScrolls], cut: [...cut] };
    });
}

/** Each scene header's name and controls: whether they are apart and inside the header, and how the name is shown. */
async function SceneHeads(page: Page) {
    return page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>('.grid .scene-head')].map((head) => {
            const parts = [...head.querySelectorAll<HTMLElement>('.scene-name, .scene-mark, button')].filter((el) => el.getBoundingClientRect().width > 0);
            const boxes = parts.map((el) => el.getBoundingClientRect());
            const outer = head.getBoundingClientRect();
            const clash: string[] = [];
            boxes.forEach((a, i) => {
                if (a.left < outer.left || a.right > outer.right || a.top < outer.top || a.bottom > outer.bottom) clash.push(`${parts[i].className} outside`);
                boxes.slice(i + 1).forEach((b, k) => {
                    if (Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0) clash.push(`${parts[i].className} over ${parts[i + 1 + k].className}`);
                });
            });
            const label = head.querySelector<HTMLElement>('.scene-name')!;
            const shortened = label.scrollWidth > label.clientWidth;
            return {
                name: label.textContent,
                clash,
                // Cut, it ends in an ellipsis, and the whole name is its title and in the launch button's name.
                whole: !shortened || (getComputedStyle(label).textOverflow === 'ellipsis' && label.title === label.textContent && head.querySelector('.scene-fireScene')!.getAttribute('aria-label')!.endsWith(label.textContent!)),
            };
        }),
    );
}

describe.skipIf(!haveChromium || !process.env.QUILLVAR_BIN)('the views look as their stylesheets say', () => {
    // Eight tracks of the performer's, and the program's four return tracks beside them.
    const session = UseProgramPage({ start: () => StartTarget({ tracks: 8, scenes: 4 }) });
    let page: Page;
    let tone: DroppedTone;
    /** What a view shows once it is used: a layer chosen, a mapping, the clip pool. */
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
    /** Shows a view as it is used, each view made ready once. */
    const readied = new Set<string>();
    async function ShowView(tab: string): Promise<void> {
        await page.getByRole('tab', { name: tab, exact: true }).click();
        await page.locator(`[role="tabpanel"]:not([hidden]) > *`).first().waitFor(Wait);
        if (readied.has(tab)) return;
        await ready[tab]?.();
        readied.add(tab);
    }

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

    it('keeps every view in the window, its controls apart and one scroll area deep, from 1024 x 768 to 1920 x 1080', async () => {
        const needed = ['.history-undo', '.history-redo', '.history-open', '.project-save', '.project-save-as'];
        // A clip whose name is longer than its cell: the name ends before the cell's clear cross.
        const longClip = `.cell[data-track="${tone.ref}"][data-scene="sc2"]`;
        expect(await DropFile(page, longClip, 'a-take-from-the-first-rehearsal-of-the-second-set.wav', ToneWav())).toBe(true);
        await page.locator(`${longClip}[data-state="stopped"]`).waitFor(Wait);
        for (const [row, long] of LongSceneNames.entries()) {
            await page.locator('.grid .scene-head').nth(row).locator('.scene-menu').click();
            await page.getByRole('menu').getByRole('menuitem', { name: /^Rename scene/ }).click();
            const dialog = page.getByRole('dialog');
            await dialog.getByRole('textbox').fill(long);
            await page.keyboard.press('Enter');
            await dialog.waitFor({ state: 'detached', ...Wait });
            await page.locator('.grid .scene-head').nth(row).locator('.scene-name', { hasText: long }).waitFor(Wait);
        }
        const tabs = await page.getByRole('tab').allTextContents();
        try {
            for (const size of Sizes) {
                await page.setViewportSize(size);
                await page.getByRole('tab', { name: 'Session', exact: true }).click();
                // The scene names sit apart from the scene's buttons, whole or cut with an ellipsis.
                const heads = await SceneHeads(page);
                expect(heads.map((h) => h.name)).toEqual(expect.arrayContaining(LongSceneNames));
                for (const head of heads) expect({ size, ...head }).toEqual({ size, name: head.name, clash: [], whole: true });
                for (const tab of tabs) {
                    await ShowView(tab);
                    expect({ size, tab, ...(await LayoutFaults(page)) }).toEqual({ size, tab, overlaps: [], nestedScrolls: [], cut: [] });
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
                // Every strip, its routing included, fits the mixer's area: only the mixer as a whole scrolls.
                await page.getByRole('tab', { name: 'Mixer', exact: true }).click();
                const fit = await page.evaluate(() => {
                    const area = document.querySelector('#view-mixer .mixer-scroll')!;
                    const bottom = area.getBoundingClientRect().top + area.clientHeight;
                    const lowest = Math.max(...[...document.querySelectorAll('#view-mixer .strip')].map((s) => s.getBoundingClientRect().bottom));
                    return bottom - lowest;
                });
                expect(fit, `strips at ${size.width} x ${size.height}`).toBeGreaterThanOrEqual(0);
            }
        } finally {
            await page.setViewportSize({ width: 1280, height: 800 });
            await page.getByRole('tab', { name: 'Session', exact: true }).click();
        }
    });

    it('finds no WCAG 2.1 A or AA fault on any view, its controls showing what they act on', async () => {
        const tabs = await page.getByRole('tab').allTextContents();
        expect(tabs.length).toBeGreaterThan(10);
        for (const tab of tabs) {
            await ShowView(tab);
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
