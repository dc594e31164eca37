// Unit tests of the session history on the page: the buttons, the list and its jumps, and the keys.
import { createRoot } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Actions } from '../../src/app/actions';
import { HistoryActions } from '../../src/app/history-actions';
import { Notices } from '../../src/app/notices';
import type { InboundMessage } from '../../src/bridge/protocol';
import { HistoryOf } from '../../src/session/session-history';
import { SessionStore } from '../../src/session/session-store';
import { HistoryBar, InstallHistoryKeys } from '../../src/ui/HistoryBar';
import { SessionSignals } from '../../src/ui/session-signals';
import { FakeRequester } from './fakes';
import { SessionDoc } from './fixtures';

const M = (m: object) => m as InboundMessage;

function HistoryState(undo: string[], redo: string[], revision = 7) {
    return {
        type: 'sessionHistoryState',
        canUndo: undo.length > 0,
        canRedo: redo.length > 0,
        undoText: undo.length ? `Undo ${undo[0]}` : 'Undo',
        redoText: redo.length ? `Redo ${redo[0]}` : 'Redo',
        revision,
        sessionGeneration: 3,
        undoEntries: undo.map((text) => ({ text, steps: 1 })),
        redoEntries: redo.map((text) => ({ text, steps: 1 })),
    };
}

describe('the session history', () => {
    let store: SessionStore;
    let link: FakeRequester;
    let bar: HTMLElement;
    let uninstall: () => void;
    let dispose: () => void;

    beforeEach(() => {
        store = new SessionStore();
        link = new FakeRequester();
        const actions = new Actions(link, store, new Notices(), () => 0);
        const history = new HistoryActions(actions, store);
        const signals = new SessionSignals(store);
        dispose = createRoot((end) => {
            bar = HistoryBar({ signals, history }) as HTMLElement;
            document.body.replaceChildren(bar);
            return end;
        });
        uninstall = InstallHistoryKeys(document, history);
        store.apply(M(SessionDoc()));
    });

    afterEach(() => {
        uninstall();
        dispose();
    });

    const button = (cls: string) => bar.querySelector<HTMLButtonElement>(cls)!;
    const Key = (key: string, mods: KeyboardEventInit = {}, target: EventTarget = document.body) => {
        const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
        target.dispatchEvent(ev);
        return ev;
    };

    it('reads the engine\'s history, newest step first, and greys what cannot be done', () => {
        expect(HistoryOf(HistoryState(['Set Track Volume'], [])).undo).toEqual([{ text: 'Set Track Volume', edits: 1 }]);
        expect([button('.history-undo').disabled, button('.history-redo').disabled, button('.history-open').disabled]).toEqual([true, true, true]);
        expect(button('.history-undo').getAttribute('aria-label')).toBe('Nothing to undo (Ctrl+Z)');

        store.apply(M(HistoryState(['Toggle Track Mute', 'Set Track Volume'], ['Set Track Pan'])));
        expect([button('.history-undo').disabled, button('.history-redo').disabled]).toEqual([false, false]);
        expect(button('.history-undo').getAttribute('aria-label')).toBe('Undo Toggle Track Mute (Ctrl+Z)');
        expect(button('.history-redo').getAttribute('aria-label')).toBe('Redo Set Track Pan (Ctrl+Shift+Z)');
    });

    it('undoes and redoes from the buttons and the keys, but leaves a text field its own undo', () => {
        store.apply(M(HistoryState(['Toggle Track Mute'], ['Set Track Pan'])));
        button('.history-undo').click();
        button('.history-redo').click();
        expect(Key('z', { ctrlKey: true }).defaultPrevented).toBe(true);
        Key('Z', { ctrlKey: true, shiftKey: true });
        Key('y', { ctrlKey: true });
        const field = document.createElement('input');
        document.body.append(field);
        expect(Key('z', { ctrlKey: true }, field).defaultPrevented).toBe(false);
        expect(link.requests.map((r) => r.type)).toEqual(['sessionUndo', 'sessionRedo', 'sessionUndo', 'sessionRedo', 'sessionRedo']);
    });

    it('lists the steps and jumps to the one chosen, naming the history it was chosen from', () => {
        store.apply(M(HistoryState(['Toggle Track Mute', 'Set Track Volume', 'Toggle Track Arm'], ['Set Track Pan', 'Set Track Gain'])));
        button('.history-open').click();
        const steps = [...bar.querySelectorAll<HTMLButtonElement>('.history-step')];
        // Redo steps above "now" (the furthest first), undo steps below it (the newest first).
        expect(steps.map((b) => b.getAttribute('aria-label'))).toEqual([
            'Redo up to Set Track Gain',
            'Redo up to Set Track Pan',
            'Undo back to before Toggle Track Mute',
            'Undo back to before Set Track Volume',
            'Undo back to before Toggle Track Arm',
        ]);
        steps[3].click();
        expect(bar.querySelector('.history-list')).toBeNull();
        button('.history-open').click();
        bar.querySelectorAll<HTMLButtonElement>('.history-step')[0].click();
        expect(link.requests).toEqual([
            { type: 'sessionHistoryJump', fields: { steps: 2, redo: false, revision: 7, sessionGeneration: 3 } },
            { type: 'sessionHistoryJump', fields: { steps: 2, redo: true, revision: 7, sessionGeneration: 3 } },
        ]);
        // Escape closes the list.
        button('.history-open').click();
        Key('Escape', {}, bar.querySelector('.history-step')!);
        expect(bar.querySelector('.history-list')).toBeNull();
    });
});
