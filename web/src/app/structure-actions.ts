// The requests that change the session's structure: tracks added, renamed, duplicated, deleted,
// moved and converted; scene rows added, inserted, copied, deleted, renamed and moved; the scene
// chain edited and driven. Page main thread.
//
// The engine answers each at once and applies it a moment later; the page learns the new
// structure from the session document that follows, so nothing here changes the grid itself.
// The chain is the exception: its changes are not announced, so a queued chain request's reply,
// which holds what was queued, goes to the store. A refusal is reported once, in plain words.

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';
import { DescribeRefusal } from '../session/refusals';
import { ReturnContentType, type SceneModel, type SessionStore, type TrackModel } from '../session/session-store';
import { SceneName, type Requester } from './actions';
import type { Notices } from './notices';

export type NewTrackKind = 'audio' | 'midi' | 'recordMonitor';

export interface ChainSwitches {
    sceneChainEnabled?: boolean;
    sceneChainAutoEnabled?: boolean;
    sceneChainLoopEnabled?: boolean;
    sceneChainRecordLoopEnabled?: boolean;
    sceneChainAutoMode?: string;
    sceneChainCursor?: number;
}

/** The quantise modes, as the track menu names them. */
export const QuantizeModeWords: readonly string[] = ['Free', 'One bar', 'Multi-bar', 'Slices'];

/** Return-effect tracks keep their place after the others. */
export const ReturnTrackType = ReturnContentType;

const MidiTrackType = 1;

/** How long a MIDI track's conversion may take (it renders every clip) before the page stops watching. */
const ConversionWaitMs = 30000;

/** How long an inserted scene may take to appear before it is left at the end. */
const InsertWaitMs = 3000;

export class StructureActions {
    private newTrackNumber = 0;

    constructor(
        private readonly link: Requester,
        private readonly store: SessionStore,
        private readonly notices: Notices,
    ) {}

    // Tracks. Each is named by its numeric id, which stays valid while tracks move.

    /**
     * A new track after `afterIndex`; by default after the last track that is not a return track,
     * so that new tracks do not land among the returns at the end.
     */
    addTrack(kind: NewTrackKind, afterIndex = this.lastRegularIndex()): Promise<RequestOutcome> {
        const fields: JsonObject = {
            trackId: `new-${++this.newTrackNumber}`,
            contentType: kind === 'midi' ? 1 : 0,
            isRecordMonitor: kind === 'recordMonitor',
        };
        if (afterIndex >= 0) fields.insertAfterIndex = afterIndex;
        return this.send('addTrack', fields);
    }

    renameTrack(track: TrackModel, name: string): Promise<RequestOutcome> {
        // The engine takes an empty name as "nothing to do" and says yes; the performer meant something.
        if (name === '') return Promise.resolve(this.refuse('setTrackName', 'emptyName', track.name));
        return this.send('setTrackName', { trackId: track.internalId, name }, track.name);
    }

    duplicateTrack(track: TrackModel): Promise<RequestOutcome> {
        return this.send('duplicateTrack', { trackId: track.internalId, insertIndex: this.positionOf(track) + 1 }, track.name);
    }

    deleteTrack(track: TrackModel): Promise<RequestOutcome> {
        // Both the id and the position: should the tracks have moved meanwhile, the engine refuses
        // rather than delete another one.
        return this.send('deleteTrack', { trackId: track.internalId, trackIndex: this.positionOf(track) }, track.name);
    }

    /** Moves a track to column `toIndex` of the page's order, which the program may not share. */
    moveTrack(track: TrackModel, toIndex: number): Promise<RequestOutcome> {
        const there = this.store.tracks[toIndex];
        const to = there ? this.positionOf(there) : toIndex;
        return this.send('reorderTracks', { fromIndex: this.positionOf(track), toIndex: to }, track.name);
    }

    setQuantizeMode(track: TrackModel, mode: number): Promise<RequestOutcome> {
        return this.send('setTrackQuantizeMode', { trackId: track.internalId, qMode: mode }, track.name);
    }

    async convertToAudio(track: TrackModel): Promise<RequestOutcome> {
        const revision = this.store.history.revision;
        const outcome = await this.send('convertMidiTrackToAudio', { trackId: track.internalId }, track.name);
        if (outcome.ok) void this.showConversion(track.internalId, revision);
        return outcome;
    }

    // Scene rows, by position.

    addScene(): Promise<RequestOutcome> {
        return this.send('addScene');
    }

