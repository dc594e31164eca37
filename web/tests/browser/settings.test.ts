// The settings view in a browser against the real program (tests/browser/run-program.mjs): a
// preference beyond its range is held by the program and shown as held; a block size change reaches
// the audio setup; a plug-in folder and a click sound are picked through the program's dialogs; the
// diagnostic log is opened (the program under test records the opener instead of starting it); a
// template is added and removed; the MIDI routing of a port and the audio channel pairs are edited;
// a template chosen for new sessions is what the next new session holds, untitled, so that a save asks
// for a place; the About box is shown from the app menu. The mock has no settings:
// skipped there. Skipped, with a message, when Chromium is not installed.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);
const ReturnTrack = 3;

describe.skipIf(!haveChromium || !forProgram)('the settings view against the program', () => {
    const session = UseProgramPage({
        // A routing entry for a port this machine need not have: its row shows all the same.
        start: () => StartTarget(undefined, 0, { preferences: { midiInputRouting: [{ name: 'Stage Keys', track: true, sync: false, remote: false }] } }),
        scratch: ['quillvar-settings-'],
        setUp: ({ scratch: [folder] }) => {
            mkdirSync(path.join(folder, 'plugins'));
            writeFileSync(path.join(folder, 'Kick 01.wav'), ToneWav(440));
        },
    });
    const wire = session.wire;
    const pageErrors = session.pageErrors;
    // Set once the block's beforeAll has run.
    let page: Page;
    let folder: string;
    const last = (type: string): Frame => wire.of(type).pop() ?? { type };
    const acked = (op: string) => wire.of('ack').filter((f) => f.op === op);

    beforeAll(async () => {
        page = session.page;
        folder = session.scratch[0];
        await page.getByRole('tab', { name: 'Settings' }).click();
        await page.locator('#view-settings').waitFor(Wait);
        await page.getByRole('checkbox', { name: 'Metronome on' }).waitFor(Wait);
    });

    it('shows a preference as the program holds it and changes the block size', async () => {
        const fade = page.getByRole('spinbutton', { name: 'Fade-in (%)' });
        await fade.fill('250');
        await fade.press('Tab');
        await Until(() => last('preferencesState').layerFadeInPercent === 100, 'the fade-in held to 100 %');
        await expect.poll(() => fade.inputValue(), Wait).toBe('100');

        await page.getByRole('checkbox', { name: 'Metronome on' }).check();
        await Until(() => last('preferencesState').metronomeOn === true, 'the metronome switched on');

        await page.getByRole('combobox', { name: 'Block size' }).selectOption('128');
        await Until(() => acked('setAudioMidiState').some((a) => a.ok === true), 'the setup accepted');
        await Until(() => last('audioConfig').framesPerBuffer === 128, 'the new block size stored');

        // A number the program keeps as a 32-bit float shows to its field's step, not as 0.9499999.
        await expect.poll(() => page.getByRole('spinbutton', { name: 'Limiter threshold at start' }).inputValue(), Wait).toMatch(/^\d(\.\d{1,4})?$/);
    });

    it('picks a plug-in folder and a click sound through the program', async () => {
        await page.getByRole('button', { name: 'Add a folder…' }).click();
        const picker = page.getByRole('dialog', { name: 'Select Plugin Directory' });
        await picker.waitFor(Wait);
        await picker.getByRole('textbox', { name: 'Folder', exact: true }).fill(path.join(folder, 'plugins'));
        await picker.getByRole('textbox', { name: 'Folder', exact: true }).press('Enter');
        await expect.poll(() => picker.getByRole('textbox', { name: 'Folder', exact: true }).inputValue(), Wait).toBe(path.join(folder, 'plugins'));
        await picker.getByRole('button', { name: 'Choose folder' }).click();
        await page.getByRole('button', { name: `Remove the plug-in folder ${path.join(folder, 'plugins')}` }).waitFor(Wait);
        expect(last('preferencesState').pluginDirectories).toEqual([path.join(folder, 'plugins')]);

        await page.getByRole('button', { name: 'Import a sound…' }).click();
        const open = page.getByRole('dialog', { name: 'Import metronome sound' });
        await open.waitFor(Wait);
        await open.getByRole('textbox', { name: 'File name', exact: true }).fill(path.join(folder, 'Kick 01.wav'));
        await open.getByRole('button', { name: 'Open', exact: true }).click();
        await Until(() => last('preferencesState').metronomeSoundId === 'USER', 'the imported click chosen');
        expect(last('preferencesState').metronomeUserSampleName).toBe('Kick 01');
        await page.locator('.settings-text', { hasText: 'Kick 01' }).waitFor(Wait);
    });

    it('opens the diagnostic log and manages templates', async () => {
        await page.getByRole('button', { name: 'Open the log folder' }).click();
        await page.locator('.settings-log-note', { hasText: 'Opened ' }).waitFor(Wait);
        expect(acked('diagnosticLog:openDirectory').pop()?.ok).toBe(true);

        await page.getByRole('textbox', { name: 'Template name' }).fill('Live: set');
        await page.getByRole('button', { name: 'Add this project as a template' }).click();
        // The session has never been saved: the program asks for its file first.
        const save = page.getByRole('dialog', { name: 'Save current project before adding it as template' });
        await save.waitFor(Wait);
        await save.getByRole('textbox', { name: 'File name', exact: true }).fill(path.join(folder, 'Set.qvp'));
        await save.getByRole('button', { name: 'Save', exact: true }).click();
        await Until(() => acked('projectTemplates:addCurrent').length > 0, 'the template added');
        const added = String(acked('projectTemplates:addCurrent')[0].path);
        expect(path.basename(added)).toBe('Live_ set.qvp');
        const remove = page.getByRole('button', { name: `Remove the template ${added}` });
        await remove.waitFor(Wait);
        await remove.click();
        await remove.waitFor({ state: 'detached', ...Wait });
        expect(last('projectTemplates:state').projectTemplates).toEqual([]);
    });

    it('edits the MIDI routing of a port and the audio channel pairs', async () => {
        const remote = page.getByRole('checkbox', { name: 'Stage Keys (midi input): remote' });
        await remote.waitFor(Wait);
        expect(await page.getByRole('checkbox', { name: 'Stage Keys (midi input): tracks' }).isChecked()).toBe(true);
        await remote.check();
        const routing = () => last('preferencesState').midiInputRouting;
        await expect.poll(routing, Wait).toEqual([{ name: 'Stage Keys', track: true, sync: false, remote: true }]);
        await page.getByRole('checkbox', { name: 'Stage Keys (midi input): tracks' }).uncheck();
        await expect.poll(routing, Wait).toEqual([{ name: 'Stage Keys', track: false, sync: false, remote: true }]);
        expect(last('preferencesState').midiOutputRouting).toEqual([]);
        await expect.poll(() => remote.isChecked(), Wait).toBe(true);

        // The dummy server's device has two channels each way: one pair on either side.
        const config = last('audioConfig');
        expect(config.maxOutputChannels).toBeGreaterThanOrEqual(2);
        const mono = page.getByRole('checkbox', { name: 'Outputs 1/2 as two mono channels' });
        const wasOn = ((config.enabledOutputMonoPairs as number[]) ?? []).includes(0);
        expect(await mono.isChecked()).toBe(wasOn);
        const applied = acked('setAudioMidiState').length;
        await mono.setChecked(!wasOn);
        await Until(() => acked('setAudioMidiState').length > applied, 'the channel change sent');
        expect(acked('setAudioMidiState').pop()).toMatchObject({ ok: true, queuedCommandCount: 1 });
        const sent = wire.sent.filter((f) => f.type === 'setAudioMidiState').pop()!;
        expect(sent.enabledOutputMonoPairs).toEqual(wasOn ? [] : [0]);
        await Until(() => ((last('audioConfig').enabledOutputMonoPairs as number[]) ?? []).includes(0) === !wasOn, 'the output pair switched');
        await expect.poll(() => mono.isChecked(), Wait).toBe(!wasOn);
        await mono.setChecked(wasOn);
        await Until(() => ((last('audioConfig').enabledOutputMonoPairs as number[]) ?? []).includes(0) === wasOn, 'the output pair switched back');
        expect(pageErrors).toEqual([]);
    });

    it('starts a new session from the template chosen for new sessions', async () => {
        // A track renamed in the project tells the template's sessions apart from others.
        const first = (last('sessionInit').tracks as { internalTrackId: number; name: string }[])[0];
        wire.inject({ type: 'setTrackName', requestId: 'rename-for-template', trackId: first.internalTrackId, name: 'Template Bass' });
        await page.locator('.track-name', { hasText: 'Template Bass' }).first().waitFor({ state: 'attached', ...Wait });
        await page.getByRole('textbox', { name: 'Template name' }).fill('Bass set');
        const adds = acked('projectTemplates:addCurrent').length;
        await page.getByRole('button', { name: 'Add this project as a template' }).click();
        // The project has its file since the template test above saved it: no save dialog this time.
        await Until(() => acked('projectTemplates:addCurrent').length > adds, 'the template added');
        const template = String(acked('projectTemplates:addCurrent').pop()!.path);

        // Empty first: a new session then has only its return tracks.
        await page.getByRole('combobox', { name: 'New sessions start' }).selectOption('EMPTY');
        await Until(() => last('preferencesState').initSongMode === 'EMPTY', 'empty new sessions');
        await page.getByRole('combobox', { name: 'Template of new sessions' }).waitFor({ state: 'detached', ...Wait });
        let sessions = wire.of('sessionInit').length;
        await NewSession();
        const playing = (d: Frame) => (d.tracks as { contentType: number }[]).filter((t) => t.contentType !== ReturnTrack);
        await Until(() => wire.of('sessionInit').slice(sessions).some((d) => d.fullReset === true && playing(d).length === 0), 'an empty session');

        await page.getByRole('combobox', { name: 'New sessions start' }).selectOption('TEMPLATE');
        const chooser = page.getByRole('combobox', { name: 'Template of new sessions' });
        await chooser.waitFor(Wait);
        await chooser.selectOption(template);
        await Until(() => last('preferencesState').initSongMode === 'TEMPLATE' && last('preferencesState').templatePath === template, 'the template chosen');
        sessions = wire.of('sessionInit').length;
        await NewSession();
        await Until(() => wire.of('sessionInit').slice(sessions).some((d) => (d.tracks as { name: string }[]).some((t) => t.name === 'Template Bass')), 'a session from the template');

        // That session is untitled: Ctrl+S asks where to save it, and the template stays as it was.
        await expect.poll(() => page.locator('.project-title .project-name').textContent(), Wait).toBe('Untitled');
        const kept = readFileSync(template);
        await page.keyboard.press('Control+s');
        const saveAs = page.getByRole('dialog', { name: 'Save project as' });
        await saveAs.waitFor(Wait);
        await saveAs.getByRole('button', { name: 'Cancel', exact: true }).click();
        await saveAs.waitFor({ state: 'detached', ...Wait });
        expect(readFileSync(template).equals(kept)).toBe(true);
        expect(pageErrors).toEqual([]);
    });

    /** Starts a new session; over unsaved work the program asks first, and the work is let go. */
    async function NewSession(): Promise<void> {
        const questions = wire.of('unsavedProjectTransitionPrompt').length;
        const acks = acked('newProject').length;
        await page.getByRole('button', { name: 'Start a new session' }).click();
        await Until(() => wire.of('unsavedProjectTransitionPrompt').length > questions || acked('newProject').length > acks, 'the new session or the question');
        if (wire.of('unsavedProjectTransitionPrompt').length > questions) await page.getByRole('button', { name: "Don't save" }).click();
        await Until(() => acked('newProject').length > acks, 'the new session');
        expect(acked('newProject').pop()).toMatchObject({ ok: true });
    }

    it('starts a new project from the app menu, which also offers to quit', async () => {
        await page.getByRole('button', { name: 'App menu' }).click();
        await page.getByRole('menuitem', { name: 'Quit Quillvar' }).waitFor(Wait);
        const questions = wire.of('unsavedProjectTransitionPrompt').length;
        const acks = acked('newProject').length;
        await page.getByRole('menuitem', { name: 'New project' }).click();
        await Until(() => wire.of('unsavedProjectTransitionPrompt').length > questions || acked('newProject').length > acks, 'the new project or the question');
        if (wire.of('unsavedProjectTransitionPrompt').length > questions) await page.getByRole('button', { name: "Don't save" }).click();
        await Until(() => acked('newProject').length > acks, 'the new project');
        expect(acked('newProject').pop()).toMatchObject({ ok: true });
        expect(pageErrors).toEqual([]);
    });

    it('shows the About box from the app menu', async () => {
        await page.getByRole('button', { name: 'App menu' }).click();
        await page.getByRole('menuitem', { name: 'About' }).click();
        const about = page.getByRole('alertdialog', { name: 'About this software' });
        await about.waitFor(Wait);
        expect(await about.locator('.program-dialog-text').textContent()).toMatch(/^Quillvar \d+\.\d+\.\d+ /);
        await page.keyboard.press('Escape');
        await about.waitFor({ state: 'detached', ...Wait });
        expect(pageErrors).toEqual([]);
    });
});
