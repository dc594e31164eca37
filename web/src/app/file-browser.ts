// The file browser panel's model: the folder of the program's machine being shown (listed by the
// program, which the page cannot read itself), the entry under the cursor, and what the performer
// does with an entry: import it into the chosen cell, add it to the clip pool, open it with the
// desktop, show it in the file manager. An audio file of the performer's own computer can also be
// uploaded ("importAudioFile") and then imported like a listed one. Page main thread; framework-free.

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';
import { DescribeCode } from '../session/refusals';
import type { SceneModel, TrackModel } from '../session/session-store';
import { CellName, ImportableAudio, ImportableMidi, ImportReplyTimeoutMs, MaxImportBytes, MidiTrackType, type Requester } from './actions';
import type { BrowserEntry, BrowserListing } from './dialog-host';
import type { Notices } from './notices';

export interface FolderLister {
    list(path: string): Promise<BrowserListing>;
}

export interface BrowserCell {
    track: TrackModel;
    scene: SceneModel;
}

export interface FileBrowserState {
    /** The folder typed or reached, shown even when it could not be listed. */
    path: string;
    listing: BrowserListing | null;
    cursor: number;
    /** Set while a listing is on its way. */
    busy: boolean;
}

/** Where the panel starts when the project has no folder yet. */
export const BrowserStartFolder = '/';

/** The folder that holds a file path ("/a/b.qvp" → "/a"); the root for a top-level file. */
export function FolderOf(path: string): string {
    const at = path.lastIndexOf('/');
    return at <= 0 ? BrowserStartFolder : path.slice(0, at);
}

/** What an entry is to the performer: a folder, audio, MIDI, or something Quillvar does not import. */
export function EntryKind(entry: BrowserEntry): 'folder' | 'audio' | 'midi' | 'other' {
    if (entry.isDir) return 'folder';
    if (ImportableAudio.test(entry.name)) return 'audio';
    if (ImportableMidi.test(entry.name)) return 'midi';
    return 'other';
}

/** Why a file cannot go into a cell of that track, or '' when it can. */
export function CellImportRefusal(entry: BrowserEntry, track: TrackModel): string {
    const kind = EntryKind(entry);
    const midiTrack = track.contentType === MidiTrackType;
    if (kind === 'folder') return 'a folder cannot go into a cell';
    if (kind === 'other') return 'Quillvar imports WAV, FLAC and MP3 audio and MIDI files';
    if (kind === 'midi' && !midiTrack) return 'a MIDI file goes on a MIDI track';
    if (kind === 'audio' && midiTrack) return 'a MIDI track takes MIDI files (.mid)';
    return '';
}

export class FileBrowser {
    private state: FileBrowserState = { path: '', listing: null, cursor: 0, busy: false };
    private readonly listeners = new Set<(s: FileBrowserState) => void>();

    constructor(
        private readonly link: Requester,
        private readonly lister: FolderLister,
        private readonly notices: Notices,
        /** The cell imports go into: the grid's focused cell. */
        private readonly cell: () => BrowserCell | null,
    ) {}

    get current(): FileBrowserState {
        return this.state;
    }

    get entry(): BrowserEntry | null {
        return this.state.listing?.entries[this.state.cursor] ?? null;
    }

