// The performer's selection as the program keeps it: the selected track (chosen directly or
// stepped to the previous or next one, which the program works out skipping return tracks), a
// scene row and a layer of a cell (which the program only confirms exist), and the rebuild of the
// session from the start-up settings. Page main thread; framework-free.
//
// The track selection changes on the engine, which then republishes every track with its
// "selected" flag: the page shows the selection from those states, not from the replies.

import type { RequestOutcome } from '../bridge/connection';
import type { SceneModel, SessionStore, TrackModel } from '../session/session-store';
import { CellName, SceneName, type Requester } from './actions';
import { DescribeRefusal } from '../session/refusals';
import type { Notices } from './notices';

/** Where the grid's focus goes: a scene row, a track's column, or both; what is left out stays. */
export interface SelectionPlace {
    row?: number;
    col?: number;
}

/** A rebuild throws the session away and starts over: its document arrives after the engine restarted. */
export const RebuildReplyTimeoutMs = 60000;

export class Selection {
    private listeners = new Set<(place: SelectionPlace) => void>();
    private lastColumn = -1;
    /** The layer last confirmed, as "t2 · sc1 · layer 3"; empty when none. */
    child = '';

    constructor(
        private readonly link: Requester,
        private readonly store: SessionStore,
        private readonly notices: Notices,
    ) {}

    /** Hears where the grid's focus should go when a selection was confirmed. */
    onPlace(listener: (place: SelectionPlace) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** The column of the track the program marks as selected, or -1. */
    selectedColumn(): number {
        return this.store.tracks.findIndex((t) => t.selected);
    }

    selectTrack(track: TrackModel): Promise<RequestOutcome> {
        return this.send('selectTrack', { trackId: track.internalId }, track.name);
    }

    /**
     * Steps the selection. With nothing selected yet, `fallback` (the track the performer is on) is
     * selected instead. Running into the end of the list is said as information, not as a fault.
     */
    async step(direction: -1 | 1, fallback?: TrackModel): Promise<RequestOutcome> {
        const type = direction < 0 ? 'selectPrevTrack' : 'selectNextTrack';
        const outcome = await this.link.request(type);
        if (outcome.ok) return outcome;
        if (outcome.code === 'noTrackSelection' && fallback) return this.selectTrack(fallback);
        if (outcome.code === 'noPreviousTrack' || outcome.code === 'noNextTrack') {
            this.notices.push('info', direction < 0 ? 'The first track is selected already.' : 'The last track is selected already.');
        } else {
            this.notices.push('refusal', DescribeRefusal(type, outcome.code));
        }
        return outcome;
    }

    /** Asks the program which track it holds selected; its reference ("t3"), or '' for none. */
    async selectedTrackRef(): Promise<string> {
        const outcome = await this.link.request('getSelectedTrack');
        const ref = outcome.reply?.selectedTrackId;
        return typeof ref === 'string' ? ref : '';
    }

    /**
     * Brings the grid's focus to the track the program holds selected, asked of the program itself:
     * in a wide session it may be far out of view, and a selection made from a MIDI control or
     * another page is known only there.
     */
    async goToSelected(): Promise<string> {
        const ref = await this.selectedTrackRef();
        const col = ref ? this.store.tracks.findIndex((t) => t.ref === ref) : -1;
        if (col < 0) this.notices.push('info', 'No track is selected.');
        else this.place({ col });
        return ref;
    }

    /** A scene row the program confirms exists becomes the row the grid's focus rests on. */
    async selectScene(scene: SceneModel): Promise<RequestOutcome> {
        const outcome = await this.send('selectScene', { sceneId: scene.id }, SceneName(scene));
        if (outcome.ok) this.place({ row: scene.index });
        return outcome;
    }

    /** Steps the scene row: the next or previous row, kept inside the session. */
    stepScene(direction: -1 | 1, from: number): Promise<RequestOutcome> | null {
        const scene = this.store.scenes[from + direction];
        return scene ? this.selectScene(scene) : null;
    }

    /** One layer of a cell, checked by the program; layers go by their ids as "Layer_" text. */
    async selectChild(track: TrackModel, scene: SceneModel, layerId: number): Promise<RequestOutcome> {
        const outcome = await this.send('selectChild', { trackId: track.ref, sceneId: scene.id, layerId: `Layer_${layerId}` }, CellName(track, scene));
        if (outcome.ok) {
            this.child = `${CellName(track, scene)}, layer ${layerId}`;
            this.notices.push('info', `Selected ${this.child}.`);
            this.place({ row: scene.index, col: this.store.tracks.indexOf(track) });
        }
        return outcome;
    }

    /** Rebuilds the session from the start-up settings; the new session arrives as its document. */
    async rebuild(): Promise<RequestOutcome> {
        const outcome = await this.link.request('rebuildSession', {}, RebuildReplyTimeoutMs);
        if (outcome.ok) this.notices.push('info', 'The session was rebuilt from the start-up settings.');
        else this.notices.push('refusal', `The session was not rebuilt (${outcome.code || 'refused'}).`);
        return outcome;
    }

    /**
     * Track states arrived: when the selected track is another than before, the focus follows it
     * in its current row. States that leave the selection where it was move nothing, so the
     * performer's own moves through the grid are kept.
     */
    followTrack(): void {
        const col = this.selectedColumn();
        if (col === this.lastColumn) return;
        this.lastColumn = col;
        if (col >= 0) this.place({ col });
    }

    private place(place: SelectionPlace): void {
        for (const l of this.listeners) l(place);
    }

    private async send(type: string, fields: Record<string, string | number>, target?: string): Promise<RequestOutcome> {
        const outcome = await this.link.request(type, fields);
        if (!outcome.ok) this.notices.push('refusal', DescribeRefusal(type, outcome.code, target));
        return outcome;
    }
}
