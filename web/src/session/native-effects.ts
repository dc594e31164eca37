// The nine built-in effects as the page shows them: each effect's parameters with their ranges,
// steps and units, the request that sets one, and the reading of a slot summary
// ("pluginSlotsChanged") into the built-in effects it holds. Page main thread; framework-free.
//
// The ranges are the ones the engine clamps to; the page keeps its controls inside them so that
// what the performer sees is what the effect does.

export interface NativeParameter {
    name: string;
    min: number;
    max: number;
    step: number;
    unit: '' | 'Hz' | 'ms' | 's' | 'dB' | '%' | '°' | 'x';
    /** Names of the whole-number values of a switch-like parameter. */
    choices?: readonly string[];
}

export interface NativeEffect {
    /** The built-in id that a slot is loaded with ("native:filter"). */
    id: string;
    name: string;
    /** The key part of the slot summary's arrays: "native" + key + "InstanceIds". */
    key: string;
    request: string;
    parameters: readonly NativeParameter[];
}

const P = (name: string, min: number, max: number, step: number, unit: NativeParameter['unit'] = '', choices?: readonly string[]): NativeParameter => ({ name, min, max, step, unit, choices });

export const NativeEffects: readonly NativeEffect[] = [
    {
        id: 'native:filter',
        name: 'Filter',
        key: 'Filter',
        request: 'trackSetNativeFilterParameter',
        parameters: [P('Type', 0, 2, 1, '', ['Low-pass', 'High-pass', 'Band-pass']), P('Cutoff', 20, 20000, 1, 'Hz'), P('Resonance', 0, 1, 0.01, '%'), P('Mix', 0, 1, 0.01, '%')],
    },
    {
        id: 'native:reverb',
        name: 'Reverb',
        key: 'Reverb',
        request: 'trackSetNativeReverbParameter',
        parameters: [
            P('Decay', 0.2, 30, 0.1, 's'),
            P('Pre-delay', 0, 180, 1, 'ms'),
            P('Size', 0, 1, 0.01, '%'),
            P('Damping', 0, 1, 0.01, '%'),
            P('Low cut', 20, 1500, 1, 'Hz'),
            P('High cut', 1000, 20000, 10, 'Hz'),
            P('Mix', 0, 1, 0.01, '%'),
            P('Width', 0, 2, 0.01, '%'),
            P('Quality', 0, 2, 1, '', ['Light (4 lines)', 'Normal (8 lines)', 'Dense (16 lines)']),
        ],
    },
    {
        id: 'native:delay',
        name: 'Delay',
        key: 'Delay',
        request: 'trackSetNativeDelayParameter',
        parameters: [
            P('Mode', 0, 2, 1, '', ['Linked', 'Ping-pong', 'Independent']),
            P('Tempo sync', 0, 1, 1, '', ['Free', 'Synced']),
            P('Left time', 0, 9000, 1, 'ms'),
            P('Right time', 0, 9000, 1, 'ms'),
            P('Feedback', 0, 0.95, 0.01, '%'),
            P('Mix', 0, 1, 0.01, '%'),
            P('Width', 0, 2, 0.01, '%'),
            P('Low cut', 20, 4000, 1, 'Hz'),
            P('High cut', 300, 20000, 10, 'Hz'),
        ],
    },
    {
        id: 'native:eq',
        name: 'EQ',
        key: 'Eq',
        request: 'trackSetNativeEqParameter',
        parameters: [
            P('Low frequency', 20, 800, 1, 'Hz'),
            P('Low gain', -18, 18, 0.1, 'dB'),
            P('Mid frequency', 60, 12000, 1, 'Hz'),
            P('Mid gain', -18, 18, 0.1, 'dB'),
            P('Mid Q', 0.3, 8, 0.01, 'x'),
            P('High frequency', 1000, 20000, 10, 'Hz'),
            P('High gain', -18, 18, 0.1, 'dB'),
            P('Output', -18, 18, 0.1, 'dB'),
        ],
    },
    {
        id: 'native:phaser',
        name: 'Phaser',
        key: 'Phaser',
        request: 'trackSetNativePhaserParameter',
        parameters: [P('Rate', 0.05, 8, 0.01, 'Hz'), P('Depth', 0, 1, 0.01, '%'), P('Centre', 200, 4000, 1, 'Hz'), P('Feedback', -0.85, 0.85, 0.01, '%'), P('Mix', 0, 1, 0.01, '%'), P('Stereo phase', 0, 180, 1, '°')],
    },
    {
        id: 'native:chorus',
        name: 'Chorus',
        key: 'Chorus',
        request: 'trackSetNativeChorusParameter',
        parameters: [P('Rate', 0.05, 5, 0.01, 'Hz'), P('Depth', 0, 1, 0.01, '%'), P('Delay', 5, 30, 0.1, 'ms'), P('Feedback', -0.6, 0.6, 0.01, '%'), P('Mix', 0, 1, 0.01, '%'), P('Stereo phase', 0, 180, 1, '°')],
    },
    {
        id: 'native:flanger',
        name: 'Flanger',
        key: 'Flanger',
        request: 'trackSetNativeFlangerParameter',
        parameters: [P('Rate', 0.02, 10, 0.01, 'Hz'), P('Depth', 0, 1, 0.01, '%'), P('Delay', 0.2, 12, 0.1, 'ms'), P('Feedback', -0.9, 0.9, 0.01, '%'), P('Mix', 0, 1, 0.01, '%'), P('Stereo phase', 0, 180, 1, '°')],
    },
    { id: 'native:gain', name: 'Gain', key: 'Gain', request: 'trackSetNativeGainParameter', parameters: [P('Gain', -24, 24, 0.1, 'dB')] },
    {
        id: 'native:compressor',
        name: 'Compressor',
        key: 'Compressor',
        request: 'trackSetNativeCompressorParameter',
        parameters: [P('Threshold', -60, 0, 0.1, 'dB'), P('Ratio', 1, 20, 0.1, 'x'), P('Attack', 0.1, 100, 0.1, 'ms'), P('Release', 10, 1000, 1, 'ms'), P('Knee', 0, 24, 0.1, 'dB'), P('Make-up', -12, 24, 0.1, 'dB'), P('Mix', 0, 1, 0.01, '%')],
    },
];

