// Unit tests of the track strip: how "trackState" becomes the strip, the routing choices, the
// mixer view's requests and refusals, and arming, recording and clearing from the grid.
import { createRoot } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Actions } from '../../src/app/actions';
import { Notices } from '../../src/app/notices';
import type { InboundMessage } from '../../src/bridge/protocol';
import { SessionStore } from '../../src/session/session-store';
import { CurrentOutput, DefaultMixer, EqValueOfDb, InputChoices, MixerOf, OutputChoices } from '../../src/session/track-mixer';
import { InstallKeyboard } from '../../src/ui/keyboard';
import { MixerView } from '../../src/ui/MixerView';
import { CellRecordLight, GridController, SessionGrid } from '../../src/ui/SessionGrid';
import { SessionSignals } from '../../src/ui/session-signals';
import { FakeRequester } from './fakes';
import { Layers, SessionDoc, TrackState } from './fixtures';

const M = (m: object) => m as InboundMessage;

const MidiTrack = { id: 't3', index: 2, internalTrackId: 13, name: 'Keys', quantizeMode: 1, contentType: 1, armed: false, currentScene: 0, midiInputDeviceName: 'Pads', midiInputDeviceId: 4, midiOutputMode: 2 };

function WithMidiTrack() {
    const doc = SessionDoc();
    return SessionDoc({ tracks: [...doc.tracks, MidiTrack] });
}

describe('the strip as the engine reports it', () => {
    it('reads every strip key of "trackState", in the page\'s units, and keeps what a message leaves out', () => {
        const before = DefaultMixer();
        const m = MixerOf(
            { volume: 0.5, gain: 2, pan: 0.25, mon: 0.1, feedback: 0.75, muted: true, solo: true, pfl: true, armed: true, reverse: true, reverseSyncMode: 1, continuousOverdub: true, monitorStyle: 2, monitorAutoBehavior: 1, fx: [0.1, 0.2, 0.3, 0.4], fxPreMask: 5, eq: [-18, 0, 6], inChannels: [2, 3], outChannels: [-2, -2], outToMaster: false, numLayers: 3, canUndoLayer: true, canRedoLayer: false },
            before,
        );
        expect(m).toMatchObject({ volume: 0.5, gain: 2, pan: -0.5, mon: 0.1, feedback: 0.75, muted: true, solo: true, pfl: true, armed: true, reverse: true, reverseSyncMode: 1, continuousOverdub: true, monitorStyle: 2, monitorAutoBehavior: 1, fx: [0.1, 0.2, 0.3, 0.4], fxPreMask: 5, eqDb: [-18, 0, 6], inChannels: [2, 3], outChannels: [-2, -2], outToMaster: false, numLayers: 3, canUndoLayer: true });
        // A message with nothing of the strip, or with mistyped keys, changes nothing.
        expect(MixerOf({ volume: 'loud', fx: 'none', pan: null }, m)).toEqual(m);
        // The session document names the channel lists differently.
        expect(MixerOf({ inputChannels: [4], outputChannels: [0, 1] }, before)).toMatchObject({ inChannels: [4], outChannels: [0, 1] });
    });

    it('offers the device channels, the buses and the track\'s own odd routing as choices', () => {
        expect(InputChoices(4, [0, 1]).map((c) => [c.key, c.label])).toEqual([
            ['', 'No input'],
            ['0,1', 'In 1/2'],
            ['2,3', 'In 3/4'],
            ['0', 'In 1'],
            ['1', 'In 2'],
            ['2', 'In 3'],
            ['3', 'In 4'],
        ]);
        expect(OutputChoices(2, [9, 3]).map((c) => c.label)).toEqual(['Master bus', 'Listen (PFL) bus', 'Out 1/2', 'Out 1', 'Out 2', 'Out 10+4']);
        expect(CurrentOutput({ ...DefaultMixer(), outToMaster: true, outChannels: [0, 1] })).toEqual([-1, -1]);
        expect(CurrentOutput({ ...DefaultMixer(), outToMaster: false, outChannels: [-2, -2] })).toEqual([-2, -2]);
        expect([-18, 0, 9, 40].map(EqValueOfDb)).toEqual([0, 0.5, 0.75, 1]);
    });

    it('keeps the strip in the store from the session, track states and MIDI replies', () => {
        const store = new SessionStore();
        const heard: string[][] = [];
        store.subscribe((changed, detail) => heard.push([...changed, ...[...detail.tracks].map(String)]));
        store.apply(M(WithMidiTrack()));
        expect(store.tracks[2].mixer).toMatchObject({ midiInputDeviceName: 'Pads', midiInputDeviceId: 4, midiOutputMode: 2 });
        store.apply(M(TrackState('t1', { volume: 0.25, muted: true })));
        expect(store.tracks[0].mixer).toMatchObject({ volume: 0.25, muted: true });
        expect(heard.pop()).toEqual(['tracks', '11']);
        // A new document that is no full reset keeps what the track states said.
        store.apply(M(WithMidiTrack()));
        expect(store.tracks[0].mixer.volume).toBe(0.25);
        store.noteMidiRouting(13, { midiOutputMode: 3 });
        expect(store.tracks[2].mixer.midiOutputMode).toBe(3);
        expect(heard.pop()).toEqual(['tracks', '13']);
        store.apply(M({ type: 'midiRoutingChanged', midiTrackInputs: [{ deviceId: 1, name: 'Keys In' }, { deviceId: 2 }], inputOk: true }));
        expect(store.midiDevices).toEqual([{ deviceId: 1, name: 'Keys In' }]);
    });

    it('lights a record button by what its cell does', () => {
        const view = { state: 'empty', queued: null, hasMaterial: false, label: '', fullLabel: '', layerCount: 0, missingCount: 0, loop: null, overdub: false, takeStart: null } as const;
        expect(CellRecordLight(view, false)).toBe('off');
        expect(CellRecordLight(view, true)).toBe('armed');
        expect(CellRecordLight({ ...view, state: 'queued', queued: 'record' }, false)).toBe('queued');
        expect(CellRecordLight({ ...view, state: 'playing', queued: 'overdub', hasMaterial: true }, true)).toBe('queued');
        expect(CellRecordLight({ ...view, state: 'recording', hasMaterial: true }, true)).toBe('recording');
    });
});

