// The session's structure changed from the page, in headless Chromium against the mock or the real
// program (QUILLVAR_BIN): tracks of each kind added from the add-track menu in the grid's corner,
// renamed, duplicated, moved, deleted, re-quantised and converted from their header menus; scene
// rows added, renamed, inserted, copied, moved and deleted; a refused move shown in plain words;
// the scene chain edited. Every change reaches the page as a session document and the
// grid is redrawn in place: the same grid element, the keyboard focus on a cell, the scroll kept. A
// track added to a session wider than the window shows where the grid is scrolled, and the columns
// of the other tracks stay the elements they were.
// Skipped, with a message, when Chromium is not installed.

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { chromiumPath, DropFile, haveChromium, resultsDir, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait, type Frame } from './wire';

if (!haveChromium) console.warn(`structure browser tests skipped: ${chromiumPath} not found`);

const QuantizeWords = ['Free', 'One bar', 'Multi-bar', 'Slices'];
type TrackDoc = { id: string; name: string; internalTrackId: number; contentType: number };
type SceneDoc = { id: string; name: string };
/** The names in the order the grid shows them: the performer's tracks, then the returns. */
const ShownDocs = (tracks: TrackDoc[]): TrackDoc[] => [...tracks.filter((t) => t.contentType !== 3), ...tracks.filter((t) => t.contentType === 3)];
const Shown = (tracks: TrackDoc[]): string[] => ShownDocs(tracks).map((t) => t.name);
const ReturnTrack = 3;

/**
 * Drags one header onto another the way the browser delivers a drag inside the page (one data
 * transfer from the drag's start to its drop); true when the target accepted it.
 */
function DragHeader(page: Page, selector: string, from: number, to: number): Promise<boolean> {
    return page.evaluate(
        ({ selector, from, to }) => {
            const heads = document.querySelectorAll<HTMLElement>(selector);
            const data = new DataTransfer();
            const send = (el: HTMLElement, type: string) => {
                const ev = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data });
                el.dispatchEvent(ev);
                return ev.defaultPrevented;
            };
            send(heads[from], 'dragstart');
            send(heads[to], 'dragenter');
            // The page refuses stray drags too; only a header that takes the move marks itself.
            const accepted = send(heads[to], 'dragover') && heads[to].dataset.dropTarget === 'true';
            send(heads[to], 'drop');
            send(heads[from], 'dragend');
            return accepted;
        },
        { selector, from, to },
    );
}

