// Asks for the session whenever a connection opens, until it has arrived. Page main thread.
//
// While the program is still starting there is no session and "getSession" goes unanswered, so
// the page asks again after each unanswered try; the first "sessionInit" of the connection ends
// the asking (later documents arrive by themselves after structure changes).

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';

export interface SessionLink {
    request(type: string, fields?: JsonObject): Promise<RequestOutcome>;
    onOpen(listener: () => void): () => void;
    onMessage(listener: (message: { type: string }) => void): () => void;
}

export class SessionLoader {
    private connectionNumber = 0;
    private sessionArrived = false;

    constructor(private readonly link: SessionLink) {
        link.onOpen(() => this.connectionOpened());
        link.onMessage((message) => {
            if (message.type === 'sessionInit') this.sessionArrived = true;
        });
    }

    private connectionOpened(): void {
        const connection = ++this.connectionNumber;
        this.sessionArrived = false;
        void this.askUntilAnswered(connection);
        void this.link.request('getMetronomeState');
    }

    private async askUntilAnswered(connection: number): Promise<void> {
        while (connection === this.connectionNumber && !this.sessionArrived) {
            const outcome = await this.link.request('getSession');
            // Anything but silence ends the asking: an answer, a refusal or a lost connection
            // (the next connection asks again).
            if (outcome.code !== 'noReply') return;
        }
    }
}
