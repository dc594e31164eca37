// The file browser panel: the folders of the program's machine as the program lists them, and what
// a performer does with a file there — import it into the grid's chosen cell, add it to the clip
// pool, open it with the desktop or show it in the file manager — plus the upload of an audio file
// from the performer's own computer ("Import audio file…"). Keyboard-driven like the grid: the
// arrows move through the list, Enter opens a folder or imports a file, Backspace goes up, P adds to
// the pool, O opens, E shows in the file manager. Page main thread.

import { createEffect, createSignal, For, onCleanup, Show, type Accessor } from 'solid-js';
import { BrowserStartFolder, EntryKind, type FileBrowser } from '../app/file-browser';
import { AriaBool } from './dom';
import './FileBrowserView.css';

const KindWords = { folder: 'folder', audio: 'audio', midi: 'MIDI', other: '' } as const;

function SizeWords(bytes: number | undefined): string {
    if (bytes === undefined) return '';
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
    return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function FileBrowserView(props: { browser: FileBrowser; shown: Accessor<boolean>; cellName: Accessor<string> }) {
    const b = props.browser;
    const [state, setState] = createSignal(b.current);
    onCleanup(b.subscribe(setState));
    let list!: HTMLUListElement;
    let upload!: HTMLInputElement;
    // The first listing waits until the panel is first shown: nobody needs it before.
    createEffect(() => {
        if (props.shown()) void b.start();
    });

    const entries = () => state().listing?.entries ?? [];
    const focusCursor = () => queueMicrotask(() => list.querySelector<HTMLElement>('[aria-selected="true"]')?.focus());
    const after = (p: Promise<unknown> | null) => void p?.then(focusCursor);

    const onKey = (ev: KeyboardEvent) => {
        if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
        const at = state().cursor;
        const page = 10;
        const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: entries().length - 1, PageDown: at + page, PageUp: at - page };
        if (ev.key in moves) {
            ev.preventDefault();
            ev.stopPropagation();
            b.moveCursor(moves[ev.key]);
            focusCursor();
            return;
        }
        if (ev.repeat) return;
        let handled = true;
        switch (ev.key) {
            case 'Enter':
                after(b.activate());
                break;
            case 'Backspace':
                after(b.up());
                break;
            case 'p':
            case 'P':
                void b.addToClipsPool();
                break;
            case 'o':
            case 'O':
                void b.openOnDesktop(false);
                break;
            case 'e':
            case 'E':
                void b.openOnDesktop(true);
                break;
            default:
                handled = false;
        }
        if (handled) {
            ev.preventDefault();
            ev.stopPropagation();
        }
    };

    const current = () => entries()[state().cursor];
    const isFile = () => current() !== undefined && !current()!.isDir;

    return (
        <section class="file-browser" aria-label="File browser">
            <form
                class="file-browser-bar"
                aria-label="Folder to show"
                onSubmit={(ev) => {
                    ev.preventDefault();
                    const input = ev.currentTarget.elements.namedItem('folder') as HTMLInputElement;
                    after(b.open(input.value.trim() || BrowserStartFolder));
                }}
            >
                <button type="button" aria-label="Up to the parent folder" title="Parent folder (Backspace)" disabled={!state().listing?.parentPath} onClick={() => after(b.up())}>
                    Up
                </button>
                <input name="folder" class="file-browser-path" aria-label="Folder" value={state().path} spellcheck={false} />
                <button type="submit">Go</button>
                <button type="button" class="file-browser-upload" title="Send an audio file of this computer to Quillvar and import it into the chosen cell" onClick={() => { upload.value = ''; upload.click(); }}>
                    Import audio file…
                </button>
                <input
                    ref={upload}
                    type="file"
                    hidden
                    tabindex={-1}
                    accept=".wav,.flac,.mp3,audio/wav,audio/x-wav,audio/flac,audio/mpeg"
                    aria-label="Audio file to upload and import"
                    onChange={(ev) => {
                        const file = ev.currentTarget.files?.[0];
                        if (file) after(b.uploadAudio(file));
                    }}
                />
            </form>
            <p class="file-browser-target" aria-live="polite">
                {props.cellName() ? `Imports go into ${props.cellName()}.` : 'Choose a cell in the grid to import into.'}
            </p>
            <Show when={state().listing?.error}>
                <p class="file-browser-error" role="alert">
                    {`${state().path}: ${state().listing!.error}`}
                </p>
            </Show>
            <ul
                ref={list}
                class="file-browser-list"
                role="listbox"
                aria-label="Files"
                aria-busy={AriaBool(state().busy)}
                onKeyDown={onKey}
            >
                <For each={entries()} fallback={
                        // An option of the list box that cannot be chosen: a list box holds options only.
                        <li class="file-browser-empty" role="option" aria-disabled="true" aria-selected="false">
                            {state().busy ? 'Reading the folder…' : 'This folder is empty.'}
                        </li>
                    }>
                    {(entry, i) => (
                        <li
                            role="option"
                            class="file-browser-entry"
                            data-kind={EntryKind(entry)}
                            data-path={entry.path}
                            aria-selected={AriaBool(i() === state().cursor)}
                            tabindex={i() === state().cursor ? 0 : -1}
                            onClick={() => b.moveCursor(i())}
                            onDblClick={() => after(b.activate())}
                        >
                            <span class="file-browser-name">{entry.isDir ? `${entry.name}/` : entry.name}</span>
                            <span class="file-browser-kind">{KindWords[EntryKind(entry)]}</span>
                            <span class="file-browser-size">{SizeWords(entry.sizeBytes)}</span>
                        </li>
                    )}
                </For>
            </ul>
            <Show when={state().listing?.truncated}>
                <p class="file-browser-note">Only the first 4096 entries of this folder are listed.</p>
            </Show>
            <div class="file-browser-actions" role="group" aria-label="With the chosen file">
                <button type="button" disabled={!isFile()} title="Enter" onClick={() => void b.importToCell()}>
                    Import into cell
                </button>
                <button type="button" disabled={!isFile()} title="P" onClick={() => void b.addToClipsPool()}>
                    Add to clip pool
                </button>
                <button type="button" disabled={!current()} title="O" onClick={() => void b.openOnDesktop(false)}>
                    Open with desktop
                </button>
                <button type="button" disabled={!current()} title="E" onClick={() => void b.openOnDesktop(true)}>
                    Show in file manager
                </button>
            </div>
            <p class="file-browser-keys">↑↓ choose · Enter open folder or import · Backspace up · P clip pool · O open · E show in file manager</p>
        </section>
    );
}
