// The settings the performer sets up from the page: the preferences (read with "getPreferences",
// changed key by key with "setPreferences"), the audio and MIDI devices ("getAudioMidiState",
// "getAudioConfig", "setAudioMidiState"), the plug-in folders and the user click sound (picked on the
// program's machine through its dialogs), and the diagnostic log. Page main thread; framework-free.
//
// Like the rest of the page, nothing here changes optimistically: after a change the program's own
// documents are read again and shown.

import type { RequestOutcome } from '../bridge/connection';
import type { InboundMessage, Json, JsonObject } from '../bridge/protocol';
import type { Requester } from './actions';
import { ExportReplyTimeoutMs } from './actions';
import type { Notices } from './notices';

/** One preference the settings view offers, with the range the program holds it to. */
export type PreferenceField =
    | { key: string; label: string; kind: 'bool' }
    | { key: string; label: string; kind: 'int' | 'number'; min: number; max: number; step: number }
    | { key: string; label: string; kind: 'choice'; options: readonly { value: string | number; label: string }[] };

export interface PreferenceGroup {
    title: string;
    fields: readonly PreferenceField[];
}

const OnOff = (key: string, label: string): PreferenceField => ({ key, label, kind: 'bool' });
const Int = (key: string, label: string, min: number, max: number, step = 1): PreferenceField => ({ key, label, kind: 'int', min, max, step });
const Num = (key: string, label: string, min: number, max: number, step: number): PreferenceField => ({ key, label, kind: 'number', min, max, step });
const Pick = (key: string, label: string, options: readonly (readonly [string | number, string])[]): PreferenceField => ({
    key,
    label,
    kind: 'choice',
    options: options.map(([value, text]) => ({ value, label: text })),
});

/** A setting of a few numbered modes, shown by number. */
const Steps = (key: string, label: string, count: number): PreferenceField => Pick(key, label, Array.from({ length: count }, (_, i) => [i, String(i)] as const));

export const MetronomeSounds = ['ORIGINAL', 'BRIGHT', 'WOOD_SOFT', 'GRAVE_TICK', 'RIM_SECO', 'BEEP_DIGITAL', 'HIHAT', 'LOFI', 'PULSE_ANALOG', 'USER'] as const;
export const Themes = ['CLASSIC_DARK', 'BLUE_STEEL', 'WARM_GRAPHITE', 'FOREST_NIGHT', 'MIDNIGHT_VIOLET', 'CRIMSON_CARBON', 'SLATE_TEAL', 'ARCTIC_STONE'] as const;

