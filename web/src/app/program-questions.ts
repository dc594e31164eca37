// The program's own questions before it throws work away or interrupts the sound: unsaved changes
// before a load, new project, close or project conversion ("unsavedProjectTransitionPrompt",
// "unsavedClosePrompt") and a save that would pause the audio ("manualSaveAudioPrompt"). Each waits for its response request; the
// page turns the message into a question with the answers the program accepts. Page main thread.

import type { InboundMessage } from '../bridge/protocol';

export interface ProgramQuestion {
    /** The response request and the id it carries. */
    response: string;
    requestId: number;
    title: string;
    /** The answer of the main button, and of the second one when there is one; Cancel answers "cancel". */
    confirm: { label: string; action: string };
    alternative?: { label: string; action: string };
}

const Transitions: Record<string, string> = {
    projectLoad: 'opening another project',
    newProject: 'starting a new project',
    closeProject: 'closing the project',
    projectConversion: 'converting projects into this session',
};

export function ProgramQuestionOf(message: InboundMessage): ProgramQuestion | null {
    const requestId = message.requestId;
    if (typeof requestId !== 'number') return null;
    const name = typeof message.projectName === 'string' && message.projectName ? message.projectName : 'the project';
    switch (message.type) {
        case 'unsavedProjectTransitionPrompt': {
            const doing = Transitions[String(message.transition)] ?? 'going on';
            if (message.hasUnsavedChanges === true) {
                return {
                    response: 'unsavedProjectTransitionPromptResponse',
                    requestId,
                    title: `Save the changes to ${name} before ${doing}?`,
                    confirm: { label: 'Save', action: 'save' },
                    alternative: { label: "Don't save", action: 'discard' },
                };
            }
            return {
                response: 'unsavedProjectTransitionPromptResponse',
                requestId,
                title: `The music stops for ${doing}. Go on?`,
                confirm: { label: 'Go on', action: 'continue' },
            };
        }
        case 'unsavedClosePrompt':
            return {
                response: 'unsavedClosePromptResponse',
                requestId,
                title: `Save the changes to ${name} before closing?`,
                confirm: { label: 'Save', action: 'save' },
                alternative: { label: "Don't save", action: 'discard' },
            };
        case 'manualSaveAudioPrompt':
            return {
                response: 'manualSaveAudioPromptResponse',
                requestId,
                title: 'Saving now pauses the sound for a moment. Save anyway?',
                confirm: { label: 'Save', action: 'continue' },
            };
        default:
            return null;
    }
}
