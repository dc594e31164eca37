// What the performer can ask of a track's mixer strip and of its cells' content: levels, toggles,
// sends, EQ, routing, arming, clearing. Page main thread; framework-free.
//
// Every request carries the absolute value the control shows, and the strip changes only when
// the engine's "trackState" says so; a refusal is reported in plain words by `Actions.send`.
// Tracks go by their numeric id, which stays valid when tracks move.

import type { RequestOutcome } from '../bridge/connection';
import type { SceneModel, SessionStore, TrackModel } from '../session/session-store';
import { EqValueOfDb } from '../session/track-mixer';
import { CellName, type Actions } from './actions';

/** The strip's on/off buttons and the request that flips each. */
export const TrackToggles = {
    mute: 'toggleTrackMute',
    solo: 'toggleTrackSolo',
    pfl: 'toggleTrackPfl',
    arm: 'toggleTrackArm',
    reverse: 'toggleTrackReverse',
    continuousOverdub: 'toggleTrackContinuousOverdub',
    playLock: 'toggleTrackPlayLock',
} as const;
export type TrackToggle = keyof typeof TrackToggles;

/** The strip's continuous values and the request that sets each. */
export const TrackLevels = {
    volume: 'setTrackVolume',
    gain: 'setTrackGain',
    pan: 'setTrackPan',
    feedback: 'setTrackFeedback',
} as const;
export type TrackLevel = keyof typeof TrackLevels;

export class MixerActions {
    constructor(
        private readonly actions: Actions,
        private readonly store: SessionStore,
    ) {}

    toggle(track: TrackModel, which: TrackToggle): Promise<RequestOutcome> {
        return this.actions.send(TrackToggles[which], { trackId: track.internalId }, track.name);
    }

    /** Volume, gain and feedback are linear gains; pan is -1 (left) .. +1 (right). */
    setLevel(track: TrackModel, which: TrackLevel, value: number): Promise<RequestOutcome> {
        return this.actions.send(TrackLevels[which], { trackId: track.internalId, value }, track.name);
    }

    setMonitorLevel(track: TrackModel, mon: number): Promise<RequestOutcome> {
        return this.actions.send('setTrackMon', { trackId: track.internalId, mon }, track.name);
    }

    /** 0 auto, 1 in, 2 off; the automatic behaviour is left as it is. */
    /** Acknowledges a take capture problem; the cleared state arrives with the track's next state. */
    clearCaptureIssue(track: TrackModel): Promise<RequestOutcome> {
        return this.actions.send('clearTrackRmCaptureIssue', { trackId: track.internalId }, track.name);
    }

    setMonitorStyle(track: TrackModel, mode: number): Promise<RequestOutcome> {
        return this.actions.send('setTrackMonitorStyle', { trackId: track.internalId, mode }, track.name);
    }

    setSend(track: TrackModel, slot: number, value: number): Promise<RequestOutcome> {
        return this.actions.send('setTrackFx', { trackId: track.internalId, slot, value }, `${track.name}, send ${SendName(slot)}`);
    }

    setSendPre(track: TrackModel, slot: number, isPre: boolean): Promise<RequestOutcome> {
        return this.actions.send('setTrackFxPre', { trackId: track.internalId, slot, isPre }, `${track.name}, send ${SendName(slot)}`);
    }

    /** A band's gain in dB (-18..+18). */
    setEqDb(track: TrackModel, band: number, db: number): Promise<RequestOutcome> {
        return this.actions.send('setTrackEq', { trackId: track.internalId, band, value: EqValueOfDb(db) }, `${track.name}, ${EqBandNames[band] ?? 'EQ'}`);
    }

    setInputChannels(track: TrackModel, channels: readonly number[]): Promise<RequestOutcome> {
        return this.actions.send('setTrackInputChannels', { trackId: track.internalId, channels: [...channels] }, track.name);
    }

    setOutputChannels(track: TrackModel, channels: readonly number[]): Promise<RequestOutcome> {
        return this.actions.send('setTrackOutputChannels', { trackId: track.internalId, channels: [...channels] }, track.name);
    }

    /** 1 keeps the musical position when the track is reversed while it plays; 0 does not. */
    setReverseMode(track: TrackModel, mode: number): Promise<RequestOutcome> {
        return this.actions.send('track:setReverseMode', { trackId: track.internalId, mode }, track.name);
    }

    /**
     * Feeds the track from another track (null for none, "master" for the master bus), taken
     * before (tap point 0) or after its fader.
     */
    setInternalInput(track: TrackModel, source: TrackModel | 'master' | null, tapPoint: number): Promise<RequestOutcome> {
        const sourceTrackId = source === null ? null : source === 'master' ? 'master' : source.internalId;
        return this.actions.send('track:setInternalInputRouting', { trackId: track.internalId, sourceTrackId, tapPoint }, track.name);
    }

    /** An empty or unchanged name is not sent. */
    rename(track: TrackModel, name: string): Promise<RequestOutcome> | null {
        if (name === '' || name === track.name) return null;
        return this.actions.send('setTrackName', { trackId: track.internalId, name }, track.name);
    }

    /** An empty name chooses no device. */
    async setMidiInputDevice(track: TrackModel, deviceName: string, deviceId: number): Promise<RequestOutcome> {
        const outcome = await this.actions.send('setTrackMidiInputDevice', { trackId: track.internalId, deviceName, deviceId }, track.name);
        if (outcome.ok) {
            const reply = outcome.reply;
            this.store.noteMidiRouting(track.internalId, {
                midiInputDeviceName: typeof reply?.deviceName === 'string' ? reply.deviceName : deviceName,
                midiInputDeviceId: typeof reply?.deviceId === 'number' ? reply.deviceId : deviceId,
            });
        }
        return outcome;
    }

    async setMidiOutputMode(track: TrackModel, mode: number): Promise<RequestOutcome> {
        const outcome = await this.actions.send('setTrackMidiOutputMode', { trackId: track.internalId, mode }, track.name);
        if (outcome.ok) this.store.noteMidiRouting(track.internalId, { midiOutputMode: typeof outcome.reply?.mode === 'number' ? outcome.reply.mode : mode });
        return outcome;
    }

    // Cell content. "cellClear" reads the track by reference and the scene by its id.

    clearCell(track: TrackModel, scene: SceneModel): Promise<RequestOutcome> {
        return this.actions.send('cellClear', { trackId: track.internalId, sceneId: scene.id }, CellName(track, scene));
    }

    clearTrack(track: TrackModel): Promise<RequestOutcome> {
        return this.actions.send('trackClear', { trackId: track.internalId }, track.name);
    }

    /** Undoes or redoes the track's last layer change (a take, an overdub, a clear). */
    undoTrack(track: TrackModel): Promise<RequestOutcome> {
        return this.actions.send('trackUndo', { trackId: track.internalId }, track.name);
    }

    redoTrack(track: TrackModel): Promise<RequestOutcome> {
        return this.actions.send('trackRedo', { trackId: track.internalId }, track.name);
    }

    /** Continuous overdub on every track that can overdub, or off when all have it already. */
    toggleAllOverdub(): Promise<RequestOutcome> {
        return this.actions.send('toggleGlobalContinuousOverdub');
    }
}

export const EqBandNames = ['Low', 'Mid', 'High'] as const;

export function SendName(slot: number): string {
    return String.fromCharCode(65 + slot);
}