/** The preferences by group, with the ranges the program clamps them to. */
export const PreferenceGroups: readonly PreferenceGroup[] = [
    {
        title: 'Metronome',
        fields: [
            OnOff('metronomeOn', 'Metronome on'),
            Pick('metronomeSoundId', 'Click sound', MetronomeSounds.map((s) => [s, s === 'USER' ? 'Imported sound' : s.replace(/_/g, ' ').toLowerCase()] as const)),
            OnOff('metronomeRouteToPfl', 'Click to the PFL bus'),
        ],
    },
    {
        title: 'Recording',
        fields: [
            OnOff('selectTrack', 'Select the track of a launched cell'),
            Pick('armBehavior', 'Arming', [['MANUAL', 'Manual'], ['EXCLUSIVE', 'Exclusive'], ['FOLLOW_SELECTION', 'Follows the selection']]),
            OnOff('startRecordingOnSceneLaunch', 'A scene launch starts recording'),
            OnOff('startRecordingOnSceneLaunchIfArmed', '… only on armed tracks'),
            OnOff('startRecordingOnSceneLaunchOnlyIfNextCellEmpty', '… only into empty cells'),
            OnOff('startRecordingOnSceneLaunchWhileRecording', '… also while recording'),
            OnOff('autoOverdubStartRecordingOnEnable', 'Auto-overdub starts recording'),
            OnOff('autoOverdubStopRecordingOnDisable', 'Auto-overdub off stops recording'),
            OnOff('stopButtonPausesFirst', 'The stop button pauses first'),
            OnOff('playLockRetriggerOnOwnSceneLaunch', 'A play-locked track restarts with its own scene'),
            Steps('qRandomLayerSavePolicy', 'Random-layer save policy', 3),
            Int('qRandomLayerSaveFeedbackThresholdPercent', 'Feedback threshold (%)', 0, 100),
            OnOff('defaultTrackLayersRandomPanning', 'New layers pan at random'),
            Pick('internalAudioSaveFormat', 'Saved audio format', [['WAV_FLOAT_32', '32-bit float WAV'], ['WAV_PCM_16', '16-bit WAV']]),
        ],
    },
    {
        title: 'Monitoring and master',
        fields: [
            OnOff('masterSoftLimiterEnabled', 'Soft limiter at start'),
            Num('masterSoftLimiterThreshold', 'Limiter threshold at start', 0, 0.9999, 0.0001),
            Num('masterSoftLimiterCeiling', 'Limiter ceiling at start', 0, 0.9999, 0.0001),
            OnOff('pflMutesTrack', 'PFL mutes the track'),
            Steps('defaultTrackMonitorStyle', 'Monitoring style of new tracks', 3),
            Steps('monMixCurve', 'Monitor mix curve', 3),
            OnOff('monitorAutoIndependentOfArm', 'Auto monitoring without arming'),
            OnOff('returnTracksRequireFxToPassAudio', 'Return tracks pass audio only through effects'),
        ],
    },
    {
        title: 'Layer fades',
        fields: [
            Pick('layerFadeInDefaultMode', 'Fade-in in', [['MS', 'milliseconds'], ['PERCENT', 'percent']]),
            Pick('layerFadeOutDefaultMode', 'Fade-out in', [['MS', 'milliseconds'], ['PERCENT', 'percent']]),
            Num('layerFadeMsMax', 'Longest fade (ms)', 0.1, 1000, 0.1),
            Num('layerFadeInMs', 'Fade-in (ms)', 0, 1000, 0.1),
            Num('layerFadeOutMs', 'Fade-out (ms)', 0, 1000, 0.1),
            Int('layerFadeInPercent', 'Fade-in (%)', 0, 100),
            Int('layerFadeOutPercent', 'Fade-out (%)', 0, 100),
        ],
    },
    {
        title: 'MIDI',
        fields: [
            OnOff('midiPressHoldAccelerationEnabled', 'Held buttons repeat faster'),
            Int('midiPressHoldInitialDelayMs', 'Repeat after (ms)', 200, 1000),
            Int('midiPressHoldRepeatIntervalMs', 'Repeat every (ms)', 75, 400),
            Int('midiPressHoldAccelerationStartMs', 'Speed up after (ms)', 750, 3000),
            Int('midiPressHoldFastestRepeatMs', 'Fastest repeat (ms)', 25, 150),
            Steps('bpmNoteMode', 'Tempo from notes (0 off)', 3),
            Int('bpmNoteRoot', 'Tempo note root', 0, 127),
            Int('bpmNoteChannel', 'Tempo note channel (-1 any)', -1, 15),
            Num('defaultEmptyMidiLayerBars', 'Bars of a new MIDI layer', 1, 128, 1),
            Num('defaultGlobalMidiSwingRatio', 'Swing ratio', 0.5, 0.75, 0.01),
            Steps('defaultGlobalMidiSwingResolution', 'Swing resolution', 3),
        ],
    },
    {
        title: 'Page',
        fields: [
            Int('uiZoomPercent', 'Zoom (%)', 50, 200, 10),
            Pick('uiLanguage', 'Language of the program’s dialogs', [['EN', 'English'], ['ES', 'Español']]),
            Pick('uiTheme', 'Theme', Themes.map((t) => [t, t.replace(/_/g, ' ').toLowerCase()] as const)),
            Pick('chainDirection', 'Scene chain direction', [['LTR', 'Left to right'], ['RTL', 'Right to left']]),
            OnOff('allowMultipleAppInstances', 'Allow more than one program'),
        ],
    },
    {
        title: 'Diagnostics',
        fields: [OnOff('diagnosticLoggingEnabled', 'Write the diagnostic log'), Int('diagnosticLogLevel', 'Log detail', 1, 3)],
    },
];

