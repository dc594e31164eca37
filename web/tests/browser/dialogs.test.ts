// The program's dialogs drawn by the page, against the real program (QUILLVAR_BIN): Ctrl+O
// brings up the program's load-project picker, which browses this machine's folders and is answered
// from the keyboard; the chosen project replaces the session. Ctrl+Shift+O (convert projects) asks for a folder
// and then asks a question in a message box, answered with the keyboard too. The mock does not
// speak the dialog messages, so it is not a target here. Skipped without Chromium.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { Wait } from './wire';

const Project = {
    AudioClips: [],
    AudioTracks: [
        { Id: 0, Name: 'Loaded', ContentType: 0, QuantizeMode: 1, Volume: 0.7, AudioOutputChannels: 'master', Scenes: [{ Id: 0, Layers: [] }, { Id: 1, Layers: [] }] },
    ],
    Master: { Volume: 1.0, ReturnLevels: [1.0, 1.0, 1.0, 1.0] },
    MetroBPM: 120.0,
    SceneNames: ['First', 'Second'],
    SongName: 'Loaded Song',
    TotalScenes: 2,
    TotalTracks: 1,
};

describe.skipIf(!haveChromium || !process.env.QUILLVAR_BIN)('the program asks through dialogs the page draws', () => {
    let folder: string;
    const session = UseProgramPage({
        scratch: ['quillvar-dialogs-'],
        setUp: ({ scratch }) => {
            folder = scratch[0];
            mkdirSync(path.join(folder, 'Sets'));
            writeFileSync(path.join(folder, 'Sets', 'song.qvp'), JSON.stringify(Project, null, 4));
            writeFileSync(path.join(folder, 'Sets', 'notes.txt'), 'not a project');
        },
    });
    const pageErrors = session.pageErrors;
    // Set once the block's beforeAll has run.
    let page: Page;

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
    });

    it('opens a project chosen in the program\'s file picker', async () => {
        await page.locator('.keys').click();
        await page.keyboard.press('Control+o');
        const dialog = page.getByRole('dialog', { name: 'Load project' });
        await dialog.waitFor(Wait);
        // The picker starts in a folder of the machine and lists it.
        await expect.poll(() => dialog.getByRole('textbox', { name: 'Folder', exact: true }).inputValue(), Wait).not.toBe('');
        expect(await dialog.getByRole('combobox', { name: 'File type' }).locator('option').allTextContents()).toEqual([
            'Quillvar project (*.qvp;*.qvsong;*.json;*.xml)',
            'All files (*.*)',
        ]);

        // Type the folder's parent, then walk into the folder from the list with the keyboard.
        await dialog.getByRole('textbox', { name: 'Folder', exact: true }).fill(folder);
        await dialog.getByRole('textbox', { name: 'Folder', exact: true }).press('Enter');
        const list = dialog.getByRole('listbox');
        await list.getByRole('option', { name: 'Sets, folder' }).waitFor(Wait);
        await list.focus();
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        await list.getByRole('option', { name: 'song.qvp' }).waitFor(Wait);
        // Only projects are offered until the filter says otherwise.
        expect(await list.locator('.picker-name').allTextContents()).toEqual(['song.qvp']);
        await dialog.getByRole('combobox', { name: 'File type' }).selectOption({ index: 1 });
        await list.getByRole('option', { name: 'notes.txt' }).waitFor(Wait);
        await dialog.getByRole('combobox', { name: 'File type' }).selectOption({ index: 0 });

        // A name that is not in the folder is refused by the page before the program sees it.
        await dialog.getByRole('textbox', { name: 'File name', exact: true }).fill('missing.qvp');
        await dialog.getByRole('textbox', { name: 'File name', exact: true }).press('Enter');
        await dialog.getByRole('alert').filter({ hasText: 'File not found: missing.qvp' }).waitFor(Wait);

        // A full path is the program's to check: it refuses a missing file and the picker stays up.
        const elsewhere = path.join(folder, 'gone', 'song.qvp');
        await dialog.getByRole('textbox', { name: 'File name', exact: true }).fill(elsewhere);
        await dialog.getByRole('button', { name: 'Open', exact: true }).click();
        await dialog.getByRole('alert').filter({ hasText: `This path cannot be used: ${elsewhere} (the file does not exist)` }).waitFor(Wait);

        await list.focus();
        await page.keyboard.press('Home');
        expect(await list.getByRole('option', { name: 'song.qvp' }).getAttribute('aria-selected')).toBe('true');
        await page.keyboard.press('Enter');
        await dialog.waitFor({ state: 'detached', ...Wait });
        // The project's one track replaces the startup session's (the return tracks come with every session).
        const ordinary = async () => (await page.locator('.track-name').allTextContents()).filter((n) => !n.startsWith('Return FX'));
        await expect.poll(ordinary, Wait).toEqual(['Loaded']);
    });

    it('asks for a folder and a question, answered from the keyboard', async () => {
        await page.locator('.keys').click();
        await page.keyboard.press('Control+Shift+O');
        const picker = page.getByRole('dialog', { name: 'Select a folder to search for XML files' });
        await picker.waitFor(Wait);
        await picker.getByRole('textbox', { name: 'Folder', exact: true }).fill(path.join(folder, 'Sets'));
        await picker.getByRole('textbox', { name: 'Folder', exact: true }).press('Enter');
        // A folder picker lists folders only.
        await expect.poll(() => picker.getByRole('listbox').getByRole('option').count(), Wait).toBe(0);
        await expect.poll(() => picker.getByRole('textbox', { name: 'Folder', exact: true }).inputValue(), Wait).toBe(path.join(folder, 'Sets'));
        await picker.getByRole('button', { name: 'Choose folder' }).click();

        const question = page.getByRole('alertdialog', { name: 'Include subfolders' });
        await question.waitFor(Wait);
        expect(await question.getAttribute('aria-modal')).toBe('true');
        await expect.poll(() => page.evaluate(() => document.activeElement?.textContent), Wait).toBe('Yes');
        // Tab stays in the box; Space on a button presses it and does not start the transport.
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Yes');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Space');

        const summary = page.getByRole('alertdialog', { name: 'Batch conversion' });
        await summary.waitFor(Wait);
        expect(await summary.locator('.program-dialog-text').textContent()).toBe('No XML files were found to convert.');
        await page.keyboard.press('Escape');
        await summary.waitFor({ state: 'detached', ...Wait });
        expect(pageErrors).toEqual([]);
    });
});
