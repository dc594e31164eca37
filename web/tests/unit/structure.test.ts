// Unit tests of the structure requests, the scene chain in the store, and the structure menus in a
// simulated DOM.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Notices } from '../../src/app/notices';
import { StructureActions } from '../../src/app/structure-actions';
import type { InboundMessage } from '../../src/bridge/protocol';
import { DescribeCode } from '../../src/session/refusals';
import { SessionStore } from '../../src/session/session-store';
import { InstallKeyboard } from '../../src/ui/keyboard';
import type { GridController } from '../../src/ui/SessionGrid';
import { QuestionDialog } from '../../src/ui/Menu';
import { FakeRequester } from './fakes';
import { MountGrid } from './grid-mount';
import { SessionDoc } from './fixtures';

const M = (m: object) => m as InboundMessage;
const Return = { id: 't3', index: 2, internalTrackId: 1000, name: 'Return FX1', quantizeMode: 0, contentType: 3 };

describe('structure requests', () => {
    let link: FakeRequester;
    let store: SessionStore;
    let notices: Notices;
    let structure: StructureActions;

    beforeEach(() => {
        link = new FakeRequester();
        store = new SessionStore();
        notices = new Notices();
        structure = new StructureActions(link, store, notices);
        store.apply(M(SessionDoc({ tracks: [...(SessionDoc().tracks as object[]), Return] })));
    });
    afterEach(() => vi.useRealTimers());

    it('names tracks by id (and position where a moved list must not hit another track), rows by position', async () => {
        const [drums, bass] = store.tracks;
        const [intro, second] = store.scenes;
        await structure.addTrack('midi');
        await structure.addTrack('recordMonitor', 0);
        await structure.duplicateTrack(bass);
        await structure.deleteTrack(bass);
        await structure.moveTrack(bass, 0);
        await structure.setQuantizeMode(drums, 3);
        await structure.convertToAudio(drums);
        await structure.renameTrack(drums, ' Kit ');
        await structure.copyScene(intro);
        await structure.deleteScene(second);
        await structure.renameScene(second, 'Verse');
        await structure.moveScene(second, 0);
        expect(link.requests).toEqual([
            // New tracks go after the last ordinary track, never among the returns.
            { type: 'addTrack', fields: { trackId: 'new-1', contentType: 1, isRecordMonitor: false, insertAfterIndex: 1 } },
            { type: 'addTrack', fields: { trackId: 'new-2', contentType: 0, isRecordMonitor: true, insertAfterIndex: 0 } },
            { type: 'duplicateTrack', fields: { trackId: 12, insertIndex: 2 } },
            { type: 'deleteTrack', fields: { trackId: 12, trackIndex: 1 } },
            { type: 'reorderTracks', fields: { fromIndex: 1, toIndex: 0 } },
            { type: 'setTrackQuantizeMode', fields: { trackId: 11, qMode: 3 } },
            { type: 'convertMidiTrackToAudio', fields: { trackId: 11 } },
            { type: 'setTrackName', fields: { trackId: 11, name: ' Kit ' } },
            { type: 'copyScene', fields: { fromIndex: 0, toIndex: 1, overwrite: false } },
            { type: 'deleteScene', fields: { sceneIndex: 1 } },
            { type: 'setSceneName', fields: { sceneId: 'sc2', name: 'Verse' } },
            { type: 'reorderScenes', fields: { fromIndex: 1, toIndex: 0 } },
        ]);
    });

    it('shows the returns after the performer\'s tracks and speaks of the program\'s positions', async () => {
        // The program keeps two returns ahead of the tracks and one between them.
        const [drums, bass] = SessionDoc().tracks as object[];
        const R = (n: number, index: number) => ({ ...Return, id: `r${n}`, index, internalTrackId: 999 + n, name: `Return FX${n}` });
        store.apply(M(SessionDoc({ tracks: [R(1, 0), R(2, 1), drums, R(3, 3), bass] })));
        expect(store.tracks.map((t) => t.name)).toEqual(['Drums', 'Bass', 'Return FX1', 'Return FX2', 'Return FX3']);
        const [d, b] = store.tracks;
        link.requests.length = 0;
        await structure.moveTrack(b, 0);
        await structure.moveTrack(d, 1);
        await structure.deleteTrack(b);
        await structure.duplicateTrack(d);
        await structure.addTrack('audio');
        expect(link.requests).toEqual([
            { type: 'reorderTracks', fields: { fromIndex: 4, toIndex: 2 } },
            { type: 'reorderTracks', fields: { fromIndex: 2, toIndex: 4 } },
            { type: 'deleteTrack', fields: { trackId: 12, trackIndex: 4 } },
            { type: 'duplicateTrack', fields: { trackId: 11, insertIndex: 3 } },
            { type: 'addTrack', fields: { trackId: 'new-1', contentType: 0, isRecordMonitor: false, insertAfterIndex: 4 } },
        ]);
    });

    it('refuses an empty track name itself: the engine would say yes and do nothing', async () => {
        const outcome = await structure.renameTrack(store.tracks[0], '');
        expect(outcome).toMatchObject({ ok: false, code: 'emptyName' });
        expect(link.requests).toEqual([]);
        expect(notices.current.map((n) => n.text)).toEqual(['Rename track (Drums) refused: a name cannot be empty.']);
    });

    it('inserts a row by adding one and moving it into place once the session shows it', async () => {
        vi.useFakeTimers();
        const done = structure.insertScene(0);
        await vi.advanceTimersByTimeAsync(0);
        expect(link.requests.map((r) => r.type)).toEqual(['addScene']);
        store.apply(M(SessionDoc({ scenes: [{ id: 'sc1', index: 0, name: 'Intro' }, { id: 'sc2', index: 1, name: '' }, { id: 'sc3', index: 2, name: 'Scene 3' }] })));
        await done;
        expect(link.last()).toEqual({ type: 'reorderScenes', fields: { fromIndex: 2, toIndex: 0 } });
    });

    it('leaves an inserted row at the end, and says so, when the session does not show it in time', async () => {
        vi.useFakeTimers();
        const done = structure.insertScene(1);
        await vi.advanceTimersByTimeAsync(5000);
        expect(await done).toMatchObject({ ok: false, code: 'sceneNotPlaced' });
        expect(link.requests.map((r) => r.type)).toEqual(['addScene']);
        // Inserting below the last row is adding: nothing to move.
        link.requests.length = 0;
        await structure.insertScene(2);
        expect(link.requests.map((r) => r.type)).toEqual(['addScene']);
    });

    it('asks for the session once the history shows a conversion that no session document showed', async () => {
        vi.useFakeTimers();
        const Midi = { ...Return, id: 't3', internalTrackId: 2, name: 'Keys', contentType: 1 };
        store.apply(M(SessionDoc({ tracks: [...(SessionDoc().tracks as object[]), Midi] })));
        const history = (revision: number) => M({ type: 'sessionHistoryState', revision, canUndo: true, undoText: 'Convert' });
        await structure.convertToAudio(store.tracks[2]);
        expect(link.last()).toEqual({ type: 'convertMidiTrackToAudio', fields: { trackId: 2 } });
        store.apply(history(1));
        await vi.advanceTimersByTimeAsync(0);
        expect(link.last().type).toBe('getSession');
        // The session document shows it: no more asking, however the history moves.
        store.apply(M(SessionDoc({ tracks: [...(SessionDoc().tracks as object[]), { ...Midi, contentType: 0 }] })));
        store.apply(history(2));
        await vi.advanceTimersByTimeAsync(0);
        expect(link.requests.map((r) => r.type)).toEqual(['convertMidiTrackToAudio', 'getSession']);

        // A document that shows the conversion before the history does needs no asking.
        link.requests.length = 0;
        store.apply(M(SessionDoc({ tracks: [...(SessionDoc().tracks as object[]), Midi] })));
        await structure.convertToAudio(store.tracks[2]);
        store.apply(M(SessionDoc({ tracks: [...(SessionDoc().tracks as object[]), { ...Midi, contentType: 0 }] })));
        store.apply(history(3));
        await vi.advanceTimersByTimeAsync(60000);
        expect(link.requests.map((r) => r.type)).toEqual(['convertMidiTrackToAudio']);
    });

    it('reports a refusal in plain words', async () => {
        link.answer = (type) => ({ ok: false, type, code: 'cannotDeleteLastScene' });
        await structure.deleteScene(store.scenes[0]);
        expect(notices.current.map((n) => n.text)).toEqual(['Delete scene (Intro) refused: a session keeps at least one scene.']);
        for (const code of ['trackTargetMismatch', 'invalidTrackIndexes', 'invalidSceneIndexes', 'returnTrackHasNoQMode', 'empty', 'invalid-step', 'emptyName']) {
            expect(DescribeCode(code)).not.toContain(code);
        }
    });
});