/** Rates and block sizes offered for the audio device. */
export const SampleRates = [44100, 48000, 88200, 96000] as const;
export const BlockSizes = [32, 64, 128, 256, 512, 1024, 2048] as const;

/** A value as the program would hold it: numbers clamped to the field's range, whole for integers. */
export function ClampPreference(field: PreferenceField, value: Json): Json {
    if (field.kind !== 'int' && field.kind !== 'number') return value;
    const n = typeof value === 'number' ? value : Number(value);
    if (!Number.isFinite(n)) return field.min;
    const held = Math.min(field.max, Math.max(field.min, n));
    return field.kind === 'int' ? Math.round(held) : held;
}

export interface AudioDevices {
    hosts: string[];
    inputs: string[];
    outputs: string[];
    host: string;
    input: string;
    output: string;
    midiInputs: string[];
    midiOutputs: string[];
    midiInput: string;
    midiOutput: string;
}

const Texts = (v: Json | undefined): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const Text = (v: Json | undefined): string => (typeof v === 'string' ? v : '');

/** The devices of the "audioMidiState" document; `host` chooses whose devices are listed. */
export function AudioDevicesOf(doc: JsonObject | null, host?: string): AudioDevices {
    const hosts = Array.isArray(doc?.hosts) ? doc.hosts.map((h) => (h && typeof h === 'object' && !Array.isArray(h) ? Text(h.name) : '')).filter((n) => n) : [];
    const chosen = host ?? Text(doc?.selectedHost);
    const byHost = doc?.devicesByHost && typeof doc.devicesByHost === 'object' && !Array.isArray(doc.devicesByHost) ? doc.devicesByHost[chosen] : undefined;
    const lists = byHost && typeof byHost === 'object' && !Array.isArray(byHost) ? byHost : {};
    return {
        hosts,
        inputs: Texts(lists.input),
        outputs: Texts(lists.output),
        host: chosen,
        input: Text(doc?.selectedInputDevice),
        output: Text(doc?.selectedOutputDevice),
        midiInputs: Texts(doc?.midiInputs),
        midiOutputs: Texts(doc?.midiOutputs),
        midiInput: Text(doc?.selectedMidiInput),
        midiOutput: Text(doc?.selectedMidiOutput),
    };
}

/** How a MIDI port is used: notes to tracks, clock sync, remote control of the program. */
export interface MidiRoute {
    name: string;
    track: boolean;
    sync: boolean;
    remote: boolean;
}
export type MidiRouteUse = 'track' | 'sync' | 'remote';
export const MidiRouteUses: readonly { use: MidiRouteUse; label: string }[] = [
    { use: 'track', label: 'Tracks' },
    { use: 'sync', label: 'Sync' },
    { use: 'remote', label: 'Remote' },
];

/** A routing list as the program stores it: named entries with three flags. */
export function MidiRoutesOf(list: Json | undefined): MidiRoute[] {
    if (!Array.isArray(list)) return [];
    const routes: MidiRoute[] = [];
    for (const e of list) {
        if (!e || typeof e !== 'object' || Array.isArray(e) || typeof e.name !== 'string' || !e.name) continue;
        routes.push({ name: e.name, track: e.track === true, sync: e.sync === true, remote: e.remote === true });
    }
    return routes;
}

/**
 * The rows of the routing editor: every port the program sees, then stored entries of ports that are
 * not connected now (so a port unplugged for a while keeps its routing and can still be changed).
 */