describe.skipIf(!haveChromium)('the session structure edited from the page', () => {
    const session = UseProgramPage({
        // Small enough for the grid to scroll once a track is added.
        browser: () => ({ viewport: { width: 1900, height: 1000 } }),
        consoleErrors: true,
    });
    const wire = session.wire;
    const pageErrors = session.pageErrors;
    // Set once the block's beforeAll has run.
    let page: Page;

    // In the grid's order (the returns last), so a track's index is its column.
    const tracks = () => ShownDocs(wire.lastSession().tracks as TrackDoc[]);
    let newTrackId = -1;
    const scenes = () => wire.lastSession().scenes as SceneDoc[];
    const trackNames = () => page.locator('.grid .track-name').allTextContents();

    /** Waits for a session document that satisfies `check` and for the grid to show it. */
    async function NextSession(before: number, check: (doc: Frame) => boolean, what: string): Promise<Frame> {
        await Until(() => wire.of('sessionInit').slice(before).some(check), what);
        const doc = wire.of('sessionInit').slice(before).filter(check).pop()!;
        await page.waitForFunction(
            // The grid counts the whole session; only the heads in its window are drawn.
            (n) => {
                const grid = document.querySelector<HTMLElement>('.grid');
                return grid?.dataset.tracks === String(n.tracks) && grid.getAttribute('aria-rowcount') === String(n.scenes + 1);
            },
            { tracks: (doc.tracks as unknown[]).length, scenes: (doc.scenes as unknown[]).length },
            Wait,
        );
        return doc;
    }

    /** The reply to a request, or the receipt that refused it before any handler saw it. */
    function ReplyOrRefusal(request: Frame): Frame | undefined {
        return wire.replyTo(request) ?? wire.received.find((f) => f.type === 'commandAck' && f.ok === false && f._hostBridgeRequestId === request._hostBridgeRequestId);
    }

    async function OpenTrackMenu(col: number): Promise<void> {
        // The keyboard path: focus the menu button, open it with Enter.
        await page.locator('.grid .track-head').nth(col).locator('.track-menu').focus();
        await page.keyboard.press('Enter');
        await page.locator('.menu[role="menu"]').waitFor(Wait);
    }

    async function Choose(name: RegExp | string): Promise<void> {
        await page.getByRole('menu').getByRole('menuitem', { name }).click();
    }

    async function Answer(text?: string): Promise<void> {
        const dialog = page.getByRole('dialog');
        await dialog.waitFor(Wait);
        if (text !== undefined) await dialog.getByRole('textbox').fill(text);
        await page.keyboard.press('Enter');
        await dialog.waitFor({ state: 'detached', ...Wait });
    }

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
    });

    it('adds an audio track from the add-track menu and redraws the grid in place', async () => {
        const count = tracks().length;
        const known = new Set(tracks().map((t) => t.internalTrackId));
        // A cell has the keyboard focus and the grid is scrolled: both must survive the redraw.
        await page.keyboard.press('ArrowDown');
        await page.evaluate(() => {
            (document.querySelector('.grid') as HTMLElement & { marked?: boolean }).marked = true;
            const scroller = document.querySelector<HTMLElement>('.grid-scroll')!;
            scroller.scrollTo(40, 30);
        });
        const scrolled = await page.evaluate(() => {
            const s = document.querySelector<HTMLElement>('.grid-scroll')!;
            return { left: s.scrollLeft, top: s.scrollTop };
        });
        const before = wire.of('sessionInit').length;
        await page.getByRole('button', { name: 'Add track', exact: true }).click();
        await Choose('Add audio track');
        const request = wire.sent.filter((f) => f.type === 'addTrack').pop()!;
        expect(request).toMatchObject({ contentType: 0, isRecordMonitor: false });
        await Until(() => wire.replyTo(request) !== undefined, 'the addTrack reply');
        expect(wire.replyTo(request)).toMatchObject({ ok: true, accepted: true, publishPending: true });
        const doc = await NextSession(before, (d) => (d.tracks as unknown[]).length === count + 1, 'the session with the new track');
        expect(await trackNames()).toEqual(Shown(doc.tracks as TrackDoc[]));
        newTrackId = (doc.tracks as TrackDoc[]).find((t) => !known.has(t.internalTrackId))!.internalTrackId;
        // Redrawn in place: the same grid element, the focus returned to the grid (the add-track
        // menu gave it back to its button, so only the grid's tab stop is checked), the scroll kept.
        expect(await page.evaluate(() => (document.querySelector('.grid') as HTMLElement & { marked?: boolean }).marked)).toBe(true);
        expect(await page.locator('.cell-fire[tabindex="0"]').count()).toBe(1);
        const after = await page.evaluate(() => {
            const s = document.querySelector<HTMLElement>('.grid-scroll')!;
            return { left: s.scrollLeft, top: s.scrollTop };
        });
        expect(after).toEqual(scrolled);
        expect(pageErrors).toEqual([]);
    });

    it('renames the new track from its header menu, with the keyboard, and undoes and redoes the rename', async () => {
        const col = tracks().findIndex((t) => t.internalTrackId === newTrackId);
        expect(col).toBeGreaterThanOrEqual(0);
        const old = (await page.locator('.grid .track-head').nth(col).locator('.track-name').textContent()) ?? '';
        await OpenTrackMenu(col);
        // The first item has the focus; the arrows move to the others and back.
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('Enter');
        await Answer('Strings');
        const request = wire.sent.filter((f) => f.type === 'setTrackName').pop()!;
        expect(request).toMatchObject({ trackId: tracks()[col].internalTrackId, name: 'Strings' });
        await Until(() => ReplyOrRefusal(request) !== undefined, 'the setTrackName reply');
        const reply = ReplyOrRefusal(request)!;
        expect(reply).toMatchObject({ ok: true, accepted: true });
        const name = () => page.locator('.grid .track-head').nth(col).locator('.track-name');
        await name().filter({ hasText: 'Strings' }).waitFor(Wait);
        // The session history takes the rename back and gives it again, under its own label.
        const undo = page.getByRole('button', { name: 'Undo Rename Track (Ctrl+Z)' });
        await undo.waitFor(Wait);
        await undo.click();
        await expect.poll(() => name().textContent(), Wait).toBe(old);
        const redo = page.getByRole('button', { name: 'Redo Rename Track (Ctrl+Shift+Z)' });
        await redo.waitFor(Wait);
        await redo.click();
        await expect.poll(() => name().textContent(), Wait).toBe('Strings');
    });

    it('duplicates a track and deletes the copy', async () => {
        const count = tracks().length;
        const source = tracks()[0];
        let before = wire.of('sessionInit').length;
        await OpenTrackMenu(0);
        await Choose(`Duplicate track ${source.name}`);
        const dup = wire.sent.filter((f) => f.type === 'duplicateTrack').pop()!;
        expect(dup).toMatchObject({ trackId: source.internalTrackId, insertIndex: 1 });
        const doc = await NextSession(before, (d) => (d.tracks as unknown[]).length === count + 1, 'the session with the copy');
        const known = new Set((wire.of('sessionInit')[before - 1].tracks as TrackDoc[]).map((t) => t.internalTrackId));
        const added = (doc.tracks as TrackDoc[]).findIndex((t) => !known.has(t.internalTrackId));
        expect(added).toBeGreaterThanOrEqual(0);
        // Its column in the grid; the request speaks of its place in the program's list.
        const addedCol = ShownDocs(doc.tracks as TrackDoc[]).findIndex((t) => !known.has(t.internalTrackId));

        before = wire.of('sessionInit').length;
        await OpenTrackMenu(addedCol);
        await Choose(/^Delete track/);
        await Answer();
        const del = wire.sent.filter((f) => f.type === 'deleteTrack').pop()!;
        expect(del).toMatchObject({ trackId: (doc.tracks as TrackDoc[])[added].internalTrackId, trackIndex: added });
        const after = await NextSession(before, (d) => (d.tracks as unknown[]).length === count, 'the session without the copy');
        expect((after.tracks as TrackDoc[]).some((t) => t.internalTrackId === (doc.tracks as TrackDoc[])[added].internalTrackId)).toBe(false);
        expect(await trackNames()).toEqual(Shown(after.tracks as TrackDoc[]));
    });

    it('moves a track by dragging its header and with the keyboard; its clips move with it', async () => {
        // A clip in an empty cell of the second track tells it apart wherever it goes (the program
        // may name and number its tracks anew when they move).
        expect(tracks().slice(0, 2).every((t) => t.contentType !== ReturnTrack), 'two tracks to move').toBe(true);
        const cellAt = (col: number, scene: string) => page.locator(`.grid-row[data-scene="${scene}"] .cell`).nth(col);
        let scene = '';
        for (const s of scenes()) {
            if ((await cellAt(1, s.id).getAttribute('data-state')) === 'empty') {
                scene = s.id;
                break;
            }
        }
        expect(scene, 'an empty cell in the second track').not.toBe('');
        const second = `.cell[data-track="${await cellAt(1, scene).getAttribute('data-track')}"][data-scene="${scene}"]`;
        expect(await DropFile(page, second, 'marker.wav', ToneWav(440))).toBe(true);
        await cellAt(1, scene).locator('.cell-label', { hasText: 'marker.wav' }).waitFor(Wait);

        let before = wire.of('sessionInit').length;
        // The second header dropped on the first; return tracks do not move.
        expect(await DragHeader(page, '.grid .track-head', 1, 0)).toBe(true);
        expect(wire.sent.filter((f) => f.type === 'reorderTracks').pop()).toMatchObject({ fromIndex: 1, toIndex: 0 });
        await Until(() => wire.of('sessionInit').length > before, 'the session after the move');
        await cellAt(0, scene).locator('.cell-label', { hasText: 'marker.wav' }).waitFor(Wait);
        expect(await trackNames()).toEqual(Shown(tracks()));

        // And back, from the first header's menu: "Move right" is the keyboard's way.
        before = wire.of('sessionInit').length;
        await OpenTrackMenu(0);
        await Choose(/ right$/);
        await Until(() => wire.of('sessionInit').length > before, 'the session after moving back');
        await cellAt(1, scene).locator('.cell-label', { hasText: 'marker.wav' }).waitFor(Wait);
        expect(await cellAt(0, scene).locator('.cell-label').textContent()).not.toBe('marker.wav');
    });

    it('shows a refused move in plain words', async () => {
        wire.tamper = (f) => (f.type === 'reorderTracks' ? { ...f, toIndex: 99 } : f);
        await OpenTrackMenu(0);
        await Choose(/ right$/);
        wire.tamper = null;
        const notice = page.locator('.notice[data-kind="refusal"]', { hasText: 'Move track' });
        await notice.waitFor(Wait);
        expect(await notice.textContent()).toContain('refused: the track cannot move there.');
    });

    it('adds a scene, renames it and inserts one above the first', async () => {
        const count = scenes().length;
        let before = wire.of('sessionInit').length;
        await page.getByRole('button', { name: 'Add scene', exact: true }).click();
        await NextSession(before, (d) => (d.scenes as unknown[]).length === count + 1, 'the session with the new scene');

        before = wire.of('sessionInit').length;
        await page.locator('.scene-head').nth(count).locator('.scene-menu').click();
        await Choose(/^Rename scene/);
        await Answer('Outro');
        const rename = wire.sent.filter((f) => f.type === 'setSceneName').pop()!;
        expect(rename).toMatchObject({ sceneId: `sc${count + 1}`, name: 'Outro' });
        await NextSession(before, (d) => (d.scenes as SceneDoc[])[count]?.name === 'Outro', 'the renamed scene');
        await page.locator('.scene-head').nth(count).locator('.scene-name', { hasText: 'Outro' }).waitFor(Wait);

        before = wire.of('sessionInit').length;
        await page.locator('.scene-head').nth(count).locator('.scene-menu').click();
        await Choose(/^Insert a scene above/);
        // Added at the end, then moved into place.
        const doc = await NextSession(before, (d) => (d.scenes as SceneDoc[]).length === count + 2 && (d.scenes as SceneDoc[])[count + 1]?.name === 'Outro', 'the inserted scene');
        expect((doc.scenes as SceneDoc[])[count].name).not.toBe('Outro');
        expect(wire.sent.filter((f) => f.type === 'reorderScenes').pop()).toMatchObject({ fromIndex: count + 1, toIndex: count });
    });

    it('adds a MIDI track and a record/monitor track from the add-track menu', async () => {
        for (const kind of [
            { name: 'MIDI', contentType: 1, request: { contentType: 1, isRecordMonitor: false } },
            { name: 'record/monitor', contentType: 2, request: { isRecordMonitor: true } },
        ]) {
            const count = tracks().length;
            const known = new Set(tracks().map((t) => t.internalTrackId));
            const before = wire.of('sessionInit').length;
            const adds = wire.sent.filter((f) => f.type === 'addTrack').length;
            // The keyboard path through the add-track menu: open it with Enter, Home, then down to the kind.
            await page.getByRole('button', { name: 'Add track', exact: true }).focus();
            await page.keyboard.press('Enter');
            await page.getByRole('menu').waitFor(Wait);
            await page.keyboard.press('Home');
            for (let i = 0; i < kind.contentType; i++) await page.keyboard.press('ArrowDown');
            expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(`Add ${kind.name} track`);
            await page.keyboard.press('Enter');
            // The request reaches the wire a moment after the key.
            await expect.poll(() => wire.sent.filter((f) => f.type === 'addTrack').length, Wait).toBe(adds + 1);
            expect(wire.sent.filter((f) => f.type === 'addTrack').pop()).toMatchObject(kind.request);
            const doc = await NextSession(before, (d) => (d.tracks as unknown[]).length === count + 1, `the session with the ${kind.name} track`);
            const added = (doc.tracks as TrackDoc[]).find((t) => !known.has(t.internalTrackId));
            expect(added?.contentType).toBe(kind.contentType);
            expect(await trackNames()).toEqual(Shown(doc.tracks as TrackDoc[]));
        }
        expect(pageErrors).toEqual([]);
    });

    /** The position of the last MIDI track of the session (the one just added). */
    const lastMidi = () => tracks().reduce((last, t, i) => (t.contentType === 1 ? i : last), -1);

    it('sets a track\'s quantise mode from its header menu and shows it on the header', async () => {
        const col = lastMidi();
        expect(col).toBeGreaterThanOrEqual(0);
        const badge = page.locator('.grid .track-head').nth(col).locator('.track-qmode');
        expect(await badge.getAttribute('aria-label')).toMatch(/^Quantise mode: /);
        const mode = Number((await badge.textContent())!.replace('Q', ''));
        const next = mode === 0 ? 1 : 0;
        await OpenTrackMenu(col);
        // The current mode is the checked one.
        expect(await page.getByRole('menu').getByRole('menuitemradio', { checked: true }).getAttribute('aria-label')).toMatch(new RegExp(`^Quantise mode ${QuantizeWords[mode]} for`));
        await page.getByRole('menu').getByRole('menuitemradio', { name: new RegExp(`^Quantise mode ${QuantizeWords[next]} for`) }).click();
        const request = wire.sent.filter((f) => f.type === 'setTrackQuantizeMode').pop()!;
        expect(request).toMatchObject({ trackId: tracks()[col].internalTrackId, qMode: next });
        await Until(() => ReplyOrRefusal(request) !== undefined, 'the setTrackQuantizeMode reply');
        expect(ReplyOrRefusal(request)).toMatchObject({ ok: true });
        await page.locator('.grid .track-head').nth(col).locator('.track-qmode', { hasText: `Q${next}` }).waitFor(Wait);
    });

    it('converts a MIDI track to audio from its header menu', async () => {
        await page.evaluate(() => document.querySelectorAll<HTMLButtonElement>('.notice-close').forEach((b) => b.click()));
        const col = lastMidi();
        expect(col).toBeGreaterThanOrEqual(0);
        const before = wire.of('sessionInit').length;
        await OpenTrackMenu(col);
        await Choose(/^Convert MIDI track/);
        const convert = wire.sent.filter((f) => f.type === 'convertMidiTrackToAudio').pop()!;
        expect(convert).toMatchObject({ trackId: tracks()[col].internalTrackId });
        await Until(() => wire.replyTo(convert) !== undefined, 'the convertMidiTrackToAudio reply');
        expect(wire.replyTo(convert)).toMatchObject({ ok: true });
        const id = tracks()[col].internalTrackId;
        await NextSession(before, (d) => (d.tracks as TrackDoc[]).find((t) => t.internalTrackId === id)?.contentType === 0, 'the session with the converted track');
        // An audio track offers no conversion.
        await OpenTrackMenu(col);
        expect(await page.getByRole('menu').getByRole('menuitem', { name: /^Convert/ }).count()).toBe(0);
        await page.keyboard.press('Escape');
        expect(pageErrors).toEqual([]);
    });

    it('copies a row from its menu, moves the copy by dragging its header and deletes it', async () => {
        // A clip in the first row tells the copy apart wherever it goes.
        const track = tracks().findIndex((t) => t.contentType === 0);
        const first = scenes()[0].id;
        const cellAt = (row: number) => page.locator('.grid .grid-row[data-scene]').nth(row).locator('.cell').nth(track);
        if ((await cellAt(0).getAttribute('data-state')) === 'empty') {
            expect(await DropFile(page, `.cell[data-track="${tracks()[track].id}"][data-scene="${first}"]`, 'row.wav', ToneWav(330))).toBe(true);
        }
        await cellAt(0).locator('.cell-label').waitFor(Wait);
        const clip = await cellAt(0).locator('.cell-label').textContent();
        const count = scenes().length;

        let before = wire.of('sessionInit').length;
        await page.locator('.scene-head').nth(0).locator('.scene-menu').click();
        await Choose(/^Copy scene .* below itself$/);
        expect(wire.sent.filter((f) => f.type === 'copyScene').pop()).toMatchObject({ fromIndex: 0, toIndex: 1, overwrite: false });
        await NextSession(before, (d) => (d.scenes as unknown[]).length === count + 1, 'the session with the copied row');
        await cellAt(1).locator('.cell-label', { hasText: clip! }).waitFor(Wait);

        // The copy dragged below the third row.
        before = wire.of('sessionInit').length;
        expect(await DragHeader(page, '.grid .scene-head', 1, 2)).toBe(true);
        expect(wire.sent.filter((f) => f.type === 'reorderScenes').pop()).toMatchObject({ fromIndex: 1, toIndex: 2 });
        await Until(() => wire.of('sessionInit').length > before, 'the session after the row moved');
        await cellAt(2).locator('.cell-label', { hasText: clip! }).waitFor(Wait);

        before = wire.of('sessionInit').length;
        await page.locator('.scene-head').nth(2).locator('.scene-menu').click();
        await Choose(/^Delete scene/);
        await Answer();
        expect(wire.sent.filter((f) => f.type === 'deleteScene').pop()).toMatchObject({ sceneIndex: 2 });
        await NextSession(before, (d) => (d.scenes as unknown[]).length === count, 'the session without the copy');
        expect(await page.locator('.scene-head').count()).toBe(count);
        expect(pageErrors).toEqual([]);
    });

    it('opens the menus inside the window at the zoom the program sends, upwards from a low button', async () => {
        // The smallest window the page is made for, at twice the size.
        await page.setViewportSize({ width: 1024, height: 700 });
        wire.toPage({ type: 'zoomFactor', factor: 2 });
        await page.waitForFunction(() => document.documentElement.style.zoom === '2');
        try {
            for (const button of [page.locator('.grid .structure-add-track'), page.locator('.grid .track-menu').last(), page.locator('.grid .scene-menu').last()]) {
                await button.scrollIntoViewIfNeeded();
                await button.click();
                await page.getByRole('menu').waitFor(Wait);
                const placed = await page.evaluate(() => {
                    const menu = document.querySelector('.menu')!.getBoundingClientRect();
                    return { inside: menu.left >= 0 && menu.top >= 0 && menu.right <= innerWidth && menu.bottom <= innerHeight };
                });
                expect(placed.inside, `the menu of ${await button.getAttribute('aria-label')} lies inside the window`).toBe(true);
                // Its last item is in view and takes a click.
                await page.keyboard.press('End');
                expect(await page.getByRole('menu').locator('[role^="menuitem"]:focus').isVisible()).toBe(true);
                await page.keyboard.press('Escape');
                await page.getByRole('menu').waitFor({ state: 'detached', ...Wait });
            }
        } finally {
            wire.toPage({ type: 'zoomFactor', factor: 1 });
            await page.waitForFunction(() => document.documentElement.style.zoom === '');
            await page.setViewportSize({ width: 1900, height: 1000 });
        }
    });

    it('builds a scene chain and switches it on (screenshot)', async () => {
        await page.getByRole('tab', { name: 'Scene chain' }).click();
        const chain = page.getByRole('region', { name: 'Scene chain' });
        const select = chain.getByLabel('Scene to add to the chain');
        await select.selectOption({ index: 1 });
        await chain.getByRole('button', { name: "Add step: the scene as the chain's last step" }).click();
        await chain.locator('.chain-step').first().waitFor(Wait);
        await select.selectOption({ index: 0 });
        await chain.getByRole('button', { name: "Add step: the scene as the chain's last step" }).click();
        await page.waitForFunction(() => document.querySelectorAll('.chain-step').length === 2, undefined, Wait);
        expect(wire.sent.filter((f) => f.type === 'setSceneChainIds').pop()).toMatchObject({ sceneChainIds: ['sc2', 'sc1'] });
        await chain.getByRole('button', { name: 'Scene chain on' }).click();
        await chain.locator('button[aria-label="Scene chain on"][aria-pressed="true"]').waitFor(Wait);
        expect(wire.sent.filter((f) => f.type === 'setSceneChainState').pop()).toMatchObject({ sceneChainEnabled: true });
        mkdirSync(resultsDir, { recursive: true });
        await page.screenshot({ path: path.join(resultsDir, 'scene-chain.png') });

        await page.getByRole('tab', { name: 'Session' }).click();
        await page.evaluate(() => document.querySelectorAll<HTMLButtonElement>('.notice-close').forEach((b) => b.click()));
        await page.evaluate(() => document.querySelector<HTMLElement>('.grid-scroll')!.scrollTo(0, 0));
        await OpenTrackMenu(0);
        await page.screenshot({ path: path.join(resultsDir, 'grid-track-menu.png') });
        await page.keyboard.press('Escape');
        expect(pageErrors).toEqual([]);
    });
});

