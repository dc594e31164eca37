// Saving the project: Save and Save As buttons, Ctrl+S and Ctrl+Shift+S (Cmd on a Mac). Page main
// thread.
//
// The keys work everywhere, text fields included: the browser's own Ctrl+S (save the page) is never
// what the performer means here.

import type { Actions } from '../app/actions';
import './ProjectBar.css';

export function ProjectBar(props: { actions: Actions }) {
    return (
        <div class="project" role="group" aria-label="Project">
            <button class="project-save" title="Save the project (Ctrl+S)" onClick={() => void props.actions.saveProject(false)}>
                Save
            </button>
            <button class="project-save-as" title="Save the project as a new file (Ctrl+Shift+S)" onClick={() => void props.actions.saveProject(true)}>
                Save As
            </button>
        </div>
    );
}

/** Ctrl+S saves, Ctrl+Shift+S saves as. */
export function InstallProjectKeys(doc: Document, actions: Actions): () => void {
    const onKeyDown = (ev: KeyboardEvent) => {
        if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return;
        if (ev.key.toLowerCase() !== 's') return;
        ev.preventDefault();
        if (ev.repeat) return;
        void actions.saveProject(ev.shiftKey);
    };
    doc.addEventListener('keydown', onKeyDown);
    return () => doc.removeEventListener('keydown', onKeyDown);
}
