// The settings view: the audio device (host, devices, rate, block size, channel pairs), the MIDI
// ports and their routing, how new sessions start, every preference with the range the program holds it to, the plug-in folders, the imported click sound
// and the diagnostic log. Page main thread.
//
// Each control shows what the program last reported; a change is sent at once and the program's
// documents are read again, so a value it clamped or refused shows as it holds it.

import { createMemo, createSignal, For, onCleanup, Show, type Accessor } from 'solid-js';
import type { Json } from '../bridge/protocol';
import {
    AudioDevicesOf,
    BlockSizes,
    ChannelPairsOf,
    MidiRouteRows,
    MidiRoutesOf,
    MidiRouteUses,
    NewSessionModes,
    PairStarts,
    PreferenceGroups,
    PreferenceNumberText,
    SampleRates,
    type ChannelPairKey,
    type PreferenceField,
    type Settings,
    type SettingsState,
} from '../app/settings';
import './SettingsView.css';

export function SettingsView(props: { settings: Settings }) {
    const [state, setState] = createSignal<SettingsState>(props.settings.current);
    onCleanup(props.settings.subscribe(setState));
    const prefs = () => state().preferences;
    return (
        <div class="settings-view">
            <div class="settings-bar">
                <button class="settings-reload" onClick={() => void props.settings.refresh()}>
                    Read the settings again
                </button>
            </div>
            <AudioSetup settings={props.settings} state={state} />
            <Show when={prefs()} fallback={<p class="settings-empty">The preferences have not been read yet.</p>}>
                <For each={PreferenceGroups}>
                    {(group) => (
                        <fieldset class="settings-group">
                            <legend>{group.title}</legend>
                            <For each={group.fields}>{(field) => <PreferenceControl field={field} value={() => prefs()?.[field.key]} settings={props.settings} />}</For>
                            <Show when={group.title === 'Metronome'}>
                                <div class="settings-row">
                                    <span class="settings-label">Imported sound</span>
                                    <span class="settings-text">{String(prefs()?.metronomeUserSampleName ?? '') || 'none'}</span>
                                    <button onClick={() => void props.settings.importMetronomeSound()}>Import a sound…</button>
                                </div>
                            </Show>
                            <Show when={group.title === 'Diagnostics'}>
                                <div class="settings-row">
                                    <button onClick={() => void props.settings.openLog('directory')}>Open the log folder</button>
                                    <button onClick={() => void props.settings.openLog('file')}>Open the log file</button>
                                    <output class="settings-log-note" aria-live="polite">
                                        {state().logNote}
                                    </output>
                                </div>
                            </Show>
                        </fieldset>
                    )}
                </For>
                <fieldset class="settings-group" aria-label="Plug-in folders">
                    <legend>Plug-in folders</legend>
                    <ul class="plugin-folders">
                        <For each={pluginFolders(state)} fallback={<li class="settings-empty">No plug-in folders.</li>}>
                            {(folder) => (
                                <li>
                                    <span class="settings-text">{folder}</span>
                                    <button aria-label={`Remove the plug-in folder ${folder}`} onClick={() => void props.settings.removePluginFolder(folder)}>
                                        Remove
                                    </button>
                                </li>
                            )}
                        </For>
                    </ul>
                    <button onClick={() => props.settings.browsePluginFolder()}>Add a folder…</button>
                </fieldset>
                <Templates settings={props.settings} state={state} />
            </Show>
        </div>
    );
}

function pluginFolders(state: Accessor<SettingsState>): string[] {
    const list = state().preferences?.pluginDirectories;
    return Array.isArray(list) ? list.filter((f): f is string => typeof f === 'string') : [];
}

