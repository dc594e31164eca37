// The page as a whole: the transport, the connection state, the chosen view, the key legend, the
// notices and the start-up screen. Page main thread.

import { createEffect, createSignal, For, Show, type Accessor } from 'solid-js';
import type { Notices } from '../app/notices';
import type { LinkStatus } from '../bridge/connection';
import { AriaBool } from './dom';
import { LinkBanner, LinkIndicator, LoadingStrip, NoticeList, NoticesSignal, StartupOverlay } from './StatusLayer';
import { TransportBar } from './TransportBar';
import { PageViews, type ViewContext } from './views';

export const KeyLegend =
    'Space play/stop · Arrows move · Enter fire · R record · S stop track · I import audio · T tap tempo · M click · Drop audio files on a cell';

export function App(props: { ctx: ViewContext; notices: Notices; link: Accessor<LinkStatus>; reconnect: () => void; root: HTMLElement }) {
    const { ctx } = props;
    const [current, setCurrent] = createSignal(PageViews[0].id);
    const notices = NoticesSignal(props.notices);

    createEffect(() => props.root.setAttribute('data-link', props.link().state));
    // The zoom the performer chose in the program applies to the whole page, as a browser zoom would.
    createEffect(() => {
        const zoom = ctx.signals.zoom();
        document.documentElement.style.setProperty('zoom', zoom === 1 ? '' : String(zoom));
    });

    return (
        <>
            <TransportBar signals={ctx.signals} actions={ctx.actions}>
                <LinkIndicator link={props.link} />
            </TransportBar>
            <LinkBanner link={props.link} reconnect={props.reconnect} />
            <Show when={PageViews.length > 1}>
                <nav class="view-tabs" role="tablist" aria-label="Views">
                    <For each={PageViews}>
                        {(view) => (
                            <button
                                role="tab"
                                id={`tab-${view.id}`}
                                aria-controls={`view-${view.id}`}
                                aria-selected={AriaBool(current() === view.id)}
                                tabindex={current() === view.id ? 0 : -1}
                                onClick={() => setCurrent(view.id)}
                            >
                                {view.title}
                            </button>
                        )}
                    </For>
                </nav>
            </Show>
            <LoadingStrip signals={ctx.signals} />
            <For each={PageViews}>
                {(view) => (
                    <div
                        class="view"
                        id={`view-${view.id}`}
                        role={PageViews.length > 1 ? 'tabpanel' : undefined}
                        aria-labelledby={PageViews.length > 1 ? `tab-${view.id}` : undefined}
                        hidden={current() !== view.id}
                    >
                        {view.render(ctx)}
                    </div>
                )}
            </For>
            <footer class="keys" aria-label="Keyboard shortcuts">
                {KeyLegend}
            </footer>
            <NoticeList items={notices} notices={props.notices} />
            <StartupOverlay signals={ctx.signals} link={props.link} />
        </>
    );
}
