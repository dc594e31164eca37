// Unit tests of the warp marker edits: the list sent, the program's state taking over, and the lists
// the program would refuse never being sent.
import { describe, expect, it } from 'vitest';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';
import { MarkersValid, SourceFrameAtBeat, WarpMarkers } from '../../src/app/warp-markers';

class Sender {
    sent: { type: string; fields: JsonObject }[] = [];
    refuse = false;
    send(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
        this.sent.push({ type, fields });
        const outcome = this.refuse ? { ok: false, type, code: 'invalidWarpMarkers' } : { ok: true, code: '', reply: {} };
        return Promise.resolve(outcome as unknown as RequestOutcome);
    }
}

const target = { trackId: 3, sceneId: 'sc1', layerId: 0 };
/** The target as requests carry it: the program takes the keys as text only. */
const fields = { trackId: '3', sceneId: 'sc1', layerId: '0' };

function Loaded(markers = [{ sourceFrame: 22050, targetBeat: 1 }]) {
    const sender = new Sender();
    const warp = new WarpMarkers(sender);
    void warp.select(target);
    warp.handle({ type: 'layerWarpStateChanged', ...target, enabled: true, markers });
    return { sender, warp };
}

describe('warp markers', () => {
    it('asks for the state of the chosen layer and takes only its messages', () => {
        const { sender, warp } = Loaded();
        expect(sender.sent[0]).toEqual({ type: 'requestLayerWarpState', fields });
        warp.handle({ type: 'layerWarpStateChanged', ...target, layerId: 9, enabled: false, markers: [] });
        expect(warp.state?.markers).toHaveLength(1);
        expect(warp.state?.enabled).toBe(true);
    });

    it('takes the program\'s messages, which name the track by its page reference', () => {
        const sender = new Sender();
        const warp = new WarpMarkers(sender);
        void warp.select({ ...target, trackRef: 't2' });
        expect(sender.sent[0].fields).toEqual(fields);
        warp.handle({ type: 'layerWarpStateChanged', trackId: 't1', sceneId: 'sc1', layerId: '0', enabled: true, markers: [{ sourceFrame: 10, targetBeat: 1 }] });
        expect(warp.state?.enabled).toBe(false);
        warp.handle({ type: 'layerWarpStateChanged', trackId: 't2', sceneId: 'sc1', layerId: '0', enabled: true, markers: [{ sourceFrame: 10, targetBeat: 1 }] });
        expect(warp.state?.markers).toEqual([{ sourceFrame: 10, targetBeat: 1 }]);
    });

    it('adds, moves and deletes markers, sending the whole sorted list', () => {
        const { sender, warp } = Loaded();
        void warp.add(2);
        expect(sender.sent.at(-1)?.fields.markers).toEqual([
            { sourceFrame: 22050, targetBeat: 1 },
            { sourceFrame: 44100, targetBeat: 2 },
        ]);
        void warp.move(1, 2.5);
        expect(sender.sent.at(-1)?.fields.markers).toEqual([
            { sourceFrame: 22050, targetBeat: 1 },
            { sourceFrame: 44100, targetBeat: 2.5 },
        ]);
        void warp.remove(0);
        expect(sender.sent.at(-1)).toMatchObject({ type: 'layer:setWarpState', fields: { enabled: true, markers: [{ sourceFrame: 44100, targetBeat: 2.5 }] } });
        // The program's answer replaces what the page showed.
        warp.handle({ type: 'layerWarpStateChanged', ...target, enabled: false, markers: [] });
        expect(warp.state?.markers).toEqual([]);
    });

    it('shows the markers the layer kept again when the program refuses a list', async () => {
        const { sender, warp } = Loaded();
        sender.refuse = true;
        const outcome = await warp.add(2);
        expect(outcome?.ok).toBe(false);
        expect(warp.state?.markers).toEqual([{ sourceFrame: 22050, targetBeat: 1 }]);
    });

    it('never sends a list the program would refuse', () => {
        const { sender, warp } = Loaded([
            { sourceFrame: 22050, targetBeat: 1 },
            { sourceFrame: 44100, targetBeat: 2 },
        ]);
        const before = sender.sent.length;
        expect(warp.move(0, 2)).toBeNull();
        expect(warp.move(1, 0.5)).toBeNull();
        expect(warp.add(0)).toBeNull();
        expect(sender.sent.length).toBe(before);
        expect(MarkersValid([{ sourceFrame: 0, targetBeat: 1 }])).toBe(false);
    });

    it('places a new marker on the source frame that plays at its beat', () => {
        expect(SourceFrameAtBeat([], 1)).toBe(22050);
        expect(SourceFrameAtBeat([{ sourceFrame: 30000, targetBeat: 1 }], 0.5)).toBe(15000);
        expect(SourceFrameAtBeat([{ sourceFrame: 30000, targetBeat: 1 }], 2)).toBe(60000);
    });
});
