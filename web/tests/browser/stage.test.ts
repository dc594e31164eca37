// What a performer on stage reads at a glance, against the real program (QUILLVAR_BIN): their own
// tracks before the return tracks in the grid and the mixer whatever the program's order, the
// project's name and its unsaved-changes mark in the top bar (a page opened afresh too), file pickers that open where that
// kind of file was last chosen (else in the project's folder), an armed track's input level
// with the transport stopped, and a fader moved by quick arrow presses, each counted, as one undo step. Skipped against the mock and without Chromium.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { Until, Wait } from './wire';

const ReturnContent = 3;

const Scenes = [{ Id: 0, Layers: [] }, { Id: 1, Layers: [] }];
const Return = (n: number) => ({ Id: 999 + n, Name: `Return FX${n}`, ContentType: ReturnContent, QuantizeMode: 0, AudioOutputChannels: 'master', Scenes });

/** A project whose file lists the return tracks before the performer's own. */
function Project(name: string) {
    return {
        AudioClips: [],
        AudioTracks: [
            Return(1), Return(2), Return(3), Return(4),
            { Id: 0, Name: 'Guitar', ContentType: 0, QuantizeMode: 1, AudioOutputChannels: 'master', Scenes },
            { Id: 1, Name: 'Voice', ContentType: 0, QuantizeMode: 1, AudioOutputChannels: 'master', Scenes },
        ],
        Master: { Volume: 1.0, ReturnLevels: [1.0, 1.0, 1.0, 1.0] },
        MetroBPM: 120.0,
        SceneNames: ['Verse', 'Chorus'],
        SongName: name,
        TotalScenes: 2,
        TotalTracks: 2,
    };
}

type TrackDoc = { id: string; name: string; contentType: number };

