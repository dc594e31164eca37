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
link.start();

const root = document.getElementById('app');
if (root) {
    import('./page').then(
        ({ StartPage }) => StartPage(root, link),
        () => {
            // A page whose views did not load would stay blank without a word.
            root.textContent = 'The page could not load its views. Reload the page to try again.';
        },
    );
}
