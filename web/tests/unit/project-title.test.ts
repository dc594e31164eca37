// Unit tests of the project's name and unsaved-changes mark the top bar shows.
import { describe, expect, it } from 'vitest';
import type { InboundMessage } from '../../src/bridge/protocol';
import { ProjectFolderOf, ProjectNameOf } from '../../src/session/project-title';
import { SessionStore } from '../../src/session/session-store';

const M = (m: object) => m as InboundMessage;
const History = (sessionGeneration: number, revision: number, canUndo = revision > 0) =>
    M({ type: 'sessionHistoryState', sessionGeneration, revision, canUndo, canRedo: false, undoEntries: [], redoEntries: [] });
const Loaded = (filepath: string) => M({ type: 'projectLoaded', filepath });
const Saved = (filepath: string) => M({ type: 'projectSaved', filepath });
const State = (filepath: string, modified: boolean) => M({ type: 'projectState', filepath, modified });
const Session = (projectSessionGeneration: number) => M({ type: 'sessionInit', projectSessionGeneration, tracks: [], scenes: [] });

describe('the project in the top bar', () => {
    const cases: { name: string; messages: InboundMessage[]; path: string; modified: boolean }[] = [
        { name: 'a fresh session is clean and has no file', messages: [History(1, 0, false)], path: '', modified: false },
        { name: 'an edit marks it', messages: [History(1, 0, false), History(1, 1)], path: '', modified: true },
        { name: 'saving clears the mark and names the file', messages: [History(1, 0, false), History(1, 1), Saved('/p/Set.qvp')], path: '/p/Set.qvp', modified: false },
        { name: 'an undo after a save marks it again', messages: [History(1, 1), Saved('/p/Set.qvp'), History(1, 2, false)], path: '/p/Set.qvp', modified: true },
        { name: 'a load after its new history is clean and named', messages: [History(1, 3), History(2, 0, false), Loaded('/p/Gig.qvp')], path: '/p/Gig.qvp', modified: false },
        { name: 'a load before its new history is clean and named', messages: [History(1, 0, false), History(1, 3), Loaded('/p/Gig.qvp'), History(2, 0, false)], path: '/p/Gig.qvp', modified: false },
        // As the program sends them: a loaded session publishes no history until its first edit.
        { name: 'a loaded session is clean until its first edit', messages: [Session(2), History(2, 2, false), Session(3), Loaded('/p/Gig.qvp')], path: '/p/Gig.qvp', modified: false },
        { name: 'the first edit of a loaded session marks it', messages: [Session(2), History(2, 2, false), Session(3), Loaded('/p/Gig.qvp'), History(3, 3, true)], path: '/p/Gig.qvp', modified: true },
        { name: 'a new project forgets the file', messages: [History(1, 0, false), Saved('/p/Set.qvp'), History(2, 0, false)], path: '', modified: false },
        { name: 'joining a session with edits to undo shows them as possibly unsaved', messages: [History(4, 7, true)], path: '', modified: true },
        { name: 'the history of a session the page joined, saved', messages: [History(4, 7, true), Saved('/p/Set.qvp'), History(4, 7, true)], path: '/p/Set.qvp', modified: false },
        // A page that connects is told the file and whether it holds the session, with the document.
        { name: 'a page that joins a changed project is told so', messages: [Session(4), State('/p/Set.qvp', true)], path: '/p/Set.qvp', modified: true },
        { name: 'the program\'s word on a clean project outweighs the undo list', messages: [Session(4), History(4, 7, true), State('/p/Set.qvp', false)], path: '/p/Set.qvp', modified: false },
        { name: 'told clean before the history, the first history is the saved one', messages: [Session(4), State('/p/Set.qvp', false), History(4, 7, true)], path: '/p/Set.qvp', modified: false },
        { name: 'an edit after the word of a clean project marks it', messages: [Session(4), State('/p/Set.qvp', false), History(4, 7, true), History(4, 8, true)], path: '/p/Set.qvp', modified: true },
        { name: 'told before the session document', messages: [State('/p/Set.qvp', true), Session(4), History(4, 7, true)], path: '/p/Set.qvp', modified: true },
        { name: 'a save clears the program\'s mark', messages: [Session(4), State('/p/Set.qvp', true), History(4, 7, true), Saved('/p/Set.qvp')], path: '/p/Set.qvp', modified: false },
        { name: 'a project never saved stays untitled', messages: [Session(4), History(4, 2, true), State('', true)], path: '', modified: true },
        { name: 'a new project after the word forgets the file and the mark', messages: [Session(4), State('/p/Set.qvp', true), Session(5)], path: '', modified: false },
    ];
    it.each(cases)('$name', ({ messages, path, modified }) => {
        const store = new SessionStore();
        for (const m of messages) store.apply(m);
        expect(store.project).toEqual({ path, modified });
    });

    it.each([
        ['/home/me/Gig night.qvp', 'Gig night', '/home/me'],
        ['C:\\Sets\\Live.v2.qvp', 'Live.v2', 'C:\\Sets'],
        ['/Set', 'Set', '/'],
        ['', '', ''],
    ])('names %j as %j in %j', (path, name, folder) => {
        expect(ProjectNameOf(path)).toBe(name);
        expect(ProjectFolderOf(path)).toBe(folder);
    });
});
