// The program's dialogs as the page draws them: the open message boxes and file or folder pickers
// the program asked for ("dialog:show"), the answers the page sends back ("dialog:answer"), and the
// folder listings the pickers are built on ("browser:listDir"). Plain module: the dialog layer
// draws what is here and never touches the socket. Page main thread.

import type { RequestOutcome } from '../bridge/connection';
import { BoolOr, IsObject, NumberOr, StringOr, type JsonObject } from '../bridge/protocol';

export type DialogKind = 'messageBox' | 'openFile' | 'saveFile' | 'pickFolder';
export type DialogButton = 'ok' | 'cancel' | 'yes' | 'no';

export interface DialogFilter {
    name: string;
    pattern: string;
}

export interface DialogModel {
    id: number;
    kind: DialogKind;
    title: string;
    text: string;
    buttons: DialogButton[];
    icon: string;
    defaultButton: DialogButton;
    folder: string;
    fileName: string;
    filters: DialogFilter[];
    fileMustExist: boolean;
    overwritePrompt: boolean;
    defaultExtension: string;
    spanish: boolean;
}

export interface BrowserEntry {
    name: string;
    path: string;
    isDir: boolean;
    sizeBytes?: number;
    extension: string;
}

export interface BrowserListing {
    path: string;
    parentPath: string;
    entries: BrowserEntry[];
    truncated: boolean;
    /** The program's error text, or the page's when the request went unanswered. */
    error: string;
}

const ButtonSets: Readonly<Record<string, DialogButton[]>> = {
    ok: ['ok'],
    okCancel: ['ok', 'cancel'],
    yesNo: ['yes', 'no'],
    yesNoCancel: ['yes', 'no', 'cancel'],
};

const Kinds: readonly DialogKind[] = ['messageBox', 'openFile', 'saveFile', 'pickFolder'];

/** A "dialog:show" message as a model; null when it is not one the page can draw. */
export function ParseDialogShow(message: JsonObject): DialogModel | null {
    const id = NumberOr(message.dialogId, NaN);
    const kind = StringOr(message.kind, '') as DialogKind;
    if (!Number.isInteger(id) || !Kinds.includes(kind)) return null;
    const buttons = ButtonSets[StringOr(message.buttons, 'ok')] ?? ButtonSets.ok;
    const wanted = StringOr(message.defaultButton, '') as DialogButton;
    const filters: DialogFilter[] = [];
    if (Array.isArray(message.filters)) {
        for (const f of message.filters) {
            if (IsObject(f) && typeof f.name === 'string' && typeof f.pattern === 'string') filters.push({ name: f.name, pattern: f.pattern });
        }
    }
    return {
        id,
        kind,
        title: StringOr(message.title, ''),
        text: StringOr(message.text, ''),
        buttons,
        icon: StringOr(message.icon, 'information'),
        defaultButton: buttons.includes(wanted) ? wanted : buttons[0],
        folder: StringOr(message.folder, ''),
        fileName: StringOr(message.fileName, ''),
        filters,
        fileMustExist: BoolOr(message.fileMustExist, false),
        overwritePrompt: BoolOr(message.overwritePrompt, false),
        defaultExtension: StringOr(message.defaultExtension, ''),
        spanish: BoolOr(message.spanish, false),
    };
}

/** The answer Escape gives: Cancel when the box has it, OK for a box with OK alone; a Yes/No
 *  question has to be answered. */
export function EscapeAnswer(buttons: readonly DialogButton[]): DialogButton | null {
    if (buttons.includes('cancel')) return 'cancel';
    if (buttons.length === 1 && buttons[0] === 'ok') return 'ok';
    return null;
}

/** Whether a file name matches a pattern such as "*.wav;*.flac" ("*.*" matches every name);
 *  extensions compare without regard to case. */
export function MatchesFilter(name: string, pattern: string): boolean {
    const lower = name.toLowerCase();
    return pattern.split(';').some((p) => {
        const part = p.trim().toLowerCase();
        if (part === '*.*' || part === '*') return true;
        return part.startsWith('*.') && lower.endsWith(part.slice(1));
    });
}

