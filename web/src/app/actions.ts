// What the performer can ask of the engine, as requests of the page protocol. Page main thread.
//
// Views call these and never build requests themselves. A request that does not go through is
// reported once, here, in plain words; the page's state changes only when the engine's events
// say so, never optimistically, so the grid always shows what the engine is doing.

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';
import type { SceneModel, SessionStore, TrackModel } from '../session/session-store';
import { DescribeAction, DescribeRefusal } from '../session/refusals';
import type { Notices } from './notices';

export interface Requester {
    request(type: string, fields?: JsonObject, replyTimeoutMs?: number): Promise<RequestOutcome>;
}

/** A save of a large session writes its audio first; its answer may take this long. */
export const SaveReplyTimeoutMs = 120000;

export const MinBpm = 1;
export const MaxBpm = 999;

/** The audio files the engine decodes, by the extension of their name. */
export const ImportableAudio = /\.(wav|flac|mp3)$/i;
/** Standard MIDI Files, which become MIDI layers of a MIDI track's cell. */
export const ImportableMidi = /\.(mid|midi|smf)$/i;
/** A track's content type when it holds MIDI clips. */
export const MidiTrackType = 1;
/** Largest file sent: its Base64 text must fit the program's 64 MiB message limit with room to spare. */
export const MaxImportBytes = 47 * 1024 * 1024;

/**
 * An export waits for the performer to choose a file or a folder before it answers, so its reply
 * gets the time a person takes, not the usual wait.
 */
export const ExportReplyTimeoutMs = 10 * 60 * 1000;

/** How a file reached the cell; sent as the request's context and echoed back unchanged. */
export type ImportSource = 'drop' | 'picker';

export class Actions {
    private launchNumber = 0;

    constructor(
        private readonly link: Requester,
        private readonly store: SessionStore,
        private readonly notices: Notices,
        private readonly clock: () => number = () => performance.now(),
    ) {}

    // Cells and tracks. Tracks are addressed by their numeric id, which stays valid when tracks
    // move; the position reference ("t3") could name another track by the time it arrives.

    async fireCell(track: TrackModel, scene: SceneModel): Promise<RequestOutcome> {
        const outcome = await this.send('fireCell', this.launchFields(track, scene), CellName(track, scene));
        if (outcome.ok) this.store.noteLaunchAccepted(track.internalId, scene.index);
        return outcome;
    }

    /**
     * The cell's record button. Only an armed track records. An empty cell gets a new take, and a
     * cell that records ends its take and plays it. A cell with material is overdubbed: the track
     * is fired, which on an armed track that plays records a layer over its loop. The engine fires
     * a track in the scene the song plays (unless the track's play lock keeps it where it is), so
     * a cell elsewhere is first started playing, and one that already plays elsewhere is refused
     * here. The engine ignores what it would not do without a word, so the page says so itself.
     */
    recordCell(track: TrackModel, scene: SceneModel): Promise<RequestOutcome> {
        const target = CellName(track, scene);
        const refuse = (code: string): Promise<RequestOutcome> => {
            this.notices.push('refusal', DescribeRefusal('recordCell', code, target));
            return Promise.resolve({ ok: false, type: 'recordCell', code });
        };
        if (!track.armed) return refuse('trackNotArmed');
        const view = this.store.cellView(track, scene.index);
        if (view.state === 'recording') {
            return this.fireCell(track, scene).then((outcome) => {
                if (outcome.ok) this.store.noteTakeEndAccepted(track.internalId);
                return outcome;
            });
        }
        if (!view.hasMaterial) return this.send('recordCell', this.launchFields(track, scene), target);
        const playsHere = track.isPlaying && track.currentScene === scene.index;
        if (!playsHere) return this.fireCell(track, scene);
        if (!track.mixer.playLock && this.store.sceneState.current !== scene.index) return refuse('overdubOutsideSongScene');
        const { trackId, reqId, t0Ms } = this.launchFields(track, scene);
        return this.send('fireTrack', { trackId, reqId, t0Ms }, target);
    }

    async stopTrack(track: TrackModel): Promise<RequestOutcome> {
        const outcome = await this.send('stopTrack', { trackId: track.internalId }, track.name);
        if (outcome.ok) this.store.noteStopAccepted([track.internalId]);
        return outcome;
    }

    fireScene(scene: SceneModel): Promise<RequestOutcome> {
        return this.send('fireScene', { sceneId: scene.id }, SceneName(scene));
    }

    async stopScene(scene: SceneModel): Promise<RequestOutcome> {
        // The tracks that play the scene now are the ones its stop reaches.
        const reached = this.store.tracks.filter((t) => t.currentScene === scene.index).map((t) => t.internalId);
        const outcome = await this.send('stopScene', { sceneId: scene.id }, SceneName(scene));
        if (outcome.ok) this.store.noteStopAccepted(reached);
        return outcome;
    }

    recordScene(scene: SceneModel): Promise<RequestOutcome> {
        return this.send('recordScene', { sceneId: scene.id }, SceneName(scene));
    }

