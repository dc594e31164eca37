// The grid mounted in the test document with its store, actions and signals, for the unit tests
// that drive it as the page does.

import { createRoot } from 'solid-js';
import { Actions } from '../../src/app/actions';
import { Notices } from '../../src/app/notices';
import { SessionStore } from '../../src/session/session-store';
import { GridController, SessionGrid } from '../../src/ui/SessionGrid';
import { SessionSignals } from '../../src/ui/session-signals';
import { FakeRequester } from './fakes';

export interface MountedGrid {
    store: SessionStore;
    link: FakeRequester;
    notices: Notices;
    actions: Actions;
    grid: GridController;
    /** Takes the grid down. */
    dispose: () => void;
}

/** Mounts a grid over a new store; `around` adds what else the view needs, inside the same root. */
export function MountGrid(around?: (mounted: Omit<MountedGrid, 'dispose'>) => void): MountedGrid {
    const store = new SessionStore();
    const link = new FakeRequester();
    const notices = new Notices();
    const actions = new Actions(link, store, notices, () => 0);
    const signals = new SessionSignals(store);
    let grid!: GridController;
    const dispose = createRoot((end) => {
        grid = new GridController(store, signals, actions);
        around?.({ store, link, notices, actions, grid });
        document.body.replaceChildren(SessionGrid({ grid }) as HTMLElement);
        return end;
    });
    return { store, link, notices, actions, grid, dispose };
}