    subscribe(listener: (s: FileBrowserState) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** The first folder shown: the project's own when it has one. */
    async start(): Promise<void> {
        if (this.state.listing) return;
        const outcome = await this.link.request('browser:getState');
        const project = outcome.ok && typeof outcome.reply?.currentProjectPath === 'string' ? outcome.reply.currentProjectPath : '';
        await this.open(project.startsWith('/') ? FolderOf(project) : BrowserStartFolder);
    }

    /** Lists a folder; the cursor goes to `select` when the listing holds it, else to the top. */
    async open(path: string, select?: string): Promise<BrowserListing> {
        this.set({ path, busy: true });
        const listing = await this.lister.list(path);
        const at = select ? listing.entries.findIndex((e) => e.path === select) : -1;
        this.set({ path: listing.error ? path : listing.path, listing, cursor: Math.max(at, 0), busy: false });
        return listing;
    }

    /** The parent folder, with the cursor on the folder just left. */
    up(): Promise<BrowserListing> | null {
        const listing = this.state.listing;
        if (!listing || !listing.parentPath) return null;
        return this.open(listing.parentPath, listing.path);
    }

    moveCursor(to: number): void {
        const count = this.state.listing?.entries.length ?? 0;
        if (count === 0) return;
        this.set({ cursor: Math.min(count - 1, Math.max(0, to)) });
    }

    /** Enter on an entry: a folder opens, a file goes into the chosen cell. */
    activate(): Promise<unknown> | null {
        const entry = this.entry;
        if (!entry) return null;
        return entry.isDir ? this.open(entry.path) : this.importToCell(entry);
    }

    /**
     * Imports a file into the chosen cell. The program reads the file itself; the track's kind
     * decides how, so a file of the other kind is refused here rather than by a bare error.
     */
    async importToCell(entry: BrowserEntry | null = this.entry): Promise<RequestOutcome> {
        const type = 'browser:importToCell';
        const cell = this.cell();
        if (!entry) return this.refuse(type, 'noEntry', 'choose a file first');
        if (!cell) return this.refuse(type, 'noCell', 'choose a cell in the grid first');
        const where = `${entry.name} into ${CellName(cell.track, cell.scene)}`;
        const why = CellImportRefusal(entry, cell.track);
        if (why) return this.refuse(type, 'wrongKind', why, where);
        // The track goes by its numeric id, which stays valid when tracks move.
        const outcome = await this.link.request(type, { path: entry.path, trackId: cell.track.internalId, sceneId: cell.scene.id }, ImportReplyTimeoutMs(entry.sizeBytes ?? 0));
        if (outcome.ok) this.notices.push('info', `Importing ${where}.`);
        else this.notices.push('refusal', `Import into the cell (${where}) refused: ${BrowserRefusal(outcome)}.`);
        return outcome;
    }

    /** Adds an audio file to the clip pool, where any track can take it from. */
    async addToClipsPool(entry: BrowserEntry | null = this.entry): Promise<RequestOutcome> {
        const type = 'browser:addToClipsPool';
        if (!entry) return this.refuse(type, 'noEntry', 'choose a file first');
        if (EntryKind(entry) !== 'audio') return this.refuse(type, 'wrongKind', 'the clip pool takes WAV, FLAC and MP3 files', entry.name);
        const outcome = await this.link.request(type, { path: entry.path }, ImportReplyTimeoutMs(entry.sizeBytes ?? 0));
        if (outcome.ok) this.notices.push('info', `${entry.name} goes into the clip pool.`);
        else this.notices.push('refusal', `Add to the clip pool (${entry.name}) refused: ${BrowserRefusal(outcome)}.`);
        return outcome;
    }

    /** Opens the entry with the desktop's program for it, or shows it in the file manager. */
    async openOnDesktop(reveal: boolean, entry: BrowserEntry | null = this.entry): Promise<RequestOutcome> {
        const type = reveal ? 'browser:revealInExplorer' : 'browser:openExternal';
        const what = reveal ? 'Show in the file manager' : 'Open with the desktop';
        if (!entry) return this.refuse(type, 'noEntry', 'choose a file first');
        const outcome = await this.link.request(type, { path: entry.path });
        if (!outcome.ok) this.notices.push('refusal', `${what} (${entry.name}) refused: ${outcome.reply?.exists === false ? 'it is no longer there' : BrowserRefusal(outcome)}.`);
        return outcome;
    }

    /**
     * "Import audio file…": an audio file of the performer's computer is uploaded to the program,
     * which stores it and says where; the panel then shows that folder with the file under the
     * cursor and imports it into the chosen cell like a listed file.
     */
    async uploadAudio(file: File): Promise<RequestOutcome> {
        const type = 'importAudioFile';
        if (!ImportableAudio.test(file.name)) return this.refuse(type, 'unsupportedAudioFile', 'Quillvar imports WAV, FLAC and MP3 files', file.name);
        if (file.size > MaxImportBytes) return this.refuse(type, 'fileTooLarge', 'the file is too large to send (at most 47 MB)', file.name);
        let dataBase64: string;
        try {
            dataBase64 = await ReadAsBase64(file);
        } catch {
            return this.refuse(type, 'fileUnreadable', 'the browser could not read the file', file.name);
        }
        const outcome = await this.link.request(type, { name: file.name, mime: file.type, size: file.size, dataBase64 }, ImportReplyTimeoutMs(file.size));
        const stored = typeof outcome.reply?.path === 'string' ? outcome.reply.path : '';
        if (!outcome.ok || !stored) {
            this.notices.push('refusal', `Upload audio (${file.name}) refused: ${BrowserRefusal(outcome)}.`);
            return outcome;
        }
        const listing = await this.open(FolderOf(stored), stored);
        const entry = listing.entries.find((e) => e.path === stored) ?? { name: file.name, path: stored, isDir: false, extension: '', sizeBytes: file.size };
        return this.importToCell(entry);
    }

    private refuse(type: string, code: string, why: string, what?: string): RequestOutcome {
        const label = BrowserActionNames[type] ?? type;
        this.notices.push('refusal', `${label}${what ? ` (${what})` : ''} refused: ${why}.`);
        return { ok: false, type, code };
    }

    private set(change: Partial<FileBrowserState>): void {
        this.state = { ...this.state, ...change };
        for (const l of this.listeners) l(this.state);
    }
}

const BrowserActionNames: Readonly<Record<string, string>> = {
    'browser:importToCell': 'Import into the cell',
    'browser:addToClipsPool': 'Add to the clip pool',
    'browser:openExternal': 'Open with the desktop',
    'browser:revealInExplorer': 'Show in the file manager',
    importAudioFile: 'Upload audio',
};

/** The browser requests say which part failed by flags rather than codes. */
export function BrowserRefusal(outcome: RequestOutcome): string {
    const r: JsonObject = outcome.reply ?? {};
    if (r.pathValid === false) return 'the file is not there any more';
    if (r.targetValid === false) return 'that cell is not one the engine knows';
    if (r.error === 'queueUnavailableOrFull') return 'the file could not be read for that track, or the engine is busy';
    if (r.error === 'empty_base64') return 'the file was empty';
    if (r.error === 'cannot_open_output_file') return 'Quillvar could not store the file';
    // The engine says how much memory the file needed and how much there was.
    if (r.error === 'insufficientMemory') return typeof r.message === 'string' && r.message ? r.message : DescribeCode(r.error);
    if (typeof r.error === 'string' && r.error) return r.error;
    return outcome.code || 'refused';
}

function ReadAsBase64(file: Blob): Promise<string> {
    return new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => {
            const text = typeof reader.result === 'string' ? reader.result : '';
            const comma = text.indexOf(',');
            if (comma < 0) reject(new Error('no data'));
            else resolve(text.slice(comma + 1));
        };
        reader.onerror = () => reject(reader.error ?? new Error('read failed'));
        reader.readAsDataURL(file);
    });
}
