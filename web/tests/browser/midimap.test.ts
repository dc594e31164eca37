// The MIDI map tab against the real program (tests/browser/run-program.mjs) with a scripted
// controller standing in for a device: a mapping added by hand is listed, edited and deleted; Learn
// says it waits for MIDI until the controller plays, and the learned mapping appears; a control
// learned for a track chosen by its name moves that track (the program counts its return tracks
// first), also once the mapping is given to another track; a map
// exported through the page's save dialog imports back after the map was cleared; a CC button learns
// the values its controller sends when pressed and released, or takes them typed; an input's kind
// and control type change; while the tab is shown the page listens to the controller and shows what
// it plays, and stops listening when another tab is chosen. Skipped against
// the mock, which has no MIDI map, and without Chromium.

import { appendFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait } from './wire';

const againstProgram = Boolean(process.env.QUILLVAR_BIN);

/** A project whose file lists the four return tracks before the performer's own three. */
function ReturnsFirstSet() {
    const Scenes = [{ Id: 0, Layers: [] }];
    const Track = (id: number, name: string, contentType: number) => ({ Id: id, Name: name, ContentType: contentType, QuantizeMode: contentType === 3 ? 0 : 1, AudioOutputChannels: 'master', Scenes });
    return {
        AudioClips: [],
        AudioTracks: [1, 2, 3, 4].map((n) => Track(999 + n, `Return FX${n}`, 3)).concat([Track(0, 'Guitar', 0), Track(1, 'Voice', 0), Track(2, 'Bass', 0)]),
        Master: { Volume: 1.0, ReturnLevels: [1.0, 1.0, 1.0, 1.0] },
        MetroBPM: 120.0,
        SceneNames: ['Verse'],
        SongName: 'Returns first',
        TotalScenes: 1,
        TotalTracks: 3,
    };
}

