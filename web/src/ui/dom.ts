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

/**
 * Makes everything on the page but the modal and its ancestors inert while the modal is open: the
 * keyboard, the pointer and assistive technology cannot reach the grid behind a dialog. Elements
 * already inert (behind an earlier modal) are left for that modal to restore. Returns the undo.
 */
export function InertBehind(modal: HTMLElement): () => void {
    const made: HTMLElement[] = [];
    for (let el: HTMLElement | null = modal; el && el !== document.body; el = el.parentElement) {
        for (const sibling of el.parentElement?.children ?? []) {
            if (sibling === el || !(sibling instanceof HTMLElement) || sibling.inert) continue;
            sibling.inert = true;
            made.push(sibling);
        }
    }
    return () => {
        for (const el of made) el.inert = false;
    };
}
