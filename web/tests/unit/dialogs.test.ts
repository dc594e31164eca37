import { describe, expect, it } from 'vitest';

import {
    DialogFoldersKey,
    DialogHost,
    EscapeAnswer,
    MatchesFilter,
    ParseDialogShow,
    VisibleEntries,
    WithDefaultExtension,
    type BrowserEntry,
    type DialogModel,
} from '../../src/app/dialog-host';
import { ProjectActions } from '../../src/app/project-actions';
import type { JsonObject } from '../../src/bridge/protocol';
import { FakeRequester } from './fakes';

class FakeLink extends FakeRequester {
    private readonly messageListeners: ((m: JsonObject & { type: string }) => void)[] = [];
    private readonly openListeners: (() => void)[] = [];
    onMessage(listener: (m: JsonObject & { type: string }) => void): () => void {
        this.messageListeners.push(listener);
        return () => undefined;
    }
    onOpen(listener: () => void): () => void {
        this.openListeners.push(listener);
        return () => undefined;
    }
    deliver(message: JsonObject & { type: string }): void {
        for (const l of this.messageListeners) l(message);
    }
    open(): void {
        for (const l of this.openListeners) l();
    }
}

const Show = { type: 'dialog:show', dialogId: 3, kind: 'messageBox', title: 'Question', text: 'Go on?', buttons: 'yesNoCancel', defaultButton: 'no' };

