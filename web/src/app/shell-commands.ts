// The window commands of the program's own menu, as the page's app menu and its shortcut keys send
// them: {"type": "shellCommand", "id": N}. The page replaces the native menu, so each command keeps
// the program's identifier. Page main thread.

import type { RequestOutcome } from '../bridge/connection';
import type { Requester } from './actions';

export interface ShellCommand {
    id: number;
    label: string;
    /** The shortcut as shown beside the label; empty when the command has none. */
    keys: string;
    /** The key (KeyboardEvent.code) pressed with Ctrl and Alt that sends the command. */
    code: string;
}

export const ShellCommands: readonly ShellCommand[] = [
    { id: 40012, label: 'Add track, quantise free', keys: 'Ctrl+Alt+1', code: 'Digit1' },
    { id: 40013, label: 'Add track, quantise one bar', keys: 'Ctrl+Alt+2', code: 'Digit2' },
    { id: 40014, label: 'Add track, quantise multi-bar', keys: 'Ctrl+Alt+3', code: 'Digit3' },
    { id: 40015, label: 'Add track, quantise slices', keys: 'Ctrl+Alt+4', code: 'Digit4' },
    { id: 40016, label: 'Delete the last track', keys: 'Ctrl+Alt+Backspace', code: 'Backspace' },
    { id: 40007, label: 'Refresh the session from the program', keys: 'Ctrl+Alt+R', code: 'KeyR' },
    { id: 40005, label: 'Save MIDI map', keys: '', code: '' },
    { id: 40006, label: 'Save MIDI map as…', keys: '', code: '' },
    { id: 40008, label: 'Load MIDI map (retired)', keys: '', code: '' },
    { id: 40009, label: 'Convert a project file…', keys: '', code: '' },
    { id: 40010, label: 'Convert a folder of projects…', keys: '', code: '' },
    { id: 40017, label: 'About', keys: '', code: '' },
];

/** The command a key press sends: Ctrl+Alt (Cmd+Alt on a Mac) with the command's key, no Shift. */
export function ShellCommandForKey(ev: { ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean; code: string }): ShellCommand | null {
    if (!(ev.ctrlKey || ev.metaKey) || !ev.altKey || ev.shiftKey) return null;
    return ShellCommands.find((c) => c.code !== '' && c.code === ev.code) ?? null;
}

export function SendShellCommand(link: Requester, id: number): Promise<RequestOutcome> {
    return link.request('shellCommand', { id });
}