describe('the scene chain in the store', () => {
    let store: SessionStore;
    beforeEach(() => {
        store = new SessionStore();
    });

    it('takes the chain from the session document, the scene state and a queued request’s reply', () => {
        const heard: string[] = [];
        store.subscribe((changed) => heard.push(...[...changed].filter((a) => a === 'chain')));
        store.apply(M(SessionDoc({ sceneChainIds: ['sc2', 'sc1'], sceneChainEnabled: true, sceneChainAutoMode: 'FixedBars4', sceneChainCursor: 1, sceneChainActiveStep: -1 })));
        expect(store.chain).toMatchObject({ steps: ['sc2', 'sc1'], enabled: true, autoEnabled: false, autoMode: 'FixedBars4', cursor: 1, activeStep: -1 });
        store.apply(M({ type: 'sceneStateChanged', currentSceneIndex: 1, sceneChainActiveStep: 0, sceneChainCursor: 1, sceneChainPaused: true }));
        expect(store.chain).toMatchObject({ steps: ['sc2', 'sc1'], activeStep: 0, paused: true });
        // The engine keeps "SceneCycle" as "SceneCycleBar", and an unknown mode as "NextBar".
        store.noteChainReply(M({ type: 'ack', op: 'setSceneChainState', ok: true, sceneChainAutoMode: 'SceneCycle', sceneChainLoopEnabled: true }));
        expect(store.chain).toMatchObject({ autoMode: 'SceneCycleBar', loopEnabled: true, enabled: true });
        store.noteChainReply(M({ type: 'ack', ok: true, sceneChainAutoMode: 'Sometimes' }));
        expect(store.chain.autoMode).toBe('NextBar');
        // A reply that changes nothing is not news.
        const before = heard.length;
        store.noteChainReply(M({ type: 'ack', ok: true, sceneChainIds: ['sc2', 'sc1'] }));
        expect(heard.length).toBe(before);
        // A full reset forgets the old chain.
        store.apply(M(SessionDoc({ fullReset: true })));
        expect(store.chain.steps).toEqual([]);
    });

    it('applies a queued chain request’s reply', async () => {
        const link = new FakeRequester();
        link.answer = (type) => ({ ok: true, type, reply: M({ type: 'ack', op: type, ok: true, sceneChainIds: ['sc1'], sceneChainEnabled: false }) });
        const structure = new StructureActions(link, store, new Notices());
        await structure.setChainSteps(['sc1', 'sc9']);
        expect(link.last()).toEqual({ type: 'setSceneChainIds', fields: { sceneChainIds: ['sc1', 'sc9'] } });
        expect(store.chain.steps).toEqual(['sc1']);
    });
});

