// The app menu, in place of the program's native menu: open a project and the window commands, each
// sent as the program's command identifier. Keyboard-complete as menus are: Enter or the down arrow
// opens it (Space stays the page's play key), the arrows, Home and End move, Enter chooses, Escape
// and Tab close it. Page main thread.

import { createSignal, For, onCleanup, Show } from 'solid-js';
import { ShellCommands, type ShellCommand } from '../app/shell-commands';
import { AriaBool } from './dom';

export interface AppMenuActions {
    openProject(): void;
    shellCommand(command: ShellCommand): void;
}

interface Item {
    label: string;
    keys: string;
    run(): void;
}

export function AppMenu(props: { actions: AppMenuActions }) {
    const [open, setOpen] = createSignal(false);
    const items: Item[] = [
        { label: 'Open project…', keys: '', run: () => props.actions.openProject() },
        ...ShellCommands.map((c) => ({ label: c.label, keys: c.keys, run: () => props.actions.shellCommand(c) })),
    ];
    let button!: HTMLButtonElement;
    let list!: HTMLDivElement;
    const entries = () => Array.from(list?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? []);
    const focusItem = (index: number) => {
        const all = entries();
        if (all.length === 0) return;
        all[(index + all.length) % all.length].focus();
    };
    const show = (first = 0) => {
        setOpen(true);
        queueMicrotask(() => focusItem(first));
    };
    const close = (refocus: boolean) => {
        setOpen(false);
        if (refocus) button.focus();
    };
    const choose = (item: Item) => {
        close(true);
        item.run();
    };
    const onButtonKey = (ev: KeyboardEvent) => {
        if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
            // Not also the grid's arrows, which would take the focus into the grid.
            ev.preventDefault();
            ev.stopPropagation();
            show(ev.key === 'ArrowDown' ? 0 : -1);
        }
    };
    // Listened to on the elements themselves (not delegated to the document), so that stopping a key
    // here keeps it from the page's own keys, which listen on the document.
    const onListKey = (ev: KeyboardEvent) => {
        // The page's own keys (Space plays, the arrows move the grid) stay out of an open menu.
        ev.stopPropagation();
        const at = entries().indexOf(document.activeElement as HTMLButtonElement);
        if (ev.key === 'ArrowDown') focusItem(at + 1);
        else if (ev.key === 'ArrowUp') focusItem(at - 1);
        else if (ev.key === 'Home') focusItem(0);
        else if (ev.key === 'End') focusItem(-1);
        else if (ev.key === 'Escape') close(true);
        else if (ev.key === 'Tab') return close(false);
        else return;
        ev.preventDefault();
    };
    // A click outside closes the menu.
    const onDocumentDown = (ev: PointerEvent) => {
        if (open() && ev.target instanceof Node && !list.contains(ev.target) && !button.contains(ev.target)) close(false);
    };
    document.addEventListener('pointerdown', onDocumentDown);
    onCleanup(() => document.removeEventListener('pointerdown', onDocumentDown));

    return (
        <div class="app-menu">
            <button
                ref={button}
                id="app-menu-button"
                aria-haspopup="menu"
                aria-expanded={AriaBool(open())}
                aria-controls="app-menu-list"
                onClick={() => (open() ? close(false) : show())}
                on:keydown={onButtonKey}
            >
                Menu
            </button>
            <div ref={list} id="app-menu-list" class="app-menu-list" role="menu" aria-labelledby="app-menu-button" hidden={!open()} on:keydown={onListKey}>
                <For each={items}>
                    {(item) => (
                        <button role="menuitem" tabindex={-1} onClick={() => choose(item)}>
                            <span>{item.label}</span>
                            <Show when={item.keys}>
                                <kbd aria-hidden="true">{item.keys}</kbd>
                            </Show>
                        </button>
                    )}
                </For>
            </div>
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
