// Unit tests of the clip pool and take list model and its view, in a simulated DOM: the program's
// messages fill the lists, a placement names the session the pool came from, and the take actions
// send the track the list belongs to.
import { createRoot } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { TakesPool } from '../../src/app/takes-pool';
import type { InboundMessage } from '../../src/bridge/protocol';
import { SessionStore } from '../../src/session/session-store';
import { SessionSignals } from '../../src/ui/session-signals';
import { TakesPoolView } from '../../src/ui/TakesPoolView';
import { FakeRequester } from './fakes';

const M = (m: object) => m as InboundMessage;

describe('the clip pool and the takes', () => {
    let dispose: () => void = () => {};
    afterEach(() => dispose());

    it('lists the pool and the takes as the program reports them and sends the actions', async () => {
        const link = new FakeRequester();
        const pool = new TakesPool(link);
        const store = new SessionStore();
        dispose = createRoot((end) => {
            document.body.replaceChildren(TakesPoolView({ pool, signals: new SessionSignals(store) }) as HTMLElement);
            return end;
        });
        pool.handle(M({ type: 'clipsPoolState', items: [{ clipId: 4, name: '/x/loop.wav', uses: 2, keepInPool: false }], value: 1, projectSessionGeneration: 7 }));
        expect(document.querySelector('[aria-label="Pool clip 4"]')?.textContent).toContain('loop.wav');
        expect(document.querySelector('.pool-clip-uses')?.textContent).toBe('2 uses');
        await pool.placeInCell(4, 't2', 'sc3');
        expect(link.last()).toEqual({ type: 'clipsPool:addToCell', fields: { clipId: 4, targetTrackId: 't2', targetSceneId: 'sc3', sessionGeneration: 7 } });

        await pool.showTakes('t1');
        expect(link.last()).toEqual({ type: 'requestRmTakes', fields: { trackId: 't1' } });
        // A list of another track is not this one's.
        pool.handle(M({ type: 'rmTakesList', trackId: 't2', takes: [{ clipId: 1 }] }));
        expect(pool.state().takes).toEqual([]);
        pool.handle(
            M({
                type: 'rmTakesList',
                trackId: 't1',
                takes: [
                    { clipId: 9, name: 'take', sourceFileName: 'Take_1', totalFrames: 100, hasFileOnDisk: true, peaksL: [-0.5, 0.5, -0.25, 0.25] },
                    { clipId: 10, name: 'gone', sourceFileName: 'Take_2', totalFrames: 0, hasFileOnDisk: false, peaksL: [] },
                ],
            }),
        );
        const takes = document.querySelectorAll('.take');
        expect(takes.length).toBe(2);
        expect((takes[1].querySelector('button') as HTMLButtonElement).disabled).toBe(true);
        // The thumbnails are drawn from each take's own waveform, asked for one take at a time;
        // an empty take is not asked for.
        await Promise.resolve();
        const asked = () => link.requests.filter((r) => r.type === 'requestRmTakeWaveform').map((r) => r.fields);
        expect(asked()).toEqual([{ trackId: 't1', clipId: 9, maxPoints: 256 }]);
        const thumb = () => document.querySelectorAll('.take')[0].querySelector('canvas')?.getAttribute('data-peaks');
        expect(thumb()).toBe('0');
        pool.handle(M({ type: 'rmTakeWaveform', trackId: 't2', clipId: 9, peaksL: [1, 1] }));
        pool.handle(M({ type: 'rmTakeWaveform', trackId: 't1', clipId: 9, peaksL: [], error: 'audioClipNotAvailable' }));
        expect(thumb()).toBe('0');
        pool.handle(M({ type: 'rmTakeWaveform', trackId: 't1', clipId: 9, peaksL: [-0.5, 0.5, -0.25, 0.25] }));
        expect(thumb()).toBe('4');

        await pool.promote(9, 't3', 'sc1');
        expect(link.last()).toEqual({ type: 'rmTakePromoteToCell', fields: { trackId: 't1', clipId: 9, targetTrackId: 't3', targetSceneId: 'sc1' } });
        await pool.remove(9);
        expect(link.last()).toEqual({ type: 'rmTakeDelete', fields: { trackId: 't1', clipId: 9 } });
        await pool.audition(9);
        expect(link.last()).toEqual({ type: 'rmTakeAuditionExternal', fields: { clipId: 9 } });
    });
});