/** The audio and MIDI devices; a change of host lists that host's devices before anything is sent. */
function AudioSetup(props: { settings: Settings; state: Accessor<SettingsState> }) {
    const [host, setHost] = createSignal<string | undefined>(undefined);
    const devices = createMemo(() => AudioDevicesOf(props.state().audioMidi, host()));
    const config = () => props.state().audioConfig;
    const rate = () => (typeof config()?.sampleRate === 'number' ? (config()!.sampleRate as number) : 0);
    const block = () => (typeof config()?.framesPerBuffer === 'number' ? (config()!.framesPerBuffer as number) : 0);
    let input!: HTMLSelectElement;
    let output!: HTMLSelectElement;
    const apply = () => {
        void props.settings.setAudio({ host: devices().host, inputDevice: input.value, outputDevice: output.value }).then(() => setHost(undefined));
    };
    return (
        <>
            <fieldset class="settings-group" aria-label="Audio device">
                <legend>Audio device</legend>
                <Show when={props.state().audioMidi} fallback={<p class="settings-empty">The devices have not been read yet.</p>}>
                    <label class="settings-row">
                        <span class="settings-label">Host</span>
                        <select aria-label="Audio host" value={devices().host} onChange={(ev) => setHost(ev.currentTarget.value)}>
                            <For each={devices().hosts}>{(h) => <option value={h} selected={h === devices().host}>{h}</option>}</For>
                        </select>
                    </label>
                    <label class="settings-row">
                        <span class="settings-label">Input</span>
                        <select ref={input} aria-label="Audio input device">
                            <option value="none">No input</option>
                            <For each={devices().inputs}>{(d) => <option value={d} selected={d === devices().input}>{d}</option>}</For>
                        </select>
                    </label>
                    <label class="settings-row">
                        <span class="settings-label">Output</span>
                        <select ref={output} aria-label="Audio output device">
                            <For each={devices().outputs}>{(d) => <option value={d} selected={d === devices().output}>{d}</option>}</For>
                        </select>
                    </label>
                    <button class="settings-apply" onClick={apply}>
                        Use these devices
                    </button>
                </Show>
                <label class="settings-row">
                    <span class="settings-label">Sample rate</span>
                    <select aria-label="Sample rate" onChange={(ev) => void props.settings.setAudio({ sampleRate: Number(ev.currentTarget.value) })}>
                        <Show when={!SampleRates.includes(rate() as (typeof SampleRates)[number])}>
                            <option value={rate()} selected>
                                {rate() ? `${rate()} Hz` : 'unknown'}
                            </option>
                        </Show>
                        <For each={SampleRates}>{(r) => <option value={r} selected={r === rate()}>{`${r} Hz`}</option>}</For>
                    </select>
                </label>
                <label class="settings-row">
                    <span class="settings-label">Block size</span>
                    <select aria-label="Block size" onChange={(ev) => void props.settings.setAudio({ framesPerBuffer: Number(ev.currentTarget.value) })}>
                        <Show when={!BlockSizes.includes(block() as (typeof BlockSizes)[number])}>
                            <option value={block()} selected>
                                {block() ? `${block()} frames` : 'unknown'}
                            </option>
                        </Show>
                        <For each={BlockSizes}>{(b) => <option value={b} selected={b === block()}>{`${b} frames`}</option>}</For>
                    </select>
                </label>
            </fieldset>
            <ChannelPairsEditor settings={props.settings} state={props.state} />
            <fieldset class="settings-group" aria-label="MIDI ports">
                <legend>MIDI ports</legend>
                <label class="settings-row">
                    <span class="settings-label">MIDI input</span>
                    <select aria-label="MIDI input port" onChange={(ev) => void props.settings.setAudio({ midiInput: ev.currentTarget.value })}>
                        <option value="" selected={!devices().midiInput}>
                            None
                        </option>
                        <For each={devices().midiInputs}>{(p) => <option value={p} selected={p === devices().midiInput}>{p}</option>}</For>
                    </select>
                </label>
                <label class="settings-row">
                    <span class="settings-label">MIDI output</span>
                    <select aria-label="MIDI output port" onChange={(ev) => void props.settings.setAudio({ midiOutput: ev.currentTarget.value })}>
                        <option value="" selected={!devices().midiOutput}>
                            None
                        </option>
                        <For each={devices().midiOutputs}>{(p) => <option value={p} selected={p === devices().midiOutput}>{p}</option>}</For>
                    </select>
                </label>
                <MidiRouting settings={props.settings} state={props.state} output={false} ports={devices().midiInputs} />
                <MidiRouting settings={props.settings} state={props.state} output={true} ports={devices().midiOutputs} />
            </fieldset>
        </>
    );
}

const PairSides = [
    { side: 'Input', count: 'maxInputChannels', mono: 'enabledInputMonoPairs', stereo: 'enabledInputStereoPairs' },
    { side: 'Output', count: 'maxOutputChannels', mono: 'enabledOutputMonoPairs', stereo: 'enabledOutputStereoPairs' },
] as const;

/**
 * The device's channels by pair, each usable as two mono channels, as one stereo channel, or both;
 * the engine restarts its stream with the pairs switched on.
 */
