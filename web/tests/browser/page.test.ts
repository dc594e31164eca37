// The built page in headless Chromium against a program that speaks the page protocol: the mock
// by default, the real program when QUILLVAR_BIN names it (tests/browser/run-program.mjs). The
// messages on the wire are recorded through a WebSocket route, so the checks compare what the page
// shows with what the program said, whichever program that is. The program must stop cleanly at
// the end. Skipped, with a message, when Chromium is not installed.

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { FileNameOf } from '../../src/session/cell-state';
import { chromiumPath, DropFile, haveChromium, resultsDir, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { JackPorts, ProgramStartupTracks, type Target } from './target';
import { Until, Wait } from './wire';

if (!haveChromium) {
    console.warn(`browser tests skipped: ${chromiumPath} not found (install Debian's "chromium" package to run them)`);
}

function CellSelector(trackRef: string, sceneId: string, state?: string): string {
    return `.cell[data-track="${trackRef}"][data-scene="${sceneId}"]${state ? `[data-state="${state}"]` : ''}`;
}

describe.skipIf(!haveChromium)('the performer page in a browser', () => {
    // A clean stop at the end is part of what is tested: exit code 0, no sanitizer report, no hang.
    const session = UseProgramPage({ consoleErrors: true });
    const wire = session.wire;
    const pageErrors = session.pageErrors;
    // Set once the block's beforeAll has run.
    let target: Target;
    let page: Page;
    beforeAll(() => {
        target = session.target;
        page = session.page;
    });

    /** The cells of the grid need tracks; a program that starts with an empty session has none. */
    const NoTracks = 'the program started with an empty session (no tracks), so there is no cell to use' +
        (process.env.QUILLVAR_BIN ? `, although its preferences ask for a startup session of ${ProgramStartupTracks} tracks` : '');
    const hasTracks = () => (wire.lastSession().tracks as unknown[]).length > 0;

    it('shows the session grid as the program describes it', async () => {
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        const session = wire.lastSession();
        const tracks = session.tracks as { id: string; name: string }[];
        const scenes = session.scenes as { id: string; name: string }[];

        expect(await page.locator('.track-name').allTextContents()).toEqual(tracks.map((t) => t.name));
        expect(await page.locator('.scene-name').count()).toBe(scenes.length);
        expect(await page.locator('.cell').count()).toBe(tracks.length * scenes.length);
        if (tracks.length === 0) await page.locator('.grid-empty', { hasText: 'This session has no tracks yet.' }).waitFor(Wait);

        // The program follows the session with the cells' layers (a program may leave out empty
        // cells) and then every track's state. Once each track has reported, every cell shows its
        // first clip, or is empty when nothing was reported for it.
        await Until(() => tracks.every((t) => wire.of('trackState').some((f) => f.trackId === t.id)), 'the state of every track');
        const reported = new Map(wire.of('sceneLayersChanged').map((f) => [`${f.trackId}|${f.sceneId}`, f.layers as { clipName: string; name: string }[]]));
        for (const track of tracks) {
            for (const scene of scenes) {
                const layers = reported.get(`${track.id}|${scene.id}`) ?? [];
                const el = page.locator(CellSelector(track.id, scene.id));
                if (layers.length > 0) await expect(el.locator('.cell-label').textContent()).resolves.toBe(FileNameOf(layers[0].clipName) || layers[0].name);
                else expect(await el.getAttribute('data-state')).toBe('empty');
            }
        }
        // The launch token is gone from the address.
        expect(new URL(page.url()).searchParams.has('launch')).toBe(false);
        expect(pageErrors).toEqual([]);
    });

    it('has the program play on the JACK server when one runs', async (ctx) => {
        if (target.kind !== 'program') return ctx.skip('the mock plays no audio');
        const before = target.jackPortsBefore;
        if (!before) return ctx.skip('no JACK server runs (scripts/jack-dummy.sh start): the program plays on its silent output');
        // The program's stream is a JACK client: its ports appear once the engine runs.
        await Until(() => (JackPorts() ?? []).some((port) => !before.includes(port)), 'the program\'s JACK ports');
    });

    it('imports audio files dropped on or picked for a cell, and fires one to playing', async () => {
        expect(hasTracks(), NoTracks).toBe(true);
        // Two empty cells of audio tracks, in the first two scenes where there are such cells.
        const session = wire.lastSession();
        const audioTracks = (session.tracks as { id: string; contentType: number }[]).filter((t) => t.contentType === 0).map((t) => t.id);
        const scenes = (session.scenes as { id: string }[]).map((s) => s.id);
        const empty = (track: string, scene: string) => page.locator(CellSelector(track, scene, 'empty')).count().then((n) => n > 0);
        const targets: { track: string; scene: string }[] = [];
        for (const scene of scenes.slice(0, 2)) {
            for (const track of audioTracks) {
                if (targets.length < 2 && !targets.some((t) => t.scene === scene) && (await empty(track, scene))) targets.push({ track, scene });
            }
        }
        expect(targets.length, 'empty cells of audio tracks in the first two scenes').toBe(2);
        const [dropped, picked] = targets;
        const layersOf = (t: { track: string; scene: string }) =>
            wire.of('sceneLayersChanged').filter((f) => f.trackId === t.track && f.sceneId === t.scene).pop()?.layers as unknown[] | undefined;

        // Dropped from the desktop.
        expect(await DropFile(page, CellSelector(dropped.track, dropped.scene), 'tone.wav', ToneWav())).toBe(true);
        await Until(() => wire.sent.some((f) => f.type === 'addAudioClipFromDrop'), 'the import request');
        const drop = wire.sent.find((f) => f.type === 'addAudioClipFromDrop')!;
        expect({ ...drop, dataUrl: String(drop.dataUrl).slice(0, 22) }).toMatchObject({
            where: 'drop',
            trackId: dropped.track,
            sceneId: dropped.scene,
            fileName: 'tone.wav',
            dataUrl: 'data:audio/wav;base64,',
        });
        await Until(() => wire.replyTo(drop) !== undefined, 'the import reply');
        const reply = wire.replyTo(drop)!;
        expect(reply).toMatchObject({ ok: true, trackId: dropped.track, sceneId: dropped.scene, fileName: 'tone.wav', where: 'drop' });
        await page.locator(CellSelector(dropped.track, dropped.scene, 'stopped')).waitFor(Wait);
        expect(await page.locator(`${CellSelector(dropped.track, dropped.scene)} .cell-label`).textContent()).toBe('tone.wav');
        expect(layersOf(dropped)?.length).toBe(1);

        // Picked with the cell's import button.
        const chooser = page.waitForEvent('filechooser', Wait);
        await page.locator(`${CellSelector(picked.track, picked.scene)} .cell-load`).click();
        await (await chooser).setFiles({ name: 'pad.wav', mimeType: 'audio/wav', buffer: ToneWav(330) });
        await page.locator(CellSelector(picked.track, picked.scene, 'stopped')).waitFor(Wait);
        expect(await page.locator(`${CellSelector(picked.track, picked.scene)} .cell-label`).textContent()).toBe('pad.wav');
        expect(wire.sent.filter((f) => f.type === 'addAudioClipFromDrop').pop()).toMatchObject({ where: 'picker', fileName: 'pad.wav' });

        await page.locator('.transport-play').click();
        await page.locator(`${CellSelector(dropped.track, dropped.scene)} .cell-fire`).click();
        const fire = wire.sent.find((f) => f.type === 'fireCell')!;
        expect(fire.sceneId).toBe(dropped.scene);
        await Until(() => wire.replyTo(fire) !== undefined, 'the fireCell reply');
        expect(wire.replyTo(fire)!.ok).toBe(true);
        await page.locator(CellSelector(dropped.track, dropped.scene, 'playing')).waitFor(Wait);
        expect(await page.locator('.transport-play').getAttribute('aria-pressed')).toBe('true');
    });

    it('refuses a file it cannot import, in plain words, without sending it', async () => {
        expect(hasTracks(), NoTracks).toBe(true);
        const sentBefore = wire.sent.length;
        const cell = page.locator('.cell').first();
        const selector = CellSelector(String(await cell.getAttribute('data-track')), String(await cell.getAttribute('data-scene')));
        expect(await DropFile(page, selector, 'notes.txt', Buffer.from('not audio'))).toBe(true);
        const notice = page.locator('.notice[data-kind="refusal"]', { hasText: 'notes.txt' });
        await notice.waitFor(Wait);
        expect(await notice.textContent()).toContain('refused: Quillvar imports WAV, FLAC and MP3 files');
        expect(wire.sent.slice(sentBefore).some((f) => f.type === 'addAudioClipFromDrop')).toBe(false);
    });

    it('shows meters and the engine load', async () => {
        await page.locator('[data-testid="engine-load"]', { hasText: /^\d+%$/ }).waitFor(Wait);
        await Until(() => wire.of('trackMeters').length > 0, 'a meter message');
        // A level shows only while something sounds.
        if ((await page.locator('.cell[data-state="playing"]').count()) > 0) {
            await page.waitForFunction(() =>
                [...document.querySelectorAll('.meter')].some((m) => Number(m.getAttribute('aria-valuenow') ?? 0) > 0),
            );
        }
    });

    it('sends a typed tempo and shows the tempo the program reports', async () => {
        const input = page.getByLabel('Tempo in beats per minute');
        await input.click();
        await input.fill('128');
        await input.press('Enter');
        await page.locator('.tempo-input[data-bpm="128.00"]').waitFor(Wait);
        const request = wire.sent.find((f) => f.type === 'tempo:set')!;
        expect(request.bpm).toBe(128);
        expect(wire.received.some((f) => (f.type === 'tempo' || f.type === 'stateChanged') && f.bpm === 128)).toBe(true);
    });

    it('shows a refused request in plain words', async () => {
        // The next scene launch is made to name a scene that cannot exist, so the program refuses it.
        wire.tamper = (f) => (f.type === 'fireScene' ? { ...f, sceneId: 'sc0' } : f);
        const launch = page.getByRole('button', { name: /^Launch scene/ }).first();
        const sceneName = String(await launch.getAttribute('aria-label')).replace(/^Launch scene /, '');
        await launch.click();
        wire.tamper = null;
        const notice = page.locator('.notice[data-kind="refusal"]', { hasText: 'Launch scene' });
        await notice.waitFor(Wait);
        expect(await notice.textContent()).toContain(`Launch scene (${sceneName}) refused: that scene is not one the engine knows.`);
    });

    it('exports MIDI from a scene and a MIDI track, and says in plain words that there is none yet', async (ctx) => {
        if (target.kind !== 'program') return ctx.skip('the mock exports no MIDI');
        expect(hasTracks(), NoTracks).toBe(true);
        // The startup session has MIDI only on its last track, and nothing recorded there.
        await page.locator('.scene-head').first().locator('.scene-menu').click();
        const exportScene = page.getByRole('menu').getByRole('menuitem', { name: /^Export the MIDI of scene/ });
        const sceneName = String(await exportScene.getAttribute('aria-label')).replace(/^Export the MIDI of scene /, '');
        await exportScene.click();
        const sceneNotice = page.locator('.notice[data-kind="refusal"]', { hasText: 'Export scene MIDI' });
        await sceneNotice.waitFor(Wait);
        expect(await sceneNotice.textContent()).toContain(`Export scene MIDI (${sceneName}) refused: there are no MIDI notes to export there.`);
        const request = wire.sent.find((f) => f.type === 'exportMidi:scenes')!;
        expect(request.sceneIds).toEqual([expect.stringMatching(/^sc\d+$/)]);
        const reply = wire.received.find((f) => f.type === 'ack' && f.op === 'exportMidi:scenes')!;
        expect(reply).toMatchObject({ ok: false, error: 'no MIDI content' });
        expect(reply._hostBridgeRequestId).toBeUndefined();

        const midiTrack = (wire.lastSession().tracks as { id: string; contentType: number }[]).find((t) => t.contentType === 1);
        expect(midiTrack, 'a MIDI track in the startup session').toBeDefined();
        await page.locator(`.track-head[data-track="${midiTrack!.id}"] .track-menu`).click();
        await page.getByRole('menu').getByRole('menuitem', { name: /^Export the MIDI of / }).click();
        // The program tells it in its message box first, which the page draws; the reply follows once
        // it is closed.
        const box = page.getByRole('alertdialog', { name: 'MIDI Export' });
        await box.waitFor(Wait);
        expect(await box.locator('.program-dialog-text').textContent()).toContain('no MIDI content found');
        await page.keyboard.press('Enter');
        await box.waitFor({ state: 'detached', ...Wait });
        const trackNotice = page.locator('.notice[data-kind="refusal"]', { hasText: 'Export track MIDI' });
        await trackNotice.waitFor(Wait);
        expect(await trackNotice.textContent()).toContain('refused: there are no MIDI notes to export there.');
        expect(wire.received.find((f) => f.type === 'ack' && f.op === 'exportMidi:tracks')).toMatchObject({ ok: false, error: 'no MIDI content' });
    });

    it('plays and stops with Space and fires the cell chosen with the arrows and Enter', async () => {
        await page.locator('.transport-stop').click();
        await page.locator('.transport-play[aria-pressed="false"]').waitFor(Wait);
        await page.locator('.keys').click();
        await page.keyboard.press('Space');
        await page.locator('.transport-play[aria-pressed="true"]').waitFor(Wait);
        await page.keyboard.press('Space');
        await page.locator('.transport-play[aria-pressed="false"]').waitFor(Wait);
        expect(hasTracks(), NoTracks).toBe(true);

        await page.keyboard.press('ArrowDown'); // takes the focus into the grid
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowRight');
        const focused = await page.evaluate(() => {
            const cell = document.activeElement?.closest('.cell') as HTMLElement | null;
            return cell ? { track: cell.dataset.track, scene: cell.dataset.scene } : null;
        });
        expect(focused).not.toBeNull();
        const before = wire.sent.length;
        await page.keyboard.press('Enter');
        await Until(() => wire.sent.slice(before).some((f) => f.type === 'fireCell'), 'the keyboard launch');
        const fire = wire.sent.slice(before).find((f) => f.type === 'fireCell')!;
        expect(fire.sceneId).toBe(focused!.scene);
        const session = wire.lastSession();
        const track = (session.tracks as { id: string; internalTrackId: number }[]).find((t) => t.id === focused!.track)!;
        expect(fire.trackId).toBe(track.internalTrackId);
        // Space must not also press the focused cell.
        const firesBefore = wire.sent.filter((f) => f.type === 'fireCell').length;
        await page.keyboard.press('Space');
        await page.locator('.transport-play[aria-pressed="true"]').waitFor(Wait);
        expect(wire.sent.filter((f) => f.type === 'fireCell').length).toBe(firesBefore);
    });

    it('launches scenes and records, and the grid shows it (screenshot)', async () => {
        const session = wire.lastSession();
        const firstScene = (session.scenes as { id: string }[])[0].id;
        await page.getByRole('button', { name: /^Launch scene/ }).first().click();
        const launch = wire.sent.filter((f) => f.type === 'fireScene').pop()!;
        expect(launch.sceneId).toBe(firstScene);
        await Until(() => wire.replyTo(launch) !== undefined, 'the fireScene reply');
        expect(wire.replyTo(launch)!.ok).toBe(true);
        const withClips = wire.of('sceneLayersChanged').some((c) => c.sceneId === firstScene && (c.layers as unknown[]).length > 0);
        if (withClips) await page.locator(`.cell[data-scene="${firstScene}"][data-state="playing"]`).first().waitFor(Wait);

        // Record into the second scene of an armed track, then queue a launch, for the picture.
        const armed = page.locator('.track-head[data-armed="true"]').first();
        if ((await armed.count()) > 0) {
            const ref = await armed.getAttribute('data-track');
            const secondScene = (session.scenes as { id: string }[])[1]?.id;
            if (ref && secondScene) {
                await page.locator(`${CellSelector(ref, secondScene)} .cell-record`).click();
                await page.locator(CellSelector(ref, secondScene, 'recording')).waitFor(Wait);
            }
        }
        const stopped = page.locator('.cell[data-state="stopped"]').first();
        if ((await stopped.count()) > 0) {
            // A quantised track waits for the boundary (queued); one without quantisation starts at once.
            const selector = CellSelector(String(await stopped.getAttribute('data-track')), String(await stopped.getAttribute('data-scene')));
            await page.locator(`${selector} .cell-fire`).click();
            await page.locator(`${selector}:is([data-state="queued"], [data-state="playing"])`).waitFor(Wait);
        }
        // The messages of the earlier tests would cover part of the grid in the picture.
        await page.evaluate(() => document.querySelectorAll<HTMLButtonElement>('.notice-close').forEach((b) => b.click()));
        await page.locator('.notice').first().waitFor({ state: 'detached', ...Wait });
        await page.mouse.move(0, 0);

        mkdirSync(resultsDir, { recursive: true });
        const shot = path.join(resultsDir, 'grid.png');
        await page.screenshot({ path: shot });
        console.log(`screenshot of the grid (${target.kind}): ${shot}`);
    });

    it('shows a clip fired while the transport is stopped as waiting, and a queued stop until the track stops', async () => {
        expect(hasTracks(), NoTracks).toBe(true);
        await page.locator('.transport-stop').click();
        await page.locator('.transport-play[aria-pressed="false"]').waitFor(Wait);
        await page.locator('.cell[data-state="playing"]').first().waitFor({ state: 'detached', ...Wait });
        const clip = page.locator('.cell[data-state="stopped"]').first();
        const trackRef = String(await clip.getAttribute('data-track'));
        const sceneId = String(await clip.getAttribute('data-scene'));
        const selector = CellSelector(trackRef, sceneId);
        await page.locator(`${selector} .cell-fire`).click();
        // Whatever the engine says of it, the cell does not look untouched.
        await page.locator(`${selector}:is([data-state="queued"], [data-state="playing"])`).waitFor(Wait);
        expect(await page.locator(`${selector} .cell-fire`).getAttribute('aria-label')).toMatch(/\b(queued|playing)\b/);

        await page.locator('.transport-play').click();
        await page.locator(CellSelector(trackRef, sceneId, 'playing')).waitFor(Wait);
        const quantised = [1, 2].includes(Number(wire.of('trackState').filter((f) => f.trackId === trackRef).pop()?.quantizeMode));
        await page.locator(`${selector} .cell-stop`).click();
        // A quantised track stops at the boundary and says so meanwhile; others stop at once.
        if (quantised) await page.locator(`${selector}[data-queued="stop"]`).waitFor(Wait);
        await page.locator(`${selector}[data-state="stopped"][data-queued=""]`).waitFor(Wait);
    });

    it('keeps the transport on one line and the headers and scene column in view at 1024 × 700, at the zoom the program sends', async () => {
        await page.setViewportSize({ width: 1024, height: 700 });
        // A loaded machine's under-runs and a full load take room in the bar too: the bar holds them.
        // The engine sends its own figures several times a second, so these are sent again until the
        // bar has been measured.
        const loaded = { type: 'enginePerf', cpuLoad: 100, cpuPeak: true, underruns: 99999 };
        wire.toPage(loaded);
        const holdLoaded = setInterval(() => wire.toPage(loaded), 20);
        try {
            await page.getByTestId('underruns').waitFor(Wait);
            // The zoom preference arrives as a message; twice the size makes even a small grid scroll.
            wire.toPage({ type: 'zoomFactor', factor: 2 });
            await page.waitForFunction(() => document.documentElement.style.zoom === '2');
            const tops = await page.locator('.transport > .group').evaluateAll((groups) => groups.map((g) => Math.round(g.getBoundingClientRect().top)));
            wire.toPage({ type: 'zoomFactor', factor: 1 });
            await page.waitForFunction(() => document.documentElement.style.zoom === '');
            // On one line every group's top lies above every group's bottom.
            const oneLine = await page.locator('.transport > .group').evaluateAll((groups) => {
                const boxes = groups.map((g) => g.getBoundingClientRect());
                return Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
            });
            expect(oneLine, 'the transport groups at 1024 pixels share one line').toBe(true);
            // And every control is in view, none pushed off to the side.
            expect(await page.locator('.transport').evaluate((bar) => bar.scrollWidth <= bar.clientWidth)).toBe(true);
            expect(tops.length).toBeGreaterThan(4);
        } finally {
            clearInterval(holdLoaded);
        }

        wire.toPage({ type: 'zoomFactor', factor: 2 });
        await page.waitForFunction(() => document.documentElement.style.zoom === '2');
        const placed = await page.evaluate(() => {
            const scroller = document.querySelector<HTMLElement>('.grid-scroll')!;
            scroller.scrollTo(scroller.scrollWidth, scroller.scrollHeight);
            const box = scroller.getBoundingClientRect();
            const sceneHead = document.querySelector('.scene-head')!.getBoundingClientRect();
            const lastRowHead = [...document.querySelectorAll('.scene-head')].pop()!.getBoundingClientRect();
            const trackHead = [...document.querySelectorAll('.track-head')].pop()!.getBoundingClientRect();
            return {
                scrolled: scroller.scrollLeft > 0 || scroller.scrollTop > 0,
                sceneColumnLeft: Math.round(lastRowHead.left - box.left),
                headsTop: Math.round(trackHead.top - box.top),
                firstSceneHeadLeft: Math.round(sceneHead.left - box.left),
            };
        });
        mkdirSync(resultsDir, { recursive: true });
        await page.screenshot({ path: path.join(resultsDir, 'grid-1024x700-zoom2-scrolled.png') });
        wire.toPage({ type: 'zoomFactor', factor: 1 });
        await page.waitForFunction(() => document.documentElement.style.zoom === '');
        await page.screenshot({ path: path.join(resultsDir, 'grid-1024x700.png') });
        await page.setViewportSize({ width: 1280, height: 800 });
        expect(placed.scrolled, 'the grid scrolls at twice the size').toBe(true);
        expect(placed).toMatchObject({ sceneColumnLeft: 0, headsTop: 0, firstSceneHeadLeft: 0 });
    });

    it('shows a clip\'s whole name on hover and as much of it as fits', async () => {
        expect(hasTracks(), NoTracks).toBe(true);
        const withClip = wire.of('sceneLayersChanged').filter((f) => (f.layers as unknown[]).length > 0).pop();
        expect(withClip, 'a cell with a clip (imported by an earlier test)').toBeDefined();
        const layer = (withClip!.layers as { clipName: string; name: string }[])[0];
        const fire = page.locator(`${CellSelector(String(withClip!.trackId), String(withClip!.sceneId))} .cell-fire`);
        expect(await fire.getAttribute('title')).toBe(layer.clipName || layer.name);
        const label = fire.locator('.cell-label');
        expect(await label.textContent()).toBe(FileNameOf(layer.clipName) || layer.name);
        // A short file name fits whole in a cell of the narrowest column.
        expect(await label.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    });

    it('arms a track, records a take, overdubs it and clears the cell, as the program reports it', async () => {
        expect(hasTracks(), NoTracks).toBe(true);
        const session = wire.lastSession();
        const audio = (session.tracks as { id: string; contentType: number }[]).filter((t) => t.contentType === 0).map((t) => t.id);
        const scenes = (session.scenes as { id: string }[]).map((s) => s.id).reverse();
        let cell: { track: string; scene: string } | null = null;
        for (const scene of scenes) {
            for (const track of audio) {
                if (!cell && (await page.locator(CellSelector(track, scene, 'empty')).count()) > 0) cell = { track, scene };
            }
        }
        expect(cell, 'an empty cell of an audio track').not.toBeNull();
        const { track, scene } = cell!;
        const selector = CellSelector(track, scene);
        const layers = () => (wire.of('sceneLayersChanged').filter((f) => f.trackId === track && f.sceneId === scene).pop()?.layers as unknown[] | undefined)?.length ?? 0;
        const lastState = () => wire.of('trackState').filter((f) => f.trackId === track).pop();

        if ((await page.locator('.transport-play').getAttribute('aria-pressed')) !== 'true') await page.locator('.transport-play').click();
        await page.locator('.transport-play[aria-pressed="true"]').waitFor(Wait);
        // Overdubs go into the scene the song plays: the cell's scene is launched first.
        const row = scenes.length - 1 - scenes.indexOf(scene);
        await page.locator('.scene-fireScene').nth(row).click();
        await page.locator(`.grid-row[data-scene="${scene}"] .scene-head[data-current="true"]`).waitFor(Wait);

        // Armed from the track's header; the header and the cell's record button light up.
        const arm = page.locator(`.track-head[data-track="${track}"] .track-arm`);
        if ((await arm.getAttribute('aria-pressed')) !== 'true') await arm.click();
        await page.locator(`.track-head[data-track="${track}"] .track-arm[aria-pressed="true"]`).waitFor(Wait);
        expect(lastState()?.armed).toBe(true);
        await page.locator(`${selector} .cell-record[data-rec="armed"]`).waitFor(Wait);

        // A new take: queued until the bar line, then recording; the next press ends it and plays it.
        const sentBefore = wire.sent.length;
        await page.locator(`${selector} .cell-record`).click();
        await page.locator(CellSelector(track, scene, 'recording')).waitFor(Wait);
        expect(wire.sent.slice(sentBefore).find((f) => f.type === 'recordCell')).toMatchObject({ sceneId: scene });
        expect(await page.locator(`${selector} .cell-record`).getAttribute('aria-label')).toMatch(/^Stop recording .* \(recording\)$/);
        await page.locator(`${selector} .cell-record`).click();
        await page.locator(CellSelector(track, scene, 'playing')).waitFor(Wait);
        await Until(() => layers() >= 1, 'the take\'s layer');
        const afterTake = layers();

        // An overdub: the armed track's playing cell records a layer over its loop.
        expect(await page.locator(`${selector} .cell-record`).getAttribute('aria-label')).toMatch(/^Overdub into /);
        const overdubFrom = wire.sent.length;
        await page.locator(`${selector} .cell-record`).click();
        await Until(() => wire.sent.slice(overdubFrom).some((f) => f.type === 'fireTrack'), 'the overdub request');
        await page.locator(CellSelector(track, scene, 'recording')).waitFor(Wait);
        await page.locator(`${selector} .cell-record`).click();
        await page.locator(CellSelector(track, scene, 'playing')).waitFor(Wait);
        await Until(() => layers() > afterTake, 'the overdub\'s layer');

        // Cleared from the keyboard: Delete on the selected cell.
        await page.locator(`${selector} .cell-fire`).focus();
        await page.keyboard.press('Delete');
        const clear = wire.sent.filter((f) => f.type === 'cellClear').pop()!;
        expect(clear).toMatchObject({ sceneId: scene });
        await Until(() => wire.replyTo(clear) !== undefined, 'the cellClear reply');
        expect(wire.replyTo(clear)).toMatchObject({ ok: true, sceneId: scene, accepted: true });
        await page.locator(CellSelector(track, scene, 'empty')).waitFor(Wait);
        expect(layers()).toBe(0);

        // Disarmed with the A key on the selected cell.
        await page.locator(`${selector} .cell-fire`).focus();
        await page.keyboard.press('a');
        await page.locator(`.track-head[data-track="${track}"] .track-arm[aria-pressed="false"]`).waitFor(Wait);
        expect(lastState()?.armed).toBe(false);
    });

    it('sets the mixer from the page and shows what the track state says (screenshot)', async () => {
        expect(hasTracks(), NoTracks).toBe(true);
        await page.getByRole('tab', { name: 'Mixer' }).click();
        await page.locator('#view-mixer').waitFor(Wait);
        const tracks = wire.lastSession().tracks as { id: string; name: string; contentType: number }[];
        const audio = tracks.find((t) => t.contentType === 0)!;
        const stateOf = (ref: string) => wire.of('trackState').filter((f) => f.trackId === ref).pop() ?? {};
        const near = (a: unknown, b: number) => typeof a === 'number' && Math.abs(a - b) < 1e-3;
        const slide = (label: string, value: number) =>
            page.getByLabel(label, { exact: true }).evaluate((el, v) => {
                const input = el as HTMLInputElement;
                input.value = String(v);
                input.dispatchEvent(new Event('change', { bubbles: true }));
            }, value);

        await slide(`Volume of ${audio.name}`, 0.5);
        await slide(`Pan of ${audio.name}`, -0.5);
        await slide(`Send A of ${audio.name}`, 0.4);
        await slide(`Mid EQ of ${audio.name}`, -6);
        // The mute through the keyboard: the button has the focus, Enter presses it.
        await page.getByLabel(`Mute ${audio.name}`, { exact: true }).focus();
        await page.keyboard.press('Enter');
        await Until(() => {
            const s = stateOf(audio.id) as { volume?: number; pan?: number; fx?: number[]; eq?: number[]; muted?: boolean };
            return near(s.volume, 0.5) && near(s.pan, 0.25) && near(s.fx?.[0], 0.4) && near(s.eq?.[1], -6) && s.muted === true;
        }, 'the track state with the new volume, pan, send, EQ and mute');
        // The page shows it from its next frame on.
        await page.locator(`[aria-label="Volume of ${audio.name}"][aria-valuetext="-6.0 dB"]`).waitFor(Wait);
        await page.locator(`[aria-label="Pan of ${audio.name}"][aria-valuetext="50L"]`).waitFor(Wait);
        await page.locator(`[aria-label="Mute ${audio.name}"][aria-pressed="true"]`).waitFor(Wait);
        for (const type of ['setTrackVolume', 'setTrackPan', 'setTrackFx', 'setTrackEq', 'toggleTrackMute']) {
            const request = wire.sent.filter((f) => f.type === type).pop()!;
            expect(wire.replyTo(request), type).toMatchObject({ ok: true });
        }

        // The output goes to device channels and back to the master bus.
        const output = page.getByLabel(`Output of ${audio.name}`, { exact: true });
        await output.selectOption({ label: 'Out 1/2' });
        await Until(() => JSON.stringify((stateOf(audio.id) as { outChannels?: number[] }).outChannels) === '[0,1]', 'the output channels in the track state');
        await output.selectOption({ label: 'Master bus' });
        await Until(() => (wire.replyTo(wire.sent.filter((f) => f.type === 'setTrackOutputChannels').pop()!) as { ok?: boolean } | undefined)?.ok === true, 'the reply to the output change');

        // Fed from another track, then from nothing again.
        const feeder = tracks.find((t) => t !== audio && t.contentType !== 3)!;
        const source = page.getByLabel(`Input from a track into ${audio.name}`, { exact: true });
        await source.selectOption({ label: `From ${feeder.name}` });
        await Until(() => (stateOf(audio.id) as { internalInputSourceTrackId?: unknown }).internalInputSourceTrackId === feeder.id, 'the other track as the internal input');
        await source.selectOption({ label: 'No input track' });
        await Until(() => (stateOf(audio.id) as { internalInputSourceTrackId?: unknown }).internalInputSourceTrackId === null, 'no internal input');

        // Renamed from its strip, and back.
        const other = tracks.find((t) => t !== audio)!;
        const nameField = page.getByLabel(`Name of ${other.name}`, { exact: true });
        await nameField.fill('Renamed here');
        await nameField.press('Enter');
        await Until(() => (stateOf(other.id) as { name?: string }).name === 'Renamed here', 'the new name in the track state');
        // The grid behind the mixer has the new name too.
        await page.locator(`.track-head[data-track="${other.id}"] .track-name`, { hasText: 'Renamed here' }).waitFor({ state: 'attached', ...Wait });
        const renamed = page.getByLabel('Name of Renamed here', { exact: true });
        await renamed.fill(other.name);
        await renamed.press('Enter');
        await Until(() => (stateOf(other.id) as { name?: string }).name === other.name, 'the old name again');

        // A refused change says why and leaves the slider where the engine is.
        wire.tamper = (f) => (f.type === 'setTrackEq' ? { ...f, band: 5 } : f);
        await slide(`High EQ of ${audio.name}`, 6);
        wire.tamper = null;
        const notice = page.locator('.notice[data-kind="refusal"]', { hasText: 'EQ' });
        await notice.waitFor(Wait);
        expect(await notice.textContent()).toContain(`EQ (${audio.name}, High) refused: that EQ band does not exist.`);
        await page.waitForFunction((label) => (document.querySelector(`[aria-label="${label}"]`) as HTMLInputElement).value === '0', `High EQ of ${audio.name}`);

        // A MIDI track chooses its output mode; the program's reply is what the chooser shows.
        const midi = tracks.find((t) => t.contentType === 1);
        if (midi) {
            const mode = page.getByLabel(`MIDI output mode of ${midi.name}`, { exact: true });
            await mode.selectOption('2');
            const request = wire.sent.filter((f) => f.type === 'setTrackMidiOutputMode').pop()!;
            await Until(() => wire.replyTo(request) !== undefined, 'the MIDI output mode reply');
            expect(wire.replyTo(request)).toMatchObject({ ok: true, mode: 2 });
            await expect.poll(() => mode.inputValue(), Wait).toBe('2');
            expect(await page.getByLabel(`Input of ${midi.name}`, { exact: true }).count()).toBe(0);
        }

        await page.evaluate(() => document.querySelectorAll<HTMLButtonElement>('.notice-close').forEach((b) => b.click()));
        await page.mouse.move(0, 0);
        mkdirSync(resultsDir, { recursive: true });
        const shot = path.join(resultsDir, 'mixer.png');
        await page.screenshot({ path: shot });
        console.log(`screenshot of the mixer (${target.kind}): ${shot}`);

        // Unmuted again, so the tests after this one hear the track.
        await page.getByLabel(`Mute ${audio.name}`, { exact: true }).click();
        await page.locator(`[aria-label="Mute ${audio.name}"][aria-pressed="false"]`).waitFor(Wait);
        await page.getByRole('tab', { name: 'Session' }).click();
        expect(pageErrors).toEqual([]);
    });

    it('undoes and redoes a mixer change from the buttons, the keys and the history list', async () => {
        expect(hasTracks(), NoTracks).toBe(true);
        const audio = (wire.lastSession().tracks as { id: string; name: string; contentType: number }[]).find((t) => t.contentType === 0)!;
        const state = () => (wire.of('trackState').filter((f) => f.trackId === audio.id).pop() ?? {}) as { volume?: number; muted?: boolean };
        const near = (a: unknown, b: number) => typeof a === 'number' && Math.abs(a - b) < 1e-3;
        const history = () => wire.of('sessionHistoryState').pop() as { revision?: number; canUndo?: boolean } | undefined;

        await page.getByRole('tab', { name: 'Mixer' }).click();
        const before = state();
        const mutedBefore = before.muted === true;
        await page.getByLabel(`Mute ${audio.name}`, { exact: true }).click();
        await Until(() => state().muted === !mutedBefore, 'the mute in the track state');
        await page.getByLabel(`Volume of ${audio.name}`, { exact: true }).evaluate((el) => {
            (el as HTMLInputElement).value = '0.25';
            el.dispatchEvent(new Event('change', { bubbles: true }));
        });
        await Until(() => near(state().volume, 0.25), 'the volume in the track state');
        await Until(() => history()?.canUndo === true, 'a history with something to undo');
        await page.locator('.history-undo:not([disabled])').waitFor(Wait);

        // The button takes the volume back; Ctrl+Shift+Z brings it again.
        await page.locator('.history-undo').click();
        await Until(() => near(state().volume, before.volume ?? 1), 'the volume undone');
        await page.locator('.history-redo:not([disabled])').waitFor(Wait);
        await page.locator('.keys').click();
        await page.keyboard.press('Control+Shift+Z');
        await Until(() => near(state().volume, 0.25), 'the volume redone');
        // Ctrl+Z undoes too; Ctrl+Y redoes.
        await page.keyboard.press('Control+Z');
        await Until(() => near(state().volume, before.volume ?? 1), 'the volume undone by the key');
        await page.locator('.history-redo:not([disabled])').waitFor(Wait);
        await page.keyboard.press('Control+Y');
        await Until(() => near(state().volume, 0.25), 'the volume redone by the key');

        // A jump back over two steps takes back the volume and the mute together.
        await page.locator('.history-open').click();
        await page.locator('.history-step[data-side="undo"]').nth(1).waitFor(Wait);
        mkdirSync(resultsDir, { recursive: true });
        await page.screenshot({ path: path.join(resultsDir, 'history.png') });
        await page.locator('.history-step[data-side="undo"]').nth(1).click();
        const jump = wire.sent.filter((f) => f.type === 'sessionHistoryJump').pop()!;
        expect(jump).toMatchObject({ steps: 2, redo: false });
        await Until(() => wire.replyTo(jump) !== undefined, 'the jump reply');
        expect(wire.replyTo(jump)).toMatchObject({ ok: true });
        await Until(() => near(state().volume, before.volume ?? 1) && state().muted === mutedBefore, 'the volume and the mute undone by the jump');
        // The page applies what arrived at its next frame.
        await page.locator(`[aria-label="Mute ${audio.name}"][aria-pressed="${mutedBefore}"]`).waitFor(Wait);
        await page.locator('.history-redo:not([disabled])').waitFor(Wait);
        await page.getByRole('tab', { name: 'Session' }).click();
        expect(pageErrors).toEqual([]);
    });

    it('tells the performer when the connection drops, and recovers the session', async () => {
        const sessionsBefore = wire.of('sessionInit').length;
        await wire.drop();
        await page.locator('.banner', { hasText: 'Connection to Quillvar lost' }).waitFor(Wait);
        await page.locator('.banner').waitFor({ state: 'hidden', ...Wait });
        await Until(() => wire.of('sessionInit').length > sessionsBefore, 'the session after reconnecting');
        await page.locator('.link-indicator[data-state="open"]').waitFor(Wait);
    });

    it('gets the session again after a reload', async () => {
        const sessionsBefore = wire.of('sessionInit').length;
        const connectionsBefore = wire.connections;
        await page.reload();
        await Until(() => wire.of('sessionInit').length > sessionsBefore, 'the session after the reload');
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        expect(wire.connections).toBe(connectionsBefore + 1);
        const tracks = wire.lastSession().tracks as { name: string }[];
        expect(await page.locator('.track-name').allTextContents()).toEqual(tracks.map((t) => t.name));
        expect(pageErrors).toEqual([]);
    });
});
