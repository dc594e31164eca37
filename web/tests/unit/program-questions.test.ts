import { describe, expect, it } from 'vitest';
import { ProgramQuestionOf } from '../../src/app/program-questions';

describe('the program questions the page answers', () => {
    it.each([
        [{ type: 'unsavedProjectTransitionPrompt', requestId: 4, transition: 'projectLoad', projectName: 'Set', hasUnsavedChanges: true }, 'unsavedProjectTransitionPromptResponse', 'save', 'discard'],
        [{ type: 'unsavedProjectTransitionPrompt', requestId: 4, transition: 'newProject', hasUnsavedChanges: false, interruptsPlayback: true }, 'unsavedProjectTransitionPromptResponse', 'continue', undefined],
        [{ type: 'unsavedProjectTransitionPrompt', requestId: 4, transition: 'projectConversion', hasUnsavedChanges: true }, 'unsavedProjectTransitionPromptResponse', 'save', 'discard'],
        [{ type: 'unsavedClosePrompt', requestId: 4, projectName: 'Set' }, 'unsavedClosePromptResponse', 'save', 'discard'],
        [{ type: 'manualSaveAudioPrompt', requestId: 4 }, 'manualSaveAudioPromptResponse', 'continue', undefined],
    ])('%o is answered through %s', (message, response, confirm, alternative) => {
        const q = ProgramQuestionOf(message);
        expect(q).toMatchObject({ response, requestId: 4, confirm: { action: confirm } });
        expect(q?.alternative?.action).toBe(alternative);
    });

    it('names the project and what is about to happen', () => {
        const q = ProgramQuestionOf({ type: 'unsavedProjectTransitionPrompt', requestId: 1, transition: 'projectLoad', projectName: 'Set', hasUnsavedChanges: true });
        expect(q?.title).toBe('Save the changes to Set before opening another project?');
    });

    it('ignores other messages and questions without an id', () => {
        expect(ProgramQuestionOf({ type: 'trackState', requestId: 1 })).toBeNull();
        expect(ProgramQuestionOf({ type: 'unsavedClosePrompt' })).toBeNull();
    });
});
