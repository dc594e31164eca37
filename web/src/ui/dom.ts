// Small helpers the components share. Page main thread.

/** Linear amplitude to a 0..1 bar length on a 60 dB scale. */
export function MeterFraction(amplitude: number): number {
    if (!(amplitude > 0)) return 0;
    const db = 20 * Math.log10(amplitude);
    return Math.min(1, Math.max(0, (db + 60) / 60));
}

/** A boolean in the form ARIA state attributes take. */
export function AriaBool(value: boolean): 'true' | 'false' {
    return value ? 'true' : 'false';
}
