import { describe, expect, it } from 'vitest';

import {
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

    it('asks the program for a project file and for a folder to convert', () => {
        const link = new FakeLink();
        const project = new ProjectActions(link);
        project.openProject();
        expect(link.last()).toEqual({ type: 'projectLoad', fields: {} });
        void project.convertProjects();
        expect(link.last()).toEqual({ type: 'shellCommand', fields: { id: 40010 } });
    });
});
