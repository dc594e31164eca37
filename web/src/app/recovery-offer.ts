// The program's crash-recovery offer at start-up: it asks ("projectRecoveryPrompt") whether to bring
// back the copy of a session that did not close normally, and waits for the answer
// ("projectRecoveryPromptResponse", action "recover" or "discard"). Kept on its own so that it can
// move onto a general dialog layer. Page main thread.

import type { RequestOutcome } from '../bridge/connection';
import type { InboundMessage, JsonObject } from '../bridge/protocol';

export interface RecoveryOfferLink {
    request(type: string, fields?: JsonObject): Promise<RequestOutcome>;
}

export interface RecoveryQuestion {
    requestId: number;
    title: string;
    message: string;
    recoverLabel: string;
    discardLabel: string;
}

export class RecoveryOffer {
    private current: RecoveryQuestion | null = null;
    private readonly listeners = new Set<(q: RecoveryQuestion | null) => void>();

    constructor(private readonly link: RecoveryOfferLink) {}

    get question(): RecoveryQuestion | null {
        return this.current;
    }

    subscribe(listener: (q: RecoveryQuestion | null) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** Takes the program's question; a repeated one (a page that connected again) replaces it. */
    handle(message: InboundMessage): void {
        if (message.type !== 'projectRecoveryPrompt' || typeof message.requestId !== 'number') return;
        const text = (v: unknown, fallback: string) => (typeof v === 'string' && v ? v : fallback);
        this.set({
            requestId: message.requestId,
            title: text(message.title, 'Project recovery'),
            message: text(message.message, ''),
            recoverLabel: text(message.recoverLabel, 'Yes'),
            discardLabel: text(message.discardLabel, 'No'),
        });
    }

    /** Answers once; the program gives no reply, so the outcome is not waited for. */
    answer(recover: boolean): void {
        const q = this.current;
        if (!q) return;
        this.set(null);
        void this.link.request('projectRecoveryPromptResponse', {
            requestId: q.requestId,
            action: recover ? 'recover' : 'discard',
        });
    }

    private set(q: RecoveryQuestion | null): void {
        this.current = q;
        for (const listener of this.listeners) listener(q);
    }
}