export function MidiRouteRows(ports: readonly string[], stored: readonly MidiRoute[]): MidiRoute[] {
    const byName = new Map(stored.map((r) => [r.name, r]));
    const rows = ports.map((name) => byName.get(name) ?? { name, track: false, sync: false, remote: false });
    for (const r of stored) if (!ports.includes(r.name)) rows.push(r);
    return rows;
}

/** The routing list with one use of one port changed; the other entries stay as stored. */
export function WithMidiRoute(stored: readonly MidiRoute[], name: string, use: MidiRouteUse, on: boolean): MidiRoute[] {
    const list = stored.map((r) => ({ ...r }));
    let entry = list.find((r) => r.name === name);
    if (!entry) {
        entry = { name, track: false, sync: false, remote: false };
        list.push(entry);
    }
    entry[use] = on;
    return list;
}

/** The four lists of enabled channel pairs: each entry is the first channel (from 0) of a pair. */
export const ChannelPairKeys = ['enabledInputMonoPairs', 'enabledInputStereoPairs', 'enabledOutputMonoPairs', 'enabledOutputStereoPairs'] as const;
export type ChannelPairKey = (typeof ChannelPairKeys)[number];
export type ChannelPairs = Record<ChannelPairKey, number[]>;

const Ints = (v: Json | undefined): number[] => (Array.isArray(v) ? v.filter((x): x is number => typeof x === 'number' && Number.isInteger(x) && x >= 0) : []);

export function ChannelPairsOf(config: JsonObject | null): ChannelPairs {
    return {
        enabledInputMonoPairs: Ints(config?.enabledInputMonoPairs),
        enabledInputStereoPairs: Ints(config?.enabledInputStereoPairs),
        enabledOutputMonoPairs: Ints(config?.enabledOutputMonoPairs),
        enabledOutputStereoPairs: Ints(config?.enabledOutputStereoPairs),
    };
}

/** The first channels of the pairs a device of `channels` channels offers: 0, 2, 4 … */
export function PairStarts(channels: number): number[] {
    const starts: number[] = [];
    for (let c = 0; c + 1 < channels; c += 2) starts.push(c);
    return starts;
}

/** The lists with one pair switched on or off, sorted. */
export function WithChannelPair(pairs: ChannelPairs, key: ChannelPairKey, first: number, on: boolean): ChannelPairs {
    const list = pairs[key].filter((c) => c !== first);
    if (on) list.push(first);
    list.sort((a, b) => a - b);
    return { ...pairs, [key]: list };
}

/** How a new session starts, as the preferences name it. */
export const NewSessionModes = [
    ['EMPTY', 'Empty'],
    ['TEMPLATE', 'From a template'],
    ['CUSTOM', 'With the track layout set here'],
] as const;

export interface SettingsState {
    preferences: JsonObject | null;
    /** The last "projectTemplates:state". */
    templates: JsonObject | null;
    audioMidi: JsonObject | null;
    audioConfig: JsonObject | null;
    /** The last diagnostic log path the program opened, or why it could not. */
    logNote: string;
}

export class Settings {
    private state: SettingsState = { preferences: null, templates: null, audioMidi: null, audioConfig: null, logNote: '' };
    private readonly listeners = new Set<(s: SettingsState) => void>();

    constructor(
        private readonly link: Requester,
        private readonly notices: Notices,
    ) {}

    get current(): SettingsState {
        return this.state;
    }

    subscribe(listener: (s: SettingsState) => void): () => void {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    }

    /** The program's documents, and a folder it picked for the plug-in list. */
    handle(message: InboundMessage): void {
        if (message.type === 'preferencesState') this.set({ preferences: message });
        else if (message.type === 'projectTemplates:state') this.set({ templates: message });
        else if (message.type === 'audioMidiState') this.set({ audioMidi: message });
        else if (message.type === 'audioConfig') this.set({ audioConfig: message });
        else if (message.type === 'pluginDirectories:selected' && typeof message.directory === 'string') void this.addPluginFolder(message.directory);
    }