    /**
     * Sends a file dropped on a cell, or picked for it, to the engine, which decodes it and adds it
     * to the cell. The cell shows the clip once the engine reports the new layer; the
     * reply only says that the file was decoded and queued. Files the engine cannot decode, or
     * that would not fit in one message, are refused here without sending a byte.
     */
    /**
     * A file dropped on a cell or picked for it: a MIDI file on a MIDI track becomes a MIDI layer,
     * an audio file on any other track an audio layer. The program would take a MIDI file for an
     * audio track (or the other way round), answer "ok" and add nothing, so such a pair is refused
     * here, in words.
     */
    async importFile(track: TrackModel, scene: SceneModel, file: File, source: ImportSource): Promise<RequestOutcome> {
        const midiTrack = track.contentType === MidiTrackType;
        const midiFile = ImportableMidi.test(file.name);
        const type = midiTrack ? 'addMidiClipFromDrop' : 'addAudioClipFromDrop';
        const target = `${file.name} into ${CellName(track, scene)}`;
        const refuse = (code: string): RequestOutcome => {
            this.notices.push('refusal', DescribeRefusal(type, code, target));
            return { ok: false, type, code };
        };
        if (midiFile && !midiTrack) return refuse('midiFileOnAudioTrack');
        if (midiTrack && !midiFile) return refuse(ImportableAudio.test(file.name) ? 'audioFileOnMidiTrack' : 'unsupportedAudioFile');
        if (!midiTrack && !ImportableAudio.test(file.name)) return refuse('unsupportedAudioFile');
        if (file.size > MaxImportBytes) return refuse('fileTooLarge');
        let dataUrl: string;
        try {
            dataUrl = await ReadAsDataUrl(file);
        } catch {
            return refuse('fileUnreadable');
        }
        // The track goes by its position ("t3"), the form the import request reads.
        const fields = { where: source, trackId: track.ref, sceneId: scene.id, fileName: file.name, dataUrl };
        // The program decodes the whole file before it answers: allow for that beyond the usual wait.
        return this.send(type, fields, target, ImportReplyTimeoutMs(file.size));
    }

    /** Said when several files are dropped on one cell: only the first one goes in. */
    tellOnlyFirstImported(firstName: string, count: number): void {
        this.notices.push('info', `Only ${firstName} was imported: ${count - 1} more file${count > 2 ? 's were' : ' was'} dropped on the same cell.`);
    }

    // Project.

    /**
     * Saves the project to its file ("projectSave"), or to a file the performer chooses
     * ("projectSaveAs"). The program answers once the files are on the disk; a save the performer
     * cancelled in the file dialog is never answered, so no answer is not reported as a failure.
     */
    async saveProject(saveAs = false): Promise<RequestOutcome> {
        const type = saveAs ? 'projectSaveAs' : 'projectSave';
        const outcome = await this.link.request(type, {}, SaveReplyTimeoutMs);
        if (outcome.ok) {
            const path = outcome.reply && typeof outcome.reply.path === 'string' ? outcome.reply.path : '';
            // A take still recording is not in the file: the performer hears it, so is told.
            const left = outcome.reply && typeof outcome.reply.recordingsLeftOut === 'number' ? outcome.reply.recordingsLeftOut : 0;
            const saved = path ? `Project saved: ${path}` : 'Project saved.';
            const takes = left === 1 ? 'The take still recording is' : `The ${left} takes still recording are`;
            const once = left === 1 ? 'it has' : 'they have';
            this.notices.push('info', left > 0 ? `${saved}${path ? '.' : ''} ${takes} not in it: save again once ${once} ended.` : saved);
        } else if (outcome.code !== 'noReply') {
            // The program adds the system's own reason when a write was refused (a full disk, a
            // folder the performer may not write to): that is what the performer has to fix.
            const reason = outcome.reply && typeof outcome.reply.reason === 'string' ? outcome.reply.reason : '';
            this.notices.push('refusal', `The project could not be saved${reason ? ` (${reason})` : ''}. The previous project file is unchanged.`);
        }
        return outcome;
    }

    // MIDI exports. The program asks where to save; a cancelled choice is no refusal and is not
    // reported. The track goes by its numeric id, the scene by its "sc" reference.

    exportCellMidi(track: TrackModel, scene: SceneModel): Promise<RequestOutcome> {
        return this.export('exportMidi:clip', { trackId: track.internalId, sceneId: scene.id }, CellName(track, scene));
    }

    exportSceneMidi(scene: SceneModel): Promise<RequestOutcome> {
        return this.export('exportMidi:scenes', { sceneIds: [scene.id] }, SceneName(scene));
    }

    exportTrackMidi(track: TrackModel): Promise<RequestOutcome> {
        return this.export('exportMidi:tracks', { trackIds: [track.internalId] }, track.name);
    }

