// The built-in effects in the slots of each track and of the master, as the program's slot
// summaries ("pluginSlotsChanged") report them, and the requests that set their parameters. Page
// main thread; framework-free.
//
// A parameter request names the effect instance the summary gave; the engine drops a change for an
// effect that was replaced in the meantime. The engine clamps what it takes, and the control then
// shows the value as sent (inside the control's own limits, which are the engine's).

import type { RequestOutcome } from '../bridge/connection';
import type { InboundMessage } from '../bridge/protocol';
import { NativeSlotsOfSummary, type NativeSlot } from '../session/native-effects';
import type { Actions } from './actions';

export interface MessageSource {
    onMessage(listener: (message: InboundMessage) => void): () => void;
}

type Listener = () => void;

export class NativeEffectSlots {
    private readonly byTrack = new Map<string, NativeSlot[]>();
    private readonly listeners = new Set<Listener>();

    constructor(
        link: MessageSource,
        private readonly actions: Pick<Actions, 'send'>,
    ) {
        link.onMessage((message) => {
            if (message.type !== 'pluginSlotsChanged' || typeof message.trackId !== 'string') return;
            this.byTrack.set(message.trackId, NativeSlotsOfSummary(message as Record<string, unknown>));
            this.emit();
        });
    }

    /** The built-in effects of a track ("t2") or of the master ("master"), by slot. */
    slotsOf(trackRef: string): readonly NativeSlot[] {
        return this.byTrack.get(trackRef) ?? [];
    }

    /** The tracks (and the master) that hold a built-in effect. */
    trackRefs(): string[] {
        return [...this.byTrack.entries()].filter(([, slots]) => slots.length > 0).map(([ref]) => ref);
    }

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    async setParameter(trackRef: string, target: NativeSlot, index: number, value: number, trackName: string): Promise<RequestOutcome> {
        const outcome = await this.actions.send(
            target.effect.request,
            { trackId: trackRef, slot: target.slot, parameter: index, instanceId: target.instanceId, value },
            `${trackName}, ${target.effect.name} ${target.effect.parameters[index]?.name ?? ''}`.trim(),
        );
        if (outcome.ok) {
            const slots = this.byTrack.get(trackRef);
            const held = slots?.find((s) => s.slot === target.slot && s.instanceId === target.instanceId);
            if (held) {
                held.values = held.values.slice();
                held.values[index] = value;
                this.emit();
            }
        }
        return outcome;
    }

    private emit(): void {
        for (const listener of this.listeners) listener();
    }
}
