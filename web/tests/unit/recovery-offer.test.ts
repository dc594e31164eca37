import { describe, expect, it } from 'vitest';

import { RecoveryOffer } from '../../src/app/recovery-offer';
import type { RequestOutcome } from '../../src/bridge/connection';
import type { JsonObject } from '../../src/bridge/protocol';

class FakeLink {
    readonly requests: { type: string; fields: JsonObject }[] = [];
    request(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
        this.requests.push({ type, fields });
        return Promise.resolve({ ok: false, type, code: 'noReply' });
    }
}

const Prompt = { type: 'projectRecoveryPrompt', requestId: 3, title: 'Project recovery', message: 'Project: song' };

describe('the crash-recovery offer', () => {
    it('shows the question and answers it once with the question id', () => {
        const link = new FakeLink();
        const offer = new RecoveryOffer(link);
        const seen: (string | null)[] = [];
        offer.subscribe((q) => seen.push(q ? q.message : null));
        offer.handle(Prompt);
        expect(offer.question?.recoverLabel).toBe('Yes');
        offer.answer(true);
        offer.answer(false);
        expect(link.requests).toEqual([
            { type: 'projectRecoveryPromptResponse', fields: { requestId: 3, action: 'recover' } },
        ]);
        expect(seen).toEqual(['Project: song', null]);
    });

    it('declines as "discard" and ignores other messages and a question without an id', () => {
        const link = new FakeLink();
        const offer = new RecoveryOffer(link);
        offer.handle({ type: 'startupProgress', requestId: 1 });
        offer.handle({ type: 'projectRecoveryPrompt', requestId: 'x' });
        expect(offer.question).toBeNull();
        offer.handle(Prompt);
        offer.answer(false);
        expect(link.requests[0].fields.action).toBe('discard');
    });
});