describe.skipIf(!haveChromium || !againstProgram)('the MIDI map editor against the program', () => {
    let workDir: string;
    let script: string;
    const session = UseProgramPage({
        scratch: ['quillvar-midimap-'],
        setUp: ({ scratch }) => {
            workDir = scratch[0];
            script = path.join(workDir, 'controller.txt');
            writeFileSync(script, '');
            writeFileSync(path.join(workDir, 'returns-first.qvp'), JSON.stringify(ReturnsFirstSet(), null, 4));
        },
        start: () =>
            StartTarget(undefined, 0, {
                preferences: { midiInputRouting: [{ name: 'Quillvar Script In', track: false, sync: false, remote: true }] },
                env: { QUILLVAR_TEST_MIDI_SCRIPT: script },
            }),
    });
    const pageErrors = session.pageErrors;
    const wire = session.wire;
    // Set once the block's beforeAll has run.
    let page: Page;

    type TrackDoc = { id: string; internalTrackId: number; name: string; contentType: number; isRecordMonitor?: boolean };
    const Tracks = () => wire.lastSession().tracks as TrackDoc[];
    /** The tracks a mapping can belong to, in the program's order (which the page's keeps for them). */
    const Ordinary = () => Tracks().filter((t) => t.contentType !== 2 && t.contentType !== 3 && t.isRecordMonitor !== true);

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        await page.getByRole('tab', { name: 'MIDI map' }).click();
    });

    it('adds, edits and deletes a mapping', async () => {
        const second = Ordinary()[1].name;
        const form = page.getByRole('form', { name: 'New mapping' });
        await form.getByRole('combobox', { name: 'Action' }).selectOption('FIRE');
        await form.getByRole('combobox', { name: 'Track' }).selectOption({ label: second });
        await form.getByRole('spinbutton', { name: 'Note or controller' }).fill('40');
        await form.getByRole('button', { name: 'Add' }).click();
        const fire = page.locator('tr[data-control="FIRE"]');
        await fire.waitFor(Wait);
        // Actions are chosen and listed by name, not typed as the program's ids.
        expect(await form.getByRole('combobox', { name: 'Action' }).locator('option[value="PLAY_SONG"]').textContent()).toBe('Play the song');
        expect(await fire.locator('td').first().textContent()).toBe('Fire the track');
        await expect.poll(async () => (await fire.locator('td').nth(1).textContent())?.trim(), Wait).toBe(second);
        const number = fire.getByRole('spinbutton', { name: `FIRE on ${second}: number` });
        await number.fill('41');
        await number.press('Enter');
        await number.blur();
        await expect.poll(() => page.locator('tr[data-control="FIRE"]').getByRole('spinbutton', { name: /number/ }).inputValue(), Wait).toBe('41');
        await page.getByRole('button', { name: `Delete FIRE on ${second}` }).click();
        await fire.waitFor({ state: 'detached', ...Wait });
        expect(pageErrors).toEqual([]);
    });

    it('learns the next message the controller plays', async () => {
        const form = page.getByRole('form', { name: 'New mapping' });
        await form.getByRole('combobox', { name: 'Action' }).selectOption('PLAY_SONG');
        await form.getByRole('combobox', { name: 'Track' }).selectOption({ label: 'Global' });
        await form.getByRole('button', { name: 'Learn' }).click();
        const status = page.getByRole('status').filter({ hasText: /Waiting for MIDI/ });
        await status.waitFor(Wait);
        await expect(form.getByRole('button', { name: 'Cancel learn' }).isVisible()).resolves.toBe(true);
        appendFileSync(script, '91 30 7F\n');
        await page.getByRole('status').filter({ hasText: 'Learned PLAY_SONG: note 48, channel 2.' }).waitFor(Wait);
        const learned = page.locator('tr[data-control="PLAY_SONG"]');
        await learned.waitFor(Wait);
        expect(await learned.getByRole('spinbutton', { name: /number/ }).inputValue()).toBe('48');

        // The same key again for another action is refused with its reason.
        await form.getByRole('combobox', { name: 'Action' }).selectOption('STOP_SONG');
        await form.getByRole('button', { name: 'Learn' }).click();
        await page.getByRole('status').filter({ hasText: /Waiting for MIDI/ }).waitFor(Wait);
        appendFileSync(script, '91 30 7F\n');
        await page.getByRole('status').filter({ hasText: 'MIDI Learn rejected: MIDI input already mapped to GLOBAL PLAY_SONG' }).waitFor(Wait);
        expect(pageErrors).toEqual([]);
    });

    it('exports the map and imports it back', async () => {
        const file = path.join(workDir, 'map.json');
        await page.getByRole('button', { name: 'Export all' }).click();
        const save = page.getByRole('dialog').filter({ has: page.getByRole('textbox', { name: 'File name', exact: true }) });
        await save.waitFor(Wait);
        await save.getByRole('textbox', { name: 'File name', exact: true }).fill(file);
        await save.getByRole('button', { name: 'Save', exact: true }).click();
        await page.getByText(`MIDI map exported to ${file}.`).waitFor(Wait);

        await page.getByRole('button', { name: 'Clear all' }).click();
        await page.locator('tr[data-control="PLAY_SONG"]').waitFor({ state: 'detached', ...Wait });
        await page.getByRole('button', { name: 'Import all' }).click();
        const open = page.getByRole('dialog').filter({ has: page.getByRole('textbox', { name: 'File name', exact: true }) });
        await open.waitFor(Wait);
        await open.getByRole('textbox', { name: 'File name', exact: true }).fill(file);
        await open.getByRole('button', { name: 'Open', exact: true }).click();
        await page.getByText('Imported 1 mappings, skipped 0 in conflict, replaced 0.').waitFor(Wait);
        await page.locator('tr[data-control="PLAY_SONG"]').waitFor(Wait);
        expect(pageErrors).toEqual([]);
    });

    it('calibrates a CC button from a press and a release', async () => {
        const form = page.getByRole('form', { name: 'New mapping' });
        await form.getByRole('combobox', { name: 'Action' }).selectOption('FIRE');
        await form.getByRole('combobox', { name: 'Track' }).selectOption({ label: Ordinary()[0].name });
        await form.getByRole('combobox', { name: 'Message kind' }).selectOption({ value: 'cc' });
        await form.getByRole('spinbutton', { name: 'Note or controller' }).fill('20');
        await form.getByRole('spinbutton', { name: 'Channel' }).fill('2');
        await form.getByRole('combobox', { name: 'Gesture' }).selectOption({ value: 'single' });
        await form.getByRole('button', { name: 'Add' }).click();
        const fire = page.locator('tr[data-control="FIRE"]');
        await fire.waitFor(Wait);
        const ccValues = async () => [await fire.getByRole('spinbutton', { name: /press value$/ }).inputValue(), await fire.getByRole('spinbutton', { name: /release value$/ }).inputValue()];
        await expect.poll(ccValues, Wait).toEqual(['127', '0']);

        await fire.getByRole('button', { name: `Calibrate FIRE on ${Ordinary()[0].name}` }).click();
        await page.getByRole('status').filter({ hasText: 'Waiting for MIDI… press the button of FIRE, then release it.' }).waitFor(Wait);
        await expect(form.getByRole('button', { name: 'Cancel learn' }).isVisible()).resolves.toBe(true);
        appendFileSync(script, 'B1 14 64\nB1 14 05\n');
        await page.getByRole('status').filter({ hasText: 'Calibrated FIRE.' }).waitFor(Wait);
        await expect.poll(ccValues, Wait).toEqual(['100', '5']);

        // Typed values go to the whole button; equal ones are refused before they are sent.
        const release = fire.getByRole('spinbutton', { name: /release value$/ });
        await release.fill('100');
        await release.press('Enter');
        await page.locator('.notice[data-kind="refusal"]', { hasText: 'press and release must be different values from 0 to 127' }).waitFor(Wait);
        expect(wire.sent.some((f) => f.type === 'midiMap:updateCcValues')).toBe(false);
        await release.fill('20');
        await release.press('Enter');
        await Until(() => wire.sent.some((f) => f.type === 'midiMap:updateCcValues' && wire.replyTo(f)?.ok === true), 'the CC values stored');
        expect(wire.sent.find((f) => f.type === 'midiMap:updateCcValues')).toMatchObject({ controlName: 'FIRE', press: 100, release: 20 });
        await expect.poll(ccValues, Wait).toEqual(['100', '20']);
        expect(pageErrors).toEqual([]);
    });

    it('changes an input between note and CC, and refuses a control type the action cannot take', async () => {
        const fire = page.locator('tr[data-control="FIRE"]');
        const kind = fire.getByRole('combobox', { name: /message kind$/ });
        await kind.selectOption('note');
        await Until(() => wire.sent.some((f) => f.type === 'midiMap:updateInput' && f.messageKind === 'note' && wire.replyTo(f)?.ok === true), 'the input made a note');
        await expect.poll(() => kind.inputValue(), Wait).toBe('note');
        // A launch is a button: an expression input does not fit it, and the program says so.
        await fire.getByRole('combobox', { name: /control type$/ }).selectOption('expression');
        await page.locator('.notice[data-kind="refusal"]', { hasText: 'control type, message kind or gesture is incompatible with action' }).waitFor(Wait);
        await expect.poll(() => fire.getByRole('combobox', { name: /control type$/ }).inputValue(), Wait).toBe('momentary');
        expect(pageErrors).toEqual([]);
    });

    it('shows what the controller plays while the tab is shown, and stops listening when it is left', async () => {
        const subscriptions = () => wire.sent.filter((f) => f.type === 'midiPedal:subscribe').map((f) => f.enabled);
        expect(subscriptions().at(-1)).toBe(true);
        const before = subscriptions().length;
        appendFileSync(script, '90 3C 64\nB0 40 7F\n');
        const events = page.getByRole('list', { name: 'Latest controller messages' });
        await events.getByText('CC 64 = 127, channel 1').waitFor(Wait);
        await events.getByText('note 60 on, velocity 100, channel 1').waitFor(Wait);
        expect(wire.of('midiPedalEvents').length).toBeGreaterThan(0);

        await page.getByRole('tab', { name: 'Session' }).click();
        await Until(() => subscriptions().length === before + 1, 'the feed switched off');
        expect(subscriptions().at(-1)).toBe(false);
        await page.getByRole('tab', { name: 'MIDI map' }).click();
        await Until(() => subscriptions().length === before + 2, 'the feed switched on again');
        expect(subscriptions().at(-1)).toBe(true);
        expect(pageErrors).toEqual([]);
    });

    it('gives a learned control the track chosen by its name, and the controller moves that track', async () => {
        // A set whose file lists the return tracks first, as the program then keeps them: a number
        // counted on the page is not the program's own.
        const sessions = wire.of('sessionInit').length;
        const loading = page.evaluate((p) => (window as unknown as { quillvarPage: { loadProject(p: string): Promise<{ ok: boolean }> } }).quillvarPage.loadProject(p), path.join(workDir, 'returns-first.qvp'));
        const ask = page.getByRole('dialog', { name: /Save the changes to .* before opening another project\?/ });
        const asked = ask.waitFor(Wait).then(
            () => true,
            () => false,
        );
        if (await Promise.race([loading.then(() => false), asked])) await ask.getByRole('button', { name: "Don't save" }).click();
        await loading;
        await Until(() => wire.of('sessionInit').length > sessions && Tracks().some((t) => t.name === 'Guitar'), 'the loaded set');
        expect(Tracks()[0].contentType).toBe(3);
        await page.getByRole('tab', { name: 'MIDI map' }).click();
        const [first, second] = Ordinary();
        const volumeOf = (ref: string) => wire.of('trackState').filter((f) => f.trackId === ref).pop()?.volume as number | undefined;
        const form = page.getByRole('form', { name: 'New mapping' });
        await form.getByRole('combobox', { name: 'Action' }).selectOption('VOLUME');
        await form.getByRole('combobox', { name: 'Track' }).selectOption({ label: first.name });
        await form.getByRole('combobox', { name: 'Gesture' }).selectOption({ value: 'legacy' });
        await form.getByRole('button', { name: 'Learn' }).click();
        await page.getByRole('status').filter({ hasText: /Waiting for MIDI/ }).waitFor(Wait);
        appendFileSync(script, 'B0 07 10\n');
        await page.getByRole('status').filter({ hasText: 'Learned VOLUME: cc 7, channel 1.' }).waitFor(Wait);
        const row = page.locator('tr[data-control="VOLUME"]');
        await expect.poll(async () => (await row.locator('td').nth(1).textContent())?.trim(), Wait).toBe(first.name);

        // The controller sets that track's volume (64 of 127 is half way), and no other track's.
        const others = Tracks().filter((t) => t.id !== first.id);
        const volumes = () => others.map((t) => [t.name, volumeOf(t.id)]);
        const untouched = volumes();
        appendFileSync(script, 'B0 07 40\n');
        await Until(() => volumeOf(first.id) === 0.5, `the volume of ${first.name} set by the controller`);
        expect(volumes()).toEqual(untouched);

        // Given to the second track by its name; the controller now moves that one.
        await row.getByRole('combobox', { name: `VOLUME on ${first.name}: move to track` }).selectOption({ label: second.name });
        await expect.poll(async () => (await row.locator('td').nth(1).textContent())?.trim(), Wait).toBe(second.name);
        appendFileSync(script, 'B0 07 20\n');
        await Until(() => volumeOf(second.id) === 0.25, `the volume of ${second.name} set by the controller`);
        expect(volumeOf(first.id)).toBe(0.5);
        await page.getByRole('button', { name: `Delete VOLUME on ${second.name}` }).click();
        await row.waitFor({ state: 'detached', ...Wait });
        expect(pageErrors).toEqual([]);
    });
});
