// Unit tests of the grid, the transport bar and the keys, in a simulated DOM.
import { createRoot } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Actions } from '../../src/app/actions';
import { Notices } from '../../src/app/notices';
import type { InboundMessage } from '../../src/bridge/protocol';
import { SessionStore } from '../../src/session/session-store';
import { CellDragType } from '../../src/ui/cell-drag';
import { InstallKeyboard } from '../../src/ui/keyboard';
import { GridController, SessionGrid } from '../../src/ui/SessionGrid';
import { SessionSignals } from '../../src/ui/session-signals';
import { TransportBar } from '../../src/ui/TransportBar';
import { FakeRequester } from './fakes';
import { Layers, SessionDoc, TrackState } from './fixtures';

const M = (m: object) => m as InboundMessage;

function Key(key: string, target: EventTarget = document.body): KeyboardEvent {
    const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    target.dispatchEvent(ev);
    return ev;
}

describe('the grid and the keys', () => {
    let store: SessionStore;
    let link: FakeRequester;
    let grid: GridController;
    let transport: { element: HTMLElement };
    let uninstall: () => void;
    let dispose: () => void;

    beforeEach(() => {
        store = new SessionStore();
        link = new FakeRequester();
        const actions = new Actions(link, store, new Notices(), () => 0);
        const signals = new SessionSignals(store);
        dispose = createRoot((end) => {
            grid = new GridController(store, signals, actions);
            const container = SessionGrid({ grid }) as HTMLElement;
            transport = { element: TransportBar({ signals, actions }) as HTMLElement };
            document.body.replaceChildren(transport.element, container);
            return end;
        });
        uninstall = InstallKeyboard(document, grid, actions);
        store.apply(M(SessionDoc()));
    });

    afterEach(() => {
        uninstall();
        dispose();
    });

    const cell = (track: string, scene: string) => grid.element.querySelector<HTMLElement>(`.cell[data-track="${track}"][data-scene="${scene}"]`)!;

    it('lays out tracks as columns and scenes as rows, every control labelled', () => {
        expect([...grid.element.querySelectorAll('.track-name')].map((e) => e.textContent)).toEqual(['Drums', 'Bass']);
        expect([...grid.element.querySelectorAll('.scene-name')].map((e) => e.textContent)).toEqual(['Intro', 'Scene 2']);
        expect(grid.element.querySelectorAll('[role="row"]').length).toBe(3);
        expect(grid.element.querySelectorAll('.cell').length).toBe(4);
        for (const control of document.querySelectorAll('button, input, select')) {
            expect(control.getAttribute('aria-label'), control.outerHTML).toBeTruthy();
        }
    });

    it('keeps the scene column alone, with a note, when the session has no tracks', () => {
        store.apply(M(SessionDoc({ tracks: [] })));
        expect(grid.element.dataset.tracks).toBe('0');
        expect(grid.element.querySelectorAll('.cell').length).toBe(0);
        expect(grid.element.querySelectorAll('.scene-head').length).toBe(2);
        const note = grid.container.querySelector<HTMLElement>('.grid-empty')!;
        expect([note.hidden, note.textContent]).toEqual([false, 'This session has no tracks yet.']);
    });

    it('shows each cell as the engine reports it', () => {
        store.apply(M(Layers('t1', 'sc1', ['Kit'])));
        store.apply(M(Layers('t1', 'sc2', ['Fill'])));
        store.apply(M(TrackState('t1', { isPlaying: true, currentScene: 0, isTriggeredForPlaying: true, pendingCellScene: 1 })));
        store.apply(M(TrackState('t2', { isRecording: true, isPlaying: true, currentScene: 1 })));
        expect(cell('t1', 'sc1').dataset.state).toBe('playing');
        expect(cell('t1', 'sc2').dataset.state).toBe('queued');
        expect(cell('t2', 'sc1').dataset.state).toBe('empty');
        expect(cell('t2', 'sc2').dataset.state).toBe('recording');
        // The launch waiting in the track's other cell stops this one at the boundary.
        expect(cell('t1', 'sc1').dataset.queued).toBe('stop');
        expect(cell('t1', 'sc1').querySelector('.cell-fire')!.getAttribute('aria-label')).toBe('Fire Drums, Intro: Kit stop next (playing, stop queued)');
    });

    it('shows a take that records on after its track was disarmed', () => {
        const head = () => grid.element.querySelector<HTMLElement>('.track-head[data-track="t2"]')!;
        const seen = () => {
            const arm = head().querySelector<HTMLElement>('.track-arm')!;
            const meter = head().querySelector<HTMLElement>('[role="meter"]')!;
            return [head().dataset.recording, arm.getAttribute('aria-pressed'), arm.title, meter.getAttribute('aria-label'), cell('t2', 'sc2').dataset.state];
        };
        store.apply(M(TrackState('t2', { armed: true, isRecording: true, isPlaying: true, currentScene: 1 })));
        expect(seen()).toEqual(['true', 'true', 'Armed: click to disarm (A)', 'Input level of Bass', 'recording']);
        store.apply(M(TrackState('t2', { armed: false, isRecording: true, isPlaying: true, currentScene: 1 })));
        expect(seen()).toEqual(['true', 'false', 'Disarmed: the take records on until the track stops; click to arm (A)', 'Input level of Bass', 'recording']);
        store.apply(M(TrackState('t2', { armed: false, isRecording: false, isPlaying: true, currentScene: 1 })));
        expect(seen()).toEqual(['false', 'false', 'Arm for recording (A)', 'Level of Bass', 'playing']);
    });

    it('turns clicks into requests for the cell, the track and the scene', () => {
        const click = (el: Element) => el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        // Stop and import share a place: an idle cell has its import button, a running one its stop.
        expect([!!cell('t1', 'sc1').querySelector('.cell-stop'), !!cell('t1', 'sc1').querySelector('.cell-load')]).toEqual([false, true]);
        store.apply(M(Layers('t1', 'sc1', ['Kit'])));
        store.apply(M(TrackState('t1', { isPlaying: true, currentScene: 0 })));
        expect([!!cell('t1', 'sc1').querySelector('.cell-stop'), !!cell('t1', 'sc1').querySelector('.cell-load')]).toEqual([true, false]);
        click(cell('t2', 'sc2').querySelector('.cell-fire')!);
        click(cell('t2', 'sc2').querySelector('.cell-record')!);
        click(cell('t1', 'sc1').querySelector('.cell-stop')!);
        click(grid.element.querySelectorAll('.track-stop')[1]);
        for (const action of ['fireScene', 'recordScene', 'stopScene']) click(grid.element.querySelectorAll(`[data-action="${action}"]`)[1]);
        expect(link.requests.map((r) => [r.type, r.fields.trackId ?? '', r.fields.sceneId ?? ''])).toEqual([
            ['fireCell', 12, 'sc2'],
            ['recordCell', 12, 'sc2'],
            ['stopTrack', 11, ''],
            ['stopTrack', 12, ''],
            ['fireScene', '', 'sc2'],
            ['recordScene', '', 'sc2'],
            ['stopScene', '', 'sc2'],
        ]);
    });

    it('offers a MIDI cell with material its export where an audio cell has its import', async () => {
        const doc = SessionDoc();
        (doc.tracks[1] as { contentType: number }).contentType = 1;
        store.apply(M(doc));
        store.apply(M(Layers('t2', 'sc2', ['riff'])));
        await Promise.resolve();
        expect(cell('t1', 'sc1').querySelector('.cell-export')).toBeNull();
        expect(cell('t1', 'sc1').querySelector('.cell-load')).not.toBeNull();
        // An empty MIDI cell has neither: audio does not go into a MIDI track.
        expect(cell('t2', 'sc1').querySelector('.cell-load')).toBeNull();
        const exportCell = cell('t2', 'sc2').querySelector('.cell-export')!;
        expect(exportCell.getAttribute('aria-label')).toBe('Export the MIDI of Bass, Scene 2');
        exportCell.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        await vi.waitFor(() => expect(link.requests.length).toBe(1));
        expect(link.requests).toEqual([{ type: 'exportMidi:clip', fields: { trackId: 12, sceneId: 'sc2' } }]);
    });

    it('moves through the grid with the arrows, stays inside it, and fires, records and stops there', () => {
        Key('ArrowDown'); // enters the grid at the first cell
        Key('ArrowDown', document.activeElement!);
        Key('ArrowRight', document.activeElement!);
        Key('ArrowRight', document.activeElement!);
        Key('ArrowDown', document.activeElement!);
        expect(document.activeElement?.closest('.cell')).toBe(cell('t2', 'sc2'));
        expect(grid.element.querySelectorAll('.cell-fire[tabindex="0"]').length).toBe(1);
        Key('Enter', document.body);
        Key('r', document.activeElement!);
        Key('s', document.activeElement!);
        expect(link.requests.map((r) => r.type)).toEqual(['fireCell', 'recordCell', 'stopTrack']);
    });

    it('imports a file dropped on a cell, or picked with its import button or the I key', async () => {
        const drop = (target: Element, files: File[]) => {
            const ev = new Event('drop', { bubbles: true, cancelable: true });
            Object.defineProperty(ev, 'dataTransfer', { value: { types: ['Files'], files, dropEffect: 'none' } });
            target.dispatchEvent(ev);
            return ev;
        };
        const wav = (name: string) => new File(['RIFF'], name, { type: 'audio/wav' });
        const opened: string[] = [];
        grid.fileInput.click = () => opened.push('picker');
        const pick = (file: File) => {
            Object.defineProperty(grid.fileInput, 'files', { value: [file], configurable: true });
            grid.fileInput.dispatchEvent(new Event('change'));
        };

        expect(drop(cell('t2', 'sc1').querySelector('.cell-label')!, [wav('a.wav'), wav('b.wav')]).defaultPrevented).toBe(true);
        expect(cell('t2', 'sc1').getAttribute('aria-busy')).toBe('true');
        expect(drop(grid.element.querySelector('.track-head')!, [wav('c.wav')]).defaultPrevented).toBe(false);
        const load = cell('t1', 'sc2').querySelector('.cell-load')!;
        expect(load.getAttribute('aria-label')).toBe('Import an audio file into Drums, Scene 2');
        load.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        pick(wav('d.flac'));
        Key('ArrowDown');
        Key('i', document.activeElement!);
        pick(wav('e.mp3'));

        expect(opened).toEqual(['picker', 'picker']);
        await vi.waitFor(() => expect(link.requests.length).toBe(3));
        expect(link.requests.map((r) => [r.fields.where, r.fields.trackId, r.fields.sceneId, r.fields.fileName])).toEqual([
            ['drop', 't2', 'sc1', 'a.wav'],
            ['picker', 't1', 'sc2', 'd.flac'],
            ['picker', 't1', 'sc1', 'e.mp3'],
        ]);
        await vi.waitFor(() => expect(grid.element.querySelectorAll('[aria-busy="true"]').length).toBe(0));
    });

    it("gives a cell dragged away its track and scene, and leaves a header's drag to the header", () => {
        const drag = (target: Element) => {
            const data = new Map<string, string>();
            const ev = new Event('dragstart', { bubbles: true, cancelable: true });
            Object.defineProperty(ev, 'dataTransfer', { value: { types: [], effectAllowed: 'none', setData: (type: string, value: string) => data.set(type, value) } });
            target.dispatchEvent(ev);
            return data;
        };
        expect(drag(cell('t2', 'sc1')).get(CellDragType)).toBe('t2 sc1');
        expect(drag(grid.element.querySelector('.track-head')!).has(CellDragType)).toBe(false);
    });

    it('warns of a high engine load, and counts and shows under-runs', () => {
        const load = transport.element.querySelector<HTMLElement>('.load')!;
        store.apply(M({ type: 'enginePerf', cpuLoad: 42, cpuPeak: false }));
        expect([load.dataset.level, load.querySelector('.xruns')]).toEqual(['ok', null]);
        store.apply(M({ type: 'enginePerf', cpuLoad: 93, cpuPeak: true }));
        expect(load.dataset.level).toBe('high');
        store.apply(M({ type: 'enginePerf', cpuLoad: 130, cpuPeak: true }));
        store.apply(M({ type: 'enginePerf', cpuLoad: 50, cpuPeak: false }));
        expect(load.dataset.level).toBe('ok');
        expect(load.querySelector('.xruns')!.textContent).toBe('1 under-run');
        expect(load.querySelector<HTMLElement>('.xruns')!.dataset.recent).toBe('true');
        expect(load.getAttribute('aria-label')).toBe('Engine load 50%, 1 under-run');
    });

    it('plays and stops with Space except while typing, and sends the typed tempo on Enter', () => {
        const space = Key(' ', document.activeElement ?? document.body);
        expect(space.defaultPrevented).toBe(true);
        store.apply(M({ type: 'stateChanged', what: 'transport', playing: true, paused: false, bar: 4, beat: 2 }));
        Key(' ');
        expect(link.requests.map((r) => r.type)).toEqual(['transportPlay', 'transportStop']);
        expect(transport.element.querySelector('[data-testid="bar"]')!.textContent).toBe('5');
        expect(transport.element.querySelector('[data-testid="beat"]')!.textContent).toBe('3');

        const tempo = transport.element.querySelector<HTMLInputElement>('.tempo-input')!;
        tempo.focus();
        tempo.value = '90 ';
        tempo.dispatchEvent(new Event('input'));
        expect(Key(' ', tempo).defaultPrevented).toBe(false);
        // The engine's messages do not overwrite what is being typed.
        store.apply(M({ type: 'tempo', bpm: 121 }));
        expect(tempo.value).toBe('90 ');
        Key('Enter', tempo);
        expect(link.last()).toEqual({ type: 'tempo:set', fields: { bpm: 90 } });
        store.apply(M({ type: 'tempo', bpm: 90 }));
        expect(tempo.value).toBe('90.00');
    });
});
