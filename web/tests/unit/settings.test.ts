// The settings as the page keeps and changes them: values are held to the program's ranges before
// they are sent, one key at a time; the device document lists the chosen host's devices; a folder
// the program picked joins the plug-in list once; an imported click sound becomes the user sound; a
// cancelled import says nothing and a failed one says why; a MIDI port's routing and a channel pair
// change one entry of the stored lists; the last channel pair is not switched off.

import { describe, expect, it } from 'vitest';
import { Notices } from '../../src/app/notices';
import { AudioDevicesOf, ClampPreference, MidiRouteRows, PairStarts, PreferenceGroups, PreferenceNumberText, Settings, type PreferenceField } from '../../src/app/settings';
import { TrackChoiceLabels } from '../../src/ui/dom';
import { FakeRequester } from './fakes';

function Setup() {
    const link = new FakeRequester();
    const notices = new Notices();
    const settings = new Settings(link, notices);
    return { link, notices, settings };
}

const Field = (key: string): PreferenceField => {
    for (const g of PreferenceGroups) for (const f of g.fields) if (f.key === key) return f;
    throw new Error(key);
};

describe('the settings', () => {
    it.each([
        ['uiZoomPercent', 300, 200],
        ['uiZoomPercent', 10, 50],
        ['midiPressHoldInitialDelayMs', 612.6, 613],
        ['layerFadeMsMax', 0, 0.1],
        ['defaultGlobalMidiSwingRatio', Number.NaN, 0.5],
        ['bpmNoteChannel', -7, -1],
        ['metronomeOn', true, true],
        ['uiLanguage', 'ES', 'ES'],
    ])('holds %s = %s to %s', (key, value, held) => {
        expect(ClampPreference(Field(key), value)).toBe(held);
    });

    it('sends one key at a time and reads the preferences again', async () => {
        const { link, settings } = Setup();
        await settings.setPreference(Field('diagnosticLogLevel'), 9);
        expect(link.requests).toEqual([
            { type: 'setPreferences', fields: { diagnosticLogLevel: 3 } },
            { type: 'getPreferences', fields: {} },
        ]);
    });

    it('lists the devices of the chosen host, and sends only the device fields given', async () => {
        const doc = {
            type: 'audioMidiState',
            hosts: [{ name: 'ALSA' }, { name: 'JACK Audio Connection Kit' }],
            devicesByHost: { ALSA: { input: ['hw:0'], output: ['hw:0', 'hw:1'] }, 'JACK Audio Connection Kit': { input: ['system'], output: ['system'] } },
            selectedHost: 'JACK Audio Connection Kit',
            selectedOutputDevice: 'system',
            midiInputs: ['Keys'],
            midiOutputs: [],
        };
        expect(AudioDevicesOf(doc)).toMatchObject({ host: 'JACK Audio Connection Kit', inputs: ['system'], output: 'system', input: '', midiInputs: ['Keys'] });
        expect(AudioDevicesOf(doc, 'ALSA')).toMatchObject({ host: 'ALSA', outputs: ['hw:0', 'hw:1'] });
        expect(AudioDevicesOf(null).hosts).toEqual([]);
        const { link, settings } = Setup();
        await settings.setAudio({ framesPerBuffer: 128, host: '' });
        expect(link.requests[0]).toEqual({ type: 'setAudioMidiState', fields: { framesPerBuffer: 128 } });
        expect(link.requests.slice(1).map((r) => r.type).sort()).toEqual(['getAudioConfig', 'getAudioMidiState']);
    });

    it('adds a folder the program picked once, and removes it', async () => {
        const { link, settings } = Setup();
        settings.handle({ type: 'preferencesState', pluginDirectories: ['/plugins/a'] });
        settings.handle({ type: 'pluginDirectories:selected', directory: '/plugins/a' });
        settings.handle({ type: 'pluginDirectories:selected', directory: '/plugins/b' });
        await Promise.resolve();
        expect(link.requests[0]).toEqual({ type: 'setPreferences', fields: { pluginDirectories: ['/plugins/a', '/plugins/b'] } });
        link.requests.length = 0;
        await settings.removePluginFolder('/plugins/a');
        expect(link.requests[0]).toEqual({ type: 'setPreferences', fields: { pluginDirectories: [] } });
    });

    it('makes an imported sound the click, says nothing on cancel and why on failure', async () => {
        const { link, settings, notices } = Setup();
        link.answer = (type) =>
            type === 'metronome:importSound' ? { ok: true, type, reply: { type: 'ack', ok: true, displayName: 'Kick 01', soundId: 'USER' } } : { ok: true, type };
        await settings.importMetronomeSound();
        expect(link.requests[1]).toEqual({ type: 'setPreferences', fields: { metronomeSoundId: 'USER', metronomeUserSampleName: 'Kick 01' } });

        const pushed: string[] = [];
        const push = notices.push.bind(notices);
        notices.push = ((kind: Parameters<Notices['push']>[0], text: string) => {
            pushed.push(text);
            return push(kind, text);
        }) as Notices['push'];
        link.requests.length = 0;
        link.answer = (type) => ({ ok: false, type, reply: { type: 'ack', ok: false, cancelled: true } });
        await settings.importMetronomeSound();
        expect(link.requests.map((r) => r.type)).toEqual(['metronome:importSound']);
        expect(pushed).toEqual([]);
        link.answer = (type) => ({ ok: false, type, reply: { type: 'ack', ok: false, cancelled: false, error: 'No se pudo leer el archivo de claqueta.' } });
        await settings.importMetronomeSound();
        expect(pushed).toEqual(['The sound was not imported: No se pudo leer el archivo de claqueta.']);
    });

    it('lists connected ports and stored ones, and changes one use of one port', async () => {
        const stored = [{ name: 'Pads', track: false, sync: true, remote: false }];
        expect(MidiRouteRows(['Keys', 'Pads'], stored).map((r) => r.name)).toEqual(['Keys', 'Pads']);
        expect(MidiRouteRows([], stored)).toEqual(stored);
        const { link, settings } = Setup();
        settings.handle({ type: 'preferencesState', midiInputRouting: [{ name: 'Pads', track: false, sync: true, remote: false }, { name: '' }, 3] });
        await settings.setMidiRoute(false, 'Keys', 'track', true);
        expect(link.requests[0]).toEqual({
            type: 'setPreferences',
            fields: {
                midiInputRouting: [
                    { name: 'Pads', track: false, sync: true, remote: false },
                    { name: 'Keys', track: true, sync: false, remote: false },
                ],
            },
        });
        link.requests.length = 0;
        await settings.setMidiRoute(true, 'Clock out', 'sync', true);
        expect(link.requests[0].fields).toEqual({ midiOutputRouting: [{ name: 'Clock out', track: false, sync: true, remote: false }] });
    });

    it('switches one channel pair, sends all four lists, and keeps the last pair on', async () => {
        expect(PairStarts(5)).toEqual([0, 2]);
        const { link, settings, notices } = Setup();
        settings.handle({ type: 'audioConfig', enabledInputMonoPairs: [0], enabledInputStereoPairs: [], enabledOutputMonoPairs: [], enabledOutputStereoPairs: [2] });
        await settings.setChannelPair('enabledInputStereoPairs', 2, true);
        expect(link.requests[0]).toEqual({
            type: 'setAudioMidiState',
            fields: { enabledInputMonoPairs: [0], enabledInputStereoPairs: [2], enabledOutputMonoPairs: [], enabledOutputStereoPairs: [2] },
        });
        settings.handle({ type: 'audioConfig', enabledInputMonoPairs: [0], enabledInputStereoPairs: [], enabledOutputMonoPairs: [], enabledOutputStereoPairs: [] });
        link.requests.length = 0;
        const outcome = await settings.setChannelPair('enabledInputMonoPairs', 0, false);
        expect(outcome.ok).toBe(false);
        expect(link.requests).toEqual([]);
        expect(notices.current.length).toBeGreaterThan(0);
    });

    it('chooses the template of new sessions with its mode', async () => {
        const { link, settings } = Setup();
        await settings.setNewSessionStart('TEMPLATE', '/t/Live/Live.qvp');
        expect(link.requests[0]).toEqual({ type: 'setPreferences', fields: { initSongMode: 'TEMPLATE', templatePath: '/t/Live/Live.qvp' } });
        link.requests.length = 0;
        await settings.setNewSessionStart('EMPTY', '/t/Live/Live.qvp');
        expect(link.requests[0]).toEqual({ type: 'setPreferences', fields: { initSongMode: 'EMPTY' } });
    });
});

describe('numbers and names as the settings and lists show them', () => {
    it.each([
        [0.0001, 0.949999988079071, '0.95'],
        [0.0001, 0.9999, '0.9999'],
        [1, 100, '100'],
        [0.5, 1.25, '1.3'],
        [0.01, Number.NaN, ''],
        [0.01, 'x', ''],
    ] as const)('a value of a field of step %s shows %s as %s', (step, value, text) => {
        expect(PreferenceNumberText({ step }, value)).toBe(text);
    });

    it('names tracks by their names, and a shared or missing name with its column', () => {
        const tracks = [
            { ref: 't1', name: 'Bass' },
            { ref: 't2', name: 'Keys' },
            { ref: 't3', name: 'Keys' },
            { ref: 't4', name: '' },
        ];
        expect(TrackChoiceLabels(tracks).map((t) => t.label)).toEqual(['Bass', 'Keys (column 2)', 'Keys (column 3)', 'Track (column 4)']);
    });
});
