// The page as a whole: the transport, the connection state, the chosen view, the key legend, the
// notices, the question dialog and the start-up screen. Page main thread.

import { createEffect, createSignal, For, onCleanup, Show, type Accessor } from 'solid-js';
import { HistoryActions } from '../app/history-actions';
import type { Notices } from '../app/notices';
import type { ProjectLoad, ProjectProgress } from '../app/project-load';
import type { DialogHost } from '../app/dialog-host';
import type { ProjectActions } from '../app/project-actions';
import type { RecoveryOffer } from '../app/recovery-offer';
import type { LinkStatus } from '../bridge/connection';
import { DialogLayer } from './DialogLayer';
import { AppMenu, ProjectProgressOverlay, type AppMenuActions } from './AppMenu';
import { AriaBool } from './dom';
import { HistoryBar, InstallHistoryKeys } from './HistoryBar';
import { InstallProjectKeys, ProjectBar } from './ProjectBar';
import { InstallProjectFileKeys } from './ProjectMenu';
import { QuestionDialog } from './Menu';
import { RecoveryOfferDialog } from './RecoveryOfferDialog';
import { LinkBanner, LinkIndicator, LoadingStrip, NoticeList, NoticesSignal, StartupOverlay } from './StatusLayer';
import { TransportBar } from './TransportBar';
import { VideoCaptureBar } from './VideoCaptureBar';
import type { VideoCapture } from '../app/video-capture';
import { PageViews, type ViewContext } from './views';
import './App.css';

export const KeyLegend =
    'Space or F1 play/stop · Arrows move · Shift+Arrows select track/scene · Enter fire · R record/overdub · A arm · Del clear · S stop track · I import audio · T tap tempo · M click · Ctrl+S save · Ctrl+Shift+S save as · Ctrl+Z undo · Ctrl+Shift+Z redo · Ctrl+Alt+1…4 add track · Ctrl+Alt+M MIDI out mode · F11 full screen · Drop audio or MIDI files on a cell';

export function App(props: {
    ctx: ViewContext;
    notices: Notices;
    link: Accessor<LinkStatus>;
    reconnect: () => void;
    root: HTMLElement;
    menu: AppMenuActions;
    project: ProjectLoad;
    dialogs: DialogHost;
    projectFiles: ProjectActions;
    recovery?: RecoveryOffer;
    video?: VideoCapture;
}) {
    const [current, setCurrent] = createSignal(PageViews[0].id);
    const ctx: ViewContext = { ...props.ctx, shown: (id) => current() === id };
    const [project, setProject] = createSignal<ProjectProgress>(props.project.current);
    onCleanup(props.project.subscribe(setProject));
    // A view is built the first time it is shown and then stays mounted: building every view of a
    // large session at once (a mixer strip per track among them) held the page for seconds before
    // the grid could answer.
    const [shown, setShown] = createSignal<ReadonlySet<string>>(new Set([PageViews[0].id]));
    createEffect(() => {
        const id = current();
        if (!shown().has(id)) setShown(new Set([...shown(), id]));
    });
    const notices = NoticesSignal(props.notices);
    const history = new HistoryActions(ctx.actions, ctx.store);
    onCleanup(InstallHistoryKeys(document, history));
    onCleanup(InstallProjectKeys(document, ctx.actions));
    onCleanup(InstallProjectFileKeys(document, props.projectFiles));
    // The arrows choose the tab that has the focus, as tab lists do; the grid's keys stay out of it.
    const onTabKey = (ev: KeyboardEvent) => {
        const step = ev.key === 'ArrowRight' ? 1 : ev.key === 'ArrowLeft' ? -1 : 0;
        if (step === 0) return;
        ev.preventDefault();
        ev.stopPropagation();
        const at = PageViews.findIndex((v) => v.id === current());
        const next = PageViews[(at + step + PageViews.length) % PageViews.length];
        setCurrent(next.id);
        document.getElementById(`tab-${next.id}`)?.focus();
    };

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
            <Show when={props.video}>{(video) => <VideoCaptureBar video={video()} />}</Show>
            <LinkBanner link={props.link} reconnect={props.reconnect} />
            <div class="view-bar">
                <AppMenu actions={props.menu} />
                <Show when={PageViews.length > 1}>
                    <nav class="view-tabs" role="tablist" aria-label="Views" onKeyDown={onTabKey}>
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
                <HistoryBar signals={ctx.signals} history={history} />
                <ProjectBar actions={ctx.actions} />
            </div>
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
                        <Show when={shown().has(view.id)}>{view.render(ctx)}</Show>
                    </div>
                )}
            </For>
            <footer class="keys" aria-label="Keyboard shortcuts">
                {KeyLegend}
            </footer>
            <NoticeList items={notices} notices={props.notices} />
            <QuestionDialog />
            <StartupOverlay signals={ctx.signals} link={props.link} />
            <Show when={props.recovery}>{(offer) => <RecoveryOfferDialog offer={offer()} />}</Show>
            <ProjectProgressOverlay visible={() => project().visible} label={() => project().label} progress={() => project().progress} />
            <DialogLayer host={props.dialogs} />
        </>
    );
}
