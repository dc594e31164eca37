// Entry of the performer's page. Page main thread.
//
// It opens the connection and asks for the session first, and builds the views only once the
// session document has come: the program builds and sends the document while the browser is idle
// waiting for it, and the messages wait in the connection until the views take them.

// The shared colours and element defaults come first; each component brings its own stylesheet.
import './page.css';
import { MainWindow } from './app/main-window';
import { SessionLoader } from './app/session-loader';
import { BridgeConnection, BridgeUrlFor } from './bridge/connection';
import { StartPage } from './page';

const link = new BridgeConnection({ url: BridgeUrlFor(window.location) });
link.holdMessages();
new SessionLoader(link);
new MainWindow(link, window);
const root = document.getElementById('app');

/**
 * How long the page waits for the session document before it draws without it (a program still
 * starting answers none).
 */
const SessionWaitMs = 250;

// The program's documents carry their type as a key of their own; a string value cannot hold this
// text unescaped, so a kept text that has it is the session document.
const IsSessionDocument = (text: string) => text.includes('"type":"sessionInit"');

let started = false;
// The views are drawn once, with the session document when it has come: drawing the page without it
// and then again with it cost the browser a whole layout and paint of the page more before the grid
// showed.
const startViews = () => {
    if (!root || started) return;
    started = true;
    StartPage(root, link);
};
link.onOpen(() => setTimeout(startViews, SessionWaitMs));
link.onHeld((text) => {
    if (IsSessionDocument(text)) startViews();
});
// A first try that fails draws the page at once, so that it shows the connection's state instead of
// staying blank.
link.onStatus((status) => {
    if (status.state !== 'stopped' && status.state !== 'connecting' && status.state !== 'open') startViews();
});
link.start();
