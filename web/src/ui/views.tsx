// The page's main views and how they are chosen. Page main thread.
//
// A view is a component over the shared context; adding one (a mixer, the song's structure) is
// one entry in `PageViews`. With more than one entry the page shows a tab for each; every view
// stays mounted while hidden, so its scroll position, focus and signals survive a switch.

import type { JSX } from 'solid-js';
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
import { MixerView } from './MixerView';
import { MasterView } from './MasterView';
import { NativeEffectsView } from './NativeEffectsView';
import { PluginsView } from './PluginsView';
import { PluginLibraryView } from './PluginLibraryView';
import { SceneChainView } from './SceneChainView';
import { MidiMapView } from './MidiMapView';
import { SettingsView } from './SettingsView';
import { WarpView } from './WarpView';
import { LayerInspectorView } from './LayerInspectorView';
import { FileBrowserView } from './FileBrowserView';
import { TakesPoolView } from './TakesPoolView';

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