    /** Reads every document again. */
    async refresh(): Promise<void> {
        await Promise.all([this.link.request('getPreferences'), this.link.request('getAudioMidiState'), this.link.request('getAudioConfig'), this.link.request('projectTemplates:refresh')]);
    }

    async setPreference(field: PreferenceField, value: Json): Promise<RequestOutcome> {
        const outcome = await this.link.request('setPreferences', { [field.key]: ClampPreference(field, value) });
        if (!outcome.ok) this.notices.push('refusal', `The program did not take the setting “${field.label}” (${outcome.code || 'refused'}).`);
        await this.link.request('getPreferences');
        return outcome;
    }

    /**
     * A device change: the program applies it on its engine and goes back to the previous setup when
     * the new one fails (and says so); the documents are read again either way.
     */
    async setAudio(change: { host?: string; inputDevice?: string; outputDevice?: string; midiInput?: string; midiOutput?: string; sampleRate?: number; framesPerBuffer?: number }): Promise<RequestOutcome> {
        const fields: JsonObject = {};
        for (const [key, value] of Object.entries(change)) if (value !== undefined && value !== '') fields[key] = value;
        const outcome = await this.link.request('setAudioMidiState', fields);
        if (!outcome.ok) this.notices.push('refusal', `The audio setup was not changed (${outcome.code || 'refused'}).`);
        await Promise.all([this.link.request('getAudioMidiState'), this.link.request('getAudioConfig')]);
        return outcome;
    }

    /** The stored routing list of the inputs or the outputs. */
    midiRoutes(output: boolean): MidiRoute[] {
        return MidiRoutesOf(this.state.preferences?.[output ? 'midiOutputRouting' : 'midiInputRouting']);
    }

    /**
     * Switches one use of one MIDI port. The whole list goes to the program, which reopens its ports
     * from it; the preferences and the port document are read again to show what it holds.
     */
    async setMidiRoute(output: boolean, name: string, use: MidiRouteUse, on: boolean): Promise<RequestOutcome> {
        const key = output ? 'midiOutputRouting' : 'midiInputRouting';
        const list = WithMidiRoute(this.midiRoutes(output), name, use, on);
        const outcome = await this.link.request('setPreferences', { [key]: list.map((r) => ({ ...r })) });
        if (!outcome.ok) this.notices.push('refusal', `The MIDI routing of ${name} was not changed (${outcome.code || 'refused'}).`);
        await Promise.all([this.link.request('getPreferences'), this.link.request('getAudioMidiState')]);
        return outcome;
    }

    /**
     * Switches one channel pair of the audio device. All four lists are sent (the program takes a
     * request that holds only empty lists as no change), and the engine restarts its stream with them.
     */
    async setChannelPair(key: ChannelPairKey, first: number, on: boolean): Promise<RequestOutcome> {
        const pairs = WithChannelPair(ChannelPairsOf(this.state.audioConfig), key, first, on);
        if (ChannelPairKeys.every((k) => pairs[k].length === 0)) {
            this.notices.push('refusal', 'At least one channel pair stays on.');
            return { ok: false, type: 'setAudioMidiState', code: 'noChannelPair' };
        }
        const outcome = await this.link.request('setAudioMidiState', { ...pairs });
        if (!outcome.ok) this.notices.push('refusal', `The audio channels were not changed (${outcome.code || 'refused'}).`);
        await Promise.all([this.link.request('getAudioMidiState'), this.link.request('getAudioConfig')]);
        return outcome;
    }

    /** How the next new session starts; a template mode also names the template. */
    async setNewSessionStart(mode: string, template?: string): Promise<RequestOutcome> {
        const fields: JsonObject = { initSongMode: mode };
        if (mode === 'TEMPLATE' && template) fields.templatePath = template;
        const outcome = await this.link.request('setPreferences', fields);
        if (!outcome.ok) this.notices.push('refusal', `New sessions still start as before (${outcome.code || 'refused'}).`);
        await this.link.request('getPreferences');
        return outcome;
    }

