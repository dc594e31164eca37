// What the performer can ask of the master and PFL buses and of the session recording. Page main
// thread; framework-free.
//
// The buses change only when the program's "masterState" and "pflState" say so. The return levels
// and the soft limiter are reported by no state message, so their accepted replies are noted in the
// store. The recording requests are answered by the recorder's own messages, not by an ack.

import type { RequestOutcome } from '../bridge/connection';
import type { SessionStore } from '../session/session-store';
import type { Actions } from './actions';

/** The tone control's parameters, in the program's names. */
export type MasterFilterParam = 'loCutOn' | 'hiCutOn' | 'loCutAmount' | 'hiCutAmount' | 'loCutFreq' | 'hiCutFreq';
export type LimiterParam = 'softLimiterOn' | 'softLimiterThreshold' | 'softLimiterCeiling';

export class MasterActions {
    constructor(
        private readonly actions: Actions,
        private readonly store: SessionStore,
    ) {}

    setVolume(value: number): Promise<RequestOutcome> {
        return this.actions.send('master:setParam', { param: 'volume', value: Math.max(0, value) }, 'Master');
    }

    setPflVolume(value: number): Promise<RequestOutcome> {
        return this.actions.send('pfl:setParam', { param: 'volume', value: Math.max(0, value) }, 'PFL');
    }

    /** Return 0..3 at a level of 0..1. */
    async setReturn(index: number, value: number): Promise<RequestOutcome> {
        const outcome = await this.actions.send('master:setParam', { param: `return_FX${index + 1}`, value }, `Return ${index + 1}`);
        this.store.noteMasterReply(outcome.reply);
        return outcome;
    }

    setFilter(param: MasterFilterParam, value: number | boolean): Promise<RequestOutcome> {
        const v = typeof value === 'boolean' ? (value ? 1 : 0) : value;
        return this.actions.send('master:setParam', { param, value: v }, 'Master tone');
    }

    async setLimiter(param: LimiterParam, value: number | boolean): Promise<RequestOutcome> {
        const outcome = await this.actions.send('master:setParam', { param, value }, 'Master limiter');
        this.store.noteMasterReply(outcome.reply);
        return outcome;
    }

    setOutputChannels(channels: readonly number[]): Promise<RequestOutcome> {
        return this.actions.send('master:setOutputChannels', { channels: [...channels] }, 'Master outputs');
    }

    setPflOutputChannels(channels: readonly number[]): Promise<RequestOutcome> {
        return this.actions.send('pfl:setOutputChannels', { channels: [...channels] }, 'PFL outputs');
    }

    startRecording(): Promise<RequestOutcome> {
        return this.actions.send('sessionRecord:start', {}, 'Session recording');
    }

    pauseRecording(): Promise<RequestOutcome> {
        return this.actions.send('sessionRecord:pause', {}, 'Session recording');
    }

    resumeRecording(): Promise<RequestOutcome> {
        return this.actions.send('sessionRecord:resume', {}, 'Session recording');
    }

    stopRecording(): Promise<RequestOutcome> {
        return this.actions.send('sessionRecord:stop', {}, 'Session recording');
    }

    /**
     * Shows the last recording selected in the desktop's file manager. The program knows it only
     * once a recording started in this run, and answers nothing but its receipt.
     */
    openRecordingsFolder(): Promise<RequestOutcome> {
        return this.actions.send('sessionRecord:openFolder', {}, 'Recordings folder');
    }
}

/** Stereo pairs of device channels: [0, 1] is "1/2". */
export function StereoPairs(count: number, current: readonly number[]): { key: string; label: string; channels: number[] }[] {
    const pairs: { key: string; label: string; channels: number[] }[] = [];
    for (let c = 0; c + 1 < count; c += 2) pairs.push({ key: `${c},${c + 1}`, label: `Out ${c + 1}/${c + 2}`, channels: [c, c + 1] });
    const own = current.slice(0, 2).join(',');
    if (current.length < 2 || current.some((c) => c < 0)) {
        pairs.unshift({ key: own, label: 'No outputs', channels: [...current] });
    } else if (!pairs.some((p) => p.key === own)) {
        pairs.push({ key: own, label: `Out ${current[0] + 1}/${current[1] + 1}`, channels: current.slice(0, 2) });
    }
    return pairs;
}
