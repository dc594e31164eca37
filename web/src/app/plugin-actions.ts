// What the performer can ask of the plug-in slots of a track or of the master: load, bypass, eject, move, copy,
// and the list of plug-ins to load from. Page main thread; framework-free.
//
// A slot changes only when the program's slot summary says so; the page only remembers which loads
// it asked for, to show them as loading and to say what became of them.

import type { RequestOutcome } from '../bridge/connection';
import { DescribeRefusal } from '../session/refusals';
import type { SessionStore } from '../session/session-store';
import type { Actions } from './actions';

export interface PluginCandidate {
    path: string;
    name: string;
    kind: 'VST3' | 'built-in';
}

/** The built-in effects under the names the page shows. */
export function BuiltInName(id: string): string {
    const name = id.replace(/^native:/, '');
    return name === 'eq' ? 'EQ' : name.charAt(0).toUpperCase() + name.slice(1);
}

export class PluginActions {
    constructor(
        private readonly actions: Actions,
        private readonly store: SessionStore,
    ) {}

    /** Asks for the slots of a track ("t1") or of the master ("master"); the answer lists them as they are now. */
    async requestSlots(ref: string): Promise<RequestOutcome> {
        const outcome = await this.actions.send('trackRequestPluginSlots', { trackId: ref }, ref);
        const slots = outcome.ok ? outcome.reply?.slots : undefined;
        if (Array.isArray(slots)) this.store.notePluginSlots((m) => m.applySlotList(ref, slots));
        return outcome;
    }

    async load(ref: string, slot: number, path: string): Promise<RequestOutcome> {
        const outcome = await this.actions.send('trackLoadPlugin', { trackId: ref, slot, path, openWindowWhenReady: false }, `${ref} slot ${slot + 1}`);
        this.store.notePluginSlots((m) =>
            outcome.ok ? m.noteLoadRequested(ref, slot, path) : m.noteRefused(ref, slot, DescribeRefusal('trackLoadPlugin', outcome.code)),
        );
        return outcome;
    }

    setBypass(ref: string, slot: number, bypassed: boolean): Promise<RequestOutcome> {
        return this.actions.send('trackSetPluginBypass', { trackId: ref, slot, bypassed }, `${ref} slot ${slot + 1}`);
    }

    /** Opens the plug-in's own editor window, or closes it when it is open. */
    toggleEditor(ref: string, slot: number): Promise<RequestOutcome> {
        return this.actions.send('trackTogglePluginWindow', { trackId: ref, slot }, `${ref} slot ${slot + 1}`);
    }

    /** Moves a plug-in into another slot of any track or the master (a swap when that slot is in use),
     * or, with `copy`, loads a second instance there with the first one's state. */
    move(fromRef: string, fromSlot: number, toRef: string, toSlot: number, copy: boolean): Promise<RequestOutcome> {
        return this.actions.send(
            'trackMovePlugin',
            { fromTrackId: fromRef, fromSlot, toTrackId: toRef, toSlot, copy },
            `${fromRef} slot ${fromSlot + 1} to ${toRef} slot ${toSlot + 1}`,
        );
    }

    eject(ref: string, slot: number): Promise<RequestOutcome> {
        return this.actions.send('trackEjectPlugin', { trackId: ref, slot }, `${ref} slot ${slot + 1}`);
    }

    /** The VST 3 bundles of the plug-in folders and the built-in effects. */
    async candidates(): Promise<PluginCandidate[]> {
        const outcome = await this.actions.send('pluginCandidates:list');
        const reply: Record<string, unknown> = outcome.reply ?? {};
        const list: PluginCandidate[] = [];
        for (const p of Array.isArray(reply.plugins) ? reply.plugins : []) {
            const entry = p as Record<string, unknown> | null;
            if (entry && typeof entry === 'object' && typeof entry.path === 'string') {
                list.push({ path: entry.path, name: typeof entry.name === 'string' ? entry.name : entry.path, kind: 'VST3' });
            }
        }
        for (const id of Array.isArray(reply.builtIn) ? reply.builtIn : []) {
            if (typeof id === 'string') list.push({ path: id, name: BuiltInName(id), kind: 'built-in' });
        }
        return list;
    }
}
