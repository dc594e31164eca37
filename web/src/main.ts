// Entry of the performer's page: builds the connection, the session copy and the views, and wires
// them together. Page main thread.

import { Actions } from './app/actions';
import { MainWindow, ZoomDocument } from './app/main-window';
import { Notices } from './app/notices';
import { SessionLoader } from './app/session-loader';
import { BridgeConnection, BridgeUrlFor } from './bridge/connection';
import { SessionStore } from './session/session-store';
import { El } from './ui/dom';
import { GridView } from './ui/grid-view';
import { InstallKeyboard } from './ui/keyboard';
import { StatusView } from './ui/status-view';
import { TransportView } from './ui/transport-view';
import './styles.css';

function ForgetLaunchToken(): void {
    // The launch token in the address is spent by the first request; keeping it in the address
    // bar would only put a dead secret into bookmarks and history.
    const url = new URL(window.location.href);
    if (!url.searchParams.has('launch')) return;
    url.searchParams.delete('launch');
    window.history.replaceState(null, '', url.pathname + url.search + url.hash);
}

/**
 * A file dropped anywhere but on a cell would make the browser open it in place of the page, and
 * the performer would lose the grid mid-set; such drops are refused. The cells accept theirs
 * before this runs.
 */
function RefuseStrayDrops(target: Window): void {
    target.addEventListener('dragover', (ev) => {
        if (ev.defaultPrevented) return;
        ev.preventDefault();
        if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'none';
    });
    target.addEventListener('drop', (ev) => ev.preventDefault());
}

function Start(root: HTMLElement): void {
    ForgetLaunchToken();
    const link = new BridgeConnection({ url: BridgeUrlFor(window.location) });
    const store = new SessionStore();
    const notices = new Notices();
    const actions = new Actions(link, store, notices);
    new SessionLoader(link);
    new MainWindow(link, window, ZoomDocument(document));

    const transport = new TransportView(store, actions);
    const grid = new GridView(store, actions);
    const status = new StatusView(store, notices, () => link.reconnectNow(), root);

    link.onMessage((message) => {
        store.apply(message);
        if (message.type === 'infoMessage' && typeof message.text === 'string' && message.text) {
            notices.push('info', message.text);
        }
    });
    link.onStatus((s) => status.setLink(s));

    const keys = El(
        'footer',
        { class: 'keys', 'aria-label': 'Keyboard shortcuts' },
        'Space play/stop · Arrows move · Enter fire · R record · S stop track · I import audio · T tap tempo · M click · Drop audio files on a cell',
    );
    transport.element.append(status.indicator);
    root.replaceChildren(transport.element, status.banner, grid.container, keys, status.noticeList, status.overlay);
    InstallKeyboard(document, grid, actions);
    RefuseStrayDrops(window);
    link.start();
}

const root = document.getElementById('app');
if (root) Start(root);
