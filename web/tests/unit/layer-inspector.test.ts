import { describe, expect, it } from 'vitest';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';
import { AddNote, ClampParam, DeleteNote, DragValue, FrameFraction, LayerInspector, MarkerFractions, MoveNote, ParamSpecOf, PeakColumns, PlayRange, ResizeNote, SetVelocity, type Note } from '../../src/app/layer-inspector';

function Recorder() {
    const sent: { type: string; fields: JsonObject }[] = [];
    return {
        sent,
        send(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
            sent.push({ type, fields });
            return Promise.resolve({ ok: true, type });
        },
    };
}

describe('peak scaling', () => {
    it('merges pairs into columns and spreads few pairs over many', () => {
        expect(PeakColumns([-0.5, 0.5, -0.2, 0.9, -1, 0.1, 0, 0], 2)).toEqual([
            { min: -0.5, max: 0.9 },
            { min: -1, max: 0.1 },
        ]);
        expect(PeakColumns([-0.5, 0.5], 3)).toEqual([
            { min: -0.5, max: 0.5 },
            { min: -0.5, max: 0.5 },
            { min: -0.5, max: 0.5 },
        ]);
    });
    it('clamps out-of-range and non-finite peaks, and draws nothing from nothing', () => {
        expect(PeakColumns([-3, Number.NaN], 1)).toEqual([{ min: -1, max: 0 }]);
        expect(PeakColumns([], 10)).toEqual([]);
        expect(PeakColumns([0.1], 10)).toEqual([]);
    });
    it('keeps the play range ordered within the clip', () => {
        expect(PlayRange(0.25, 0.75)).toEqual({ from: 0.25, to: 0.75 });
        expect(PlayRange(-1, 2)).toEqual({ from: 0, to: 1 });
        expect(PlayRange(0.8, 0.2)).toEqual({ from: 0.8, to: 0.8 });
    });
});

describe('parameter entry and drag', () => {
    const cases: [string, number, number | null][] = [
        ['volume', 3, 2],
        ['volume', -1, 0],
        ['pan', 0.333, 0.33],
        ['gain', 25, 18],
        ['fadeIn', 50000, 44100],
        ['playbackBpm', 0, 1],
        ['playbackBars', 0.3, 0.25],
        ['endPoint', Number.NaN, null],
    ];
    it.each(cases)('%s %d is sent as %s', (param, value, expected) => {
        expect(ClampParam(ParamSpecOf(param)!, value)).toBe(expected);
    });
    it('drags by pixels and stops at the ends', () => {
        const pan = ParamSpecOf('pan')!;
        expect(DragValue(pan, 0, 10)).toBe(0.1);
        expect(DragValue(pan, 0, 1000)).toBe(1);
        expect(DragValue(pan, 0, -1000)).toBe(-1);
    });
});

