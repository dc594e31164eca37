// Opening a project and converting a folder of them from the keyboard. The program asks for the file
// or folder through its dialogs, which the dialog layer draws; a chosen project comes back as
// "projectLoadSelected", which the project load follows (project-load.ts). Page main thread.

import type { RequestOutcome } from '../bridge/connection';
import type { JsonObject } from '../bridge/protocol';

export interface ProjectLink {
    request(type: string, fields?: JsonObject, replyTimeoutMs?: number): Promise<RequestOutcome>;
}

/** Window command of the batch conversion. */
export const BatchConvertCommandId = 40010;
/** A load replaces the whole session and waits for plug-ins to restore: give it time. */
export const ProjectLoadTimeoutMs = 60000;

export class ProjectActions {
    constructor(private readonly link: ProjectLink) {}

    /** Asks the program to ask for a project file. The answer arrives as a message, not a reply. */
    openProject(): void {
        void this.link.request('projectLoad', {}, ProjectLoadTimeoutMs);
    }

    convertProjects(): Promise<RequestOutcome> {
        return this.link.request('shellCommand', { id: BatchConvertCommandId });
    }
}
