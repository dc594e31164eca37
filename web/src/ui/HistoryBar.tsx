// Undo and redo of the whole session, and its history list with jumps. Page main thread.
//
// The buttons say what they would take back ("Undo Set Track Volume") and are greyed when there
// is nothing to undo or redo. The list shows the steps that can be undone (newest first) above the
// ones that can be redone; choosing one undoes or redoes everything up to it. Ctrl+Z undoes,
// Ctrl+Shift+Z and Ctrl+Y redo, except in a text field, which keeps its own undo.

import { createSignal, For, Show } from 'solid-js';
import type { HistoryActions } from '../app/history-actions';
import { AriaBool } from './dom';
import { IsTextEntry } from './keyboard';
import type { SessionSignals } from './session-signals';
import './HistoryBar.css';

export function HistoryBar(props: { signals: SessionSignals; history: HistoryActions }) {
    const h = props.signals.history;
    const [open, setOpen] = createSignal(false);
    const undoWords = () => (h().canUndo ? h().undoText || 'Undo' : 'Nothing to undo');
    const redoWords = () => (h().canRedo ? h().redoText || 'Redo' : 'Nothing to redo');
    const jump = (index: number, redo: boolean) => {
        setOpen(false);
        void props.history.jump(index, redo);
    };
    let panel: HTMLDivElement | undefined;
    const onPanelKey = (ev: KeyboardEvent) => {
        if (ev.key !== 'Escape') return;
        ev.stopPropagation();
        setOpen(false);
    };
    return (
        <div class="history" role="group" aria-label="Session history">
            <button class="history-undo" disabled={!h().canUndo} aria-label={`${undoWords()} (Ctrl+Z)`} title={`${undoWords()} (Ctrl+Z)`} onClick={() => void props.history.undo()}>
                Undo
            </button>
            <button class="history-redo" disabled={!h().canRedo} aria-label={`${redoWords()} (Ctrl+Shift+Z)`} title={`${redoWords()} (Ctrl+Shift+Z or Ctrl+Y)`} onClick={() => void props.history.redo()}>
                Redo
            </button>
            <button
                class="history-open"
                aria-label="History list"
                aria-expanded={AriaBool(open())}
                aria-controls="history-list"
                disabled={h().undo.length === 0 && h().redo.length === 0}
                onClick={() => {
                    setOpen(!open());
                    if (open()) queueMicrotask(() => panel?.querySelector<HTMLButtonElement>('button')?.focus());
                }}
            >
                History
            </button>
            <Show when={open()}>
                <div class="history-list" id="history-list" ref={panel} role="group" aria-label="History: choose a step to go back or forward to it" onKeyDown={onPanelKey}>
                    <For each={[...h().redo].reverse()}>
                        {(step, i) => {
                            const index = () => h().redo.length - 1 - i();
                            return (
                                <button class="history-step" data-side="redo" aria-label={`Redo up to ${step.text}`} onClick={() => jump(index(), true)}>
                                    {step.text}
                                </button>
                            );
                        }}
                    </For>
                    <div class="history-now" aria-hidden="true">
                        now
                    </div>
                    <For each={h().undo}>
                        {(step, i) => (
                            <button class="history-step" data-side="undo" aria-label={`Undo back to before ${step.text}`} onClick={() => jump(i(), false)}>
                                {step.text}
                            </button>
                        )}
                    </For>
                </div>
            </Show>
        </div>
    );
}

/** Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y (Cmd on a Mac) anywhere but in a text field. */
export function InstallHistoryKeys(doc: Document, history: HistoryActions): () => void {
    const onKeyDown = (ev: KeyboardEvent) => {
        if (!(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.repeat) return;
        if (IsTextEntry(ev.target)) return;
        const key = ev.key.toLowerCase();
        if (key === 'z' && !ev.shiftKey) {
            ev.preventDefault();
            void history.undo();
        } else if ((key === 'z' && ev.shiftKey) || (key === 'y' && !ev.shiftKey)) {
            ev.preventDefault();
            void history.redo();
        }
    };
    doc.addEventListener('keydown', onKeyDown);
    return () => doc.removeEventListener('keydown', onKeyDown);
}