describe('the structure menus', () => {
    let store: SessionStore;
    let link: FakeRequester;
    let grid: GridController;
    let uninstall: () => void;
    let dispose: () => void;

    beforeEach(() => {
        const mounted = MountGrid((m) => {
            m.grid.structure = new StructureActions(m.link, m.store, m.notices);
            QuestionDialog();
        });
        ({ store, link, grid, dispose } = mounted);
        uninstall = InstallKeyboard(document, grid, mounted.actions);
        store.apply(M(SessionDoc({ tracks: [...(SessionDoc().tracks as object[]), Return] })));
    });

    afterEach(() => {
        uninstall();
        dispose();
        document.body.replaceChildren();
    });

    const key = (target: Element, k: string) => {
        const ev = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
        target.dispatchEvent(ev);
        return ev;
    };

    it('labels every control, shows the quantise mode, and offers a return track only its name', () => {
        for (const control of document.querySelectorAll('button, input, select')) expect(control.getAttribute('aria-label'), control.outerHTML).toBeTruthy();
        expect([...document.querySelectorAll('.track-qmode')].map((e) => e.textContent)).toEqual(['Q1', 'Q1']);
        const heads = document.querySelectorAll<HTMLElement>('.track-head');
        expect([...heads].map((h) => h.getAttribute('draggable'))).toEqual(['true', 'true', null]);
        heads[2].querySelector<HTMLButtonElement>('.track-menu')!.click();
        expect([...document.querySelectorAll('[role="menu"] [role^="menuitem"]')].map((e) => e.textContent)).toEqual(['Rename…']);
    });

    it('keeps the add-track menu and the add-scene button in the grid corner, in reach of the keyboard', () => {
        const corner = document.querySelector('.grid .corner')!;
        const add = corner.querySelector<HTMLButtonElement>('button[aria-label="Add track"]')!;
        expect(add.getAttribute('aria-haspopup')).toBe('menu');
        add.focus();
        key(add, 'ArrowDown');
        const kinds = [...document.querySelectorAll<HTMLButtonElement>('[role="menu"] [role="menuitem"]')];
        expect(kinds.map((i) => i.getAttribute('aria-label'))).toEqual(['Add audio track', 'Add MIDI track', 'Add record/monitor track']);
        key(kinds[0], 'End');
        expect(document.activeElement).toBe(kinds[2]);
        key(kinds[2], ' ');
        // After the last ordinary track, before the return track.
        expect(link.last()).toEqual({ type: 'addTrack', fields: { trackId: 'new-1', contentType: 0, isRecordMonitor: true, insertAfterIndex: 1 } });
        expect(document.activeElement).toBe(add);
        corner.querySelector<HTMLButtonElement>('button[aria-label="Add scene"]')!.click();
        expect(link.last()).toEqual({ type: 'addScene', fields: {} });
        // A session without tracks still offers to add one.
        store.apply(M(SessionDoc({ tracks: [] })));
        expect(document.querySelector('.grid .corner button[aria-label="Add track"]')).not.toBeNull();
    });

    it('opens a header menu from the keyboard; its keys stay in the menu and Escape gives the focus back', () => {
        const button = document.querySelectorAll<HTMLButtonElement>('.track-menu')[1];
        button.focus();
        key(button, 'Enter');
        const items = [...document.querySelectorAll<HTMLButtonElement>('[role="menu"] [role^="menuitem"]')];
        expect(items.map((i) => i.getAttribute('aria-label'))).toContain('Move track Bass left');
        // "Move right" stops before the return tracks.
        expect(items.find((i) => i.textContent === 'Move right')!.disabled).toBe(true);
        expect(document.activeElement).toBe(items[0]);
        key(items[0], 'ArrowDown');
        expect(document.activeElement).toBe(items[1]);
        // Space chooses the item (Duplicate) rather than starting the transport.
        key(items[1], ' ');
        expect(link.requests.map((r) => r.type)).toEqual(['duplicateTrack']);
        button.focus();
        key(button, 'ArrowDown');
        const again = document.querySelector<HTMLButtonElement>('[role="menu"] [role^="menuitem"]')!;
        key(again, 'r');
        key(again, 'Escape');
        expect(document.querySelector('[role="menu"]')).toBeNull();
        expect(document.activeElement).toBe(button);
        expect(link.requests.map((r) => r.type)).toEqual(['duplicateTrack']);
    });

    it('keeps one menu open at a time, marks its button, and closes it on a press elsewhere or when its header goes', () => {
        const menus = () => [...document.querySelectorAll('[role="menu"]')].map((m) => m.getAttribute('aria-label'));
        const track = document.querySelectorAll<HTMLButtonElement>('.track-menu')[0];
        const scene = document.querySelectorAll<HTMLButtonElement>('.scene-menu')[0];
        expect(menus()).toEqual([]);
        track.click();
        expect([menus(), track.getAttribute('aria-expanded')]).toEqual([['Track menu of Drums'], 'true']);
        scene.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
        scene.click();
        expect([menus(), track.getAttribute('aria-expanded'), scene.getAttribute('aria-expanded')]).toEqual([['Scene menu of Intro'], 'false', 'true']);
        document.body.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
        expect([menus(), scene.getAttribute('aria-expanded')]).toEqual([[], 'false']);
        document.querySelectorAll<HTMLButtonElement>('.track-menu')[1].click();
        store.apply(M(SessionDoc({ tracks: [] })));
        expect(menus()).toEqual([]);
    });

    it('exports MIDI from a scene row\'s menu and from a MIDI track\'s menu only', async () => {
        const item = (label: string) => [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((i) => i.getAttribute('aria-label') === label);
        document.querySelectorAll<HTMLButtonElement>('.track-menu')[1].click();
        expect(item('Export the MIDI of Bass')).toBeUndefined();
        key(document.querySelector('[role="menu"] [role^="menuitem"]')!, 'Escape');
        const doc = SessionDoc({ tracks: [...(SessionDoc().tracks as object[]), Return] });
        (doc.tracks as { contentType: number }[])[1].contentType = 1;
        store.apply(M(doc));
        document.querySelectorAll<HTMLButtonElement>('.track-menu')[1].click();
        item('Export the MIDI of Bass')!.click();
        document.querySelectorAll<HTMLButtonElement>('.scene-menu')[0].click();
        item('Export the MIDI of scene Intro')!.click();
        await vi.waitFor(() => expect(link.requests.length).toBe(2));
        expect(link.requests).toEqual([
            { type: 'exportMidi:tracks', fields: { trackIds: [12] } },
            { type: 'exportMidi:scenes', fields: { sceneIds: ['sc1'] } },
        ]);
    });

    it('renames a scene through the dialog, and deletes a track only once confirmed', async () => {
        document.querySelectorAll<HTMLButtonElement>('.scene-menu')[1].click();
        [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((i) => i.textContent === 'Rename…')!.click();
        const input = document.querySelector<HTMLInputElement>('[role="dialog"] input')!;
        input.value = 'Verse';
        document.querySelector<HTMLFormElement>('[role="dialog"]')!.requestSubmit();
        expect(link.last()).toEqual({ type: 'setSceneName', fields: { sceneId: 'sc2', name: 'Verse' } });
        expect(document.querySelector('[role="dialog"]')).toBeNull();

        document.querySelectorAll<HTMLButtonElement>('.track-menu')[0].click();
        [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((i) => i.textContent === 'Delete…')!.click();
        key(document.querySelector('[role="dialog"]')!, 'Escape');
        expect(link.requests.map((r) => r.type)).toEqual(['setSceneName']);
        document.querySelectorAll<HTMLButtonElement>('.track-menu')[0].click();
        [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((i) => i.textContent === 'Delete…')!.click();
        document.querySelector<HTMLFormElement>('[role="dialog"]')!.requestSubmit();
        expect(link.last()).toEqual({ type: 'deleteTrack', fields: { trackId: 11, trackIndex: 0 } });
    });
});