describe('note edits', () => {
    const notes: Note[] = [
        { pitch: 60, channel: 0, velocity: 100, startBeat: 0, lengthBeat: 1 },
        { pitch: 64, channel: 0, velocity: 90, startBeat: 1, lengthBeat: 0.5 },
    ];
    it('adds on the grid, moves, resizes, sets velocity and deletes within MIDI ranges', () => {
        expect(AddNote(notes, 67, 2.4, 0.25)[2]).toEqual({ pitch: 67, channel: 0, velocity: 100, startBeat: 2.25, lengthBeat: 0.25 });
        expect(MoveNote(notes, 0, 2.1, 80, 0.5)[1]).toEqual({ pitch: 127, channel: 0, velocity: 100, startBeat: 2, lengthBeat: 1 });
        expect(MoveNote(notes, 0, -5, 0, 0.25)[0].startBeat).toBe(0);
        expect(ResizeNote(notes, 1, 1.01, 0.25)[1].lengthBeat).toBe(1 / 16);
        expect(ResizeNote(notes, 1, 2.9, 0.5)[1].lengthBeat).toBe(2);
        expect(SetVelocity(notes, 0, 300)[0].velocity).toBe(127);
        expect(SetVelocity(notes, 0, 0)[0].velocity).toBe(1);
        expect(DeleteNote(notes, 0)).toEqual([notes[1]]);
    });

    it('sends the whole edited list, with the layer target and modulation points, for a MIDI layer only', async () => {
        const rec = Recorder();
        const inspector = new LayerInspector(rec);
        inspector.select(7, 1, [
            { id: 0, name: 'a' },
            { id: 3, name: 'b' },
        ]);
        expect(rec.sent.map((s) => [s.type, s.fields.layerId])).toEqual([
            ['requestLayerWaveform', '0'],
            ['midiClip:get', '0'],
            ['requestLayerWaveform', '3'],
            ['midiClip:get', '3'],
        ]);
        expect(rec.sent[0].fields).toMatchObject({ trackId: '7', sceneId: 'sc2', maxPoints: 1024 });
        expect(inspector.setNotes(3, notes)).toBeNull();
        inspector.handle({ type: 'midiClipData', trackId: '7', sceneId: 'sc2', layerId: '3', notes: [notes[1], notes[0]], cc1: [{ channel: 0, beat: 0, value: 5 }], clipLengthBeats: 8 });
        inspector.handle({ type: 'layerWaveform', trackId: '7', sceneId: 'sc2', layerId: '0', peaksL: [-0.5, 0.5], totalFrames: 10 });
        inspector.handle({ type: 'layerWaveform', trackId: '7', sceneId: 'sc1', layerId: '3', peaksL: [-0.5, 0.5] });
        const [audio, midi] = inspector.state!.layers;
        expect([audio.kind, midi.kind]).toEqual(['audio', 'midi']);
        expect(midi.notes).toEqual(notes);
        expect(midi.waveform).toBeNull();
        rec.sent.length = 0;
        void inspector.setNotes(3, DeleteNote(midi.notes, 0));
        expect(rec.sent).toEqual([
            { type: 'midiClip:setNotes', fields: { trackId: '7', sceneId: 'sc2', layerId: '3', notes: [{ ...notes[1] }], cc1: [{ channel: 0, beat: 0, value: 5 }] } },
        ]);
        void inspector.setParam(0, 'gain', 99);
        void inspector.setToggle(0, 'mute', true);
        void inspector.preview(60, 100, true);
        void inspector.addMidiLayer();
        expect(rec.sent.slice(1)).toEqual([
            { type: 'layer:setParam', fields: { trackId: '7', sceneId: 'sc2', layerId: '0', param: 'gain', value: 18 } },
            { type: 'layer:setParam', fields: { trackId: '7', sceneId: 'sc2', layerId: '0', param: 'mute', value: true } },
            { type: 'midiPreviewNote', fields: { trackId: '7', pitch: 60, channel: 0, velocity: 100, noteOn: true } },
            { type: 'cellAddEmptyMidiLayer', fields: { trackId: '7', sceneId: 'sc2' } },
        ]);
        expect(inspector.state!.layers[0].params.gain).toBe(18);
    });
});

