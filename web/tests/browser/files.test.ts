// The file browser panel and MIDI files against the real program (tests/browser/run-program.mjs): the
// panel lists a folder as the program does, moves by keys, imports an audio file into the grid's
// focused cell and a MIDI file into a MIDI track's cell, adds to the clip pool, opens and reveals
// through the desktop (recorded by the program instead of started), goes up, and says when a folder
// does not exist; "Import audio file…" uploads a file of this computer and imports it; a MIDI file
// dropped on a MIDI track's cell becomes a MIDI layer. Skipped against the mock and without Chromium.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DropFile, haveChromium, ToneWav } from './harness';
import { UseProgramPage } from './program-page';
import { StartTarget } from './target';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

/** A Standard MIDI File of one track: middle C for a quarter note at 96 ticks per quarter. */
function MidiFile(): Buffer {
    const events = Buffer.from([0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xff, 0x2f, 0x00]);
    const header = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96]);
    const track = Buffer.alloc(8);
    track.write('MTrk', 0, 'latin1');
    track.writeUInt32BE(events.length, 4);
    return Buffer.concat([header, track, events]);
}

describe.skipIf(!haveChromium || !forProgram)('the file browser and MIDI files against the program', () => {
    let folder = '';
    let openLog = '';
    const session = UseProgramPage({
        scratch: ['quillvar-files-'],
        setUp: ({ scratch }) => {
            folder = scratch[0];
            mkdirSync(path.join(folder, 'Loops'));
            // Out of the listed folder's own entries.
            openLog = path.join(folder, 'Loops', 'opened.txt');
            writeFileSync(path.join(folder, 'tone.wav'), ToneWav());
            writeFileSync(path.join(folder, 'riff.mid'), MidiFile());
            writeFileSync(path.join(folder, 'notes.txt'), 'not audio');
        },
        start: () => StartTarget(undefined, 0, { env: { QUILLVAR_TEST_OPEN_LOG: openLog } }),
    });
    const wire = session.wire;
    let page: Page;
    const view = () => page.locator('#view-files');
    const list = () => view().getByRole('listbox', { name: 'Files' });
    const chosen = () => list().locator('[aria-selected="true"]');
    const reply = (type: string) => {
        const request = wire.sent.filter((f) => f.type === type).pop();
        return request ? wire.replyTo(request) : undefined;
    };
    const hasLayer = (trackRef: string, sceneId: string) =>
        wire.of('sceneLayersChanged').some((f: Frame) => f.trackId === trackRef && f.sceneId === sceneId && Array.isArray(f.layers) && f.layers.length > 0);
    const focusCell = async (row: number, col: number) => {
        await page.getByRole('tab', { name: 'Session' }).click();
        await page.locator(`.cell-fire[data-row="${row}"][data-col="${col}"]`).focus();
        await page.getByRole('tab', { name: 'Files' }).click();
    };
    const showFolder = async (where: string) => {
        const input = view().getByRole('textbox', { name: 'Folder', exact: true });
        await input.fill(where);
        await input.press('Enter');
    };

    beforeAll(async () => {
        page = session.page;
        await page.locator('.overlay').waitFor({ state: 'hidden', ...Wait });
        await page.getByRole('tab', { name: 'Files' }).click();
        await Until(() => wire.sent.some((f) => f.type === 'browser:getState'), 'the starting folder asked for');
    });

    it('lists a folder as the program does and imports an audio file into the focused cell by keys', async () => {
        await focusCell(0, 0);
        await showFolder(folder);
        await expect.poll(() => list().getByRole('option').allInnerTexts(), Wait).toHaveLength(4);
        const names = await list().locator('.file-browser-name').allInnerTexts();
        // Folders first, then files by their bytes: what the program sent, in its order.
        expect(names).toEqual(['Loops/', 'notes.txt', 'riff.mid', 'tone.wav']);
        const cellName = await view().locator('.file-browser-target').innerText();
        expect(cellName).toMatch(/^Imports go into .+\.$/);

        await chosen().focus();
        await page.keyboard.press('End');
        await expect.poll(() => chosen().locator('.file-browser-name').textContent(), Wait).toBe('tone.wav');
        await page.keyboard.press('Enter');
        await Until(() => reply('browser:importToCell') !== undefined, 'the import answer');
        expect(wire.sent.find((f) => f.type === 'browser:importToCell')).toMatchObject({ path: path.join(folder, 'tone.wav'), sceneId: 'sc1' });
        expect(reply('browser:importToCell')).toMatchObject({ ok: true, pathValid: true, targetValid: true });
        await Until(() => hasLayer('t1', 'sc1'), 'the layer in the first cell');

        await page.keyboard.press('p');
        await Until(() => reply('browser:addToClipsPool') !== undefined, 'the pool answer');
        expect(reply('browser:addToClipsPool')).toMatchObject({ ok: true, path: path.join(folder, 'tone.wav'), pathValid: true });
    });

    it('opens a file with the desktop and shows it in the file manager', async () => {
        await chosen().focus();
        await page.keyboard.press('o');
        await Until(() => reply('browser:openExternal') !== undefined, 'the open answer');
        expect(reply('browser:openExternal')).toMatchObject({ ok: true, exists: true });
        await page.keyboard.press('e');
        await Until(() => reply('browser:revealInExplorer') !== undefined, 'the reveal answer');
        expect(reply('browser:revealInExplorer')).toMatchObject({ ok: true, exists: true });
        await Until(() => existsSync(openLog) && readFileSync(openLog, 'utf8').trim().split('\n').length === 2, 'both launches');
        expect(readFileSync(openLog, 'utf8').trim().split('\n')).toEqual([`xdg-open\t${path.join(folder, 'tone.wav')}`, `xdg-open\t${folder}`]);
    });

    it('puts a MIDI file only into a MIDI track, where it becomes a MIDI layer', async () => {
        await chosen().focus();
        await page.keyboard.press('ArrowUp');
        await expect.poll(() => chosen().locator('.file-browser-name').textContent(), Wait).toBe('riff.mid');
        // The focused cell is on an audio track: refused in words, nothing sent.
        await page.keyboard.press('Enter');
        await page.locator('.notice[data-kind="refusal"]', { hasText: 'a MIDI file goes on a MIDI track' }).waitFor(Wait);
        expect(wire.sent.filter((f) => f.type === 'browser:importToCell')).toHaveLength(1);

        // The startup session's fourth track holds MIDI.
        await focusCell(1, 3);
        await chosen().focus();
        await page.keyboard.press('Enter');
        await Until(() => wire.sent.filter((f) => f.type === 'browser:importToCell').length === 2 && reply('browser:importToCell') !== undefined, 'the MIDI import');
        expect(reply('browser:importToCell')).toMatchObject({ ok: true, sceneId: 'sc2' });
        await Until(() => hasLayer('t4', 'sc2'), 'the MIDI layer');
    });

    it('goes up with Backspace and says when a folder does not exist', async () => {
        await chosen().focus();
        await page.keyboard.press('Backspace');
        await expect.poll(() => view().getByRole('textbox', { name: 'Folder', exact: true }).inputValue(), Wait).toBe(path.dirname(folder));
        await expect.poll(() => chosen().getAttribute('data-path'), Wait).toBe(folder);

        await showFolder(path.join(folder, 'missing'));
        await view().getByRole('alert').filter({ hasText: 'La ruta no existe.' }).waitFor(Wait);
    });

    it('uploads an audio file of this computer and imports it into the focused cell', async () => {
        await focusCell(0, 1);
        await view().getByRole('button', { name: 'Import audio file…' }).waitFor(Wait);
        await view().getByLabel('Audio file to upload and import').setInputFiles({ name: 'upload.wav', mimeType: 'audio/wav', buffer: ToneWav(330) });
        await Until(() => reply('importAudioFile') !== undefined, 'the upload answer');
        const stored = reply('importAudioFile')!;
        expect(stored).toMatchObject({ ok: true, name: 'upload.wav' });
        expect(path.basename(String(stored.path))).toBe('upload.wav');
        await expect.poll(() => chosen().getAttribute('data-path'), Wait).toBe(stored.path);
        await Until(() => wire.sent.some((f) => f.type === 'browser:importToCell' && f.path === stored.path && wire.replyTo(f)?.ok === true), 'the uploaded file imported');
        await Until(() => hasLayer('t2', 'sc1'), 'the layer in the second track');
    });

    it('takes a MIDI file dropped on a MIDI track cell as a MIDI layer', async () => {
        await page.getByRole('tab', { name: 'Session' }).click();
        expect(await DropFile(page, '.cell[data-track="t4"][data-scene="sc3"]', 'drop.mid', MidiFile())).toBe(true);
        await Until(() => reply('addMidiClipFromDrop') !== undefined, 'the drop answer');
        expect(reply('addMidiClipFromDrop')).toMatchObject({ ok: true, trackId: 't4', sceneId: 'sc3', fileName: 'drop.mid' });
        await Until(() => hasLayer('t4', 'sc3'), 'the dropped MIDI layer');
        await page.locator('.cell[data-track="t4"][data-scene="sc3"]:not([data-state="empty"])').waitFor(Wait);
        expect(session.pageErrors).toEqual([]);
    });
});