describe('the dialogs the program asks for', () => {
    it('reads what a dialog shows, with safe fallbacks', () => {
        const box = ParseDialogShow(Show)!;
        expect(box.buttons).toEqual(['yes', 'no', 'cancel']);
        expect(box.defaultButton).toBe('no');
        const picker = ParseDialogShow({ type: 'dialog:show', dialogId: 4, kind: 'saveFile', filters: [{ name: 'All', pattern: '*.*' }, 5], buttons: 'weird', defaultButton: 'yes' })!;
        expect(picker.filters).toEqual([{ name: 'All', pattern: '*.*' }]);
        expect(picker.buttons).toEqual(['ok']);
        expect(picker.defaultButton).toBe('ok');
        expect(ParseDialogShow({ type: 'dialog:show', dialogId: 'x', kind: 'messageBox' })).toBeNull();
        expect(ParseDialogShow({ type: 'dialog:show', dialogId: 1, kind: 'format' })).toBeNull();
    });

    it('answers Escape only where a box can be dismissed', () => {
        expect(EscapeAnswer(['ok'])).toBe('ok');
        expect(EscapeAnswer(['ok', 'cancel'])).toBe('cancel');
        expect(EscapeAnswer(['yes', 'no', 'cancel'])).toBe('cancel');
        expect(EscapeAnswer(['yes', 'no'])).toBeNull();
    });

    it('filters entries and names as the pickers show them', () => {
        const cases: [string, string, boolean][] = [
            ['take.WAV', '*.wav;*.flac;*.mp3', true],
            ['take.flac', '*.wav;*.flac;*.mp3', true],
            ['take.wav.txt', '*.wav', false],
            ['notes', '*.*', true],
            ['song.qvp', '*.qvp;*.qvsong;*.json;*.xml', true],
        ];
        for (const [name, pattern, expected] of cases) expect(MatchesFilter(name, pattern), `${name} ${pattern}`).toBe(expected);
        const entries: BrowserEntry[] = [
            { name: 'Samples', path: '/m/Samples', isDir: true, extension: '' },
            { name: 'a.wav', path: '/m/a.wav', isDir: false, extension: '.wav' },
            { name: 'b.mid', path: '/m/b.mid', isDir: false, extension: '.mid' },
        ];
        expect(VisibleEntries(entries, 'openFile', '*.wav').map((e) => e.name)).toEqual(['Samples', 'a.wav']);
        expect(VisibleEntries(entries, 'pickFolder', '').map((e) => e.name)).toEqual(['Samples']);
        expect(WithDefaultExtension('live', 'qvp')).toBe('live.qvp');
        expect(WithDefaultExtension('live.json', 'qvp')).toBe('live.json');
        expect(WithDefaultExtension('.hidden', 'qvp')).toBe('.hidden.qvp');
        expect(WithDefaultExtension('dir.v2/live', 'qvp')).toBe('dir.v2/live.qvp');
    });

    it('keeps the open dialogs, answers them and lets the program withdraw them', async () => {
        const link = new FakeLink();
        const host = new DialogHost(link);
        const seen: (readonly DialogModel[])[] = [];
        host.subscribe((open) => seen.push(open));
        link.deliver(Show);
        link.deliver(Show);
        link.deliver({ type: 'dialog:show', dialogId: 4, kind: 'pickFolder', folder: '/home' });
        expect(host.open.map((d) => d.id)).toEqual([3, 4]);

        link.answer = (type) => ({ ok: false, type, code: 'invalidAnswer' });
        await host.answerButton(3, 'yes');
        expect(link.last()).toEqual({ type: 'dialog:answer', fields: { dialogId: 3, button: 'yes' } });
        expect(host.open.length).toBe(2);
        link.answer = (type) => ({ ok: true, type });
        await host.answerButton(3, 'no');
        expect(host.open.map((d) => d.id)).toEqual([4]);

        link.deliver({ type: 'dialog:close', dialogId: 4 });
        expect(host.open).toEqual([]);
        link.deliver(Show);
        link.open();
        expect(host.open).toEqual([]);
        expect(seen.length).toBeGreaterThan(4);
    });

    it('lists one folder at a time and asks again when the reply is for another folder', async () => {
        const link = new FakeLink();
        const replies = [
            { type: 'browser:dir', path: '/other', parentPath: '/', entries: [] },
            { type: 'browser:dir', path: '/music', parentPath: '/', entries: [{ name: 'a.wav', path: '/music/a.wav', isDir: false, sizeBytes: 4, extension: '.wav' }] },
        ];
        link.answer = (type) => ({ ok: true, type, reply: replies.shift() as JsonObject & { type: string } });
        const host = new DialogHost(link);
        const listing = await host.list(' /music ');
        expect(link.requests.map((r) => r.fields.path)).toEqual([' /music ', ' /music ']);
        expect(listing.path).toBe('/music');
        expect(listing.entries[0]).toEqual({ name: 'a.wav', path: '/music/a.wav', isDir: false, sizeBytes: 4, extension: '.wav' });
        link.answer = (type) => ({ ok: true, type, reply: { type: 'browser:dir', path: '', parentPath: '', entries: [], error: 'Missing path' } });
        expect((await host.list('')).error).toBe('Missing path');
    });

    it('opens each kind of file where the last one was chosen, else in the project\'s folder', async () => {
        const saved = new Map<string, string>();
        const storage = { getItem: (k: string) => saved.get(k) ?? null, setItem: (k: string, v: string) => void saved.set(k, v) };
        let projectFolder = '';
        const link = new FakeLink();
        const host = new DialogHost(link, { projectFolder: () => projectFolder, storage });
        const Picker = (dialogId: number, kind: string, pattern: string) => ({
            type: 'dialog:show', dialogId, kind, title: `Pick ${dialogId}`, folder: '/root', filters: pattern ? [{ name: 'Files', pattern }] : [],
        });
        const open = (m: JsonObject & { type: string }) => {
            link.deliver(m);
            return host.open.find((d) => d.id === m.dialogId)!;
        };
        expect(host.startFolders(open(Picker(1, 'openFile', '*.wav;*.flac')))).toEqual(['/root']);
        projectFolder = '/sets/gig';
        expect(host.startFolders(host.open[0])).toEqual(['/sets/gig', '/root']);

        await host.answerPath(1, '/samples/drums/kick.wav');
        // The same files in another dialog (a save, other words for the same patterns) share the folder.
        expect(host.startFolders(open(Picker(2, 'saveFile', '*.FLAC;*.wav;*.*')))).toEqual(['/samples/drums', '/sets/gig', '/root']);
        expect(host.startFolders(open(Picker(3, 'openFile', '*.mid')))).toEqual(['/sets/gig', '/root']);
        await host.answerPath(4, '/nowhere/else.mid');
        link.answer = (type) => ({ ok: false, type, code: 'invalidAnswer' });
        await host.answerPath(3, '/refused/a.mid');
        link.answer = (type) => ({ ok: true, type });
        expect(host.startFolders(host.open.find((d) => d.id === 3)!)).toEqual(['/sets/gig', '/root']);
        await host.answerPath(3, '/midi/a.mid');
        await host.answerPath(open(Picker(5, 'pickFolder', '')).id, '/exports/today');

        // A page opened later remembers them, and looks into the storage only once a picker asks:
        // the browser's first look there waits on the disk while the page opens.
        let reads = 0;
        const later = new DialogHost(new FakeLink(), { projectFolder: () => '', storage: { ...storage, getItem: (k: string) => (reads++, storage.getItem(k)) } });
        expect(reads).toBe(0);
        const model = (m: object) => ParseDialogShow(m as JsonObject)!;
        expect(later.startFolders(model(Picker(6, 'openFile', '*.mid')))).toEqual(['/midi', '/root']);
        expect(later.startFolders(model(Picker(5, 'pickFolder', '')))).toEqual(['/exports/today', '/root']);
        expect(later.startFolders(model(Picker(7, 'pickFolder', '')))).toEqual(['/root']);
        expect(reads).toBe(1);
        // A storage that holds something else is ignored, not trusted.
        saved.set(DialogFoldersKey, '["/x"]');
        expect(new DialogHost(new FakeLink(), { storage }).startFolders(model(Picker(6, 'openFile', '*.mid')))).toEqual(['/root']);
    });

    it('asks the program for a project file and for a folder to convert', () => {
        const link = new FakeLink();
        const project = new ProjectActions(link);
        project.openProject();
        expect(link.last()).toEqual({ type: 'projectLoad', fields: {} });
        void project.convertProjects();
        expect(link.last()).toEqual({ type: 'shellCommand', fields: { id: 40010 } });
    });
});
