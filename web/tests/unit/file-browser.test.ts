import { describe, expect, it } from 'vitest';

import { BrowserRefusal, CellImportRefusal, FileBrowser, FolderOf } from '../../src/app/file-browser';
import type { BrowserEntry, BrowserListing } from '../../src/app/dialog-host';
import { Notices } from '../../src/app/notices';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';
import type { SceneModel, TrackModel } from '../../src/session/session-store';

const file = (name: string): BrowserEntry => ({ name, path: `/music/${name}`, isDir: false, extension: name.slice(name.lastIndexOf('.')) });
const folder = (name: string): BrowserEntry => ({ name, path: `/music/${name}`, isDir: true, extension: '' });
const audioTrack = { ref: 't1', internalId: 11, name: 'Drums', contentType: 0 } as TrackModel;
const midiTrack = { ref: 't4', internalId: 14, name: 'Keys', contentType: 1 } as TrackModel;
const scene = { id: 'sc2', index: 1, name: 'Verse' } as SceneModel;

class FakeLink {
    readonly requests: { type: string; fields: JsonObject }[] = [];
    answer: (type: string) => RequestOutcome = (type) => ({ ok: true, type, reply: { type: 'ack', ok: true } });
    request(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
        this.requests.push({ type, fields });
        return Promise.resolve(this.answer(type));
    }
}

const listing = (path: string, entries: BrowserEntry[]): BrowserListing => ({ path, parentPath: FolderOf(path), entries, truncated: false, error: '' });

describe('the file browser', () => {
    it.each([
        ['/music/set.qvp', '/music'],
        ['/set.qvp', '/'],
        ['set.qvp', '/'],
    ])('starts in the folder of %s: %s', (path, expected) => {
        expect(FolderOf(path)).toBe(expected);
    });

    it.each([
        [file('loop.WAV'), audioTrack, ''],
        [file('riff.mid'), midiTrack, ''],
        [file('riff.mid'), audioTrack, 'a MIDI file goes on a MIDI track'],
        [file('loop.flac'), midiTrack, 'a MIDI track takes MIDI files (.mid)'],
        [file('notes.txt'), audioTrack, 'Quillvar imports WAV, FLAC and MP3 audio and MIDI files'],
        [folder('Loops'), audioTrack, 'a folder cannot go into a cell'],
    ])('takes %o into a cell of %o only when it fits (%s)', (entry, track, why) => {
        expect(CellImportRefusal(entry, track)).toBe(why);
    });

    it('imports the entry under the cursor into the chosen cell by the track id, and says why the program refused', async () => {
        const link = new FakeLink();
        const notices = new Notices();
        let cell: { track: TrackModel; scene: SceneModel } | null = null;
        const browser = new FileBrowser(link, { list: (p) => Promise.resolve(listing(p, [folder('Loops'), file('loop.wav'), file('riff.mid')])) }, notices, () => cell);
        await browser.open('/music');
        browser.moveCursor(1);
        expect((await browser.importToCell()).ok).toBe(false);
        cell = { track: audioTrack, scene };
        await browser.activate();
        expect(link.requests).toEqual([{ type: 'browser:importToCell', fields: { path: '/music/loop.wav', trackId: 11, sceneId: 'sc2' } }]);
        link.answer = (type) => ({ ok: false, type, code: '', reply: { type: 'ack', ok: false, pathValid: false, targetValid: true } });
        await browser.importToCell();
        browser.moveCursor(0);
        await browser.activate();
        expect(browser.current.path).toBe('/music/Loops');
        expect(notices.current.map((n) => n.text)).toEqual([
            'Import into the cell refused: choose a cell in the grid first.',
            'Importing loop.wav into Drums, Verse.',
            'Import into the cell (loop.wav into Drums, Verse) refused: the file is not there any more.',
        ]);
    });

    it('goes up to the parent with the cursor on the folder it left', async () => {
        const lists: string[] = [];
        const browser = new FileBrowser(new FakeLink(), {
            list: (p) => {
                lists.push(p);
                return Promise.resolve(p === '/music' ? listing(p, [folder('A'), folder('Loops')]) : listing(p, []));
            },
        }, new Notices(), () => null);
        await browser.open('/music/Loops');
        await browser.up();
        expect(lists).toEqual(['/music/Loops', '/music']);
        expect(browser.entry?.name).toBe('Loops');
    });

    it('tells the flags of a browser reply in words', () => {
        const of = (reply: JsonObject): RequestOutcome => ({ ok: false, type: 'x', code: '', reply: { type: 'ack', ...reply } });
        expect(BrowserRefusal(of({ targetValid: false, pathValid: true }))).toBe('that cell is not one the engine knows');
        expect(BrowserRefusal(of({ error: 'queueUnavailableOrFull', pathValid: true, targetValid: true }))).toBe('the file could not be read for that track, or the engine is busy');
        const words = 'the file needs 230 MiB of memory once decoded; 272 MiB are free, of which 256 MiB are kept for the rest of the system';
        expect(BrowserRefusal(of({ error: 'insufficientMemory', message: words, pathValid: true, targetValid: true }))).toBe(words);
        expect(BrowserRefusal(of({ error: 'insufficientMemory', pathValid: true }))).toBe('there is not enough free memory for the decoded file');
    });
});
