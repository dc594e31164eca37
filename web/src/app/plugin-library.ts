// The plug-in library as the page sees it: the plug-ins the program's scan found (the "plugins" rows
// of its preferences document) and the modules it could not take ("pluginScanFailures"), the switch that offers a plug-in for loading or not, and a rescan of
// the plug-in folders with its progress. Page main thread; framework-free.
//
// The list changes only when the program's preferences document says so: a switch or a finished
// scan is followed by reading the document again.

import type { RequestOutcome } from '../bridge/connection';
import type { InboundMessage, Json, JsonObject } from '../bridge/protocol';
import type { Requester } from './actions';
import type { Notices } from './notices';

export interface LibraryPlugin {
    path: string;
    name: string;
    vendor: string;
    type: string;
    category: string;
    subcategories: string[];
    enabled: boolean;
    isSynth: boolean;
    supportsMIDI: boolean;
    audioInputs: number;
    audioOutputs: number;
    eventInputs: number;
}

/** A plug-in module the program's scan could not take, and why (it is not probed again until it changes). */
export interface FailedPlugin {
    path: string;
    name: string;
    reason: string;
}

export interface ScanProgress {
    scanning: boolean;
    current: number;
    total: number;
    /** -1 while the number of plug-ins to scan is not known. */
    percent: number;
    status: string;
    detail: string;
}

/** What the browser's type chooser offers: instruments, effects, or both. */
export type PluginKind = 'all' | 'instrument' | 'effect';

export interface LibraryFilter {
    text: string;
    kind: PluginKind;
    /** Empty: every vendor. */
    vendor: string;
}

const Idle: ScanProgress = { scanning: false, current: 0, total: 0, percent: -1, status: '', detail: '' };

function Num(v: Json | undefined, fallback = 0): number {
    return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function Text(v: Json | undefined): string {
    return typeof v === 'string' ? v : '';
}

/** The "plugins" rows of a preferences document; anything malformed is left out. */
export function LibraryRows(preferences: JsonObject | null | undefined): LibraryPlugin[] {
    const rows = preferences?.plugins;
    if (!Array.isArray(rows)) return [];
    const out: LibraryPlugin[] = [];
    for (const row of rows) {
        if (!row || typeof row !== 'object' || Array.isArray(row) || typeof row.path !== 'string' || !row.path) continue;
        out.push({
            path: row.path,
            name: Text(row.name) || row.path,
            vendor: Text(row.vendor),
            type: Text(row.type),
            category: Text(row.category),
            subcategories: Array.isArray(row.subcategories) ? row.subcategories.filter((s): s is string => typeof s === 'string') : [],
            enabled: row.enabled !== false,
            isSynth: row.isSynth === true,
            supportsMIDI: row.supportsMIDI === true,
            audioInputs: Num(row.audioInputCount),
            audioOutputs: Num(row.audioOutputCount),
            eventInputs: Num(row.eventInputCount),
        });
    }
    return out;
}

/** The "pluginScanFailures" rows of a preferences document; anything malformed is left out. */
export function FailedRows(preferences: JsonObject | null | undefined): FailedPlugin[] {
    const rows = preferences?.pluginScanFailures;
    if (!Array.isArray(rows)) return [];
    const out: FailedPlugin[] = [];
    for (const row of rows) {
        if (!row || typeof row !== 'object' || Array.isArray(row) || typeof row.path !== 'string' || !row.path) continue;
        out.push({ path: row.path, name: Text(row.name) || row.path, reason: Text(row.reason) });
    }
    return out;
}

export function ScanProgressOf(message: JsonObject): ScanProgress {
    return {
        scanning: message.scanning === true,
        current: Num(message.current),
        total: Num(message.total),
        percent: Num(message.percent, -1),
        status: Text(message.status),
        detail: Text(message.detail),
    };
}

/** The plug-ins that pass the browser's search, type and vendor choices, in the program's order. */
export function FilterLibrary(list: readonly LibraryPlugin[], filter: LibraryFilter): LibraryPlugin[] {
    const words = filter.text.toLowerCase().split(/\s+/).filter(Boolean);
    return list.filter((p) => {
        if (filter.kind === 'instrument' && !p.isSynth) return false;
        if (filter.kind === 'effect' && p.isSynth) return false;
        if (filter.vendor && p.vendor !== filter.vendor) return false;
        const haystack = `${p.name} ${p.vendor} ${p.subcategories.join(' ')} ${p.category}`.toLowerCase();
        return words.every((w) => haystack.includes(w));
    });
}

export function VendorsOf(list: readonly LibraryPlugin[]): string[] {
    return [...new Set(list.map((p) => p.vendor).filter(Boolean))].sort((a, b) => a.localeCompare(b));
}

interface PreferencesSource {
    readonly current: { preferences: JsonObject | null };
    subscribe(listener: (s: { preferences: JsonObject | null }) => void): () => void;
}

export class PluginLibrary {
    private progressState: ScanProgress = Idle;
    private readonly listeners = new Set<() => void>();
    /** Whether the program has a library at all (a document without "plugins" says it has none). */
    private available = false;

    constructor(
        private readonly link: Requester,
        private readonly settings: PreferencesSource,
        private readonly notices?: Notices,
    ) {
        settings.subscribe((s) => {
            this.available = Array.isArray(s.preferences?.plugins);
            this.emit();
        });
    }

    get plugins(): LibraryPlugin[] {
        return LibraryRows(this.settings.current.preferences);
    }

    /** The modules the last scan could not take. */
    get failed(): FailedPlugin[] {
        return FailedRows(this.settings.current.preferences);
    }

    get hasLibrary(): boolean {
        return this.available;
    }

    get progress(): ScanProgress {
        return this.progressState;
    }

    subscribe(listener: () => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** Progress reports of a rescan; the last one (not scanning) brings the new list. */
    handle(message: InboundMessage): void {
        if (message.type !== 'pluginLibrary:scanProgress') return;
        const was = this.progressState.scanning;
        this.progressState = ScanProgressOf(message);
        this.emit();
        if (was && !this.progressState.scanning) void this.link.request('getPreferences');
    }

    async setEnabled(plugin: LibraryPlugin, enabled: boolean): Promise<RequestOutcome> {
        const outcome = await this.link.request('setPreferences', { plugins: [{ path: plugin.path, name: plugin.name, enabled }] });
        if (!outcome.ok) this.notices?.push('refusal', `The program did not change “${plugin.name}” (${outcome.code || 'refused'}).`);
        await this.link.request('getPreferences');
        return outcome;
    }

    async rescan(): Promise<RequestOutcome> {
        const outcome = await this.link.request('pluginLibrary:rescan');
        if (!outcome.ok) {
            this.notices?.push('refusal', `The plug-in folders were not scanned (${outcome.code || 'refused'}).`);
            return outcome;
        }
        const reply = outcome.reply ?? {};
        this.progressState = ScanProgressOf(reply);
        this.emit();
        // A scan that ended before its first report: the list is read now.
        if (!this.progressState.scanning) void this.link.request('getPreferences');
        return outcome;
    }

    private emit(): void {
        for (const l of this.listeners) l();
    }
}
