// A menu button and the page's one question dialog (a name to type, or a yes/no). Page main thread.
//
// The menu opens under its button in a layer of its own above the page (the grid's scroll box
// would clip it), takes the focus to its first item, moves with the arrow keys, Home and End, and
// closes with Escape, Tab or a click elsewhere, giving the focus back to its button. Keys pressed
// inside a menu or the dialog stay there: the page's own keys (Space plays, letters fire cells)
// must not also act on them.

import { createSignal, For, onCleanup, onMount, Show, type JSX } from 'solid-js';
import { Portal } from 'solid-js/web';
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

export function MenuButton(props: {
    label: string;
    class?: string;
    title?: string;
    content: JSX.Element;
    items: () => readonly MenuItem[];
}) {
    const [open, setOpen] = createSignal(false);
    const [place, setPlace] = createSignal({ left: 0, top: 0, maxHeight: 0 });
    let button!: HTMLButtonElement;
    let menu: HTMLDivElement | undefined;

    const close = (refocus: boolean) => {
        setOpen(false);
        if (refocus) button.focus();
    };
    const onOutside = (ev: Event) => {
        if (!open()) return;
        const target = ev.target as Node;
        if (menu?.contains(target) || button.contains(target)) return;
        close(false);
    };
    document.addEventListener('pointerdown', onOutside, true);
    onCleanup(() => document.removeEventListener('pointerdown', onOutside, true));

    const items = () => menu?.querySelectorAll<HTMLButtonElement>('[role^="menuitem"]:not([disabled])') ?? [];
    const focusItem = (index: number) => {
        const list = [...items()];
        if (list.length === 0) return;
        list[(index + list.length) % list.length].focus();
    };
    const openMenu = (focusLast = false) => {
        // The page's zoom scales the menu's offsets, while the boxes are measured in window pixels.
        const zoom = PageZoom();
        const box = button.getBoundingClientRect();
        const top = box.top / zoom;
        const bottom = box.bottom / zoom;
        const win = { width: window.innerWidth / zoom, height: window.innerHeight / zoom };
        setPlace({ left: Math.max(4, Math.min(box.left / zoom, win.width - 240)), top: bottom + 2, maxHeight: win.height - 8 });
        setOpen(true);
        // A button low in the window opens its menu upwards, so that every item can be reached.
        const height = (menu?.getBoundingClientRect().height ?? 0) / zoom;
        if (bottom + 2 + height > win.height) {
            const above = top - 2 - height;
            setPlace({ ...place(), top: above >= 4 ? above : Math.max(4, win.height - height - 4) });
        }
        focusItem(focusLast ? -1 : 0);
    };

    const onButtonKey = (ev: KeyboardEvent) => {
        if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
            ev.preventDefault();
            ev.stopPropagation();
            openMenu(ev.key === 'ArrowUp');
        } else if (ev.key === ' ' || ev.key === 'Enter') {
            // The page's Space would play; here it opens the menu as a button's Space does.
            ev.preventDefault();
            ev.stopPropagation();
            if (open()) close(true);
            else openMenu();
        }
    };
    const onMenuKey = (ev: KeyboardEvent) => {
        const list = [...items()];
        const at = list.indexOf(document.activeElement as HTMLButtonElement);
        ev.stopPropagation();
        switch (ev.key) {
            case 'ArrowDown':
                ev.preventDefault();
                focusItem(at + 1);
                break;
            case 'ArrowUp':
                ev.preventDefault();
                focusItem(at - 1);
                break;
            case 'Home':
                ev.preventDefault();
                focusItem(0);
                break;
            case 'End':
                ev.preventDefault();
                focusItem(-1);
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

    return (
        <>
            <button
                ref={button}
                class={props.class ?? 'menu-button'}
                aria-haspopup="menu"
                aria-expanded={AriaBool(open())}
                aria-label={props.label}
                title={props.title ?? props.label}
                onClick={() => (open() ? close(true) : openMenu())}
                on:keydown={onButtonKey}
            >
                {props.content}
            </button>
            <Show when={open()}>
                <Portal>
                    <div
                        ref={menu}
                        class="menu"
                        role="menu"
                        aria-label={props.label}
                        style={{ left: `${place().left}px`, top: `${place().top}px`, 'max-height': `${place().maxHeight}px` }}
                        on:keydown={onMenuKey}
                    >
                        <For each={props.items()}>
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
                </Portal>
            </Show>
        </>
    );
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
