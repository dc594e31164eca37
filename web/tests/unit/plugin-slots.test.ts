// Unit tests of the plug-in slot model: summaries, loads the page asked for, what became of them, and
// which editor windows are open.
import { describe, expect, it } from 'vitest';
import { PluginShortName, PluginSlotsModel, SlotCount } from '../../src/session/plugin-slots';

function Summary(trackId: string, changedSlot: number, occupied: Record<number, string>, bypassed: number[] = []) {
    const flags = Array.from({ length: SlotCount }, (_, i) => i in occupied);
    return {
        type: 'pluginSlotsChanged',
        trackId,
        changedSlot,
        occupied: flags,
        missing: Array(SlotCount).fill(false),
        bypassed: Array.from({ length: SlotCount }, (_, i) => bypassed.includes(i)),
        names: Array.from({ length: SlotCount }, (_, i) => occupied[i] ?? ''),
    };
}

describe('plug-in slots', () => {
    it('shows a requested load as loading until the plug-in arrives', () => {
        const m = new PluginSlotsModel();
        m.noteLoadRequested('t1', 2, '/home/x/.vst3/Gain.vst3');
        expect(m.rows('t1')[2]).toMatchObject({ status: 'loading', name: 'Gain' });
        m.apply(Summary('t1', 2, {}));
        expect(m.rows('t1')[2].status).toBe('loading');
        m.apply(Summary('t1', 2, { 2: 'QV Test Gain' }));
        expect(m.rows('t1')[2]).toMatchObject({ status: 'loaded', name: 'QV Test Gain', note: '' });
        m.apply(Summary('t1', 2, { 2: 'QV Test Gain' }, [2]));
        expect(m.rows('t1')[2].status).toBe('bypassed');
        expect(m.firstFreeSlot('t1')).toBe(0);
    });

    it('says when a load came to nothing or the chain rule refused it', () => {
        const m = new PluginSlotsModel();
        m.noteLoadRequested('t1', 5, '/x/Broken.vst3');
        m.apply(Summary('t1', 5, {}));
        m.apply(Summary('t1', 5, {}));
        expect(m.rows('t1')[5]).toMatchObject({ status: 'empty', note: 'Broken could not be loaded.' });

        m.noteLoadRequested('master', 0, '/x/Synth.vst3');
        const text = 'Plugin not loaded: the master bus only accepts audio effects, not VST instruments.';
        expect(m.apply({ type: 'infoMessage', trackId: 'master', code: 1001, text })).toBe(true);
        expect(m.rows('master')[0]).toMatchObject({ status: 'empty', note: text });
        // Other information is not about slots.
        expect(m.apply({ type: 'infoMessage', trackId: 'master', code: 7, text: 'x' })).toBe(false);
    });

    it('keeps each target apart and ignores summaries without a target', () => {
        const m = new PluginSlotsModel();
        m.apply(Summary('master', -1, { 0: 'A' }));
        m.apply(Summary('', -1, { 1: 'B' }));
        expect(m.rows('master')[0].name).toBe('A');
        expect(m.rows('t1')[0].status).toBe('empty');
        expect(PluginShortName('/a/b/Reverb Pro.vst3/')).toBe('Reverb Pro');
        expect(PluginShortName('native:eq')).toBe('native:eq');
    });

    it('shows the slots an answer to the slot request lists, with their kinds', () => {
        const m = new PluginSlotsModel();
        m.apply(Summary('master', -1, { 0: 'Stale' }));
        m.noteLoadRequested('master', 4, '/x/Gain.vst3');
        const slots = [
            { slot: 2, occupied: true, bypassed: true, missing: false, name: 'Gain', id: 'native:gain', type: 'NATIVE' },
            { slot: 4, occupied: true, bypassed: false, missing: false, name: 'QV Test Gain', id: '/x/Gain.vst3', type: 'VST3' },
            { slot: 6, occupied: false, bypassed: false, missing: true, name: '/gone/Old.vst3', id: '/gone/Old.vst3', type: '' },
            { slot: 40, occupied: true, name: 'out of range' },
            null,
        ];
        expect(m.applySlotList('master', slots)).toBe(true);
        const rows = m.rows('master');
        expect(rows[0].status).toBe('empty');
        expect(rows[2]).toMatchObject({ status: 'bypassed', name: 'Gain', kind: 'built-in' });
        expect(rows[4]).toMatchObject({ status: 'loaded', name: 'QV Test Gain', kind: 'VST 3', note: '' });
        expect(rows[6]).toMatchObject({ status: 'missing', name: '/gone/Old.vst3', kind: '' });
        // A later summary of the same plug-ins keeps their kinds; a slot that changed hands loses it.
        m.apply(Summary('master', 4, { 2: 'Gain', 4: 'Other' }, [2]));
        expect(m.rows('master')[2].kind).toBe('built-in');
        expect(m.rows('master')[4].kind).toBe('');
        expect(m.applySlotList('', slots)).toBe(false);
        expect(m.applySlotList('master', 'x')).toBe(false);
    });

    it('follows the editor window reports of occupied slots', () => {
        const m = new PluginSlotsModel();
        m.apply(Summary('t1', -1, { 3: 'QV Test Gain' }));
        expect(m.rows('t1')[3].editorOpen).toBe(false);
        expect(m.apply({ type: 'pluginWindowState', trackId: 't1', slot: 3, open: true })).toBe(true);
        expect(m.rows('t1')[3].editorOpen).toBe(true);
        // The same report again changes nothing; bad reports are ignored.
        expect(m.apply({ type: 'pluginWindowState', trackId: 't1', slot: 3, open: true })).toBe(false);
        for (const bad of [{ trackId: '', slot: 3 }, { trackId: 't1', slot: 32 }, { trackId: 't1', slot: '3' }]) {
            expect(m.apply({ type: 'pluginWindowState', open: true, ...bad })).toBe(false);
        }
        expect(m.apply({ type: 'pluginWindowState', trackId: 't1', slot: 3, open: false })).toBe(true);
        expect(m.rows('t1')[3].editorOpen).toBe(false);
        // Ejecting the plug-in forgets an open editor even before its close report arrives.
        m.apply({ type: 'pluginWindowState', trackId: 't1', slot: 3, open: true });
        m.apply(Summary('t1', 3, {}));
        m.apply(Summary('t1', 3, { 3: 'Other' }));
        expect(m.rows('t1')[3].editorOpen).toBe(false);
    });
});
