// The page's main views and how they are chosen. Page main thread.
//
// A view is a component over the shared context; adding one (a mixer, the song's structure) is
// one entry in `PageViews`. With more than one entry the page shows a tab for each; every view
// stays mounted while hidden, so its scroll position, focus and signals survive a switch.

import { lazy, type Component, type JSX } from 'solid-js';
import type { Actions } from '../app/actions';
import type { MidiMapModel } from '../app/midi-map-actions';
import type { Settings } from '../app/settings';
import type { PluginLibrary } from '../app/plugin-library';
import type { NativeEffectSlots } from '../app/native-effect-actions';
import type { StructureActions } from '../app/structure-actions';
import type { LayerInspector } from '../app/layer-inspector';
import type { TakesPool } from '../app/takes-pool';
import type { LayerStructure } from '../app/layer-structure';
import type { WarpMarkers } from '../app/warp-markers';
import type { FileBrowser } from '../app/file-browser';
import { CellName } from '../app/actions';
import type { Selection } from '../app/selection';
import { SelectionBar } from './SelectionBar';
import type { SessionStore } from '../session/session-store';
import { GridController, SessionGrid } from './SessionGrid';
import type { SessionSignals } from './session-signals';

/**
 * A view the page does not show at first, loaded the first time its tab is chosen: the first
 * script then holds only the grid and what surrounds it, and the browser parses that much less
 * before the page can ask for the session.
 */
export function Later<P extends Record<string, any>>(load: () => Promise<Component<P>>): Component<P> {
    // A script that cannot be fetched (the program was stopped, or updated under an open page)
    // leaves a note in the view instead of an error that would take the page down with it.
    return lazy(() => load().then((view) => ({ default: view }), () => ({ default: ViewNotLoaded })));
}

function ViewNotLoaded(): JSX.Element {
    return (
        <p class="view-not-loaded" role="alert">
            This view could not be loaded from Quillvar. Reload the page to try again.
        </p>
    );
}

const MixerView = Later(() => import('./MixerView').then((m) => m.MixerView));
const MasterView = Later(() => import('./MasterView').then((m) => m.MasterView));
const NativeEffectsView = Later(() => import('./NativeEffectsView').then((m) => m.NativeEffectsView));
const PluginsView = Later(() => import('./PluginsView').then((m) => m.PluginsView));
const PluginLibraryView = Later(() => import('./PluginLibraryView').then((m) => m.PluginLibraryView));
const SceneChainView = Later(() => import('./SceneChainView').then((m) => m.SceneChainView));
const MidiMapView = Later(() => import('./MidiMapView').then((m) => m.MidiMapView));
const SettingsView = Later(() => import('./SettingsView').then((m) => m.SettingsView));
const WarpView = Later(() => import('./WarpView').then((m) => m.WarpView));
const LayerInspectorView = Later(() => import('./LayerInspectorView').then((m) => m.LayerInspectorView));
const FileBrowserView = Later(() => import('./FileBrowserView').then((m) => m.FileBrowserView));
const TakesPoolView = Later(() => import('./TakesPoolView').then((m) => m.TakesPoolView));

export interface ViewContext {
    store: SessionStore;
    signals: SessionSignals;
    actions: Actions;
    grid: GridController;
    structure: StructureActions;
    midiMap: MidiMapModel;
    settings: Settings;
    effects: NativeEffectSlots;
    warp?: WarpMarkers;
    layers?: LayerInspector;
    library?: PluginLibrary;
    takesPool?: TakesPool;
    layerStructure?: LayerStructure;
    files?: FileBrowser;
    selection?: Selection;
    /** Whether the view of that id is the one shown; set by the page's frame. */
    shown?: (id: string) => boolean;
}

export interface PageView {
    /** Stable name, used in the tab's and the panel's ids. */
    id: string;
    /** The tab's text. */
    title: string;
    render(ctx: ViewContext): JSX.Element;
}

export const PageViews: readonly PageView[] = [
    {
        id: 'session',
        title: 'Session',
        render: (ctx) => (
            <>
                {ctx.selection ? <SelectionBar grid={ctx.grid} selection={ctx.selection} /> : null}
                <SessionGrid grid={ctx.grid} />
            </>
        ),
    },
    { id: 'mixer', title: 'Mixer', render: (ctx) => <MixerView signals={ctx.signals} mixer={ctx.grid.mixer} /> },
    { id: 'master', title: 'Master', render: (ctx) => <MasterView signals={ctx.signals} master={ctx.grid.master} /> },
    { id: 'effects', title: 'Effects', render: (ctx) => <NativeEffectsView signals={ctx.signals} effects={ctx.effects} /> },
    {
        id: 'plugins',
        title: 'Plug-ins',
        render: (ctx) => (
            <>
                <PluginsView signals={ctx.signals} store={ctx.store} plugins={ctx.grid.plugins} effects={ctx.effects} library={ctx.library} />
                {ctx.library ? <PluginLibraryView library={ctx.library} /> : null}
            </>
        ),
    },
    { id: 'chain', title: 'Scene chain', render: (ctx) => <SceneChainView signals={ctx.signals} structure={ctx.structure} /> },
    { id: 'midimap', title: 'MIDI map', render: (ctx) => <MidiMapView model={ctx.midiMap} order={() => ctx.signals.structure().order} shown={() => ctx.shown?.('midimap') ?? true} /> },
    { id: 'settings', title: 'Settings', render: (ctx) => <SettingsView settings={ctx.settings} /> },
    { id: 'warp', title: 'Warp', render: (ctx) => (ctx.warp ? <WarpView warp={ctx.warp} signals={ctx.signals} /> : null) },
    { id: 'layers', title: 'Layers', render: (ctx) => (ctx.layers ? <LayerInspectorView inspector={ctx.layers} signals={ctx.signals} store={ctx.store} actions={ctx.actions} structure={ctx.layerStructure} /> : null) },
    {
        id: 'files',
        title: 'Files',
        render: (ctx) =>
            ctx.files ? (
                <FileBrowserView
                    browser={ctx.files}
                    shown={() => ctx.shown?.('files') ?? true}
                    cellName={() => {
                        ctx.grid.focusKey();
                        ctx.signals.structure();
                        const cell = ctx.grid.focusedTarget();
                        return cell ? CellName(cell.track, cell.scene) : '';
                    }}
                />
            ) : null,
    },
    { id: 'takes', title: 'Takes & pool', render: (ctx) => (ctx.takesPool ? <TakesPoolView pool={ctx.takesPool} signals={ctx.signals} /> : null) },
];