    /** Starts a new session as the preferences say; the program asks first when work would be lost. */
    newSession(): Promise<RequestOutcome> {
        return this.link.request('newProject', {}, ExportReplyTimeoutMs);
    }

    pluginFolders(): string[] {
        return Texts(this.state.preferences?.pluginDirectories);
    }

    /** Asks the program to show its folder picker; a chosen folder comes back as its own message. */
    browsePluginFolder(): void {
        void this.link.request('pluginDirectories:browse', {}, ExportReplyTimeoutMs);
    }

    async addPluginFolder(folder: string): Promise<void> {
        const folders = this.pluginFolders();
        if (folders.includes(folder)) return;
        await this.link.request('setPreferences', { pluginDirectories: [...folders, folder] });
        await this.link.request('getPreferences');
    }

    async removePluginFolder(folder: string): Promise<void> {
        await this.link.request('setPreferences', { pluginDirectories: this.pluginFolders().filter((f) => f !== folder) });
        await this.link.request('getPreferences');
    }

    /** Picks an audio file on the program's machine and makes it the click sound. */
    async importMetronomeSound(): Promise<RequestOutcome> {
        const outcome = await this.link.request('metronome:importSound', {}, ExportReplyTimeoutMs);
        const reply = outcome.reply;
        if (outcome.ok && reply) {
            await this.link.request('setPreferences', { metronomeSoundId: 'USER', metronomeUserSampleName: Text(reply.displayName) });
            await this.link.request('getPreferences');
        } else if (reply?.cancelled !== true) {
            this.notices.push('refusal', `The sound was not imported: ${(Text(reply?.error) || outcome.code || 'refused').replace(/\.$/, '')}.`);
        }
        return outcome;
    }

    templateFiles(): string[] {
        return Texts(this.state.templates?.projectTemplates ?? this.state.preferences?.projectTemplates);
    }

    /** Saves the project (asking for a file when it has none) and copies it as a new template. */
    async addTemplate(name: string, includeAudioClips: boolean, includeMidiClips: boolean): Promise<RequestOutcome> {
        const outcome = await this.link.request('projectTemplates:addCurrent', { templateName: name, includeAudioClips, includeMidiClips }, ExportReplyTimeoutMs);
        // A file dialog the user cancelled needs no notice.
        if (!outcome.ok && outcome.reply?.cancelled !== true) {
            const why = Text(outcome.reply?.error) === 'nameTooLong' ? ': the name is too long for a file name' : '';
            this.notices.push('refusal', `The project was not added as a template${why}.`);
        }
        return outcome;
    }

    chooseTemplateFolder(): void {
        void this.link.request('projectTemplates:directory:browse', {}, ExportReplyTimeoutMs);
    }

    refreshTemplates(): Promise<RequestOutcome> {
        return this.link.request('projectTemplates:refresh');
    }

    removeTemplate(index: number): Promise<RequestOutcome> {
        return this.link.request('projectTemplates:remove', { templateIndex: index });
    }

    async openLog(what: 'directory' | 'file'): Promise<RequestOutcome> {
        const outcome = await this.link.request(what === 'file' ? 'diagnosticLog:openFile' : 'diagnosticLog:openDirectory');
        const path = Text(outcome.reply?.path);
        this.set({ logNote: outcome.ok ? `Opened ${path}` : `Could not open ${path || 'the log'}` });
        return outcome;
    }

    private set(change: Partial<SettingsState>): void {
        this.state = { ...this.state, ...change };
        for (const listener of this.listeners) listener(this.state);
    }
}

/**
 * A number preference as its field shows it: to the field's step, without trailing zeros. The
 * program keeps some of them as 32-bit floats, so 0.95 arrives as 0.949999988079071.
 */
export function PreferenceNumberText(field: { step: number }, value: unknown): string {
    if (typeof value !== 'number' || !Number.isFinite(value)) return '';
    const step = String(field.step);
    const decimals = step.includes('.') ? step.length - step.indexOf('.') - 1 : 0;
    return String(Number(value.toFixed(Math.min(decimals, 10))));
}
