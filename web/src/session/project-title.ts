// Which project the performer is working on and whether it has changes not yet saved, for the top
// bar. Pure; page main thread.
//
// The program names the project's file when it loads one ("projectLoaded") and when it saves one
// ("projectSaved"), and publishes a new history state after every edit, undo and redo. A change not
// yet saved is therefore a history revision other than the one the project was loaded or saved at;
// a new session (a new history generation) starts clean. A page that connects to a session it did
// not see load takes anything in the undo list as possibly unsaved: showing the mark once too often
// costs a glance, hiding it would cost the performer's work. The program also says which file is open
// and whether it holds the session ("projectState") to every page that connects or asks for the
// session; that word replaces the guess.

import { StringOr, type InboundMessage } from '../bridge/protocol';
import type { HistoryModel } from './session-history';

export interface ProjectTitleModel {
    /** The project file's path; empty while the page has not seen one (a new, unsaved project). */
    path: string;
    /** Whether the session has changes the project file does not hold. */
    modified: boolean;
}

/** The name shown for a project path: the file's name without its folder and extension. */
export function ProjectNameOf(path: string): string {
    const file = path.split(/[\\/]/).pop() ?? '';
    const dot = file.lastIndexOf('.');
    return dot > 0 ? file.slice(0, dot) : file;
}

/** The folder a project path is in, or empty. */
export function ProjectFolderOf(path: string): string {
    const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return cut > 0 ? path.slice(0, cut) : cut === 0 ? path.slice(0, 1) : '';
}

interface Baseline {
    generation: number;
    /**
     * The history revision the file matches; 'fresh' for a session whose history the page has not
     * seen yet (a new or loaded one publishes none until its first edit, and a page that joins
     * mid-session cannot tell): anything to undo or redo in it then counts as unsaved. 'dirty': the
     * program said the file lacks changes, which only a save or another session clears. 'next': the
     * program said the file holds the session before the page saw its history, so the first history
     * of the session is the clean one.
     */
    revision: number | 'fresh' | 'dirty' | 'next';
}

export class ProjectTitle {
    private path = '';
    private baseline: Baseline | null = null;
    private history: HistoryModel | null = null;
    private generation: number | null = null;
    /** A load named its file and no new session came since: the load's new session may follow. */
    private loadNamed = false;
    /** The program's unsaved flag, heard before the page knew which session it is about. */
    private heldModified: boolean | null = null;

    get model(): ProjectTitleModel {
        return { path: this.path, modified: this.modified() };
    }

    /** Takes a message; answers whether what the top bar shows may have changed. */
    apply(message: InboundMessage): boolean {
        switch (message.type) {
            case 'projectLoaded':
            case 'projectSaved': {
                const path = StringOr(message.filepath, '');
                if (path !== '') this.path = path;
                this.loadNamed = message.type === 'projectLoaded';
                // The file holds the session as it is now.
                const generation = this.generation ?? this.history?.sessionGeneration ?? 0;
                const h = this.history;
                this.baseline = { generation, revision: h && h.sessionGeneration === generation ? h.revision : 'fresh' };
                return true;
            }
            case 'projectState': {
                this.path = StringOr(message.filepath, '');
                const modified = message.modified === true;
                const generation = this.generation ?? this.history?.sessionGeneration ?? null;
                // Before the page knows the session, the word waits for it as well.
                if (generation === null) this.heldModified = modified;
                this.baseline = this.told(generation ?? -1, modified);
                return true;
            }
            default:
                return false;
        }
    }

    private told(generation: number, modified: boolean): Baseline {
        if (modified) return { generation, revision: 'dirty' };
        const h = this.history;
        return { generation, revision: h && h.sessionGeneration === generation ? h.revision : 'next' };
    }

    /** The session document named its session ("projectSessionGeneration"). */
    applySession(generation: number): void {
        this.enter(generation);
    }

    /** The program published a history state. */
    applyHistory(history: HistoryModel): void {
        this.history = history;
        this.enter(history.sessionGeneration);
        const b = this.baseline;
        if (b && b.revision === 'next' && b.generation === history.sessionGeneration) b.revision = history.revision;
    }

    private enter(generation: number): void {
        if (this.generation === generation) return;
        const first = this.generation === null;
        this.generation = generation;
        // Another session: a loaded project (named by "projectLoaded", which comes after the new
        // session's document) or a new one, which has no file yet.
        if (!first && !this.loadNamed) this.path = '';
        this.loadNamed = false;
        this.baseline = { generation, revision: 'fresh' };
        if (first && this.heldModified !== null) this.baseline = this.told(generation, this.heldModified);
        this.heldModified = null;
    }

    private modified(): boolean {
        const h = this.history;
        const b = this.baseline;
        // A baseline belongs to the session it was set in: entering another one replaces it.
        if (b?.revision === 'dirty') return true;
        if (!h || !b || b.generation !== h.sessionGeneration || b.revision === 'next') return false;
        return b.revision === 'fresh' ? h.canUndo || h.canRedo : b.revision !== h.revision;
    }
}
