// The plug-in slots of every track and of the master as the program last reported them, with the
// loads the page asked for and what became of them. Pure; page main thread.
//
// The program answers a load at once, creates the plug-in a few engine cycles later and then sends
// the slot summary again; a load it refuses under the chain rule comes with an info message (code
// 1001) whose text is shown as it stands.

export const SlotCount = 32;
export const MasterRef = 'master';
/** The chain rule's refusal. */
export const ChainRuleCode = 1001;

export interface SlotSummary {
    occupied: boolean[];
    missing: boolean[];
    bypassed: boolean[];
    names: string[];
    /** The kind of what each slot holds ("VST3", "VST2", "NATIVE"); empty when not known. */
    types: string[];
}

export type SlotStatus = 'empty' | 'loading' | 'loaded' | 'bypassed' | 'missing';

export interface SlotRow {
    slot: number;
    status: SlotStatus;
    name: string;
    /** What happened to the last request on this slot, in plain words; empty when nothing to say. */
    note: string;
    /** The plug-in's own editor window is open. */
    editorOpen: boolean;
    /** What kind of plug-in the slot holds, in words ("VST 3", "built-in"); empty when not known. */
    kind: string;
}

interface PendingLoad {
    path: string;
    /** Summaries seen for the slot since the request was accepted. */
    seen: number;
}

function EmptySummary(): SlotSummary {
    return {
        occupied: Array(SlotCount).fill(false),
        missing: Array(SlotCount).fill(false),
        bypassed: Array(SlotCount).fill(false),
        names: Array(SlotCount).fill(''),
        types: Array(SlotCount).fill(''),
    };
}

const KindWords: Readonly<Record<string, string>> = { VST3: 'VST 3', VST2: 'VST 2', NATIVE: 'built-in' };

function BoolList(value: unknown): boolean[] {
    const list = Array.isArray(value) ? value : [];
    return Array.from({ length: SlotCount }, (_, i) => list[i] === true);
}

function TextList(value: unknown): string[] {
    const list = Array.isArray(value) ? value : [];
    return Array.from({ length: SlotCount }, (_, i) => (typeof list[i] === 'string' ? (list[i] as string) : ''));
}

/** The file name without folders and extension: what a path is shown as before the plug-in names itself. */
export function PluginShortName(path: string): string {
    const last = path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? path;
    const dot = last.lastIndexOf('.');
    return dot > 0 ? last.slice(0, dot) : last;
}

export class PluginSlotsModel {
    private readonly summaries = new Map<string, SlotSummary>();
    private readonly pending = new Map<string, PendingLoad>();
    private readonly notes = new Map<string, string>();
    /** Slots whose editor window the program last reported open. */
    private readonly editors = new Set<string>();

    /** Applies a "pluginSlotsChanged", "pluginWindowState" or "infoMessage"; true when something the slots show changed. */
    apply(message: Record<string, unknown>): boolean {
        if (message.type === 'pluginSlotsChanged') return this.applySummary(message);
        if (message.type === 'pluginWindowState') return this.applyWindow(message);
        if (message.type === 'infoMessage' && message.code === ChainRuleCode) return this.applyRefusal(message);
        return false;
    }

    /** The program accepted a load into the slot. */
    noteLoadRequested(ref: string, slot: number, path: string): void {
        const key = `${ref}:${slot}`;
        this.pending.set(key, { path, seen: 0 });
        this.notes.delete(key);
    }

    /** A request about the slot was refused: the words are kept beside the slot. */
    noteRefused(ref: string, slot: number, words: string): void {
        const key = `${ref}:${slot}`;
        this.pending.delete(key);
        this.notes.set(key, words);
    }

    rows(ref: string): SlotRow[] {
        const s = this.summaries.get(ref) ?? EmptySummary();
        return Array.from({ length: SlotCount }, (_, slot) => {
            const key = `${ref}:${slot}`;
            const pending = this.pending.get(key);
            const note = this.notes.get(key) ?? '';
            if (s.occupied[slot]) {
                const editorOpen = this.editors.has(key);
                const kind = KindWords[s.types[slot]] ?? '';
                return { slot, status: s.bypassed[slot] ? 'bypassed' : 'loaded', name: s.names[slot], note, editorOpen, kind };
            }
            if (pending) return { slot, status: 'loading', name: PluginShortName(pending.path), note, editorOpen: false, kind: '' };
            if (s.missing[slot]) return { slot, status: 'missing', name: s.names[slot], note, editorOpen: false, kind: '' };
            return { slot, status: 'empty', name: '', note, editorOpen: false, kind: '' };
        });
    }