describe('settings read back from the program', () => {
    const record = {
        id: 3,
        volume: 0.25,
        pan: -0.5,
        gain: 2,
        mute: true,
        reverse: true,
        useSelection: true,
        allowMidiNoteTailsAcrossLoop: true,
        startPoint: 100,
        endPoint: 899,
        playStartPoint: 50,
        startMode: 2,
        playMode: 0,
        reverseSyncMode: 1,
        midiTailOverlapMode: 1,
        waveformZoomX: 4,
        waveformViewCenter: 0.25,
        durationSec: 1000,
    };

    it('shows the layer records of the chosen cell, from before and after the choice', () => {
        const inspector = new LayerInspector(Recorder());
        inspector.handle({ type: 'sceneLayersChanged', trackId: 't2', sceneId: 'sc1', layers: [record] });
        inspector.handle({ type: 'sceneLayersChanged', trackId: 't1', sceneId: 'sc1', layers: [{ ...record, volume: 1.5 }] });
        inspector.select(9, 0, [{ id: 3, name: 'x' }], 't2');
        const shown = () => inspector.state!.layers[0];
        expect(shown().params).toMatchObject({ volume: 0.25, pan: -0.5, gain: 2, startPoint: 100, endPoint: 899, playStartPoint: 50, startMode: 2, playMode: 0, reverseSyncMode: 1, midiTailOverlapMode: 1, zoomX: 4, viewCenter: 0.25 });
        expect(shown().toggles).toMatchObject({ mute: true, solo: false, reverse: true, regionEnabled: true, allowMidiNoteTailsAcrossLoop: true });
        expect(shown().clipFrames).toBe(1000);
        // A sent value shows until the program's record says otherwise; other cells change nothing.
        void inspector.setParam(3, 'volume', 0.5);
        expect(shown().params.volume).toBe(0.5);
        inspector.handle({ type: 'sceneLayersChanged', trackId: 't2', sceneId: 'sc2', layers: [{ ...record, volume: 0.9 }] });
        expect(shown().params.volume).toBe(0.5);
        inspector.handle({ type: 'sceneLayersChanged', trackId: 't2', sceneId: 'sc1', layers: [{ ...record, volume: 0.7, startMode: 0 }] });
        expect(shown().params).toMatchObject({ volume: 0.7, startMode: 0 });
        // A document after added tracks, which names them, keeps the others' records: their cells are
        // not sent again. Any other new session forgets the records of the old one.
        inspector.handle({ type: 'sessionInit', refreshedTrackIds: [12] });
        inspector.select(9, 0, [{ id: 3, name: 'x' }], 't2');
        expect(shown().params.volume).toBe(0.7);
        inspector.handle({ type: 'sessionInit' });
        inspector.select(9, 0, [{ id: 3, name: 'x' }], 't2');
        expect(shown().params.volume).toBe(1);
    });

    it('sends modes the controls offer and the view as one state', () => {
        const rec = Recorder();
        const inspector = new LayerInspector(rec);
        inspector.select(9, 0, [{ id: 3, name: 'x' }], 't2');
        rec.sent.length = 0;
        void inspector.setChoice(3, 'startMode', 2);
        expect(inspector.setChoice(3, 'startMode', 7)).toBeNull();
        expect(inspector.setChoice(3, 'reverseSyncMode', 2)).toBeNull();
        void inspector.setParam(3, 'zoomX', 500);
        void inspector.setParam(3, 'viewCenter', 0.75);
        void inspector.setParam(3, 'viewCenter', 5);
        void inspector.setToggle(3, 'allowMidiNoteTailsAcrossLoop', true);
        expect(rec.sent.map((s) => [s.fields.param, s.fields.value])).toEqual([
            ['startMode', 2],
            ['waveformViewState', { zoomX: 128, viewCenter: 0.5 }],
            ['waveformViewState', { zoomX: 128, viewCenter: 0.75 }],
            ['waveformViewState', { zoomX: 128, viewCenter: 1 }],
            ['allowMidiNoteTailsAcrossLoop', true],
        ]);
    });

    it('places frame positions on the clip, the end point after the frame it names', () => {
        expect(FrameFraction(250, 1000, 0)).toBe(0.25);
        expect(FrameFraction(999, 1000, 1, true)).toBe(1);
        expect(FrameFraction(5000, 1000, 0)).toBe(1);
        expect(FrameFraction(10, 0, 0.5)).toBe(0.5);
        expect(FrameFraction(Number.NaN, 1000, 0)).toBe(0);
    });

    it('asks an audio layer for its warp state once and places its markers on the clip', () => {
        const rec = Recorder();
        const inspector = new LayerInspector(rec);
        inspector.select(9, 0, [{ id: 3, name: 'x' }], 't2');
        const wave = { type: 'layerWaveform', trackId: '9', sceneId: 'sc1', layerId: '3', peaksL: [-0.5, 0.5], totalFrames: 1000 };
        inspector.handle(wave);
        inspector.handle(wave);
        expect(rec.sent.filter((s) => s.type === 'requestLayerWarpState').map((s) => s.fields)).toEqual([{ trackId: '9', sceneId: 'sc1', layerId: '3' }]);
        const markers = [{ sourceFrame: 750, targetBeat: 2 }, { sourceFrame: 250, targetBeat: 1 }];
        inspector.handle({ type: 'layerWarpStateChanged', trackId: 't1', sceneId: 'sc1', layerId: '3', enabled: true, markers });
        expect(inspector.state!.layers[0].warp).toBeNull();
        inspector.handle({ type: 'layerWarpStateChanged', trackId: 't2', sceneId: 'sc1', layerId: '3', enabled: true, markers });
        const layer = inspector.state!.layers[0];
        expect(layer.warp).toEqual({ enabled: true, markers: [markers[1], markers[0]] });
        expect(MarkerFractions(layer.warp, 1000)).toEqual([0.25, 0.75]);
        expect(MarkerFractions(layer.warp, 0)).toEqual([]);
    });
});
