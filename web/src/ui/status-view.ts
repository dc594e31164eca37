// Connection state, the waiting screen and the notices. Page main thread.
//
// A dropped connection is shown at once, with the time to the next try and a button to try now;
// the grid stays visible but dimmed, since what it shows may no longer be true.

import type { LinkStatus } from '../bridge/connection';
import type { Notice, Notices } from '../app/notices';
import type { SessionStore } from '../session/session-store';
import { El, SetAttr, SetText } from './dom';

export class StatusView {
    readonly banner: HTMLElement;
    readonly overlay: HTMLElement;
    readonly indicator: HTMLElement;
    readonly noticeList: HTMLElement;
    private readonly bannerText: HTMLElement;
    private readonly bannerButton: HTMLButtonElement;
    private readonly overlayText: HTMLElement;
    private link: LinkStatus = { state: 'stopped', failures: 0, retryInMs: 0, everConnected: false };

    constructor(
        private readonly store: SessionStore,
        notices: Notices,
        private readonly reconnect: () => void,
        private readonly root: HTMLElement,
    ) {
        this.bannerText = El('span', { class: 'banner-text' });
        this.bannerButton = El('button', { class: 'banner-button' }, 'Reconnect now');
        this.bannerButton.addEventListener('click', () => this.reconnect());
        this.banner = El('div', { class: 'banner', role: 'alert', hidden: true }, this.bannerText, this.bannerButton);

        this.overlayText = El('p', { class: 'overlay-text' }, 'Connecting to Quillvar…');
        this.overlay = El('div', { class: 'overlay', role: 'status' }, El('div', { class: 'overlay-box' }, El('h1', {}, 'Quillvar'), this.overlayText));

        this.indicator = El('span', { class: 'link-indicator', role: 'status', 'aria-label': 'Connection' });
        this.noticeList = El('ul', { class: 'notices', 'aria-live': 'polite', 'aria-label': 'Messages' });

        store.subscribe((changed) => {
            if (changed.has('structure')) this.render();
        });
        notices.subscribe((items) => this.renderNotices(items, notices));
    }

    setLink(status: LinkStatus): void {
        this.link = status;
        this.render();
    }

    private render(): void {
        const { state, retryInMs, everConnected, failures } = this.link;
        const open = state === 'open';
        SetAttr(this.root, 'data-link', state);
        SetAttr(this.indicator, 'data-state', state);
        // Connected is the normal case and needs only the green dot; anything else is spelled out.
        const words = open ? 'Connected' : state === 'connecting' ? 'Connecting' : 'Offline';
        SetAttr(this.indicator, 'aria-label', `Connection: ${words}`);
        SetAttr(this.indicator, 'title', words);
        SetText(this.indicator, open ? '' : words);

        let banner = '';
        let button = 'Reconnect now';
        if (state === 'waiting') {
            const seconds = Math.max(1, Math.round(retryInMs / 1000));
            banner = everConnected
                ? `Connection to Quillvar lost. Trying again in ${seconds} s.`
                : `Cannot reach Quillvar. Trying again in ${seconds} s.`;
            if (failures >= 4) banner += ' If Quillvar was restarted, open the address it printed.';
        } else if (state === 'connecting' && everConnected) {
            banner = 'Connection to Quillvar lost. Reconnecting…';
        } else if (state === 'replaced') {
            banner = 'This session is now shown in another window.';
            button = 'Use it here';
        } else if (state === 'stopped' && everConnected) {
            banner = 'Disconnected from Quillvar.';
        }
        this.banner.hidden = banner === '';
        SetText(this.bannerText, banner);
        SetText(this.bannerButton, button);
        this.bannerButton.hidden = state === 'connecting';

        this.overlay.hidden = this.store.loaded;
        SetText(this.overlayText, open ? 'Waiting for the session…' : 'Connecting to Quillvar…');
    }

    private renderNotices(items: readonly Notice[], notices: Notices): void {
        this.noticeList.replaceChildren(
            ...items.map((notice) => {
                const close = El('button', { class: 'notice-close', 'aria-label': 'Dismiss message' }, '×');
                close.addEventListener('click', () => notices.dismiss(notice.id));
                return El('li', { class: 'notice', 'data-kind': notice.kind }, El('span', { class: 'notice-text' }, notice.text), close);
            }),
        );
    }
}
