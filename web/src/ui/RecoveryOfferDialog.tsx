// The crash-recovery offer: a small modal question with two answers, drawn above the start-up
// screen. Self-contained so that it can move onto a general dialog layer. Page main thread.

import { createSignal, onCleanup, onMount, Show } from 'solid-js';
import { Portal } from 'solid-js/web';
import type { RecoveryOffer } from '../app/recovery-offer';
import { InertBehind } from './dom';
import './Menu.css';
import './RecoveryOfferDialog.css';

export function RecoveryOfferDialog(props: { offer: RecoveryOffer }) {
    const [question, setQuestion] = createSignal(props.offer.question);
    onCleanup(props.offer.subscribe(setQuestion));
    return (
        <Show when={question()}>
            {(q) => {
                let recoverButton!: HTMLButtonElement;
                queueMicrotask(() => recoverButton?.focus());
                let backdrop!: HTMLDivElement;
                const view = (
                    <Portal>
                        <div ref={backdrop} class="dialog-backdrop recovery-offer">
                            <div
                                class="dialog"
                                role="alertdialog"
                                aria-modal="true"
                                aria-labelledby="recovery-offer-title"
                                aria-describedby="recovery-offer-text"
                                on:keydown={(ev: KeyboardEvent) => ev.stopPropagation()}
                            >
                                <h2 id="recovery-offer-title">{q().title}</h2>
                                <p id="recovery-offer-text" class="recovery-offer-text">
                                    {q().message}
                                </p>
                                <div class="dialog-buttons">
                                    <button type="button" data-danger="true" onClick={() => props.offer.answer(false)}>
                                        {q().discardLabel}
                                    </button>
                                    <button type="button" ref={recoverButton} onClick={() => props.offer.answer(true)}>
                                        {q().recoverLabel}
                                    </button>
                                </div>
                            </div>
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
