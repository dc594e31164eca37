// Connection state, the start-up screen, the loading strip and the notices. Page main thread.
//
// A dropped connection is shown at once, with the time to the next try and a button to try now;
// the grid stays visible but dimmed, since what it shows may no longer be true. Until the session
// arrives the page shows what the program is doing: its own start-up progress when the program
// reports it, else where the connection stands. After the document, a thin strip shows the cells
// still arriving without holding the grid back.

import { createEffect, createSignal, For, onCleanup, Show, type Accessor } from 'solid-js';
import type { LinkStatus } from '../bridge/connection';
import type { Notice, Notices } from '../app/notices';
import type { SessionSignals } from './session-signals';
import './StatusLayer.css';

export function LinkSignal(): [Accessor<LinkStatus>, (s: LinkStatus) => void] {
    return createSignal<LinkStatus>({ state: 'stopped', failures: 0, retryInMs: 0, everConnected: false });
}

export function NoticesSignal(notices: Notices): Accessor<readonly Notice[]> {
    const [items, setItems] = createSignal<readonly Notice[]>(notices.current);
    notices.subscribe((next) => setItems(next));
    return items;
}

export function LinkIndicator(props: { link: Accessor<LinkStatus> }) {
    const state = () => props.link().state;
    // Connected is the normal case and needs only the green dot; anything else is spelled out.
    const words = () => (state() === 'open' ? 'Connected' : state() === 'connecting' ? 'Connecting' : 'Offline');
    return (
        <span class="link-indicator" role="status" data-state={state()} aria-label={`Connection: ${words()}`} title={words()}>
            {state() === 'open' ? '' : words()}
        </span>
    );
}

export function LinkBanner(props: { link: Accessor<LinkStatus>; reconnect: () => void }) {
    const text = () => {
        const { state, retryInMs, everConnected, failures } = props.link();
        if (state === 'waiting') {
            const seconds = Math.max(1, Math.round(retryInMs / 1000));
            let banner = everConnected ? `Connection to Quillvar lost. Trying again in ${seconds} s.` : `Cannot reach Quillvar. Trying again in ${seconds} s.`;
            if (failures >= 4) banner += ' If Quillvar was restarted, open the address it printed.';
            return banner;
        }
        if (state === 'connecting' && everConnected) return 'Connection to Quillvar lost. Reconnecting…';
        if (state === 'replaced') return 'This session is now shown in another window.';
        if (state === 'stopped' && everConnected) return 'Disconnected from Quillvar.';
        return '';
    };
    return (
        <div class="banner" role="alert" hidden={text() === ''}>
            <span class="banner-text">{text()}</span>
            <button class="banner-button" hidden={props.link().state === 'connecting'} onClick={() => props.reconnect()}>
                {props.link().state === 'replaced' ? 'Use it here' : 'Reconnect now'}
            </button>
        </div>
    );
}

/** The screen shown until the session is here: the program's start-up progress, else the link's. */
export function StartupOverlay(props: { signals: SessionSignals; link: Accessor<LinkStatus> }) {
    const progress = () => props.signals.startup();
    const line = () => {
        const p = progress();
        if (p && p.statusLine) return p.statusLine;
        return props.link().state === 'open' ? 'Waiting for the session…' : 'Connecting to Quillvar…';
    };
    // Without a reported proportion the bar moves, so a long start-up never looks frozen.
    const percent = () => progress()?.percent ?? -1;
    return (
        <div class="overlay" role="status" aria-live="polite" hidden={props.signals.loaded()}>
            <div class="overlay-box">
                <h1>{progress()?.title || 'Quillvar'}</h1>
                <p class="overlay-text">{line()}</p>
                <Show when={progress()?.detail}>
                    <p class="overlay-detail">{progress()!.detail}</p>
                </Show>
                <Show when={progress()?.notice}>
                    <p class="overlay-notice">{progress()!.notice}</p>
                </Show>
                <div
                    class="startup-bar"
                    role="progressbar"
                    aria-label="Start-up progress"
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={percent() >= 0 ? percent() : undefined}
                    data-indeterminate={String(percent() < 0)}
                >
                    <span class="startup-fill" style={{ width: percent() >= 0 ? `${percent()}%` : undefined }} />
                </div>
            </div>
        </div>
    );
}

/** How long the strip waits for another cell before it takes the session as complete: the
 *  program may leave empty cells out. */
export const LoadingQuietMs = 1500;

export function LoadingStrip(props: { signals: SessionSignals }) {
    const [quiet, setQuiet] = createSignal(true);
    let timer: ReturnType<typeof setTimeout> | undefined;
    createEffect(() => {
        const { cellsReceived, cellsExpected } = props.signals.loading();
        clearTimeout(timer);
        if (cellsReceived === 0 || cellsReceived >= cellsExpected) {
            setQuiet(true);
            return;
        }
        setQuiet(false);
        timer = setTimeout(() => setQuiet(true), LoadingQuietMs);
    });
    onCleanup(() => clearTimeout(timer));
    const l = () => props.signals.loading();
    return (
        <div class="loading-strip" role="status" hidden={quiet()}>
            <span class="loading-fill" style={{ transform: `scaleX(${(l().cellsReceived / Math.max(1, l().cellsExpected)).toFixed(3)})` }} />
            <span class="loading-text">{`Loading cells ${l().cellsReceived} of ${l().cellsExpected}`}</span>
        </div>
    );
}

export function NoticeList(props: { items: Accessor<readonly Notice[]>; notices: Notices }) {
    return (
        <ul class="notices" aria-live="polite" aria-label="Messages">
            <For each={props.items()}>
                {(notice) => (
                    <li class="notice" data-kind={notice.kind}>
                        <span class="notice-text">{notice.text}</span>
                        <button class="notice-close" aria-label="Dismiss message" onClick={() => props.notices.dismiss(notice.id)}>
                            ×
                        </button>
                    </li>
                )}
            </For>
        </ul>
    );
}
