// The one place where the page's three ways of naming a track meet: the performer's order (the
// columns on stage: the performer's own tracks first, the return tracks last), the program's list
// (where requests that carry an index or position, and the MIDI map's owners, point) and the
// numbers of the ordinary tracks the MIDI map counts from 1. The program's list may hold the
// returns anywhere, first included, so a column, a list position and a track number are three
// different numbers for the same track; every sender asks here instead of counting itself.
// Page main thread; framework-free.

/** What the translation reads of a track; the session's TrackModel has it all. */
export interface OrderedTrack {
    internalId: number;
    name: string;
    contentType: number;
    mixer: { isRecordMonitor: boolean };
}

export const RecordMonitorContentType = 2;
export const ReturnContentType = 3;

/** A track the MIDI map can give a mapping to: neither a return nor a record/monitor track. */
export function IsOrdinaryTrack(track: OrderedTrack): boolean {
    return track.contentType !== ReturnContentType && track.contentType !== RecordMonitorContentType && !track.mixer.isRecordMonitor;
}

export class TrackOrder<T extends OrderedTrack = OrderedTrack> {
    /** The tracks as the performer sees them on stage. */
    readonly performer: readonly T[];

    /** `program`: the tracks in the order of the program's session document. */
    constructor(readonly program: readonly T[] = []) {
        this.performer = [...program.filter((t) => t.contentType !== ReturnContentType), ...program.filter((t) => t.contentType === ReturnContentType)];
    }

    /**
     * The ordinary tracks in the performer's order; the one at k has the MIDI map's number k + 1.
     * The program counts over its own list, whose order the performer's keeps among the tracks that
     * are not returns, so the two counts agree. Read anew each time: a track's state can make it a
     * record/monitor track without a new session document.
     */
    get ordinary(): T[] {
        return this.program.filter(IsOrdinaryTrack);
    }

    /** Where the program keeps the track (the position requests speak of), or -1. */
    programPosition(track: OrderedTrack): number {
        return this.program.findIndex((t) => t.internalId === track.internalId);
    }

    /** The track at a position of the program's list (a mapping's owner, say). */
    atProgramPosition(position: number): T | undefined {
        return position >= 0 ? this.program[position] : undefined;
    }

    /** The track's column on stage, or -1. */
    column(track: OrderedTrack): number {
        return this.performer.findIndex((t) => t.internalId === track.internalId);
    }

    /** The MIDI map's number of the track (1 for the first ordinary track), or -1 when it has none. */
    ordinaryNumber(track: OrderedTrack): number {
        const k = this.ordinary.findIndex((t) => t.internalId === track.internalId);
        return k < 0 ? -1 : k + 1;
    }

    byInternalId(internalId: number): T | undefined {
        return this.program.find((t) => t.internalId === internalId);
    }
}