/** The entries a picker offers: folders always, files only in file pickers and when they match. */
export function VisibleEntries(entries: readonly BrowserEntry[], kind: DialogKind, pattern: string): BrowserEntry[] {
    return entries.filter((e) => e.isDir || (kind !== 'pickFolder' && (pattern === '' || MatchesFilter(e.name, pattern))));
}

/** A typed name inside the folder, or the name itself when it is already a full path. */
export function JoinPath(folder: string, name: string): string {
    if (name.startsWith('/')) return name;
    return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

/** The name the program will write: with the default extension when the name has none. */
export function WithDefaultExtension(name: string, extension: string): string {
    if (!extension) return name;
    const base = name.slice(name.lastIndexOf('/') + 1);
    return base.includes('.') && !base.startsWith('.') ? name : `${name}.${extension}`;
}

/** A "browser:dir" message as a listing. */
export function ParseBrowserDir(message: JsonObject): BrowserListing {
    const entries: BrowserEntry[] = [];
    if (Array.isArray(message.entries)) {
        for (const e of message.entries) {
            if (!IsObject(e) || typeof e.name !== 'string' || typeof e.path !== 'string') continue;
            const entry: BrowserEntry = { name: e.name, path: e.path, isDir: e.isDir === true, extension: StringOr(e.extension, '') };
            if (typeof e.sizeBytes === 'number') entry.sizeBytes = e.sizeBytes;
            entries.push(entry);
        }
    }
    return {
        path: StringOr(message.path, ''),
        parentPath: StringOr(message.parentPath, ''),
        entries,
        truncated: BoolOr(message.truncated, false),
        error: StringOr(message.error, ''),
    };
}

export interface DialogLink {
    request(type: string, fields?: JsonObject, replyTimeoutMs?: number): Promise<RequestOutcome>;
    onMessage(listener: (message: JsonObject & { type: string }) => void): () => void;
    onOpen(listener: () => void): () => void;
}

type Listener = (open: readonly DialogModel[]) => void;

/** Where the folders last used for each kind of file are kept between visits of the page. */
export const DialogFoldersKey = 'quillvar.dialogFolders';

/**
 * Which folder memory a picker shares: file pickers by the files they offer (an open and a save of
 * projects are one kind), folder pickers by their title.
 */
export function DialogFolderKind(d: Pick<DialogModel, 'kind' | 'title' | 'filters'>): string {
    if (d.kind === 'pickFolder') return `folder:${d.title}`;
    const patterns = d.filters.flatMap((f) => f.pattern.toLowerCase().split(';')).map((p) => p.trim()).filter((p) => p !== '' && p !== '*.*' && p !== '*');
    return patterns.length > 0 ? `files:${[...new Set(patterns)].sort().join(';')}` : `files:${d.title}`;
}

/** The folder a chosen path leaves to remember: a picked folder itself, else the file's folder. */
function ChosenFolder(kind: DialogKind, path: string): string {
    if (kind === 'pickFolder') return path;
    const at = path.lastIndexOf('/');
    return at < 0 ? '' : at === 0 ? '/' : path.slice(0, at);
}

export interface DialogHostOptions {
    /** The folder of the project's file, or '' while it has none. */
    projectFolder?: () => string;
    /** Keeps the folders last used; none keeps them for this page's life only. */
    storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
}

export class DialogHost {
    private dialogs: DialogModel[] = [];
    private readonly listeners = new Set<Listener>();
    private listing: Promise<unknown> = Promise.resolve();
    /** Read from the storage when a picker first needs them: the browser's first look into its
     *  storage waits on the disk, which a page opening has no time for. */
    private lastFoldersRead: Map<string, string> | null = null;

    constructor(
        private readonly link: DialogLink,
        private readonly options: DialogHostOptions = {},
    ) {
        link.onMessage((message) => {
            if (message.type === 'dialog:show') {
                const model = ParseDialogShow(message);
                if (model && !this.dialogs.some((d) => d.id === model.id)) this.set([...this.dialogs, model]);
            } else if (message.type === 'dialog:close') {
                this.remove(NumberOr(message.dialogId, NaN));
            }
        });
        // A new connection is a new view: the program has already given the old one's dialogs their
        // default answers.
        link.onOpen(() => this.set([]));
    }

    get open(): readonly DialogModel[] {
        return this.dialogs;
    }

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        listener(this.dialogs);
        return () => this.listeners.delete(listener);
    }

    answerButton(id: number, button: DialogButton): Promise<RequestOutcome> {
        return this.answer(id, { button });
    }

    async answerPath(id: number, path: string): Promise<RequestOutcome> {
        const dialog = this.dialogs.find((d) => d.id === id);
        const outcome = await this.answer(id, { path });
        if (outcome.ok && dialog) this.rememberFolder(dialog, path);
        return outcome;
    }

    /**
     * The folders a picker tries to open in, best first: the one last used for its kind of file,
     * the project's folder, then the one the program asked for (its home folder when it had none).
     */
    startFolders(d: DialogModel): string[] {
        const wanted = [this.lastFolders.get(DialogFolderKind(d)) ?? '', this.options.projectFolder?.() ?? '', d.folder];
        return [...new Set(wanted.filter((f) => f !== ''))];
    }

    private rememberFolder(d: DialogModel, path: string): void {
        const folder = ChosenFolder(d.kind, path);
        if (folder === '') return;
        this.lastFolders.set(DialogFolderKind(d), folder);
        try {
            this.options.storage?.setItem(DialogFoldersKey, JSON.stringify(Object.fromEntries(this.lastFolders)));
        } catch {
            // A full or refused storage keeps the folders for this page's life only.
        }
    }

    private get lastFolders(): Map<string, string> {
        if (this.lastFoldersRead) return this.lastFoldersRead;
        const folders = new Map<string, string>();
        this.lastFoldersRead = folders;
        try {
            const saved: unknown = JSON.parse(this.options.storage?.getItem(DialogFoldersKey) ?? '{}');
            if (!IsObject(saved)) return folders;
            for (const [kind, folder] of Object.entries(saved)) if (typeof folder === 'string' && folder !== '') folders.set(kind, folder);
        } catch {
            // Unreadable memories are forgotten; the pickers start in the project's folder.
        }
        return folders;
    }

    cancel(id: number): Promise<RequestOutcome> {
        return this.answer(id, { cancelled: true });
    }

    /**
     * Lists one folder of the machine the program runs on. "browser:dir" carries no request id, so
     * listings go one at a time, and a reply for another folder is asked again.
     */
    list(path: string): Promise<BrowserListing> {
        const next = this.listing.then(() => this.listOnce(path));
        this.listing = next.catch(() => undefined);
        return next;
    }

    private async listOnce(path: string): Promise<BrowserListing> {
        for (let attempt = 0; attempt < 2; attempt++) {
            const outcome = await this.link.request('browser:listDir', { path });
            if (!outcome.ok || !outcome.reply) {
                return { path, parentPath: '', entries: [], truncated: false, error: outcome.code || 'noReply' };
            }
            const listing = ParseBrowserDir(outcome.reply);
            if (listing.error || listing.path === path.trim()) return listing;
        }
        return { path, parentPath: '', entries: [], truncated: false, error: 'noReply' };
    }

    private async answer(id: number, fields: JsonObject): Promise<RequestOutcome> {
        const outcome = await this.link.request('dialog:answer', { dialogId: id, ...fields });
        // An answer the program refused for a dialog it still has keeps the dialog up; one it no
        // longer knows (answered by its time) takes it down.
        if (outcome.ok || outcome.code === 'unknownDialog') this.remove(id);
        return outcome;
    }

    private remove(id: number): void {
        if (!this.dialogs.some((d) => d.id === id)) return;
        this.set(this.dialogs.filter((d) => d.id !== id));
    }

    private set(next: DialogModel[]): void {
        this.dialogs = next;
        for (const listener of this.listeners) listener(next);
    }
}
