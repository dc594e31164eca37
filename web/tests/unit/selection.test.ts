import { describe, expect, it } from 'vitest';

import { Selection, type SelectionPlace } from '../../src/app/selection';
import { Notices } from '../../src/app/notices';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';
import type { SessionStore, TrackModel } from '../../src/session/session-store';

class FakeLink {
    readonly requests: { type: string; fields: JsonObject }[] = [];
    answers: Record<string, RequestOutcome> = {};
    request(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
        this.requests.push({ type, fields });
        return Promise.resolve(this.answers[type] ?? { ok: true, type, reply: { type: 'ack', ok: true } });
    }
}

const track = (ref: string, internalId: number, selected = false) => ({ ref, internalId, name: ref, selected }) as TrackModel;

describe('the selection', () => {
    it('selects the performer\'s track when nothing is selected yet, and says when the end is reached', async () => {
        const link = new FakeLink();
        const notices = new Notices();
        const store = { tracks: [track('t1', 11), track('t2', 12)], scenes: [] } as unknown as SessionStore;
        const selection = new Selection(link, store, notices);
        link.answers.selectNextTrack = { ok: false, type: 'selectNextTrack', code: 'noTrackSelection' };
        await selection.step(1, store.tracks[1]);
        expect(link.requests.map((r) => [r.type, r.fields])).toEqual([['selectNextTrack', {}], ['selectTrack', { trackId: 12 }]]);
        link.answers.selectNextTrack = { ok: false, type: 'selectNextTrack', code: 'noNextTrack' };
        await selection.step(1);
        expect(notices.current.map((n) => [n.kind, n.text])).toEqual([['info', 'The last track is selected already.']]);
    });

    it('moves the focus only when the selected track changes', () => {
        const store = { tracks: [track('t1', 11, true), track('t2', 12)], scenes: [] } as unknown as SessionStore;
        const selection = new Selection(new FakeLink(), store, new Notices());
        const places: SelectionPlace[] = [];
        selection.onPlace((p) => places.push(p));
        selection.followTrack();
        selection.followTrack();
        store.tracks[0].selected = false;
        store.tracks[1].selected = true;
        selection.followTrack();
        expect(places).toEqual([{ col: 0 }, { col: 1 }]);
    });

    it('goes to the track the program says is selected, and says when none is', async () => {
        const link = new FakeLink();
        const notices = new Notices();
        const store = { tracks: [track('t1', 11), track('t2', 12)], scenes: [] } as unknown as SessionStore;
        const selection = new Selection(link, store, notices);
        const places: SelectionPlace[] = [];
        selection.onPlace((p) => places.push(p));
        for (const selectedTrackId of ['t2', '', 't9']) {
            link.answers.getSelectedTrack = { ok: true, type: 'getSelectedTrack', reply: { type: 'ack', selectedTrackId } };
            await selection.goToSelected();
        }
        expect(places).toEqual([{ col: 1 }]);
        expect(notices.current.map((n) => n.text)).toEqual(['No track is selected.', 'No track is selected.']);
    });
});
