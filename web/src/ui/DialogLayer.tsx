// The program's message boxes and file or folder pickers, drawn over the page. Page main thread.
//
// One dialog at a time is shown (the newest); it is modal: the keys of the page do not reach the
// grid while it is up, Tab stays inside it, Escape cancels where the dialog can be cancelled, and
// the focus returns where it was when it closes. The pickers browse the folders of the machine the
// program runs on, one folder at a time, through the program's file browser.

import { createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import { InertBehind } from './dom';
import {
    EscapeAnswer,
    JoinPath,
    VisibleEntries,
    WithDefaultExtension,
    type BrowserEntry,
    type BrowserListing,
    type DialogButton,
    type DialogHost,
    type DialogModel,
} from '../app/dialog-host';
import './DialogLayer.css';

const English = {
    ok: 'OK',
    cancel: 'Cancel',
    yes: 'Yes',
    no: 'No',
    open: 'Open',
    save: 'Save',
    chooseFolder: 'Choose folder',
    up: 'Up one folder',
    folder: 'Folder',
    go: 'Go',
    fileName: 'File name',
    fileType: 'File type',
    contents: 'Contents of',
    loading: 'Loading…',
    empty: 'This folder is empty.',
    truncated: 'Only the first 4096 entries are shown.',
    chooseFile: 'Type or choose a file name.',
    notFound: 'File not found:',
    exists: 'already exists. Replace it?',
    replace: 'Replace',
    back: 'Back',
    folderKind: 'folder',
    refused: 'This path cannot be used:',
    reasons: {
        notAbsolute: 'give the full path',
        fileMissing: 'the file does not exist',
        folderMissing: 'its folder does not exist',
        notAFolder: 'it is not a folder',
        notAFileName: 'it is a folder, not a file name',
    } as Record<string, string>,
};
type Words = typeof English;
const Spanish: Words = {
    ok: 'Aceptar',
    cancel: 'Cancelar',
    yes: 'Sí',
    no: 'No',
    open: 'Abrir',
    save: 'Guardar',
    chooseFolder: 'Elegir carpeta',
    up: 'Subir una carpeta',
    folder: 'Carpeta',
    go: 'Ir',
    fileName: 'Nombre de archivo',
    fileType: 'Tipo de archivo',
    contents: 'Contenido de',
    loading: 'Cargando…',
    empty: 'Esta carpeta está vacía.',
    truncated: 'Solo se muestran las primeras 4096 entradas.',
    chooseFile: 'Escribe o elige un nombre de archivo.',
    notFound: 'No se encontró el archivo:',
    exists: 'ya existe. ¿Reemplazarlo?',
    replace: 'Reemplazar',
    back: 'Volver',
    folderKind: 'carpeta',
    refused: 'No se puede usar esta ruta:',
    reasons: {
        notAbsolute: 'indica la ruta completa',
        fileMissing: 'el archivo no existe',
        folderMissing: 'su carpeta no existe',
        notAFolder: 'no es una carpeta',
        notAFileName: 'es una carpeta, no un nombre de archivo',
    },
};

function WordsOf(d: DialogModel): Words {
    return d.spanish ? Spanish : English;
}

function Focusables(root: HTMLElement): HTMLElement[] {
    return [...root.querySelectorAll<HTMLElement>('button, input, select, [tabindex="0"]')].filter(
        (e) => !(e as HTMLButtonElement).disabled && !e.closest('[hidden]'),
    );
}

/**
 * Makes `root` modal: keys stay inside (Tab cycles, nothing reaches the page's shortcuts), Escape
 * calls `onEscape`, and the element focused before comes back afterwards.
 */
function Modal(root: HTMLElement, onEscape: () => void): void {
    const before = document.activeElement as HTMLElement | null;
    const onKey = (ev: KeyboardEvent) => {
        ev.stopPropagation();
        if (ev.key === 'Escape') {
            ev.preventDefault();
            onEscape();
        } else if (ev.key === 'Tab') {
            const list = Focusables(root);
            if (list.length === 0) return;
            const at = list.indexOf(document.activeElement as HTMLElement);
            const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at === list.length - 1 ? 0 : at + 1;
            ev.preventDefault();
            list[next].focus();
        }
    };
    // A click outside the dialog must not leave the focus behind it.
    const onFocusIn = (ev: FocusEvent) => {
        if (ev.target instanceof Node && !root.contains(ev.target)) Focusables(root)[0]?.focus();
    };
    root.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    onCleanup(() => {
        root.removeEventListener('keydown', onKey);
        document.removeEventListener('focusin', onFocusIn);
        if (before && before.isConnected) before.focus();
    });
}

function MessageBox(props: { dialog: DialogModel; host: DialogHost }) {
    const d = props.dialog;
    const words = WordsOf(d);
    let root!: HTMLDivElement;
    const answer = (b: DialogButton) => void props.host.answerButton(d.id, b);
    onMount(() => {
        Modal(root, () => {
            const b = EscapeAnswer(d.buttons);
            if (b) answer(b);
        });
        root.querySelector<HTMLButtonElement>(`button[data-answer="${d.defaultButton}"]`)?.focus();
    });
    return (
        <div
            ref={root}
            class="program-dialog message-box"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby={`dialog-title-${d.id}`}
            aria-describedby={`dialog-text-${d.id}`}
            data-icon={d.icon}
        >
            <h2 class="program-dialog-title" id={`dialog-title-${d.id}`}>
                {d.title || 'Quillvar'}
            </h2>
            <p class="program-dialog-text" id={`dialog-text-${d.id}`}>
                {d.text}
            </p>
            <div class="program-dialog-buttons">
                <For each={d.buttons}>
                    {(b) => (
                        <button type="button" data-answer={b} onClick={() => answer(b)}>
                            {words[b]}
                        </button>
                    )}
                </For>
            </div>
        </div>
    );
}

function FormatSize(bytes: number | undefined): string {
    if (bytes === undefined) return '';
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function FilePicker(props: { dialog: DialogModel; host: DialogHost }) {
    const d = props.dialog;
    const words = WordsOf(d);
    const [listing, setListing] = createSignal<BrowserListing | null>(null);
    const [busy, setBusy] = createSignal(false);
    const [selected, setSelected] = createSignal(-1);
    const [filter, setFilter] = createSignal(0);
    const [problem, setProblem] = createSignal('');
    const [confirm, setConfirm] = createSignal<string | null>(null);
    let root!: HTMLDivElement;
    let folderField!: HTMLInputElement;
    let nameField: HTMLInputElement | undefined;
    let list!: HTMLUListElement;

    const pattern = () => d.filters[filter()]?.pattern ?? '';
    const entries = () => VisibleEntries(listing()?.entries ?? [], d.kind, pattern());
    const folder = () => listing()?.path ?? d.folder;
    const chooseWord = d.kind === 'pickFolder' ? words.chooseFolder : d.kind === 'saveFile' ? words.save : words.open;

    const navigate = async (path: string) => {
        setBusy(true);
        setProblem('');
        setConfirm(null);
        const next = await props.host.list(path);
        setBusy(false);
        if (next.error) {
            setProblem(`${path.trim()}: ${next.error}`);
            folderField.value = folder();
            return;
        }
        setListing(next);
        setSelected(-1);
        folderField.value = next.path;
    };

    // The first of the start folders that can still be listed: a remembered one may be gone.
    const openFirst = async (folders: readonly string[]) => {
        setBusy(true);
        for (const path of folders) {
            const next = await props.host.list(path);
            if (next.error) continue;
            setBusy(false);
            setListing(next);
            folderField.value = next.path;
            return;
        }
        setBusy(false);
        await navigate(d.folder);
    };

    const select = (index: number) => {
        const all = entries();
        if (all.length === 0) return;
        const i = Math.max(0, Math.min(all.length - 1, index));
        setSelected(i);
        const entry = all[i];
        if (!entry.isDir && nameField) nameField.value = entry.name;
        document.getElementById(`dialog-${d.id}-entry-${i}`)?.scrollIntoView({ block: 'nearest' });
    };

    const answer = async (path: string) => {
        const outcome = await props.host.answerPath(d.id, path);
        if (outcome.ok || outcome.code === 'unknownDialog') return;
        // The program holds the answer to what the dialog allows and keeps the dialog open.
        const reason = typeof outcome.reply?.reason === 'string' ? outcome.reply.reason : '';
        setConfirm(null);
        setProblem(`${words.refused} ${path} (${words.reasons[reason] ?? (reason || outcome.code || '?')})`);
    };
    const cancel = () => void props.host.cancel(d.id);

    const choose = () => {
        setProblem('');
        const here = folder();
        if (d.kind === 'pickFolder') {
            const entry = entries()[selected()];
            void answer(entry && entry.isDir ? entry.path : here);
            return;
        }
        const typed = (nameField?.value ?? '').trim();
        if (!typed) {
            setProblem(words.chooseFile);
            return;
        }
        const name = d.kind === 'saveFile' ? WithDefaultExtension(typed, d.defaultExtension) : typed;
        const inFolder = listing()?.entries.find((e) => e.name === typed || e.name === name);
        if (inFolder?.isDir) {
            void navigate(inFolder.path);
            return;
        }
        const full = JoinPath(here, typed);
        if (d.kind === 'openFile' && d.fileMustExist && !typed.includes('/') && !inFolder) {
            setProblem(`${words.notFound} ${typed}`);
            return;
        }
        if (d.kind === 'saveFile' && d.overwritePrompt && inFolder) {
            setConfirm(full);
            queueMicrotask(() => root.querySelector<HTMLButtonElement>('button[data-confirm="replace"]')?.focus());
            return;
        }
        void answer(full);
    };

    const activate = (entry: BrowserEntry) => {
        if (entry.isDir) void navigate(entry.path);
        else if (d.kind !== 'pickFolder') {
            if (nameField) nameField.value = entry.name;
            choose();
        }
    };

    const onListKey = (ev: KeyboardEvent) => {
        const at = selected();
        const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: entries().length - 1, PageDown: at + 10, PageUp: at - 10 };
        if (ev.key in moves) {
            ev.preventDefault();
            select(moves[ev.key]);
        } else if (ev.key === 'Enter') {
            ev.preventDefault();
            const entry = entries()[at];
            if (entry) activate(entry);
            else choose();
        } else if (ev.key === 'Backspace') {
            ev.preventDefault();
            const parent = listing()?.parentPath;
            if (parent) void navigate(parent);
        }
    };

    onMount(() => {
        Modal(root, () => (confirm() !== null ? setConfirm(null) : cancel()));
        if (nameField) nameField.value = d.fileName;
        (nameField ?? list).focus();
        void openFirst(props.host.startFolders(d));
    });

    return (
        <div ref={root} class="program-dialog file-picker" role="dialog" aria-modal="true" aria-labelledby={`dialog-title-${d.id}`} data-kind={d.kind}>
            <h2 class="program-dialog-title" id={`dialog-title-${d.id}`}>
                {d.title || chooseWord}
            </h2>
            <form
                class="picker-folder"
                onSubmit={(ev) => {
                    ev.preventDefault();
                    void navigate(folderField.value);
                }}
            >
                <button
                    type="button"
                    class="picker-up"
                    aria-label={words.up}
                    title={words.up}
                    disabled={!listing()?.parentPath}
                    onClick={() => {
                        const parent = listing()?.parentPath;
                        if (parent) void navigate(parent);
                    }}
                >
                    ↑
                </button>
                <label class="picker-field">
                    <span>{words.folder}</span>
                    <input ref={folderField} type="text" spellcheck={false} autocomplete="off" />
                </label>
                <button type="submit">{words.go}</button>
            </form>
            <ul
                ref={list}
                class="picker-list"
                role="listbox"
                tabindex="0"
                aria-label={`${words.contents} ${folder()}`}
                aria-busy={busy() ? 'true' : 'false'}
                aria-activedescendant={selected() >= 0 ? `dialog-${d.id}-entry-${selected()}` : undefined}
                on:keydown={onListKey}
            >
                <For each={entries()}>
                    {(entry, i) => (
                        <li
                            id={`dialog-${d.id}-entry-${i()}`}
                            role="option"
                            class="picker-entry"
                            data-dir={entry.isDir ? 'true' : 'false'}
                            aria-selected={selected() === i() ? 'true' : 'false'}
                            aria-label={entry.isDir ? `${entry.name}, ${words.folderKind}` : entry.sizeBytes === undefined ? entry.name : `${entry.name}, ${FormatSize(entry.sizeBytes)}`}
                            onClick={() => select(i())}
                            onDblClick={() => activate(entry)}
                        >
                            <span class="picker-name">{entry.name}</span>
                            <span class="picker-size">{entry.isDir ? '' : FormatSize(entry.sizeBytes)}</span>
                        </li>
                    )}
                </For>
            </ul>
            <p class="picker-note" role="status">
                {busy() ? words.loading : listing() && entries().length === 0 ? words.empty : listing()?.truncated ? words.truncated : ''}
            </p>
            <Show when={d.kind !== 'pickFolder'}>
                <div class="picker-name-row">
                    <label class="picker-field">
                        <span>{words.fileName}</span>
                        <input
                            ref={nameField}
                            type="text"
                            spellcheck={false}
                            autocomplete="off"
                            on:keydown={(ev: KeyboardEvent) => {
                                if (ev.key === 'Enter') {
                                    ev.preventDefault();
                                    choose();
                                }
                            }}
                        />
                    </label>
                    <Show when={d.filters.length > 0}>
                        <label class="picker-field">
                            <span>{words.fileType}</span>
                            <select onChange={(ev) => setFilter(Number(ev.currentTarget.value))}>
                                <For each={d.filters}>{(f, i) => <option value={i()}>{f.name}</option>}</For>
                            </select>
                        </label>
                    </Show>
                </div>
            </Show>
            <p class="program-dialog-problem" role="alert">
                {problem()}
            </p>
            <Show when={confirm()}>
                <div class="picker-confirm" role="group" aria-labelledby={`dialog-confirm-${d.id}`}>
                    <span id={`dialog-confirm-${d.id}`}>{`${confirm()} ${words.exists}`}</span>
                    <button type="button" data-confirm="replace" onClick={() => void answer(confirm()!)}>
                        {words.replace}
                    </button>
                    <button type="button" onClick={() => setConfirm(null)}>
                        {words.back}
                    </button>
                </div>
            </Show>
            <div class="program-dialog-buttons">
                <button type="button" class="program-dialog-choose" onClick={choose} disabled={busy()}>
                    {chooseWord}
                </button>
                <button type="button" onClick={cancel}>
                    {words.cancel}
                </button>
            </div>
        </div>
    );
}

export function DialogLayer(props: { host: DialogHost }) {
    const [open, setOpen] = createSignal<readonly DialogModel[]>(props.host.open);
    onCleanup(props.host.subscribe((next) => setOpen(next)));
    const top = () => {
        const all = open();
        return all.length > 0 ? all[all.length - 1] : undefined;
    };
    return (
        <Show when={top()} keyed>
            {(d) => {
                let backdrop!: HTMLDivElement;
                let restore = () => {};
                onMount(() => (restore = InertBehind(backdrop)));
                onCleanup(() => restore());
                return (
                    <div ref={backdrop} class="program-dialog-backdrop">
                        {d.kind === 'messageBox' ? <MessageBox dialog={d} host={props.host} /> : <FilePicker dialog={d} host={props.host} />}
                    </div>
                );
            }}
        </Show>
    );
}
