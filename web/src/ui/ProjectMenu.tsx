// The project file commands of the page: Ctrl+O opens a project, Ctrl+Shift+O converts a folder of
// projects (Cmd on a Mac). Each asks the program, which asks the performer through its dialogs. They
// are keys for now: the view bar is full at the narrowest window and the grid needs every row of
// height. Page main thread.

import type { ProjectActions } from '../app/project-actions';

export function InstallProjectFileKeys(doc: Document, project: ProjectActions): () => void {
    const onKeyDown = (ev: KeyboardEvent) => {
        if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return;
        if (ev.key.toLowerCase() !== 'o') return;
        // The browser's own Ctrl+O (open a file in place of the page) is never what is meant here.
        ev.preventDefault();
        if (ev.repeat) return;
        if (ev.shiftKey) void project.convertProjects();
        else project.openProject();
    };
    doc.addEventListener('keydown', onKeyDown);
    return () => doc.removeEventListener('keydown', onKeyDown);
}
