// Entry of the performer's page. Page main thread.
//
// It opens the connection and asks for the session before the rest of the page has loaded: the
// program builds and sends the session document while the browser fetches and compiles the views,
// instead of only once they are running, and the messages wait in the connection until the views
// take them. It holds only the connection and what speaks on every new one, so that it is small
// and runs as soon as the document is parsed.

// The shared colours and element defaults come first; each component brings its own stylesheet.
import './page.css';
import { MainWindow } from './app/main-window';
import { SessionLoader } from './app/session-loader';
import { BridgeConnection, BridgeUrlFor } from './bridge/connection';

const link = new BridgeConnection({ url: BridgeUrlFor(window.location) });
link.holdMessages();
new SessionLoader(link);
new MainWindow(link, window);
const root = document.getElementById('app');

/**
 * How long loaded views wait for the session document before they draw without it (a program still
 * starting answers none).
 */
const SessionWaitMs = 250;

// The program's documents carry their type as a key of their own; a string value cannot hold this
// text unescaped, so a kept text that has it is the session document.
const IsSessionDocument = (text: string) => text.includes('"type":"sessionInit"');

let views: Promise<typeof import('./page')> | null = null;
let started = false;
const loadViews = () => (views ??= import('./page'));
// The views are drawn once, with the session document when it has come: drawing the page without it
// and then again with it cost the browser a whole layout and paint of the page more before the grid
// showed.
const startViews = () => {
    if (!root || started) return;
    started = true;
    loadViews().then(
        ({ StartPage }) => StartPage(root, link),
        () => {
            // A page whose views did not load would stay blank without a word.
            root.textContent = 'The page could not load its views. Reload the page to try again.';
        },
    );
};
// The views load once the session has been asked for: the socket's open event is a task of its own
// and would otherwise wait behind the views' first run, and the program would start on the session
// only after them. A first try that fails starts them at once, so that the page shows the
// connection's state instead of staying blank.
link.onOpen(() => {
    loadViews().then(
        () => setTimeout(startViews, SessionWaitMs),
        () => startViews(),
    );
});
link.onHeld((text) => {
    if (IsSessionDocument(text)) startViews();
});
link.onStatus((status) => {
    if (status.state !== 'stopped' && status.state !== 'connecting' && status.state !== 'open') startViews();
});
link.start();
