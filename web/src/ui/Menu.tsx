// A menu button and the page's one question dialog (a name to type, or a yes/no). Page main thread.
//
// The menu opens under its button in a layer of its own above the page (the grid's scroll box
// would clip it), takes the focus to its first item, moves with the arrow keys, Home and End, and
// closes with Escape, Tab or a click elsewhere, giving the focus back to its button. Keys pressed
// inside a menu or the dialog stay there: the page's own keys (Space plays, letters fire cells)
// must not also act on them.

import { createSignal, For, onCleanup, onMount, Show, type JSX } from 'solid-js';
import { Portal, render } from 'solid-js/web';
import { AriaBool, InertBehind } from './dom';
import './Menu.css';

export interface MenuItem {
    label: string;
    /** Longer words for screen readers, when the label leans on what is around it. */
    ariaLabel?: string;
    /** Radio items show and announce whether they are the current choice. */
    checked?: boolean;
    disabled?: boolean;
    danger?: boolean;
    run: () => void;
}

/** The one menu open at a time: the button it belongs to, the menu, and how it closes. */
let openMenu: { button: HTMLButtonElement; menu: HTMLElement; close: (refocus: boolean) => void } | null = null;

/**
 * Makes `button` open the menu of `items` under it. The menu is built when it opens and dropped
 * when it closes, so that a button costs its element and two listeners: the grid has one per track
 * and per scene. Returns what undoes it, closing the menu if it is open.
 */
export function WireMenuButton(button: HTMLButtonElement, label: () => string, items: () => readonly MenuItem[]): () => void {
    button.setAttribute('aria-haspopup', 'menu');
    button.setAttribute('aria-expanded', 'false');
    const onClick = () => (openMenu?.button === button ? openMenu.close(true) : OpenMenu(button, label(), items));
    const onKey = (ev: KeyboardEvent) => {
        if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
            ev.preventDefault();
            ev.stopPropagation();
            OpenMenu(button, label(), items, ev.key === 'ArrowUp');
        } else if (ev.key === ' ' || ev.key === 'Enter') {
            // The page's Space would play; here it opens the menu as a button's Space does.
            ev.preventDefault();
            ev.stopPropagation();
            onClick();
        }
    };
    button.addEventListener('click', onClick);
    button.addEventListener('keydown', onKey);
    return () => {
        button.removeEventListener('click', onClick);
        button.removeEventListener('keydown', onKey);
        if (openMenu?.button === button) openMenu.close(false);
    };
}

export function MenuButton(props: {
    label: string;
    class?: string;
    title?: string;
    content: JSX.Element;
    items: () => readonly MenuItem[];
}) {
    const button = (
        <button class={props.class ?? 'menu-button'} aria-label={props.label} title={props.title ?? props.label}>
            {props.content}
        </button>
    ) as HTMLButtonElement;
    onCleanup(WireMenuButton(button, () => props.label, props.items));
    return button;
}

/** Opens the menu of `button` (closing any other) with the focus on its first or last item. */
function OpenMenu(button: HTMLButtonElement, label: string, items: () => readonly MenuItem[], focusLast = false): void {
    if (openMenu?.button === button) {
        FocusItem(openMenu.menu, focusLast ? -1 : 0);
        return;
    }
    openMenu?.close(false);
    // The page's zoom scales the menu's offsets, while the boxes are measured in window pixels.
    const zoom = PageZoom();
    const box = button.getBoundingClientRect();
    const top = box.top / zoom;
    const bottom = box.bottom / zoom;
    const win = { width: window.innerWidth / zoom, height: window.innerHeight / zoom };
    const host = document.createElement('div');
    document.body.append(host);
    let menu!: HTMLDivElement;
    const close = (refocus: boolean) => {
        if (openMenu?.button !== button) return;
        openMenu = null;
        document.removeEventListener('pointerdown', onOutside, true);
        dispose();
        host.remove();
        button.setAttribute('aria-expanded', 'false');
        if (refocus) button.focus();
    };
    const onOutside = (ev: Event) => {
        const target = ev.target as Node;
        if (menu.contains(target) || button.contains(target)) return;
        close(false);
    };
    const onMenuKey = (ev: KeyboardEvent) => {
        const list = MenuItems(menu);
        const at = list.indexOf(document.activeElement as HTMLButtonElement);
        ev.stopPropagation();
        switch (ev.key) {
            case 'ArrowDown':
                ev.preventDefault();
                FocusItem(menu, at + 1);
                break;
            case 'ArrowUp':
                ev.preventDefault();
                FocusItem(menu, at - 1);
                break;
            case 'Home':
                ev.preventDefault();
                FocusItem(menu, 0);
                break;
            case 'End':
                ev.preventDefault();
                FocusItem(menu, -1);
                break;
            case 'Escape':
                ev.preventDefault();
                close(true);
                break;
            case 'Tab':
                close(false);
                break;
            case ' ':
                // Space chooses, as Enter does, and must not reach the page's play key.
                ev.preventDefault();
                (document.activeElement as HTMLButtonElement | null)?.click();
                break;
        }
    };
    const choose = (item: MenuItem) => {
        close(true);
        item.run();
    };
    const dispose = render(
        () => (
            <div
                ref={menu}
                class="menu"
                role="menu"
                aria-label={label}
                style={{ left: `${Math.max(4, Math.min(box.left / zoom, win.width - 240))}px`, top: `${bottom + 2}px`, 'max-height': `${win.height - 8}px` }}
                on:keydown={onMenuKey}
            >
                <For each={items()}>
                    {(item) => (
                        <button
                            role={item.checked === undefined ? 'menuitem' : 'menuitemradio'}
                            aria-checked={item.checked === undefined ? undefined : AriaBool(item.checked)}
                            aria-label={item.ariaLabel ?? item.label}
                            class="menu-item"
                            data-danger={item.danger ? 'true' : undefined}
                            disabled={item.disabled}
                            tabindex={-1}
                            onClick={() => choose(item)}
                        >
                            {item.label}
                        </button>
                    )}
                </For>
            </div>
        ),
        host,
    );
    openMenu = { button, menu, close };
    document.addEventListener('pointerdown', onOutside, true);
    button.setAttribute('aria-expanded', 'true');
    // A button low in the window opens its menu upwards, so that every item can be reached.
    const height = menu.getBoundingClientRect().height / zoom;
    if (bottom + 2 + height > win.height) {
        const above = top - 2 - height;
        menu.style.setProperty('top', `${above >= 4 ? above : Math.max(4, win.height - height - 4)}px`);
    }
    FocusItem(menu, focusLast ? -1 : 0);
}

