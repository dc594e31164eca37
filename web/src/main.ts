// Entry of the performer's page: builds the connection, the session copy and the views, and wires
// them together. Page main thread.

import { Actions } from './app/actions';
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

function Start(root: HTMLElement): void {
    ForgetLaunchToken();
    const link = new BridgeConnection({ url: BridgeUrlFor(window.location) });
    const store = new SessionStore();
    const notices = new Notices();
    const actions = new Actions(link, store, notices);
    new SessionLoader(link);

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
        'Space play/stop · Arrows move · Enter fire · R record · S stop track · T tap tempo · M click',
    );
    transport.element.append(status.indicator);
    root.replaceChildren(transport.element, status.banner, grid.container, keys, status.noticeList, status.overlay);
    InstallKeyboard(document, grid, actions);
    link.start();
}

const root = document.getElementById('app');
if (root) Start(root);
