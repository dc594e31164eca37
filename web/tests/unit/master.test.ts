// The master bus, PFL bus and session recording in the page's store: the state messages, the replies
// that carry values no state message does, and the words and choices the master view shows.

import { describe, expect, it } from 'vitest';
import { StereoPairs } from '../../src/app/master-actions';
import { ElapsedWords } from '../../src/session/master-bus';
import { SessionStore } from '../../src/session/session-store';

describe('the master bus in the store', () => {
    it('takes the state messages and keeps what they leave out', () => {
        const store = new SessionStore();
        const seen: string[] = [];
        store.subscribe((changed) => seen.push(...changed));
        store.applyBatch([
            { type: 'masterState', volume: 0.5, outChannels: [2, 3], isRecording: true, isPaused: false, masterLoCutEnabled: true, masterLoCutFreq: 120 },
            { type: 'pflState', volume: 0.25, outChannels: [] },
            { type: 'sessionRecordInfo', recordingPath: '/r/Master_1.wav', recordingDir: '/r' },
            { type: 'sessionRecordState', recording: true, paused: true, elapsedSeconds: 65.4 },
        ]);
        expect(store.master).toMatchObject({ known: true, volume: 0.5, outChannels: [2, 3], loCutEnabled: true, loCutFreq: 120, hiCutFreq: 12000 });
        expect(store.pfl).toEqual({ known: true, volume: 0.25, outChannels: [] });
        expect(store.sessionRecord).toEqual({ recording: true, paused: true, elapsedSeconds: 65.4, path: '/r/Master_1.wav', folder: '/r' });
        expect(seen.sort()).toEqual(['master', 'recording']);
    });

    it('notes returns and limiter values from accepted replies only, keeping the ceiling above the threshold', () => {
        const store = new SessionStore();
        const cases: [object, Partial<typeof store.master>][] = [
            [{ type: 'ack', ok: true, param: 'return_FX3', value: 1.5 }, { returns: [1, 1, 1, 1] }],
            [{ type: 'ack', ok: true, param: 'return_FX2', value: 0.25 }, { returns: [1, 0.25, 1, 1] }],
            [{ type: 'ack', ok: false, param: 'return_FX1', value: 0 }, { returns: [1, 0.25, 1, 1] }],
            [{ type: 'ack', ok: true, param: 'softLimiterThreshold', value: 0.995 }, { limiterThreshold: 0.995, limiterCeiling: 0.996 }],
            [{ type: 'ack', ok: true, param: 'softLimiterCeiling', value: 0.5 }, { limiterThreshold: 0.499, limiterCeiling: 0.5 }],
            [{ type: 'ack', ok: true, param: 'softLimiterOn', value: false }, { limiterOn: false }],
        ];
        for (const [reply, expected] of cases) {
            store.noteMasterReply(reply as never);
            for (const [key, value] of Object.entries(expected)) {
                if (typeof value === 'number') expect(store.master[key as 'limiterCeiling'], JSON.stringify(reply)).toBeCloseTo(value, 6);
                else expect(store.master[key as 'returns'], JSON.stringify(reply)).toEqual(value);
            }
        }
    });

    it('takes the return levels a (re)connected page is sent, held to 0..1, and ignores a malformed list', () => {
        const store = new SessionStore();
        const cases: [object, number[]][] = [
            [{ type: 'masterReturnLevels', levels: [0.5, 0, 1.25, -1] }, [0.5, 0, 1, 0]],
            [{ type: 'masterReturnLevels', levels: [0.1, 0.2, 0.3] }, [0.5, 0, 1, 0]],
            [{ type: 'masterReturnLevels', levels: [0.1, '0.2', 0.3, 0.4] }, [0.5, 0, 1, 0]],
            [{ type: 'masterReturnLevels' }, [0.5, 0, 1, 0]],
            [{ type: 'masterReturnLevels', levels: [0.25, 0.25, 0.75, 1] }, [0.25, 0.25, 0.75, 1]],
        ];
        for (const [message, returns] of cases) {
            store.applyBatch([message as never]);
            expect(store.master.returns, JSON.stringify(message)).toEqual(returns);
        }
    });

    it('words the elapsed time and offers stereo output pairs', () => {
        expect([0, 9.9, 65, 3725].map(ElapsedWords)).toEqual(['0:00', '0:09', '1:05', '1:02:05']);
        expect(StereoPairs(4, [0, 1]).map((p) => p.label)).toEqual(['Out 1/2', 'Out 3/4']);
        expect(StereoPairs(4, [10, 11]).map((p) => p.label)).toEqual(['Out 1/2', 'Out 3/4', 'Out 11/12']);
        expect(StereoPairs(4, []).map((p) => p.label)).toEqual(['No outputs', 'Out 1/2', 'Out 3/4']);
    });
});
