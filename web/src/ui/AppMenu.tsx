// The app menu, in place of the program's native menu: open a project and the window commands, each
// sent as the program's command identifier, with their shortcuts beside them. A menu button of the
// page's own kind, so its keys are those of every menu. Page main thread.

import { ShellCommands, type ShellCommand } from '../app/shell-commands';
import { Ask, MenuButton, type MenuItem } from './Menu';
import './StatusLayer.css';
import './AppMenu.css';

export interface AppMenuActions {
    openProject(): void;
    /** A new project as the preferences say new sessions start ("newProject"). */
    newProject?(): void;
    /** Closes the program as its window's close would ("windowClose"), unsaved work asked about first. */
    quit?(): void;
    shellCommand(command: ShellCommand): void;
    /** The MIDI of the whole clip pool, a file per MIDI track. */
    exportPoolMidi?(): void;
    /** Starts the session over from the start-up settings. */
    rebuildSession?(): void;
}

export const AppMenuLabel = 'App menu';

export function AppMenu(props: { actions: AppMenuActions }) {
    const items = (): MenuItem[] => [
        ...(props.actions.newProject ? [{ label: 'New project', run: () => props.actions.newProject?.() }] : []),
        { label: 'Open project…', run: () => props.actions.openProject() },
        ...ShellCommands.map((c) => ({
            label: c.keys ? `${c.label} (${c.keys})` : c.label,
            ariaLabel: c.label,
            run: () => props.actions.shellCommand(c),
        })),
        ...(props.actions.exportPoolMidi ? [{ label: 'Export all MIDI…', ariaLabel: 'Export all MIDI of the clip pool', run: () => props.actions.exportPoolMidi?.() }] : []),
        ...(props.actions.rebuildSession
            ? [
                  {
                      label: 'Rebuild session…',
                      ariaLabel: 'Rebuild session: send the whole session again',
                      // The session is thrown away: that is asked first, never done by a stray click.
                      run: () =>
                          Ask({
                              title: 'Rebuild the session from the start-up settings? Its tracks, clips and unsaved changes are lost.',
                              confirm: 'Rebuild',
                              danger: true,
                              answer: () => props.actions.rebuildSession?.(),
                          }),
                  },
              ]
            : []),
        ...(props.actions.quit ? [{ label: 'Quit', ariaLabel: 'Quit Quillvar', run: () => props.actions.quit?.() }] : []),
    ];
    return (
        <div class="app-menu">
            <MenuButton label={AppMenuLabel} class="app-menu-button" content="Menu" items={items} />
        </div>
    );
}

/** The load progress the program reports, over the page while it shows. */
export function ProjectProgressOverlay(props: { visible: () => boolean; label: () => string; progress: () => number }) {
    const percent = () => Math.round(props.progress() * 100);
    return (
        <div class="project-progress" role="status" aria-live="polite" hidden={!props.visible()}>
            <div class="project-progress-box">
                <p>{props.label()}</p>
                <div class="startup-bar" role="progressbar" aria-label={props.label() || 'Project progress'} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent()}>
                    <span class="startup-fill" style={{ width: `${percent()}%` }} />
                </div>
            </div>
        </div>
    );
}
