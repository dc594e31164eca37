// Page messages the program cannot take as they are, in a browser against the real program
// (tests/browser/run-program.mjs): a name holding a lone surrogate, which JSON.stringify (the page's
// own serialiser) writes as its escape, is taken with U+FFFD in its place and shown so; a text that
// is not JSON but whose request id can still be read is refused with that id, and the page's next
// request is answered. The mock reads messages its own way: skipped there. Skipped, with a message,
// when Chromium is not installed.

import { describe, expect, it } from 'vitest';
import { haveChromium } from './harness';
import { UseProgramPage } from './program-page';
import { Until, Wait, type Frame } from './wire';

const forProgram = Boolean(process.env.QUILLVAR_BIN);

describe.skipIf(!haveChromium || !forProgram)('page messages the program cannot take as they are', () => {
    const session = UseProgramPage();
    const wire = session.wire;
    const about = (id: string) => wire.received.filter((f) => f._hostBridgeRequestId === id && f.phase !== 'received');
    const answered = async (id: string): Promise<Frame> => {
        await Until(() => about(id).length > 0, `the answer to ${id}`);
        return about(id)[0];
    };

    it('takes a lone surrogate as the replacement character and shows the name', async () => {
        const first = (wire.lastSession().tracks as { id: string }[])[0];
        wire.inject({ type: 'setTrackName', _hostBridgeRequestId: 'lone', trackId: first.id, name: 'Bass \ud800 2' });
        expect(await answered('lone')).toMatchObject({ type: 'ack', op: 'setTrackName', ok: true, name: 'Bass \ufffd 2' });
        await session.page.getByText('Bass \ufffd 2').first().waitFor(Wait);
    });

    it('refuses a text that is not JSON with the id it carries, and answers the next request', async () => {
        wire.injectText('{"type":"setTrackName","name":tru,"_hostBridgeRequestId":"broken"}');
        wire.inject({ type: 'getAudioConfig', _hostBridgeRequestId: 'after-broken' });
        expect(await answered('broken')).toMatchObject({ type: 'commandAck', ok: false, phase: 'refused', error: 'invalidRequest' });
        expect(await answered('after-broken')).toMatchObject({ type: 'audioConfig' });
    });
});