describe('the mixer view and the grid', () => {
    let store: SessionStore;
    let link: FakeRequester;
    let notices: Notices;
    let grid: GridController;
    let mixerEl: HTMLElement;
    let uninstall: () => void;
    let dispose: () => void;

    beforeEach(() => {
        store = new SessionStore();
        link = new FakeRequester();
        notices = new Notices();
        const actions = new Actions(link, store, notices, () => 0);
        const signals = new SessionSignals(store);
        dispose = createRoot((end) => {
            grid = new GridController(store, signals, actions);
            const container = SessionGrid({ grid }) as HTMLElement;
            mixerEl = MixerView({ signals, mixer: grid.mixer }) as HTMLElement;
            document.body.replaceChildren(container, mixerEl);
            return end;
        });
        uninstall = InstallKeyboard(document, grid, actions);
        store.apply(M(WithMidiTrack()));
    });

    afterEach(() => {
        uninstall();
        dispose();
    });

    const strip = (ref: string) => mixerEl.querySelector<HTMLElement>(`.strip[data-track="${ref}"]`)!;
    const control = <T extends HTMLElement>(label: string) => {
        const el = mixerEl.querySelector<T>(`[aria-label="${label}"]`);
        if (!el) throw new Error(`no control labelled ${label}`);
        return el;
    };
    const change = (el: HTMLInputElement | HTMLSelectElement, value: string) => {
        el.value = value;
        el.dispatchEvent(new Event('change'));
    };

    it('shows a strip per track with every control labelled, and the values of "trackState"', () => {
        expect(mixerEl.querySelectorAll('.strip').length).toBe(3);
        for (const el of mixerEl.querySelectorAll('button, input, select')) expect(el.getAttribute('aria-label'), el.outerHTML).toBeTruthy();
        // Audio tracks choose input channels, MIDI tracks a device and an output mode.
        expect(strip('t1').querySelector('[aria-label="Input of Drums"]')).not.toBeNull();
        expect(strip('t3').querySelector('[aria-label="Input of Keys"]')).toBeNull();
        expect(control<HTMLSelectElement>('MIDI input device of Keys').value).toBe('4|Pads');
        expect(control<HTMLSelectElement>('MIDI output mode of Keys').value).toBe('2');

        store.apply(M(TrackState('t1', { volume: 0.5, pan: 1, muted: true, armed: true, fx: [0, 0.3, 0, 0], fxPreMask: 2, eq: [0, -6, 0], outToMaster: false, outChannels: [2, 3], canUndoLayer: true })));
        expect(control<HTMLInputElement>('Volume of Drums').value).toBe('0.5');
        expect(control<HTMLInputElement>('Volume of Drums').getAttribute('aria-valuetext')).toBe('-6.0 dB');
        expect(control<HTMLInputElement>('Pan of Drums').getAttribute('aria-valuetext')).toBe('100R');
        expect(control<HTMLInputElement>('Mid EQ of Drums').value).toBe('-6');
        expect(control('Mute Drums').getAttribute('aria-pressed')).toBe('true');
        expect(control('Pre: send B of Drums before the fader').getAttribute('aria-pressed')).toBe('true');
        expect(control<HTMLSelectElement>('Output of Drums').value).toBe('2,3');
        expect(control<HTMLButtonElement>('Undo take: the last take on Drums').disabled).toBe(false);
        expect(control<HTMLButtonElement>('Redo take on Drums').disabled).toBe(true);
        expect(strip('t1').dataset.armed).toBe('true');
        // Only a record/monitor track (or one fed so already) is offered the master bus.
        expect([...control<HTMLSelectElement>('Input from a track into Drums').options].map((o) => o.value)).toEqual(['', 't2', 't3']);
        // A track fed from the master bus may take it after its fader.
        expect(strip('t1').querySelector('[aria-label="Where Drums takes its input track"]')).toBeNull();
        store.apply(M(TrackState('t1', { internalInputSourceTrackId: -2, internalInputTapPoint: 1 })));
        expect(control<HTMLSelectElement>('Input from a track into Drums').value).toBe('master');
        change(control<HTMLSelectElement>('Where Drums takes its input track'), '0');
        expect(link.last()).toEqual({ type: 'track:setInternalInputRouting', fields: { trackId: 11, sourceTrackId: 'master', tapPoint: 0 } });
    });

    it('shows an armed track\'s input level in its head and strip, and the returns after the tracks', () => {
        const Return = { id: 't4', index: 0, internalTrackId: 1000, name: 'Return FX1', quantizeMode: 0, contentType: 3, armed: false, currentScene: 0 };
        const doc = WithMidiTrack();
        store.apply(M({ ...doc, tracks: [Return, ...doc.tracks] }));
        expect([...mixerEl.querySelectorAll<HTMLElement>('.strip')].map((el) => el.dataset.track)).toEqual(['t1', 't2', 't3', 't4']);
        expect([...document.querySelectorAll<HTMLElement>('.track-head')].map((el) => el.dataset.track)).toEqual(['t1', 't2', 't3', 't4']);
        // The transport is stopped: the outputs are silent, Bass (armed) takes in half scale.
        store.apply(M({ type: 'trackMeters', levels: [
            { trackId: 't1', peak: 0, recordPeakL: 0.25, recordPeakR: 0 },
            { trackId: 't2', peak: 0, recordPeakL: 0.1, recordPeakR: 0.5 },
        ] }));
        const meter = (label: string) => document.querySelector<HTMLElement>(`.track-head [aria-label="${label}"]`);
        expect(meter('Input level of Bass')?.getAttribute('aria-valuenow')).toBe('0.90');
        expect(meter('Input level of Bass')?.dataset.source).toBe('input');
        expect(meter('Level of Drums')?.getAttribute('aria-valuenow')).toBe('0.00');
        expect(strip('t2').querySelector('[aria-label="Input level of Bass"]')?.getAttribute('aria-valuenow')).toBe('0.90');
        expect(strip('t1').querySelector('[aria-label="Input level of Drums"]')).toBeNull();
        // Arming shows what comes in; disarming goes back to what goes out.
        store.apply(M(TrackState('t1', { armed: true })));
        expect(meter('Input level of Drums')?.getAttribute('aria-valuenow')).toBe('0.80');
        expect(strip('t1').querySelector('[aria-label="Input level of Drums"]')?.getAttribute('aria-valuenow')).toBe('0.80');
        store.apply(M(TrackState('t2', { armed: false })));
        expect(meter('Level of Bass')?.getAttribute('aria-valuenow')).toBe('0.00');
        expect(strip('t2').querySelector('[aria-label="Input level of Bass"]')).toBeNull();
    });

    it('shows a take capture problem until the performer clears it', async () => {
        expect(strip('t1').querySelector('.strip-capture-issue')).toBeNull();
        store.apply(M(TrackState('t1', { rmCaptureIssueMask: 3 })));
        expect(strip('t1').querySelector('.strip-capture-issue')?.textContent).toContain('could not be written');
        control('Clear the capture problem of Drums').click();
        await vi.waitFor(() => expect(link.last()).toEqual({ type: 'clearTrackRmCaptureIssue', fields: { trackId: 11 } }));
        // The warning stays until the engine reports the track clear.
        expect(strip('t1').querySelector('.strip-capture-issue')).not.toBeNull();
        store.apply(M(TrackState('t1', { rmCaptureIssueMask: 0 })));
        expect(strip('t1').querySelector('.strip-capture-issue')).toBeNull();
    });

    it('sends each control\'s value as the engine reads it', async () => {
        control('Solo Bass').click();
        control('Arm Keys for recording').click();
        change(control<HTMLInputElement>('Volume of Drums'), '0.8');
        change(control<HTMLInputElement>('Pan of Drums'), '-0.5');
        change(control<HTMLInputElement>('Send C of Bass'), '0.4');
        control('Pre: send D of Bass before the fader').click();
        change(control<HTMLInputElement>('High EQ of Drums'), '9');
        change(control<HTMLSelectElement>('Monitoring of Drums'), '1');
        change(control<HTMLSelectElement>('Input of Drums'), '2,3');
        change(control<HTMLSelectElement>('Output of Bass'), '-2,-2');
        change(control<HTMLSelectElement>('Reverse mode of Bass'), '1');
        change(control<HTMLSelectElement>('MIDI output mode of Keys'), '0');
        control('Clear track: every cell of Bass').click();
        change(control<HTMLSelectElement>('Input from a track into Drums'), 't2');
        change(control<HTMLInputElement>('Name of Bass'), ' Sub bass ');
        // An unchanged name is not sent.
        change(control<HTMLInputElement>('Name of Drums'), 'Drums');
        await vi.waitFor(() => expect(link.requests.length).toBe(15));
        expect(link.requests.map((r) => [r.type, r.fields])).toEqual([
            ['toggleTrackSolo', { trackId: 12 }],
            ['toggleTrackArm', { trackId: 13 }],
            ['setTrackVolume', { trackId: 11, value: 0.8 }],
            ['setTrackPan', { trackId: 11, value: -0.5 }],
            ['setTrackFx', { trackId: 12, slot: 2, value: 0.4 }],
            ['setTrackFxPre', { trackId: 12, slot: 3, isPre: true }],
            ['setTrackEq', { trackId: 11, band: 2, value: 0.75 }],
            ['setTrackMonitorStyle', { trackId: 11, mode: 1 }],
            ['setTrackInputChannels', { trackId: 11, channels: [2, 3] }],
            ['setTrackOutputChannels', { trackId: 12, channels: [-2, -2] }],
            ['track:setReverseMode', { trackId: 12, mode: 1 }],
            ['setTrackMidiOutputMode', { trackId: 13, mode: 0 }],
            ['trackClear', { trackId: 12 }],
            ['track:setInternalInputRouting', { trackId: 11, sourceTrackId: 12, tapPoint: 0 }],
            ['setTrackName', { trackId: 12, name: 'Sub bass' }],
        ]);
        // The reply's mode is the engine's word on a MIDI routing, which "trackState" does not carry.
        await vi.waitFor(() => expect(store.tracks[2].mixer.midiOutputMode).toBe(0));
    });

    it('puts a refused control back where the engine is and says why in plain words', async () => {
        link.answer = (type) => ({ ok: false, type, code: 'queueUnavailableOrFull' });
        const volume = control<HTMLInputElement>('Volume of Keys');
        change(volume, '0.3');
        await vi.waitFor(() => expect(volume.value).toBe('1'));
        expect(notices.current.map((n) => n.text)).toEqual(['Volume (Keys) refused: the engine is too busy or is shutting down; try again.']);
        const output = control<HTMLSelectElement>('Output of Keys');
        change(output, '0');
        await vi.waitFor(() => expect(output.value).toBe('-1,-1'));
    });

    it('arms, records or overdubs, and clears the selected cell from the keys, and lights the record buttons', () => {
        store.apply(M(Layers('t1', 'sc1', ['Kit'])));
        const cell = (track: string, scene: string) => grid.element.querySelector<HTMLElement>(`.cell[data-track="${track}"][data-scene="${scene}"]`)!;
        const rec = (track: string, scene: string) => cell(track, scene).querySelector<HTMLElement>('.cell-record')!;
        expect(rec('t1', 'sc1').getAttribute('aria-label')).toBe('Overdub into Drums, Intro');
        expect(rec('t2', 'sc1').getAttribute('aria-label')).toBe('Record into Bass, Intro (armed)');
        expect([rec('t1', 'sc1').dataset.rec, rec('t2', 'sc1').dataset.rec]).toEqual(['off', 'armed']);
        const sceneRec = (row: number) => grid.element.querySelectorAll<HTMLElement>('.scene-recordScene')[row];
        expect(sceneRec(1).dataset.rec).toBe('armed');

        store.apply(M(TrackState('t2', { armed: true, isTriggeredForRecording: true, pendingCellScene: 1 })));
        expect([rec('t2', 'sc2').dataset.rec, sceneRec(1).dataset.rec, sceneRec(0).dataset.rec]).toEqual(['queued', 'queued', 'armed']);
        store.apply(M(TrackState('t2', { armed: true, isRecording: true, isPlaying: true, currentScene: 1 })));
        expect([rec('t2', 'sc2').dataset.rec, sceneRec(1).getAttribute('aria-label')]).toEqual(['recording', 'Record scene Scene 2 (recording)']);
        expect(rec('t2', 'sc2').getAttribute('aria-label')).toBe('Stop recording Bass, Scene 2 (recording)');

        Key('ArrowDown'); // into the grid, first cell
        Key('a', document.activeElement!);
        // Not armed yet: the engine would ignore the record, so the page says why and sends nothing.
        Key('r', document.activeElement!);
        expect(notices.current.map((n) => n.text)).toEqual(['Record cell (Drums, Intro) refused: the track is not armed for recording (press A, or its arm button).']);
        // Armed, a cell with material that does not play is started; one that plays in the song's
        // scene is overdubbed by firing its track; one that plays in another scene is refused.
        store.apply(M(TrackState('t1', { armed: true })));
        Key('r', document.activeElement!);
        store.apply(M(TrackState('t1', { armed: true, isPlaying: true, currentScene: 0 })));
        Key('r', document.activeElement!);
        store.apply(M({ type: 'sceneStateChanged', currentSceneIndex: 1, pendingSceneIndex: -1, hasPendingSceneLaunch: false }));
        Key('r', document.activeElement!);
        expect(notices.current.map((n) => n.text).pop()).toBe(
            'Record cell (Drums, Intro) refused: overdubs go into the scene the song plays: launch this scene, or lock the track to it, first.',
        );
        store.apply(M(TrackState('t1', { armed: true, isPlaying: false, currentScene: 0 })));
        // An armed track's empty cell gets a new take; a recording cell ends its take.
        rec('t2', 'sc1').click();
        rec('t2', 'sc2').click();
        Key('Delete', document.activeElement!);
        // Delete outside the grid belongs to whatever has the focus.
        const outside = Key('Delete', document.body);
        expect(outside.defaultPrevented).toBe(false);
        expect(cell('t1', 'sc1').querySelector('.cell-clear')!.getAttribute('aria-label')).toBe('Clear Drums, Intro');
        cell('t1', 'sc1').querySelector<HTMLElement>('.cell-clear')!.click();
        expect(link.requests.map((r) => [r.type, r.fields.trackId, r.fields.sceneId ?? ''])).toEqual([
            ['toggleTrackArm', 11, ''],
            ['fireCell', 11, 'sc1'],
            ['fireTrack', 11, ''],
            ['recordCell', 12, 'sc1'],
            ['fireCell', 12, 'sc2'],
            ['cellClear', 11, 'sc1'],
            ['cellClear', 11, 'sc1'],
        ]);
    });
});

function Key(key: string, target: EventTarget = document.body): KeyboardEvent {
    const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    target.dispatchEvent(ev);
    return ev;
}

describe('the keys while the mixer is shown', () => {
    it('leave the hidden grid alone', () => {
        const store = new SessionStore();
        const link = new FakeRequester();
        const actions = new Actions(link, store, new Notices(), () => 0);
        const signals = new SessionSignals(store);
        let grid!: GridController;
        const dispose = createRoot((end) => {
            grid = new GridController(store, signals, actions);
            const hidden = document.createElement('div');
            hidden.hidden = true;
            hidden.append(SessionGrid({ grid }) as HTMLElement);
            document.body.replaceChildren(hidden);
            return end;
        });
        const uninstall = InstallKeyboard(document, grid, actions);
        store.apply(M(SessionDoc()));
        for (const key of ['ArrowDown', 'Enter', 'r', 'a', 'Delete', 's', 'm']) Key(key);
        expect(link.requests.map((r) => r.type)).toEqual(['metronome:setEnabled']);
        expect(grid.element.contains(document.activeElement)).toBe(false);
        uninstall();
        dispose();
    });
});