    /** The first slot that holds nothing and waits for nothing, or -1. */
    firstFreeSlot(ref: string): number {
        const row = this.rows(ref).find((r) => r.status === 'empty');
        return row ? row.slot : -1;
    }

    /**
     * The slot list of a "trackRequestPluginSlots" answer: every slot as the program has it now. The
     * summary message only comes when something changed since the program last sent one, so after a
     * reload or a reconnect this answer is what shows the slots.
     */
    applySlotList(ref: string, slots: unknown): boolean {
        if (!ref || !Array.isArray(slots)) return false;
        const next = EmptySummary();
        for (const entry of slots) {
            const e = entry as Record<string, unknown> | null;
            const slot = e && typeof e === 'object' && typeof e.slot === 'number' ? e.slot : -1;
            if (!e || !Number.isInteger(slot) || slot < 0 || slot >= SlotCount) continue;
            next.occupied[slot] = e.occupied === true;
            next.missing[slot] = e.missing === true;
            next.bypassed[slot] = e.bypassed === true;
            next.names[slot] = typeof e.name === 'string' ? e.name : '';
            next.types[slot] = typeof e.type === 'string' ? e.type : '';
        }
        return this.store(ref, next, -1);
    }

    private applySummary(message: Record<string, unknown>): boolean {
        const ref = typeof message.trackId === 'string' ? message.trackId : '';
        if (!ref) return false;
        const names = TextList(message.names);
        const occupied = BoolList(message.occupied);
        // The summary message names no kinds: a slot keeps the one last reported while it holds the same plug-in.
        const before = this.summaries.get(ref);
        const types = names.map((name, i) => (before && occupied[i] && before.occupied[i] && before.names[i] === name ? before.types[i] : ''));
        const next: SlotSummary = {
            occupied,
            missing: BoolList(message.missing),
            bypassed: BoolList(message.bypassed),
            names,
            types,
        };
        const changed = typeof message.changedSlot === 'number' ? message.changedSlot : -1;
        return this.store(ref, next, changed);
    }

    private store(ref: string, next: SlotSummary, changed: number): boolean {
        this.summaries.set(ref, next);
        // An emptied slot has no editor; the program's close report may come after the summary.
        for (let slot = 0; slot < SlotCount; ++slot) if (!next.occupied[slot]) this.editors.delete(`${ref}:${slot}`);
        for (const [key, load] of this.pending) {
            const [owner, slotText] = key.split(':');
            const slot = Number(slotText);
            if (owner !== ref) continue;
            if (next.occupied[slot]) {
                this.pending.delete(key);
                this.notes.delete(key);
                continue;
            }
            // The first summary about the slot is the one the load request itself caused; a later one
            // that still shows it empty means the load came to nothing.
            if (changed !== slot) continue;
            load.seen += 1;
            if (load.seen >= 2) {
                this.pending.delete(key);
                this.notes.set(key, `${PluginShortName(load.path)} could not be loaded.`);
            }
        }
        return true;
    }

    private applyWindow(message: Record<string, unknown>): boolean {
        const ref = typeof message.trackId === 'string' ? message.trackId : '';
        const slot = typeof message.slot === 'number' ? message.slot : -1;
        if (!ref || !Number.isInteger(slot) || slot < 0 || slot >= SlotCount) return false;
        const key = `${ref}:${slot}`;
        const open = message.open === true;
        if (open === this.editors.has(key)) return false;
        if (open) this.editors.add(key);
        else this.editors.delete(key);
        return true;
    }

    private applyRefusal(message: Record<string, unknown>): boolean {
        const ref = typeof message.trackId === 'string' ? message.trackId : '';
        const text = typeof message.text === 'string' ? message.text : '';
        // The refusal names the track, not the slot: it concerns the load of that track still waiting.
        for (const key of this.pending.keys()) {
            if (key.startsWith(`${ref}:`)) {
                this.pending.delete(key);
                this.notes.set(key, text);
                return true;
            }
        }
        return false;
    }
}
