// A project load as the page sees it: the request "projectLoad", the progress rows the program posts
// for it ("projectOperation" with "operation" "load"), the file chosen in the program's open dialog
// ("projectLoadSelected") and the end ("projectLoaded"). Framework-free; page main thread.

import type { RequestOutcome } from '../bridge/connection';
import { BoolOr, NumberOr, StringOr, type InboundMessage } from '../bridge/protocol';
import type { Requester } from './actions';
import type { Notices } from './notices';

export interface ProjectProgress {
    visible: boolean;
    label: string;
    /** 0..1 */
    progress: number;
}

/** The program answers once the plug-ins of the loaded project are restored, after 12 s at most. */
export const ProjectLoadReplyTimeoutMs = 30000;

type Listener = (progress: ProjectProgress) => void;

export class ProjectLoad {
    private state: ProjectProgress = { visible: false, label: '', progress: 0 };
    private readonly listeners = new Set<Listener>();

    constructor(
        private readonly link: Requester,
        private readonly notices: Notices,
    ) {}

    get current(): ProjectProgress {
        return this.state;
    }

    subscribe(listener: Listener): () => void {
        this.listeners.add(listener);
        listener(this.state);
        return () => this.listeners.delete(listener);
    }

    /** Loads the project file at `path`; without one the program asks for a file in its open dialog. */
    load(path = ''): Promise<RequestOutcome> {
        // Without a path there is no reply: the program answers with the file chosen, or nothing.
        if (path === '') return this.link.request('projectLoad', {}, 1000);
        return this.link.request('projectLoad', { filepath: path }, ProjectLoadReplyTimeoutMs);
    }

    handle(message: InboundMessage): void {
        if (message.type === 'projectOperation' && message.operation === 'load') {
            const label = StringOr(message.label, '');
            const visible = BoolOr(message.visible, false);
            // The last row closes the overlay: its words are over then ("Project load cancelled", or
            // the label of the row before it) and must not linger where the status is read.
            this.set(visible ? { visible, label, progress: Math.min(1, Math.max(0, NumberOr(message.progress, 0))) } : { visible, label: '', progress: 0 });
            // A refused project closes the overlay with the reason, which must stay readable.
            if (!visible && (label.startsWith('Project load rejected') || label === 'Failed to load project')) {
                this.notices.push('refusal', label);
            }
        } else if (message.type === 'projectLoadSelected') {
            const path = StringOr(message.filepath, '');
            if (path !== '') void this.load(path);
        } else if (message.type === 'projectLoaded') {
            const path = StringOr(message.filepath, '');
            this.notices.push('info', `Loaded ${path.split(/[\\/]/).pop() || 'the project'}`);
        }
    }

    private set(next: ProjectProgress): void {
        this.state = next;
        for (const l of this.listeners) l(next);
    }
}