describe.skipIf(!haveChromium)('a track added to a session wider than the window', () => {
    // Wide enough that the grid scrolls sideways and draws only the columns in its window.
    const session = UseProgramPage({ start: () => StartTarget({ tracks: 24, scenes: 6 }), consoleErrors: true });

    it('shows the new column where the grid is scrolled, with its header, and leaves the other columns as they were', async () => {
        const { page, wire } = session;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        // The new track's column comes before the return tracks, at the grid's right end.
        await page.getByRole('button', { name: 'Add track', exact: true }).click();
        const scrolled = await page.evaluate(() => {
            const s = document.querySelector<HTMLElement>('.grid-scroll')!;
            s.scrollTo({ left: s.scrollWidth });
            return s.scrollLeft;
        });
        expect(scrolled).toBeGreaterThan(0);
        // The columns drawn now, each marked on its header and cells, by reference and name.
        await page.waitForFunction((n) => document.querySelector(`.grid .track-head[aria-colindex="${n + 1}"]`) !== null, (wire.lastSession().tracks as unknown[]).length);
        const drawn = await page.evaluate(() => {
            const out: Record<string, string> = {};
            for (const head of document.querySelectorAll<HTMLElement & { kept?: boolean }>('.grid .track-head')) {
                head.kept = true;
                document.querySelectorAll<HTMLElement & { kept?: boolean }>(`.grid .cell[data-track="${head.dataset.track}"]`).forEach((c) => (c.kept = true));
                out[head.dataset.track!] = head.querySelector('.track-name')!.textContent!;
            }
            return out;
        });
        const before = wire.of('sessionInit').length;
        const count = (wire.lastSession().tracks as unknown[]).length;
        await page.getByRole('menuitem', { name: 'Add audio track' }).click();
        await Until(() => wire.of('sessionInit').slice(before).some((d) => (d.tracks as unknown[]).length === count + 1), 'the session with the new track');
        const doc = wire.of('sessionInit').slice(before).find((d) => (d.tracks as unknown[]).length === count + 1)!;
        const known = new Set(Object.keys(drawn));
        const added = (doc.tracks as TrackDoc[]).filter((t) => t.contentType !== ReturnTrack).pop()!;
        expect(known.has(added.id)).toBe(false);

        // The new column is drawn in view, with its header and a cell in every row.
        const head = page.locator(`.grid .track-head[data-track="${added.id}"]`);
        await head.locator('.track-name', { hasText: added.name }).waitFor(Wait);
        await expect.poll(() => page.locator(`.grid .cell[data-track="${added.id}"]`).count(), Wait).toBe((doc.scenes as unknown[]).length);
        // Before the return tracks it takes the place of one that was in view; as the last column
        // (a session without returns) it lies just past the window's edge, among the columns drawn
        // around the window.
        const inView = await head.evaluate((el) => {
            const box = el.getBoundingClientRect();
            const view = document.querySelector('.grid-scroll')!.getBoundingClientRect();
            return box.left >= view.left && box.right <= view.right ? true : `${box.left}..${box.right} outside ${view.left}..${view.right}`;
        });
        const last = ShownDocs(doc.tracks as TrackDoc[]).pop()!;
        if (last.internalTrackId !== added.internalTrackId) expect(inView).toBe(true);
        expect(await page.evaluate(() => document.querySelector<HTMLElement>('.grid-scroll')!.scrollLeft)).toBe(scrolled);
        // Every column of a track that is where it was is the same element as before, its cells too,
        // and shows the same name.
        const same = (doc.tracks as TrackDoc[]).filter((t) => drawn[t.id] === t.name);
        expect(same.length).toBeGreaterThan(0);
        for (const track of same) {
            const kept = await page.evaluate((ref) => {
                const head = document.querySelector<HTMLElement & { kept?: boolean }>(`.grid .track-head[data-track="${ref}"]`);
                const cells = [...document.querySelectorAll<HTMLElement & { kept?: boolean }>(`.grid .cell[data-track="${ref}"]`)];
                return { head: head?.kept === true, name: head?.querySelector('.track-name')?.textContent, cells: cells.length > 0 && cells.every((c) => c.kept === true) };
            }, track.id);
            expect(kept, track.id).toEqual({ head: true, name: track.name, cells: true });
        }
    });
});