function ChannelPairsEditor(props: { settings: Settings; state: Accessor<SettingsState> }) {
    const pairs = createMemo(() => ChannelPairsOf(props.state().audioConfig));
    const count = (key: 'maxInputChannels' | 'maxOutputChannels') => {
        const n = props.state().audioConfig?.[key];
        return typeof n === 'number' ? n : 0;
    };
    const toggle = (el: HTMLInputElement, key: ChannelPairKey, first: number) =>
        void props.settings.setChannelPair(key, first, el.checked).then(() => {
            el.checked = pairs()[key].includes(first);
        });
    return (
        <fieldset class="settings-group" aria-label="Audio channels">
            <legend>Audio channels</legend>
            <Show when={props.state().audioConfig} fallback={<p class="settings-empty">The audio setup has not been read yet.</p>}>
                <For each={PairSides}>
                    {(side) => (
                        <div class="channel-pairs" data-side={side.side.toLowerCase()}>
                            <For each={PairStarts(count(side.count))} fallback={<p class="settings-empty">{`No ${side.side.toLowerCase()} channels.`}</p>}>
                                {(first) => {
                                    const name = `${side.side}s ${first + 1}/${first + 2}`;
                                    return (
                                        <div class="settings-row">
                                            <span class="settings-label">{name}</span>
                                            <label>
                                                <input
                                                    type="checkbox"
                                                    aria-label={`${name} as two mono channels`}
                                                    checked={pairs()[side.mono].includes(first)}
                                                    onChange={(ev) => toggle(ev.currentTarget, side.mono, first)}
                                                />{' '}
                                                mono
                                            </label>
                                            <label>
                                                <input
                                                    type="checkbox"
                                                    aria-label={`${name} as a stereo channel`}
                                                    checked={pairs()[side.stereo].includes(first)}
                                                    onChange={(ev) => toggle(ev.currentTarget, side.stereo, first)}
                                                />{' '}
                                                stereo
                                            </label>
                                        </div>
                                    );
                                }}
                            </For>
                        </div>
                    )}
                </For>
            </Show>
        </fieldset>
    );
}

/** What each MIDI port is used for: notes to tracks, clock sync, remote control. */
function MidiRouting(props: { settings: Settings; state: Accessor<SettingsState>; output: boolean; ports: string[] }) {
    const stored = () => MidiRoutesOf(props.state().preferences?.[props.output ? 'midiOutputRouting' : 'midiInputRouting']);
    const rows = createMemo(() => MidiRouteRows(props.ports, stored()));
    const what = props.output ? 'MIDI output' : 'MIDI input';
    return (
        <table class="midi-routing" aria-label={`${what} routing`}>
            <thead>
                <tr>
                    <th scope="col">{`${what} port`}</th>
                    <For each={MidiRouteUses}>{(u) => <th scope="col">{u.label}</th>}</For>
                </tr>
            </thead>
            <tbody>
                <For each={rows()} fallback={<tr><td class="settings-empty" colSpan={4}>{`No ${what} ports.`}</td></tr>}>
                    {(row) => (
                        <tr data-port={row.name}>
                            <th scope="row">{row.name}</th>
                            <For each={MidiRouteUses}>
                                {(u) => (
                                    <td>
                                        <input
                                            type="checkbox"
                                            aria-label={`${row.name} (${what.toLowerCase()}): ${u.label.toLowerCase()}`}
                                            checked={row[u.use]}
                                            onChange={(ev) => {
                                                const el = ev.currentTarget;
                                                void props.settings.setMidiRoute(props.output, row.name, u.use, el.checked).then(() => {
                                                    el.checked = props.settings.midiRoutes(props.output).some((r) => r.name === row.name && r[u.use]);
                                                });
                                            }}
                                        />
                                    </td>
                                )}
                            </For>
                        </tr>
                    )}
                </For>
            </tbody>
        </table>
    );
}

