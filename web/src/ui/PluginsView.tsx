// The plug-in slots of one track or of the master: what each of the 32 slots holds, loading a
// plug-in from the list of installed ones, bypass and eject, opening and closing a plug-in's own
// editor window (and which are open), dragging a plug-in to another slot or track (a copy with Ctrl,
// Alt or Cmd held), and what became of each request.
// Page main thread.

import { createEffect, createMemo, createSignal, For, on, onCleanup, Show, untrack } from 'solid-js';
import type { NativeEffectSlots } from '../app/native-effect-actions';
import type { PluginActions, PluginCandidate } from '../app/plugin-actions';
import type { PluginLibrary } from '../app/plugin-library';
import { MasterRef, SlotCount, type SlotRow } from '../session/plugin-slots';
import type { SessionStore } from '../session/session-store';
import { AriaBool, TrackChoiceLabels } from './dom';
import { NativeEffectPanel, NativeEffectSlotButton } from './NativeEffectsView';
import type { SessionSignals } from './session-signals';
import './PluginsView.css';

const StatusWords: Readonly<Record<SlotRow['status'], string>> = {
    empty: 'Empty',
    loading: 'Loading…',
    loaded: 'Active',
    bypassed: 'Bypassed',
    missing: 'Not found',
};

export function PluginsView(props: { signals: SessionSignals; store: SessionStore; plugins: PluginActions; effects?: NativeEffectSlots; library?: PluginLibrary }) {
    // The built-in effects of the shown slots, and the slot whose panel is open (-1: none).
    const [effectsVersion, setEffectsVersion] = createSignal(0);
    if (props.effects) onCleanup(props.effects.subscribe(() => setEffectsVersion((v) => v + 1)));
    const [panelSlot, setPanelSlot] = createSignal(-1);
    const nativeAt = (slot: number) => {
        effectsVersion();
        return props.effects?.slotsOf(target()).find((s) => s.slot === slot);
    };
    const targetName = () => targets().find((t) => t.ref === target())?.label ?? target();
    const [target, setTarget] = createSignal(MasterRef);
    const [candidates, setCandidates] = createSignal<PluginCandidate[]>([]);
    const [choice, setChoice] = createSignal('');
    const [slot, setSlot] = createSignal(0);
    const targets = createMemo(() => [
        { ref: MasterRef, label: 'Master' },
        ...TrackChoiceLabels(props.signals.structure().tracks),
    ]);
    const rows = createMemo(() => {
        props.signals.pluginSlots();
        return props.store.pluginSlots.rows(target());
    });
    const used = createMemo(() => rows().filter((r) => r.status !== 'empty' || r.note));
    const freeSlot = createMemo(() => {
        props.signals.pluginSlots();
        return props.store.pluginSlots.firstFreeSlot(target());
    });

    // The plug-in being dragged. Hovering a track's name during the drag shows that track's slots, so
    // a plug-in can be dropped into another track's slot as into one of its own.
    const [dragged, setDragged] = createSignal<{ ref: string; slot: number } | null>(null);
    const startDrag = (e: DragEvent, slotIndex: number) => {
        setDragged({ ref: target(), slot: slotIndex });
        if (e.dataTransfer) {
            e.dataTransfer.effectAllowed = 'copyMove';
            e.dataTransfer.setData('text/plain', `${target()} ${slotIndex + 1}`);
        }
    };
    const allowDrop = (e: DragEvent) => {
        if (!dragged()) return;
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = e.ctrlKey || e.altKey || e.metaKey ? 'copy' : 'move';
    };
    const dropInto = (e: DragEvent, ref: string, toSlot: number) => {
        const from = dragged();
        setDragged(null);
        if (!from || toSlot < 0) return;
        e.preventDefault();
        if (from.ref === ref && from.slot === toSlot) return;
        void props.plugins.move(from.ref, from.slot, ref, toSlot, e.ctrlKey || e.altKey || e.metaKey);
    };

    const refreshList = async () => {
        const list = await props.plugins.candidates();
        setCandidates(list);
        if (!list.some((c) => c.path === choice())) setChoice(list[0]?.path ?? '');
    };
    // The chooser offers what the library offers: a switch or a finished scan changes the list.
    if (props.library) {
        const library = props.library;
        let offered = '';
        onCleanup(
            library.subscribe(() => {
                const now = library.plugins
                    .filter((p) => p.enabled)
                    .map((p) => p.path)
                    .join('\n');
                if (now === offered) return;
                offered = now;
                if (props.signals.loaded()) void refreshList();
            }),
        );
    }
    // A newly chosen target shows its slots as the program has them, and offers its first free slot.
    createEffect(
        on(target, (ref) => {
            if (props.signals.loaded()) void props.plugins.requestSlots(ref);
            setSlot(Math.max(0, props.store.pluginSlots.firstFreeSlot(ref)));
        }),
    );
    createEffect(
        on(
            () => props.signals.loaded(),
            (loaded) => {
                // Before the session arrives the program cannot answer; both lists are asked for then.
                if (!loaded) return;
                void refreshList();
            },
        ),
    );
    // Every session document (the first, and the one after a reconnect or another page's edits of the
    // track list) is followed by the shown target's slots as the program has them now: this page's
    // copy may be from before the connection dropped, or from no summary at all.
    createEffect(
        on(
            () => props.signals.structure(),
            () => {
                if (props.signals.loaded()) void props.plugins.requestSlots(untrack(target));
            },
        ),
    );

    // The program's change report names no kinds: a slot that holds a plug-in of unknown kind (loaded,
    // moved or copied since the list was read) has the list read again, once per plug-in and slot.
    const askedKinds = new Set<string>();
    createEffect(() => {
        const ref = target();
        const unknown = rows().filter((r) => (r.status === 'loaded' || r.status === 'bypassed') && !r.kind && !nativeAt(r.slot));
        const fresh = unknown.filter((r) => !askedKinds.has(`${ref}:${r.slot}:${r.name}`));
        if (fresh.length === 0 || !props.signals.loaded()) return;
        for (const r of fresh) askedKinds.add(`${ref}:${r.slot}:${r.name}`);
        void props.plugins.requestSlots(ref);
    });

    const load = () => {
        if (!choice()) return;
        void props.plugins.load(target(), slot(), choice()).then(() => {
            const free = props.store.pluginSlots.firstFreeSlot(target());
            if (free >= 0) setSlot(free);
        });
    };

    return (
        <section class="plugins-view" role="group" aria-label="Plug-in slots">
            <div class="plugin-load" role="group" aria-label="Load a plug-in">
                <label>
                    Slots of
                    <select aria-label="Plug-in slots of" value={target()} onChange={(e) => setTarget(e.currentTarget.value)}>
                        <For each={targets()}>{(t) => <option value={t.ref}>{t.label}</option>}</For>
                    </select>
                </label>
                <label>
                    Plug-in
                    <select aria-label="Plug-in to load" value={choice()} onChange={(e) => setChoice(e.currentTarget.value)}>
                        <For each={candidates()}>
                            {(c) => (
                                <option value={c.path}>
                                    {c.name} ({c.kind})
                                </option>
                            )}
                        </For>
                    </select>
                </label>
                <label>
                    Slot
                    <select aria-label="Slot to load into" value={String(slot())} onChange={(e) => setSlot(Number(e.currentTarget.value))}>
                        <For each={Array.from({ length: SlotCount }, (_, i) => i)}>{(i) => <option value={String(i)}>{i + 1}</option>}</For>
                    </select>
                </label>
                <button class="plugin-load-button" disabled={!choice()} onClick={load}>
                    Load
                </button>
                <button class="plugin-list-refresh" onClick={() => void refreshList()}>
                    Refresh list
                </button>
            </div>
            <div class="plugin-drop-targets" role="group" aria-label="Drag a plug-in onto a track to show its slots">
                <For each={targets()}>
                    {(t) => (
                        <span
                            class="plugin-drop-target"
                            data-ref={t.ref}
                            aria-current={AriaBool(t.ref === target())}
                            onDragEnter={() => {
                                if (dragged() && t.ref !== target()) setTarget(t.ref);
                            }}
                            onDragOver={allowDrop}
                            onDrop={(e) => dropInto(e, t.ref, props.store.pluginSlots.firstFreeSlot(t.ref))}
                        >
                            {t.label}
                        </span>
                    )}
                </For>
            </div>
            <Show when={used().length > 0} fallback={<p class="plugin-slots-empty">No plug-ins in these slots.</p>}>
                <ol class="plugin-slots" aria-label="Plug-in slots in use" aria-live="polite">
                    <For each={used()}>
                        {(row) => (
                            <li
                                class="plugin-slot"
                                data-status={row.status}
                                aria-label={`Slot ${row.slot + 1}`}
                                draggable={row.status !== 'empty' && row.status !== 'missing' ? 'true' : 'false'}
                                onDragStart={(e) => startDrag(e, row.slot)}
                                onDragEnd={() => setDragged(null)}
                                onDragOver={allowDrop}
                                onDrop={(e) => dropInto(e, target(), row.slot)}
                            >
                                <span class="plugin-slot-number">{row.slot + 1}</span>
                                <span class="plugin-slot-name">
                                    {row.name || '—'}
                                    <Show when={row.kind}>
                                        <span class="plugin-slot-kind"> ({row.kind})</span>
                                    </Show>
                                </span>
                                <span class="plugin-slot-status">{StatusWords[row.status]}</span>
                                <Show when={row.status === 'loaded' || row.status === 'bypassed'}>
                                    <button
                                        class="plugin-bypass"
                                        aria-pressed={AriaBool(row.status === 'bypassed')}
                                        aria-label={`Bypass slot ${row.slot + 1}`}
                                        onClick={() => void props.plugins.setBypass(target(), row.slot, row.status !== 'bypassed')}
                                    >
                                        Bypass
                                    </button>
                                    <button class="plugin-eject" aria-label={`Eject slot ${row.slot + 1}`} onClick={() => void props.plugins.eject(target(), row.slot)}>
                                        Eject
                                    </button>
                                </Show>
                                <Show when={(row.status === 'loaded' || row.status === 'bypassed') && !nativeAt(row.slot)}>
                                    <button
                                        class="plugin-editor"
                                        aria-pressed={AriaBool(row.editorOpen)}
                                        aria-label={`${row.editorOpen ? 'Close' : 'Open'} the editor of slot ${row.slot + 1}`}
                                        onClick={() => void props.plugins.toggleEditor(target(), row.slot)}
                                    >
                                        {row.editorOpen ? 'Close editor' : 'Editor'}
                                    </button>
                                    <Show when={row.editorOpen}>
                                        <span class="plugin-editor-state">Editor open</span>
                                    </Show>
                                </Show>
                                <Show when={nativeAt(row.slot)}>
                                    {(native) => <NativeEffectSlotButton trackName={targetName()} slot={native()} open={() => setPanelSlot(row.slot)} />}
                                </Show>
                                <Show when={row.note}>
                                    <span class="plugin-slot-note" role="status">
                                        {row.note}
                                    </span>
                                </Show>
                            </li>
                        )}
                    </For>
                </ol>
            </Show>
            <Show when={freeSlot() >= 0}>
                <p class="plugin-slot-free" aria-label={`Free slot ${freeSlot() + 1}`} onDragOver={allowDrop} onDrop={(e) => dropInto(e, target(), freeSlot())}>
                    Slot {freeSlot() + 1} is free: drop a plug-in here to move it (hold Ctrl or Alt to copy).
                </p>
            </Show>
            <Show when={props.effects && nativeAt(panelSlot())}>
                {(native) => <NativeEffectPanel trackRef={target()} trackName={targetName()} slot={native} effects={props.effects!} close={() => setPanelSlot(-1)} />}
            </Show>
        </section>
    );
}