describe.skipIf(!haveChromium || !process.env.QUILLVAR_BIN)('the page on stage', () => {
    let setFile: string;
    let otherFile: string;
    const session = UseProgramPage({
        scratch: ['quillvar-stage-'],
        setUp: ({ scratch }) => {
            mkdirSync(path.join(scratch[0], 'Sets'));
            mkdirSync(path.join(scratch[0], 'Other'));
            setFile = path.join(scratch[0], 'Sets', 'stage-set.qvp');
            otherFile = path.join(scratch[0], 'Other', 'encore.qvp');
            writeFileSync(setFile, JSON.stringify(Project('Stage set'), null, 4));
            writeFileSync(otherFile, JSON.stringify(Project('Encore'), null, 4));
        },
    });
    const pageErrors = session.pageErrors;
    // Set once the block's beforeAll has run.
    let page: Page;

    const title = () => page.locator('.transport .project-title');
    const folderShown = (dialog: Locator) => dialog.getByRole('textbox', { name: 'Folder', exact: true }).inputValue();
    /** Lets go of the session's changes should the program ask before replacing it. */
    async function Replacing(done: Promise<unknown>): Promise<void> {
        const ask = page.getByRole('dialog', { name: /Save the changes to .* before opening another project\?/ });
        const asked = ask.waitFor(Wait).then(
            () => true,
            () => false,
        );
        if (await Promise.race([done.then(() => false), asked])) await ask.getByRole('button', { name: "Don't save" }).click();
        await done;
    }

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        const sessions = session.wire.of('sessionInit').length;
        const loading = page.evaluate((p) => (window as unknown as { quillvarPage: { loadProject(p: string): Promise<{ ok: boolean }> } }).quillvarPage.loadProject(p), setFile);
        await Replacing(loading);
        await Until(() => session.wire.of('sessionInit').length > sessions && (session.wire.lastSession().tracks as TrackDoc[]).some((t) => t.name === 'Guitar'), 'the loaded session');
        await page.locator('.track-name', { hasText: 'Guitar' }).waitFor(Wait);
    });

    it('shows the performer\'s tracks first and the returns last, in the grid and the mixer', async () => {
        const program = session.wire.lastSession().tracks as TrackDoc[];
        const wanted = [...program.filter((t) => t.contentType !== ReturnContent), ...program.filter((t) => t.contentType === ReturnContent)].map((t) => t.id);
        expect(wanted.length).toBe(6);
        // The program keeps them as the file lists them, returns first: the page reorders them.
        expect(program[0].contentType).toBe(ReturnContent);
        await expect.poll(() => page.locator('.track-head').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.track)), Wait).toEqual(wanted);
        expect((await page.locator('.track-name').allTextContents()).slice(0, 2)).toEqual(['Guitar', 'Voice']);
        await page.getByRole('tab', { name: 'Mixer' }).click();
        await expect.poll(() => page.locator('.strip').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.track)), Wait).toEqual(wanted);
        await page.getByRole('tab', { name: 'Session' }).click();

        // Moving Voice left asks the program to move it to where Guitar is in its own list.
        const sent = session.wire.sent.length;
        await page.getByRole('button', { name: 'Track menu of Voice' }).click();
        await page.getByRole('menuitem', { name: 'Move track Voice left' }).click();
        await Until(() => session.wire.sent.slice(sent).some((f) => f.type === 'reorderTracks'), 'the move');
        const move = session.wire.sent.slice(sent).find((f) => f.type === 'reorderTracks')!;
        expect(move).toMatchObject({ fromIndex: 5, toIndex: 4 });
        await expect.poll(async () => (await page.locator('.track-name').allTextContents()).slice(0, 2), Wait).toEqual(['Voice', 'Guitar']);
        expect(pageErrors).toEqual([]);
    });

    it('keeps the project\'s name and an unsaved-changes mark in the top bar', async () => {
        await expect.poll(() => title().locator('.project-name').textContent(), Wait).toBe('stage-set');
        // The move above is a change the file does not hold.
        await expect.poll(() => title().getAttribute('data-modified'), Wait).toBe('true');
        await page.locator('.keys').click();
        await page.keyboard.press('Control+s');
        await session.page.locator('.notice', { hasText: `Project saved: ${setFile}` }).waitFor(Wait);
        await expect.poll(() => title().getAttribute('data-modified'), Wait).toBe('false');
        expect(await title().getAttribute('aria-label')).toBe('Project stage-set');
        // An edit marks it again, and the mark stays in view.
        await page.keyboard.press('Control+Alt+Digit1');
        await expect.poll(() => title().getAttribute('data-modified'), Wait).toBe('true');
        expect(await title().getAttribute('aria-label')).toBe('Project stage-set, unsaved changes');
        expect(await title().locator('.project-modified').isVisible()).toBe(true);
        expect(await title().isVisible()).toBe(true);
        expect(pageErrors).toEqual([]);
    });

    it('opens the project picker in the project\'s folder, then where a project was last chosen', async () => {
        await page.locator('.keys').click();
        await page.keyboard.press('Control+o');
        let dialog = page.getByRole('dialog', { name: 'Load project' });
        await dialog.waitFor(Wait);
        await expect.poll(() => folderShown(dialog), Wait).toBe(path.dirname(setFile));
        await dialog.getByRole('textbox', { name: 'File name', exact: true }).fill(otherFile);
        const sessions = session.wire.of('sessionInit').length;
        const opened = dialog.getByRole('button', { name: 'Open', exact: true }).click();
        await Replacing(Until(() => session.wire.of('projectLoaded').some((f) => f.filepath === otherFile), 'the chosen project'));
        await opened;
        expect(session.wire.of('sessionInit').length).toBeGreaterThan(sessions);
        await expect.poll(() => title().locator('.project-name').textContent(), Wait).toBe('encore');
        await expect.poll(() => title().getAttribute('data-modified'), Wait).toBe('false');

        // A page opened afresh has not seen the project load, and still remembers where projects are.
        await page.reload();
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        await page.locator('.track-name', { hasText: 'Guitar' }).waitFor(Wait);
        await page.locator('.keys').click();
        await page.keyboard.press('Control+o');
        dialog = page.getByRole('dialog', { name: 'Load project' });
        await dialog.waitFor(Wait);
        await expect.poll(() => folderShown(dialog), Wait).toBe(path.dirname(otherFile));
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached', ...Wait });

        // Edited, and opened afresh again: the program names the file and its unsaved changes.
        await page.locator('.keys').click();
        await page.keyboard.press('Control+Alt+Digit1');
        await expect.poll(() => title().getAttribute('data-modified'), Wait).toBe('true');
        await page.reload();
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        await expect.poll(() => title().locator('.project-name').textContent(), Wait).toBe('encore');
        await expect.poll(() => title().getAttribute('data-modified'), Wait).toBe('true');
        expect(pageErrors).toEqual([]);
    });

    it('shows an armed track\'s input level with the transport stopped', async () => {
        const guitar = (session.wire.lastSession().tracks as TrackDoc[]).find((t) => t.name === 'Guitar')!;
        const head = page.locator(`.track-head[data-track="${guitar.id}"]`);
        expect(await head.locator('.meter').getAttribute('aria-label')).toBe('Level of Guitar');
        await head.locator('.track-arm').click();
        await head.locator('.track-arm[aria-pressed="true"]').waitFor(Wait);
        // The program keeps sending the levels while nothing plays, the input's among them.
        const before = session.wire.of('trackMeters').length;
        const withInput = () =>
            session.wire
                .of('trackMeters')
                .slice(before)
                .filter((f) => (f.levels as Record<string, unknown>[]).some((l) => l.trackId === guitar.id && typeof l.recordPeakL === 'number'));
        await Until(() => withInput().length >= 2, 'levels with the transport stopped');
        expect(await page.locator('.transport-play').getAttribute('aria-pressed')).toBe('false');
        const meter = head.getByRole('meter', { name: 'Input level of Guitar' });
        await meter.waitFor(Wait);
        expect(await meter.getAttribute('data-source')).toBe('input');
        await page.getByRole('tab', { name: 'Mixer' }).click();
        await page.locator(`.strip[data-track="${guitar.id}"]`).getByRole('meter', { name: 'Input level of Guitar' }).waitFor(Wait);
        await page.getByRole('tab', { name: 'Session' }).click();
        await head.locator('.track-arm').click();
        await head.getByRole('meter', { name: 'Level of Guitar' }).waitFor(Wait);
        expect(pageErrors).toEqual([]);
    });

    it('counts every arrow press on a fader, and keeps a run of presses as one undo step', async () => {
        const guitar = (session.wire.lastSession().tracks as TrackDoc[]).find((t) => t.name === 'Guitar')!;
        const wire = session.wire;
        const sendA = () => (wire.of('trackState').filter((f) => f.trackId === guitar.id).pop()?.fx as number[] | undefined)?.[0];
        type History = { undoEntries?: { steps: number; text: string }[] };
        const history = () => wire.of('sessionHistoryState').pop() as History | undefined;
        await page.getByRole('tab', { name: 'Mixer' }).click();
        const fader = page.getByLabel(`Send A of ${guitar.name}`, { exact: true });
        await fader.focus();
        expect(await fader.inputValue()).toBe('0');
        const sent = wire.sent.length;
        // Quicker than the program echoes them: each press starts from where the page put the fader.
        for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowUp');
        await Until(() => sendA() !== undefined && Math.abs(sendA()! - 0.2) < 1e-6, 'send A at twenty steps');
        expect(await fader.inputValue()).toBe('0.2');
        expect(wire.sent.slice(sent).filter((f) => f.type === 'setTrackFx').length).toBe(20);
        const brackets = wire.sent.slice(sent).filter((f) => f.type === 'undoGestureBegin' || f.type === 'undoGestureEnd');
        expect(brackets.map((f) => f.type)).toEqual(['undoGestureBegin']);

        // Leaving the fader ends the run: the history holds it as one step, which one undo takes back.
        await page.getByRole('tab', { name: 'Mixer' }).focus();
        await Until(() => wire.sent.slice(sent).some((f) => f.type === 'undoGestureEnd'), 'the end of the run');
        await Until(() => history()?.undoEntries?.[0]?.text === 'Set Track FX Send', 'the send in the history');
        const sends = history()!.undoEntries!.filter((e) => e.text === 'Set Track FX Send');
        expect(sends).toEqual([{ steps: 1, text: 'Set Track FX Send' }]);
        await page.keyboard.press('Control+z');
        await Until(() => sendA() === 0, 'send A back at 0 after one undo');
        await expect.poll(() => fader.inputValue(), Wait).toBe('0');
        await page.getByRole('tab', { name: 'Session' }).click();
        expect(pageErrors).toEqual([]);
    });
});
