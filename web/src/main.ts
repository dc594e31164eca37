// Entry of the performer's page. Page main thread.
//
// It opens the connection and asks for the session before the views have run: the program builds
// and sends the session document while the browser fetches and compiles the views' script, which
// the document names after this one, and the messages wait in the connection until the views take
// them. It holds only the connection and what speaks on every new one, so that it is small and runs
// as soon as the document is parsed.

// The shared colours and element defaults come first; each component brings its own stylesheet.
import './page.css';
import { MainWindow } from './app/main-window';
import { SessionLoader } from './app/session-loader';
import { BridgeConnection, BridgeUrlFor } from './bridge/connection';
import type { StartPage } from './page';

const link = new BridgeConnection({ url: BridgeUrlFor(window.location) });
link.holdMessages();
new SessionLoader(link);
new MainWindow(link, window);
const root = document.getElementById('app');

/**
 * How long the views, once they have run, wait for the session document before they draw without
 * it (a program still starting answers none).
 */
const SessionWaitMs = 250;

// The program's documents carry their type as a key of their own; a string value cannot hold this
// text unescaped, so a kept text that has it is the session document.
const IsSessionDocument = (text: string) => text.includes('"type":"sessionInit"');

let start: typeof StartPage | null = null;
let opened = false;
let wanted = false;
let shown = false;
// Lets the program's messages through to views that have been built.
let release: (() => void) | null = null;
// Where the views' root goes back into the document once they are shown.
let place: { parent: ParentNode; next: ChildNode | null } | null = null;
// The views are built as soon as their script has run, off the document, while the session document
// may still be on its way: the browser neither styles nor lays out a root that is not in the
// document, and the program's messages keep waiting. They are put in place once, with the session
// document when it has come, so that the page is laid out and painted once, with its grid: drawing it
// without the session and again with it cost a whole layout and paint of the page more before the
// grid showed.
const build = () => {
    if (!root || !start || release) return;
    if (!wanted && root.parentNode) {
        place = { parent: root.parentNode, next: root.nextSibling };
        root.remove();
    }
    release = start(root, link);
};
const showViews = () => {
    wanted = true;
    if (!root || !start || shown) return;
    build();
    shown = true;
    if (place) place.parent.insertBefore(root, place.next);
    release?.();
};
// The session gets its wait once both the views are there and it has been asked for.
const waitForSession = () => {
    if (start && opened) setTimeout(showViews, SessionWaitMs);
};
window.quillvarViews = (builder) => {
    start = builder;
    if (wanted) {
        showViews();
        return;
    }
    build();
    waitForSession();
};
// The load event comes after every script of the document has run or failed: views that have not
// arrived by then never will, and the page would stay blank without a word.
window.addEventListener('load', () => {
    if (!start && root) root.textContent = 'The page could not load its views. Reload the page to try again.';
});
link.onOpen(() => {
    opened = true;
    waitForSession();
});
link.onHeld((text) => {
    if (IsSessionDocument(text)) showViews();
});
// A first try that fails draws the page at once, so that it shows the connection's state instead of
// staying blank.
link.onStatus((status) => {
    if (status.state !== 'stopped' && status.state !== 'connecting' && status.state !== 'open') showViews();
});
link.start();
