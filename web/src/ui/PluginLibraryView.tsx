// The plug-in browser: the plug-ins the program's scan found, searchable and filtered by type and
// vendor, each with the switch that offers it for loading, the rescan of the plug-in folders with
// its progress, and the modules the scan could not take with their reasons. Page main thread.

import { createMemo, createSignal, For, onCleanup, Show } from 'solid-js';
import { FilterLibrary, VendorsOf, type LibraryPlugin, type PluginKind, type PluginLibrary } from '../app/plugin-library';
import { AriaBool } from './dom';
import './PluginLibraryView.css';

function Busses(p: LibraryPlugin): string {
    const parts = [`${p.audioInputs} in`, `${p.audioOutputs} out`];
    if (p.eventInputs > 0) parts.push(`${p.eventInputs} MIDI in`);
    return parts.join(' · ');
}

export function PluginLibraryView(props: { library: PluginLibrary }) {
    const [version, setVersion] = createSignal(0);
    onCleanup(props.library.subscribe(() => setVersion((v) => v + 1)));
    const [text, setText] = createSignal('');
    const [kind, setKind] = createSignal<PluginKind>('all');
    const [vendor, setVendor] = createSignal('');
    const all = createMemo(() => {
        version();
        return props.library.plugins;
    });
    const progress = createMemo(() => {
        version();
        return props.library.progress;
    });
    const failed = createMemo(() => {
        version();
        return props.library.failed;
    });
    const shown = createMemo(() => FilterLibrary(all(), { text: text(), kind: kind(), vendor: vendor() }));

    return (
        <section class="plugin-library" role="group" aria-label="Plug-in library">
            <div class="plugin-library-filters" role="search">
                <label>
                    Search
                    <input type="search" aria-label="Search plug-ins" value={text()} onInput={(e) => setText(e.currentTarget.value)} />
                </label>
                <label>
                    Type
                    <select aria-label="Plug-in type" value={kind()} onChange={(e) => setKind(e.currentTarget.value as PluginKind)}>
                        <option value="all">All</option>
                        <option value="instrument">Instruments</option>
                        <option value="effect">Effects</option>
                    </select>
                </label>
                <label>
                    Vendor
                    <select aria-label="Plug-in vendor" value={vendor()} onChange={(e) => setVendor(e.currentTarget.value)}>
                        <option value="">All vendors</option>
                        <For each={VendorsOf(all())}>{(v) => <option value={v}>{v}</option>}</For>
                    </select>
                </label>
                <button class="plugin-library-rescan" disabled={progress().scanning} onClick={() => void props.library.rescan()}>
                    Rescan plug-in folders
                </button>
            </div>
            <Show when={progress().scanning}>
                <div class="plugin-library-progress" role="status" aria-label="Plug-in scan">
                    {/* A bar without a value is indeterminate. Its value cannot be cleared once set: the
                        element refuses anything but a finite number, so the two are separate elements. */}
                    <Show
                        when={progress().percent >= 0}
                        fallback={<progress aria-label="Plug-in scan progress" max={100} />}
                    >
                        <progress aria-label="Plug-in scan progress" max={100} value={progress().percent} />
                    </Show>
                    <span>
                        {progress().status || 'Scanning plugins'}
                        {progress().total > 0 ? ` ${progress().current} of ${progress().total}` : ''}
                    </span>
                    <span class="plugin-library-detail">{progress().detail}</span>
                </div>
            </Show>
            <Show
                when={shown().length > 0}
                fallback={<p class="plugin-library-empty">{all().length === 0 ? 'No plug-ins found in the plug-in folders.' : 'No plug-in matches.'}</p>}
            >
                <ul class="plugin-library-list" aria-label="Plug-ins found">
                    <For each={shown()}>
                        {(p) => (
                            <li class="plugin-library-entry" aria-label={p.name} data-enabled={AriaBool(p.enabled)}>
                                {/* The parts are set apart by words and marks, not by the stylesheet alone, so
                                    that the list reads the same as text, copied or spoken. */}
                                <strong class="plugin-library-name">{p.name}</strong>
                                {' — '}
                                <span class="plugin-library-vendor">{p.vendor || 'unknown vendor'}</span>
                                {' · '}
                                <span class="plugin-library-kind">{p.isSynth ? 'Instrument' : 'Effect'}</span>
                                {' · '}
                                <span class="plugin-library-buses">{Busses(p)}</span>
                                <Show when={p.subcategories.length > 0}>
                                    {' · '}
                                    <span class="plugin-library-subcategories">{p.subcategories.join(', ')}</span>
                                </Show>{' '}
                                <label class="plugin-library-switch">
                                    <input
                                        type="checkbox"
                                        role="switch"
                                        aria-label={`Offer ${p.name}`}
                                        checked={p.enabled}
                                        onChange={(e) => void props.library.setEnabled(p, e.currentTarget.checked)}
                                    />
                                    Offered
                                </label>
                            </li>
                        )}
                    </For>
                </ul>
            </Show>
            <Show when={failed().length > 0}>
                <details class="plugin-library-failed">
                    <summary>
                        {failed().length === 1 ? '1 plug-in could not be loaded' : `${failed().length} plug-ins could not be loaded`}
                    </summary>
                    <ul aria-label="Plug-ins that failed">
                        <For each={failed()}>
                            {(f) => (
                                <li class="plugin-library-failure" aria-label={f.name} title={f.path}>
                                    <span class="plugin-library-name">{f.name}</span>
                                    <span class="plugin-library-reason">{f.reason || 'unknown reason'}</span>
                                </li>
                            )}
                        </For>
                    </ul>
                </details>
            </Show>
        </section>
    );
}
