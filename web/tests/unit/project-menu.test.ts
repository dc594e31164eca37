// The project load's progress and replies as the page follows them, and the window commands of the
// app menu and its keys.

import { describe, expect, it } from 'vitest';
import { Notices } from '../../src/app/notices';
import type { InboundMessage } from '../../src/bridge/protocol';
import { InstallKeyboard } from '../../src/ui/keyboard';
import { ProjectLoad, ProjectLoadReplyTimeoutMs, type ProjectProgress } from '../../src/app/project-load';
import { SendShellCommand, ShellCommandForKey, ShellCommands } from '../../src/app/shell-commands';
import { FakeRequester } from './fakes';
import { MountGrid } from './grid-mount';
import { SessionDoc } from './fixtures';

function Setup() {
    const link = new FakeRequester();
    const notices = new Notices();
    const load = new ProjectLoad(link, notices);
    const seen: ProjectProgress[] = [];
    load.subscribe((p) => seen.push(p));
    return { link, notices, load, seen };
}

const Row = (label: string, progress: number, visible: boolean) => ({ type: 'projectOperation', operation: 'load', label, progress, visible });

describe('a project load', () => {
    it('asks for the file by path, or for the open dialog without one, and loads the file chosen there', async () => {
        const { link, load } = Setup();
        await load.load('/songs/set.qvp');
        expect(link.last()).toEqual({ type: 'projectLoad', fields: { filepath: '/songs/set.qvp' } });
        expect(link.replyTimeouts[0]).toBe(ProjectLoadReplyTimeoutMs);
        await load.load();
        expect(link.last()).toEqual({ type: 'projectLoad', fields: {} });
        load.handle({ type: 'projectLoadSelected', filepath: '/songs/chosen.qvp' });
        expect(link.last()).toEqual({ type: 'projectLoad', fields: { filepath: '/songs/chosen.qvp' } });
    });

    it('follows the rows of the load, and keeps the reason of a refusal readable', () => {
        const { notices, load, seen } = Setup();
        load.handle(Row('Loading project…', 0.12, true));
        load.handle({ type: 'projectOperation', operation: 'save', label: 'Saving…', progress: 0.5, visible: true });
        load.handle(Row('Loading project…', 7, true));
        expect(seen.slice(1)).toEqual([
            { visible: true, label: 'Loading project…', progress: 0.12 },
            { visible: true, label: 'Loading project…', progress: 1 },
        ]);
        load.handle(Row('Project load rejected: invalidTotalScenes', 1, false));
        expect(load.current).toEqual({ visible: false, label: '', progress: 0 });
        expect(notices.current.map((n) => [n.kind, n.text])).toEqual([['refusal', 'Project load rejected: invalidTotalScenes']]);
        // A cancelled load says nothing once its overlay closes.
        load.handle(Row('Loading project…', 0.3, true));
        load.handle(Row('Project load cancelled', 0, false));
        expect(load.current).toEqual({ visible: false, label: '', progress: 0 });
        expect(notices.current).toHaveLength(1);
        load.handle({ type: 'projectLoaded', filepath: '/songs/set.qvp' });
        expect(notices.current.map((n) => n.text)).toContain('Loaded set.qvp');
    });
});

describe('the window commands', () => {
    it('sends each as the program identifier, and the keys of the menu send theirs', async () => {
        const link = new FakeRequester();
        await SendShellCommand(link, 40013);
        expect(link.last()).toEqual({ type: 'shellCommand', fields: { id: 40013 } });
        expect(ShellCommands.map((c) => c.id).sort()).toEqual([40005, 40006, 40007, 40008, 40009, 40010, 40012, 40013, 40014, 40015, 40016, 40017]);
        const key = (code: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }>) =>
            ShellCommandForKey({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, code, ...mods })?.id ?? null;
        expect(key('Digit1', { ctrlKey: true, altKey: true })).toBe(40012);
        expect(key('Digit4', { metaKey: true, altKey: true })).toBe(40015);
        expect(key('Backspace', { ctrlKey: true, altKey: true })).toBe(40016);
        expect(key('KeyR', { ctrlKey: true, altKey: true })).toBe(40007);
        expect(key('Digit1', { ctrlKey: true })).toBeNull();
        expect(key('Digit1', { ctrlKey: true, altKey: true, shiftKey: true })).toBeNull();
        expect(key('KeyQ', { ctrlKey: true, altKey: true })).toBeNull();
    });
});

describe('Ctrl+Alt+M', () => {
    it('moves the focused track on to its next MIDI output mode, 3 going back to 0', () => {
        const { store, link, actions, grid, dispose } = MountGrid();
        const uninstall = InstallKeyboard(document, grid, actions);
        const doc = SessionDoc();
        store.apply({ ...doc, tracks: [{ ...doc.tracks[0], midiOutputMode: 3 }, doc.tracks[1]] } as unknown as InboundMessage);
        const press = (init: KeyboardEventInit) => document.body.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, ...init }));
        press({ key: 'm', code: 'KeyM', ctrlKey: true, altKey: true });
        expect(link.requests).toEqual([{ type: 'setTrackMidiOutputMode', fields: { trackId: 11, mode: 0 } }]);
        press({ key: 'M', code: 'KeyM', ctrlKey: true, altKey: true, shiftKey: true });
        expect(link.requests.length).toBe(1);
        uninstall();
        dispose();
    });
});
