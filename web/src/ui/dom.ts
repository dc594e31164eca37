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

/**
 * A track as a list of tracks names it: by its name, which the performer gave it. The reference
 * ("t5") is the program's numbering by position and means nothing on stage; a name that two
 * tracks share gets the column it sits in.
 */
export function TrackChoiceLabels(tracks: readonly { ref: string; name: string }[]): { ref: string; label: string }[] {
    const count = new Map<string, number>();
    for (const t of tracks) count.set(t.name, (count.get(t.name) ?? 0) + 1);
    return tracks.map((t, i) => ({ ref: t.ref, label: (count.get(t.name) ?? 0) > 1 || !t.name ? `${t.name || 'Track'} (column ${i + 1})` : t.name }));
}