    /** One MIDI layer of a cell as one file; the layer goes by its id as "Layer_" text. */
    exportLayerMidi(trackId: number, sceneId: string, layerId: number, name: string): Promise<RequestOutcome> {
        return this.export('exportMidi:layer', { trackId, sceneId, layerId: `Layer_${layerId}` }, name);
    }

    /** Every MIDI track of the session, one file each, into a chosen folder. */
    exportPoolMidi(): Promise<RequestOutcome> {
        return this.export('exportMidi:pool', {});
    }

    private async export(type: string, fields: JsonObject, target?: string): Promise<RequestOutcome> {
        const outcome = await this.link.request(type, fields, ExportReplyTimeoutMs);
        if (outcome.ok) {
            const reply: JsonObject = outcome.reply ?? {};
            const count = typeof reply.count === 'number' ? reply.count : null;
            if (typeof reply.path === 'string') this.notices.push('info', `MIDI saved as ${reply.path}.`);
            else if (count && typeof reply.folder === 'string') this.notices.push('info', `${count} MIDI file${count === 1 ? '' : 's'} saved in ${reply.folder}.`);
            else if (count) this.notices.push('info', `${count} MIDI file${count === 1 ? '' : 's'} saved.`);
            else this.notices.push('refusal', `${DescribeAction(type)}: no file could be written.`);
        } else if (outcome.code !== 'cancelled') {
            this.notices.push('refusal', DescribeRefusal(type, outcome.code, target));
        }
        return outcome;
    }

    // Transport.

    play(): Promise<RequestOutcome> {
        return this.send('transportPlay');
    }

    pause(): Promise<RequestOutcome> {
        return this.send('transportPause');
    }

    async stop(): Promise<RequestOutcome> {
        const outcome = await this.send('transportStop');
        if (outcome.ok) this.store.noteTransportStopped();
        return outcome;
    }

    /** Space bar: play when stopped or paused, stop when playing. */
    playOrStop(): Promise<RequestOutcome> {
        return this.store.transport.playing && !this.store.transport.paused ? this.stop() : this.play();
    }

    /** Typed tempo. Text that is not a tempo is refused here, without asking the engine. */
    setTempo(text: string): Promise<RequestOutcome> | null {
        const bpm = Number(text.trim().replace(',', '.'));
        if (text.trim() === '' || !Number.isFinite(bpm) || bpm < MinBpm || bpm > MaxBpm) {
            this.notices.push('refusal', `Tempo must be a number from ${MinBpm} to ${MaxBpm}.`);
            return null;
        }
        return this.send('tempo:set', { bpm });
    }

    tapTempo(): Promise<RequestOutcome> {
        return this.send('tempo:tap');
    }

    /** Swing amount 0..1; the current resolution is sent along so that it is kept. */
    setSwingAmount(amount: number): Promise<RequestOutcome> {
        const clamped = Math.min(1, Math.max(0, amount));
        return this.send('globalMidiSwing:set', { swing: clamped, resolution: this.store.swing.resolution });
    }

    /** Swing grid: 0 quarter notes, 1 eighths, 2 sixteenths; the current ratio is kept. */
    setSwingResolution(resolution: number): Promise<RequestOutcome> {
        return this.send('globalMidiSwing:set', { ratio: this.store.swing.ratio, resolution });
    }

    setMetronomeEnabled(enabled: boolean): Promise<RequestOutcome> {
        return this.send('metronome:setEnabled', { enabled });
    }

    toggleMetronome(): Promise<RequestOutcome> {
        return this.setMetronomeEnabled(!this.store.metronome.enabled);
    }

    setMetronomeVolume(volume: number): Promise<RequestOutcome> {
        return this.send('metronome:setVolume', { volume: Math.min(1, Math.max(0, volume)) });
    }

    private launchFields(track: TrackModel, scene: SceneModel): JsonObject {
        // "reqId" and "t0Ms" come back in the reply, so a launch's round trip can be measured.
        return { trackId: track.internalId, sceneId: scene.id, reqId: ++this.launchNumber, t0Ms: this.clock() };
    }

    /** Sends one request; a refusal is reported once, in plain words naming the target. */
    async send(type: string, fields: JsonObject = {}, target?: string, replyTimeoutMs?: number): Promise<RequestOutcome> {
        const outcome = await this.link.request(type, fields, replyTimeoutMs);
        if (!outcome.ok) this.notices.push('refusal', DescribeRefusal(type, outcome.code, target));
        return outcome;
    }
}

/** Ten seconds, and one more for every megabyte to carry and decode. */
export function ImportReplyTimeoutMs(bytes: number): number {
    return 10000 + Math.ceil(bytes / 1e6) * 1000;
}

function ReadAsDataUrl(file: Blob): Promise<string> {
    return new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error('no text')));
        reader.onerror = () => reject(reader.error ?? new Error('read failed'));
        reader.readAsDataURL(file);
    });
}

export function SceneName(scene: SceneModel): string {
    return scene.name.trim() || `Scene ${scene.index + 1}`;
}

export function CellName(track: TrackModel, scene: SceneModel): string {
    return `${track.name}, ${SceneName(scene)}`;
}