function MenuItems(menu: HTMLElement): HTMLButtonElement[] {
    return [...menu.querySelectorAll<HTMLButtonElement>('[role^="menuitem"]:not([disabled])')];
}

/** Focuses the item at `index`, counted from the end when negative. */
function FocusItem(menu: HTMLElement, index: number): void {
    const list = MenuItems(menu);
    if (list.length === 0) return;
    list[(index + list.length) % list.length].focus();
}

/** The zoom the page applies to itself (the program's zoom preference), 1 when none. */
function PageZoom(): number {
    const zoom = Number(getComputedStyle(document.documentElement).zoom);
    return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
}

export interface Question {
    title: string;
    /** With a field: the label and the starting text. Without: a yes/no question. */
    field?: { label: string; value: string };
    confirm: string;
    danger?: boolean;
    answer: (text: string) => void;
    /** A second answer beside the main one (a yes/no/cancel question). */
    alternative?: { label: string; answer: () => void };
    /** Called when the question is dismissed without an answer. */
    cancelled?: () => void;
    /** Where the focus goes when the dialog closes. */
    returnFocus?: () => void;
}

const [question, setQuestion] = createSignal<Question | null>(null);

/** Shows the dialog; a second question replaces the first. */
export function Ask(q: Question): void {
    setQuestion(q);
}

/** The dialog itself; mounted once. */
export function QuestionDialog() {
    return (
        <Show when={question()}>
            {(q) => {
                let input: HTMLInputElement | undefined;
                let confirmButton!: HTMLButtonElement;
                const finish = (answered: boolean) => {
                    const current = q();
                    const text = input?.value ?? '';
                    setQuestion(null);
                    if (answered) current.answer(text);
                    else current.cancelled?.();
                    current.returnFocus?.();
                };
                queueMicrotask(() => {
                    if (input) {
                        input.focus();
                        input.select();
                    } else confirmButton.focus();
                });
                const onKey = (ev: KeyboardEvent) => {
                    ev.stopPropagation();
                    if (ev.key === 'Escape') {
                        ev.preventDefault();
                        finish(false);
                    }
                };
                let backdrop!: HTMLDivElement;
                const view = (
                    <Portal>
                        <div ref={backdrop} class="dialog-backdrop">
                            <form
                                class="dialog"
                                role="dialog"
                                aria-modal="true"
                                aria-labelledby="question-title"
                                on:keydown={onKey}
                                onSubmit={(ev) => {
                                    ev.preventDefault();
                                    finish(true);
                                }}
                            >
                                <h2 id="question-title">{q().title}</h2>
                                <Show when={q().field}>
                                    {(field) => (
                                        <label class="dialog-field">
                                            <span>{field().label}</span>
                                            <input ref={input} type="text" value={field().value} aria-label={field().label} autocomplete="off" />
                                        </label>
                                    )}
                                </Show>
                                <div class="dialog-buttons">
                                    <button type="button" aria-label="Cancel" onClick={() => finish(false)}>
                                        Cancel
                                    </button>
                                    <Show when={q().alternative}>
                                        {(alt) => (
                                            <button
                                                type="button"
                                                aria-label={alt().label}
                                                onClick={() => {
                                                    const current = q();
                                                    setQuestion(null);
                                                    alt().answer();
                                                    current.returnFocus?.();
                                                }}
                                            >
                                                {alt().label}
                                            </button>
                                        )}
                                    </Show>
                                    <button ref={confirmButton} type="submit" aria-label={q().confirm} data-danger={q().danger ? 'true' : undefined}>
                                        {q().confirm}
                                    </button>
                                </div>
                            </form>
                        </div>
                    </Portal>
                );
                // After the portal, whose own effect puts the dialog into the page first.
                let restore = () => {};
                onMount(() => (restore = InertBehind(backdrop)));
                onCleanup(() => restore());
                return view;
            }}
        </Show>
    );
}