/** The delay's time parameters hold a note division (0..17) while tempo sync is on. */
export const DelayDivisions = [
    '1/1', '1/1 dotted', '1/1 triplet', '1/2', '1/2 dotted', '1/2 triplet', '1/4', '1/4 dotted', '1/4 triplet',
    '1/8', '1/8 dotted', '1/8 triplet', '1/16', '1/16 dotted', '1/16 triplet', '1/32', '1/32 dotted', '1/32 triplet',
] as const;

export function NativeEffectOfId(id: string): NativeEffect | undefined {
    return NativeEffects.find((e) => e.id === id);
}

/** A built-in effect in one slot, as the slot summary reported it. */
export interface NativeSlot {
    slot: number;
    effect: NativeEffect;
    /** The instance the engine applies a change to; a change for a replaced effect is dropped. */
    instanceId: number;
    values: number[];
}

/** The built-in effects of a slot summary, by slot. A slot whose instance id is 0 holds none. */
export function NativeSlotsOfSummary(message: Record<string, unknown>): NativeSlot[] {
    const out: NativeSlot[] = [];
    for (const effect of NativeEffects) {
        const ids = message[`native${effect.key}InstanceIds`];
        const params = message[`native${effect.key}Parameters`];
        if (!Array.isArray(ids)) continue;
        ids.forEach((id, slot) => {
            if (typeof id !== 'number' || id === 0) return;
            const row = Array.isArray(params) && Array.isArray(params[slot]) ? (params[slot] as unknown[]) : [];
            const values = effect.parameters.map((_, i) => (typeof row[i] === 'number' ? (row[i] as number) : Number.NaN));
            out.push({ slot, effect, instanceId: id, values });
        });
    }
    return out.sort((a, b) => a.slot - b.slot);
}

/** The limits of a parameter's control; the delay's times follow its sync switch. */
export function ParameterLimits(effect: NativeEffect, index: number, values: readonly number[]): { min: number; max: number; step: number } {
    const p = effect.parameters[index];
    if (effect.id === 'native:delay' && (index === 2 || index === 3)) {
        return values[1] > 0.5 ? { min: 0, max: 17, step: 1 } : { min: 1, max: 9000, step: 1 };
    }
    return { min: p.min, max: p.max, step: p.step };
}

/**
 * A value as people write it: rounded to the control's step and without trailing zeros ("2.8", not
 * the "2.799999952316284" a single-precision value becomes when widened); empty when not a number.
 */
export function PlainNumber(value: number, step = 0.001): string {
    if (!Number.isFinite(value)) return '';
    const decimals = Math.min(6, Math.max(0, Math.ceil(-Math.log10(step > 0 ? step : 0.001) - 1e-9)));
    return String(Number(value.toFixed(decimals)));
}

/** The words a control shows for a value. */
export function ParameterText(effect: NativeEffect, index: number, value: number, values: readonly number[]): string {
    if (!Number.isFinite(value)) return '–';
    const p = effect.parameters[index];
    if (effect.id === 'native:delay' && (index === 2 || index === 3) && values[1] > 0.5) {
        return DelayDivisions[Math.max(0, Math.min(17, Math.round(value)))];
    }
    if (p.choices) return p.choices[Math.max(0, Math.min(p.choices.length - 1, Math.trunc(value)))] ?? String(value);
    switch (p.unit) {
        case '%':
            return `${Math.round(value * 100)} %`;
        case 'Hz':
            return value >= 1000 ? `${(value / 1000).toFixed(2)} kHz` : `${value.toFixed(value < 10 ? 2 : 0)} Hz`;
        case 'dB':
            return `${value > 0 ? '+' : ''}${value.toFixed(1)} dB`;
        case 'ms':
            return `${value.toFixed(value < 10 ? 1 : 0)} ms`;
        case 's':
            return `${value.toFixed(1)} s`;
        case '°':
            return `${Math.round(value)}°`;
        case 'x':
            return value.toFixed(2);
        default:
            return PlainNumber(value, p.step);
    }
}
