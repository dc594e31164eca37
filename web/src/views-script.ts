// The views as the script the document names after the entry (main.ts): it hands the entry the
// function that builds them. Page main thread.

import { StartPage } from './page';

declare global {
    interface Window {
        /** Set by the entry, which runs first: takes the views' builder once their script has run. */
        quillvarViews?: (start: typeof StartPage) => void;
    }
}

window.quillvarViews?.(StartPage);
