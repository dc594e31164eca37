// The plug-in browser's model: rows read from the preferences document (malformed ones left out),
// the search, type and vendor filters, a switch sent by path and followed by a fresh document, and a
// rescan whose last progress report brings the new list.

import { render } from 'solid-js/web';
import { describe, expect, it } from 'vitest';
import { Notices } from '../../src/app/notices';
import { FailedRows, FilterLibrary, LibraryRows, PluginLibrary, VendorsOf } from '../../src/app/plugin-library';
import { Settings } from '../../src/app/settings';
import type { InboundMessage } from '../../src/bridge/protocol';
import { PluginLibraryView } from '../../src/ui/PluginLibraryView';
import { FakeRequester } from './fakes';

const Rows = [
    { path: '/p/Gain.vst3', name: 'QV Test Gain', vendor: 'Quillvar tests', type: 'VST3', subcategories: ['Fx'], enabled: true, isSynth: false, audioInputCount: 1, audioOutputCount: 1 },
    { path: '/p/Synth.vst3', name: 'QV Test Synth', vendor: 'Quillvar tests', type: 'VST3', subcategories: ['Instrument'], enabled: false, isSynth: true, eventInputCount: 1 },
    { path: '/p/Verb.vst3', name: 'Big Verb', vendor: 'Acme', type: 'VST3', subcategories: ['Fx', 'Reverb'], isSynth: false },
    { name: 'no path' },
    'nonsense',
];

function Setup() {
    const link = new FakeRequester();
    const notices = new Notices();
    const settings = new Settings(link, notices);
    const library = new PluginLibrary(link, settings, notices);
    settings.handle({ type: 'preferencesState', plugins: Rows } as unknown as InboundMessage);
    return { link, notices, library, settings };
}

describe('the plug-in library', () => {
    it('reads the modules the scan could not take, with their reasons', () => {
        const { library, settings } = Setup();
        expect(library.failed).toEqual([]);
        settings.handle({
            type: 'preferencesState',
            plugins: Rows,
            pluginScanFailures: [{ path: '/p/Crash.vst3', name: 'Crash', reason: 'probe crashed (signal 11)' }, { path: '/p/X.vst3' }, { name: 'no path' }, 3],
        } as unknown as InboundMessage);
        expect(library.failed).toEqual([
            { path: '/p/Crash.vst3', name: 'Crash', reason: 'probe crashed (signal 11)' },
            { path: '/p/X.vst3', name: '/p/X.vst3', reason: '' },
        ]);
        expect(FailedRows(null)).toEqual([]);
    });

    it('reads the rows of the preferences document', () => {
        const rows = LibraryRows({ plugins: Rows } as never);
        expect(rows.map((r) => r.name)).toEqual(['QV Test Gain', 'QV Test Synth', 'Big Verb']);
        expect(rows[2].enabled).toBe(true);
        expect(rows[1].eventInputs).toBe(1);
        expect(LibraryRows({})).toEqual([]);
        expect(VendorsOf(rows)).toEqual(['Acme', 'Quillvar tests']);
    });

    it.each([
        [{ text: '', kind: 'all', vendor: '' }, ['QV Test Gain', 'QV Test Synth', 'Big Verb']],
        [{ text: 'qv', kind: 'all', vendor: '' }, ['QV Test Gain', 'QV Test Synth']],
        [{ text: 'reverb', kind: 'all', vendor: '' }, ['Big Verb']],
        [{ text: '', kind: 'instrument', vendor: '' }, ['QV Test Synth']],
        [{ text: '', kind: 'effect', vendor: 'Quillvar tests' }, ['QV Test Gain']],
        [{ text: 'test  gain', kind: 'effect', vendor: 'Acme' }, []],
    ] as const)('filters by %j', (filter, names) => {
        expect(FilterLibrary(LibraryRows({ plugins: Rows } as never), filter).map((p) => p.name)).toEqual(names);
    });

    it('sends a switch by path and reads the document again', async () => {
        const { link, library } = Setup();
        expect(library.hasLibrary).toBe(true);
        await library.setEnabled(library.plugins[0], false);
        expect(link.requests.map((r) => r.type)).toEqual(['setPreferences', 'getPreferences']);
        expect(link.requests[0].fields).toEqual({ plugins: [{ path: '/p/Gain.vst3', name: 'QV Test Gain', enabled: false }] });
    });

    it('says when the program refuses a rescan, and follows one to its end', async () => {
        const { link, notices, library } = Setup();
        link.answer = (type) => (type === 'pluginLibrary:rescan' ? { ok: false, type, code: 'pluginLibraryUnavailable' } : { ok: true, type });
        await library.rescan();
        expect(notices.current.map((n) => n.text)).toEqual(['The plug-in folders were not scanned (pluginLibraryUnavailable).']);

        link.answer = (type) =>
            type === 'pluginLibrary:rescan'
                ? { ok: true, type, reply: { type: 'ack', scanning: true, current: 0, total: 0, percent: -1, status: 'Enumerating plugin files' } as InboundMessage }
                : { ok: true, type };
        let changes = 0;
        library.subscribe(() => ++changes);
        await library.rescan();
        expect(library.progress).toMatchObject({ scanning: true, percent: -1 });
        library.handle({ type: 'pluginLibrary:scanProgress', scanning: true, current: 1, total: 4, percent: 25, status: 'Scanning plugins', detail: '/p/Gain.vst3' } as InboundMessage);
        expect(library.progress).toMatchObject({ current: 1, total: 4, percent: 25, detail: '/p/Gain.vst3' });
        expect(link.last().type).toBe('pluginLibrary:rescan');
        library.handle({ type: 'pluginLibrary:scanProgress', scanning: false, current: 4, total: 4, percent: 100, status: 'Scan complete' } as InboundMessage);
        expect(link.last().type).toBe('getPreferences');
        expect(changes).toBe(3);
    });

    it('shows the scan bar unmeasured, measured and unmeasured again as the reports come', () => {
        const { library } = Setup();
        const host = document.createElement('div');
        document.body.replaceChildren(host);
        const dispose = render(() => PluginLibraryView({ library }), host);
        const bar = () => host.querySelector<HTMLProgressElement>('progress[aria-label="Plug-in scan progress"]');
        for (const percent of [-1, 25, -1, 50]) {
            library.handle({ type: 'pluginLibrary:scanProgress', scanning: true, current: 1, total: 4, percent, status: 'Scanning plugins' } as InboundMessage);
            if (percent < 0) {
                expect(bar()?.hasAttribute('value')).toBe(false);
            } else {
                expect(bar()?.value).toBe(percent);
            }
        }
        dispose();
    });
});