    /**
     * A new empty row at `index`: the engine appends rows only, so the new row is moved into
     * place once the session shows it.
     */
    async insertScene(index: number): Promise<RequestOutcome> {
        const before = this.store.scenes.length;
        const added = await this.addScene();
        if (!added.ok || index >= before) return added;
        const arrived = await this.waitFor(() => this.store.scenes.length > before, InsertWaitMs);
        if (!arrived) return this.refuse('insertScene', 'sceneNotPlaced');
        return this.send('reorderScenes', { fromIndex: this.store.scenes.length - 1, toIndex: index });
    }

    /** A copy of the row, inserted below it. */
    copyScene(scene: SceneModel): Promise<RequestOutcome> {
        return this.send('copyScene', { fromIndex: scene.index, toIndex: scene.index + 1, overwrite: false }, SceneName(scene));
    }

    deleteScene(scene: SceneModel): Promise<RequestOutcome> {
        return this.send('deleteScene', { sceneIndex: scene.index }, SceneName(scene));
    }

    renameScene(scene: SceneModel, name: string): Promise<RequestOutcome> {
        return this.send('setSceneName', { sceneId: scene.id, name }, SceneName(scene));
    }

    moveScene(scene: SceneModel, toIndex: number): Promise<RequestOutcome> {
        return this.send('reorderScenes', { fromIndex: scene.index, toIndex }, SceneName(scene));
    }

    // The scene chain.

    setChainSteps(steps: readonly string[]): Promise<RequestOutcome> {
        return this.sendChain('setSceneChainIds', { sceneChainIds: [...steps] });
    }

    setChainSwitches(switches: ChainSwitches): Promise<RequestOutcome> {
        return this.sendChain('setSceneChainState', { ...switches });
    }

    setChainPaused(paused: boolean): Promise<RequestOutcome> {
        return this.sendChain('setSceneChainPaused', { paused });
    }

    rewindChain(): Promise<RequestOutcome> {
        return this.sendChain('rewindSceneChain');
    }

    fireChain(): Promise<RequestOutcome> {
        return this.sendChain('fireSceneChain');
    }

    fireChainStep(stepIndex: number): Promise<RequestOutcome> {
        return this.sendChain('fireSceneChainStep', { stepIndex });
    }

    /**
     * The program makes the conversion without a new session document, and a track's state does
     * not carry its content type: once the session history shows the conversion made, the page
     * asks for the session again, unless a document has shown the track as audio meanwhile.
     */
    private async showConversion(internalId: number, revision: number): Promise<void> {
        const converted = () => this.store.tracks.find((t) => t.internalId === internalId)?.contentType !== MidiTrackType;
        const deadline = Date.now() + ConversionWaitMs;
        let seen = revision;
        // Another edit may move the history first: each move is followed by one look at the session.
        while (!converted()) {
            const left = deadline - Date.now();
            if (left <= 0) return;
            await this.waitFor(() => converted() || this.store.history.revision !== seen, left);
            if (converted() || this.store.history.revision === seen) return;
            seen = this.store.history.revision;
            await this.link.request('getSession');
        }
    }

    private lastRegularIndex(): number {
        const regular = this.store.tracks.filter((t) => t.contentType !== ReturnTrackType);
        return regular.length > 0 ? this.positionOf(regular[regular.length - 1]) : -1;
    }

    /** A track's position in the program's list, which requests naming a position speak of. */
    private positionOf(track: TrackModel): number {
        return this.store.programPosition(track);
    }

    private async sendChain(type: string, fields: JsonObject = {}): Promise<RequestOutcome> {
        const outcome = await this.send(type, fields);
        if (outcome.ok && outcome.reply) this.store.noteChainReply(outcome.reply);
        return outcome;
    }

    private refuse(type: string, code: string, target?: string): RequestOutcome {
        this.notices.push('refusal', DescribeRefusal(type, code, target));
        return { ok: false, type, code };
    }

    private waitFor(condition: () => boolean, timeoutMs: number): Promise<boolean> {
        if (condition()) return Promise.resolve(true);
        return new Promise((resolve) => {
            const stop = this.store.subscribe(() => {
                if (!condition()) return;
                clearTimeout(timer);
                stop();
                resolve(true);
            });
            const timer = setTimeout(() => {
                stop();
                resolve(false);
            }, timeoutMs);
        });
    }

    private async send(type: string, fields: JsonObject = {}, target?: string): Promise<RequestOutcome> {
        const outcome = await this.link.request(type, fields);
        if (!outcome.ok) this.notices.push('refusal', DescribeRefusal(type, outcome.code, target));
        return outcome;
    }
}
