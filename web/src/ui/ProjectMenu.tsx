// The project commands of the page: open a project, convert a folder of projects. Each asks the
// program, which asks the performer through its dialogs. Page main thread.

import type { ProjectActions } from '../app/project-actions';

export function ProjectMenu(props: { project: ProjectActions }) {
    return (
        <div class="project-menu" role="group" aria-label="Project">
            <button type="button" onClick={() => props.project.openProject()}>
                Open project…
            </button>
            <button type="button" onClick={() => void props.project.convertProjects()}>
                Convert projects…
            </button>
        </div>
    );
}