function PreferenceControl(props: { field: PreferenceField; value: Accessor<Json | undefined>; settings: Settings }) {
    const f = props.field;
    // What the program holds afterwards is shown, also when it clamped the value or kept the old one
    // (the signal does not change then, so the control is put back by hand).
    const commit = (el: HTMLInputElement | HTMLSelectElement, value: Json) =>
        void props.settings.setPreference(f, value).then(() => {
            const v = props.value();
            if (el instanceof HTMLInputElement && el.type === 'checkbox') el.checked = v === true;
            else if (f.kind === 'int' || f.kind === 'number') el.value = PreferenceNumberText(f, v);
            else el.value = v === undefined || v === null ? '' : String(v);
        });
    return (
        <label class="settings-row" data-key={f.key}>
            <span class="settings-label">{f.label}</span>
            {f.kind === 'bool' ? (
                <input type="checkbox" aria-label={f.label} checked={props.value() === true} onChange={(ev) => commit(ev.currentTarget, ev.currentTarget.checked)} />
            ) : f.kind === 'choice' ? (
                <select aria-label={f.label} onChange={(ev) => commit(ev.currentTarget, typeof f.options[0]?.value === 'number' ? Number(ev.currentTarget.value) : ev.currentTarget.value)}>
                    <For each={f.options}>{(o) => <option value={o.value} selected={o.value === props.value()}>{o.label}</option>}</For>
                </select>
            ) : (
                <>
                    <input
                        type="number"
                        aria-label={f.label}
                        min={f.min}
                        max={f.max}
                        step={f.step}
                        value={PreferenceNumberText(f, props.value())}
                        onChange={(ev) => commit(ev.currentTarget, Number(ev.currentTarget.value))}
                    />
                    <span class="settings-range">
                        {f.min} – {f.max}
                    </span>
                </>
            )}
        </label>
    );
}

/** The project templates: the list, the templates folder, adding the open project and removing one. */
function Templates(props: { settings: Settings; state: Accessor<SettingsState> }) {
    const files = () => {
        const list = props.state().templates?.projectTemplates ?? props.state().preferences?.projectTemplates;
        return Array.isArray(list) ? list.filter((f): f is string => typeof f === 'string') : [];
    };
    const folder = () => String(props.state().templates?.templateBaseDir ?? props.state().preferences?.templateBaseDir ?? '');
    const chosen = () => String(props.state().templates?.templatePath ?? props.state().preferences?.templatePath ?? '');
    const mode = () => String(props.state().preferences?.initSongMode ?? 'EMPTY');
    let name!: HTMLInputElement;
    let audio!: HTMLInputElement;
    let midi!: HTMLInputElement;
    return (
        <fieldset class="settings-group" aria-label="Project templates">
            <legend>Project templates</legend>
            <div class="settings-row">
                <span class="settings-label">Templates folder</span>
                <span class="settings-text">{folder() || 'not chosen'}</span>
                <button onClick={() => props.settings.chooseTemplateFolder()}>Choose…</button>
                <button onClick={() => void props.settings.refreshTemplates()}>Look again</button>
            </div>
            <ul class="project-templates">
                <For each={files()} fallback={<li class="settings-empty">No templates.</li>}>
                    {(file, i) => (
                        <li aria-current={file === chosen() ? 'true' : undefined}>
                            <span class="settings-text">{file}</span>
                            <button aria-label={`Remove the template ${file}`} onClick={() => void props.settings.removeTemplate(i())}>
                                Remove
                            </button>
                        </li>
                    )}
                </For>
            </ul>
            <label class="settings-row">
                <span class="settings-label">New sessions start</span>
                <select aria-label="New sessions start" onChange={(ev) => void props.settings.setNewSessionStart(ev.currentTarget.value, chosen() || files()[0])}>
                    <For each={NewSessionModes}>{([value, label]) => <option value={value} selected={value === mode()}>{label}</option>}</For>
                </select>
            </label>
            <Show when={mode() === 'TEMPLATE'}>
                <label class="settings-row">
                    <span class="settings-label">Template of new sessions</span>
                    <select aria-label="Template of new sessions" onChange={(ev) => void props.settings.setNewSessionStart('TEMPLATE', ev.currentTarget.value)}>
                        <Show when={!files().includes(chosen())}>
                            <option value="" selected>
                                {chosen() || 'none'}
                            </option>
                        </Show>
                        <For each={files()}>{(file) => <option value={file} selected={file === chosen()}>{templateName(file)}</option>}</For>
                    </select>
                </label>
            </Show>
            <div class="settings-row">
                <button onClick={() => void props.settings.newSession()}>Start a new session</button>
            </div>
            <div class="settings-row">
                <input ref={name} type="text" aria-label="Template name" placeholder="Template name" />
                <label>
                    <input ref={audio} type="checkbox" aria-label="Keep the audio clips" /> audio clips
                </label>
                <label>
                    <input ref={midi} type="checkbox" aria-label="Keep the MIDI clips" /> MIDI clips
                </label>
                <button onClick={() => void props.settings.addTemplate(name.value.trim(), audio.checked, midi.checked)}>Add this project as a template</button>
            </div>
        </fieldset>
    );
}

/** A template by the name of its file, without folder and extension. */
function templateName(file: string): string {
    const base = file.split(/[\\/]/).pop() ?? file;
    return base.replace(/\.[^.]+$/, '') || file;
}
