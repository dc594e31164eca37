// The built-in effects on the page: reading the slot summary, the parameter requests with the
// instance they name, and the words the panel shows.

import { describe, expect, it } from 'vitest';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { InboundMessage, JsonObject } from '../../src/bridge/protocol';
import { NativeEffectSlots } from '../../src/app/native-effect-actions';
import { NativeEffectOfId, NativeEffects, NativeSlotsOfSummary, ParameterLimits, ParameterText } from '../../src/session/native-effects';

function Summary(trackId: string, fill: Record<string, [number, number, number[]]>): InboundMessage {
    const message: InboundMessage = { type: 'pluginSlotsChanged', trackId };
    for (const effect of NativeEffects) {
        const ids = new Array(32).fill(0);
        const params = Array.from({ length: 32 }, () => new Array(effect.parameters.length).fill(0));
        const entry = fill[effect.key];
        if (entry) {
            ids[entry[0]] = entry[1];
            params[entry[0]] = entry[2];
        }
        message[`native${effect.key}InstanceIds`] = ids;
        message[`native${effect.key}Parameters`] = params;
    }
    return message;
}

describe('the built-in effects of a slot summary', () => {
    it('lists each effect by slot with its instance and values', () => {
        const slots = NativeSlotsOfSummary(Summary('t1', { Gain: [4, 7, [-6]], Filter: [1, 2, [1, 800, 0.5, 1]] }));
        expect(slots.map((s) => [s.slot, s.effect.id, s.instanceId, s.values])).toEqual([
            [1, 'native:filter', 2, [1, 800, 0.5, 1]],
            [4, 'native:gain', 7, [-6]],
        ]);
        expect(NativeSlotsOfSummary({ type: 'pluginSlotsChanged' })).toEqual([]);
    });

    it('has the parameter count of each effect', () => {
        const counts = Object.fromEntries(NativeEffects.map((e) => [e.id, e.parameters.length]));
        expect(counts).toEqual({
            'native:filter': 4, 'native:reverb': 9, 'native:delay': 9, 'native:eq': 8, 'native:phaser': 6,
            'native:chorus': 6, 'native:flanger': 6, 'native:gain': 1, 'native:compressor': 7,
        });
    });

    it('words values by unit and the delay times by the sync switch', () => {
        const delay = NativeEffectOfId('native:delay')!;
        const cases: [string, number, number, number[], string][] = [
            ['native:filter', 0, 2, [2, 1000, 0, 1], 'Band-pass'],
            ['native:filter', 1, 3200, [0, 3200, 0, 1], '3.20 kHz'],
            ['native:gain', 0, -6, [-6], '-6.0 dB'],
            ['native:delay', 2, 6, [0, 1, 6, 6], '1/4'],
            ['native:delay', 2, 500, [0, 0, 500, 500], '500 ms'],
            ['native:reverb', 6, 0.3, [], '30 %'],
        ];
        for (const [id, index, value, values, words] of cases) expect(ParameterText(NativeEffectOfId(id)!, index, value, values)).toBe(words);
        expect(ParameterLimits(delay, 2, [0, 1])).toEqual({ min: 0, max: 17, step: 1 });
        expect(ParameterLimits(delay, 3, [0, 0])).toEqual({ min: 1, max: 9000, step: 1 });
    });
});

describe('the parameter requests', () => {
    it('names the instance and keeps the value only when the program took it', async () => {
        let listener: (m: InboundMessage) => void = () => {};
        const sent: [string, JsonObject][] = [];
        let answer: RequestOutcome = { ok: true, type: '' };
        const effects = new NativeEffectSlots(
            { onMessage: (l) => ((listener = l), () => {}) },
            { send: async (type: string, fields: JsonObject = {}) => (sent.push([type, fields]), { ...answer, type }) },
        );
        listener(Summary('t2', { Compressor: [0, 9, [-18, 3, 10, 120, 6, 0, 1]] }));
        const slot = effects.slotsOf('t2')[0];
        await effects.setParameter('t2', slot, 1, 8, 'Bass');
        expect(sent).toEqual([['trackSetNativeCompressorParameter', { trackId: 't2', slot: 0, parameter: 1, instanceId: 9, value: 8 }]]);
        expect(effects.slotsOf('t2')[0].values[1]).toBe(8);
        answer = { ok: false, type: '', code: 'invalidNativeCompressorParameter' };
        await effects.setParameter('t2', effects.slotsOf('t2')[0], 1, 12, 'Bass');
        expect(effects.slotsOf('t2')[0].values[1]).toBe(8);
        expect(effects.trackRefs()).toEqual(['t2']);
    });
});
