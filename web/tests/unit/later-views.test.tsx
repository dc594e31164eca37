// The views the page loads with their tab: the view once its script has come, and a note in its
// place when the script cannot be fetched, with the rest of the page untouched.
import { render } from 'solid-js/web';
import { describe, expect, it } from 'vitest';
import { Later } from '../../src/ui/views';

const Settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('a view loaded with its tab', () => {
    it.each([
        ['shows the view once its script has come', () => Promise.resolve((p: { word: string }) => <b class="loaded">{p.word}</b>), '.loaded', 'mixer'],
        ['leaves a note when its script cannot be fetched', () => Promise.reject(new Error('404')), '.view-not-loaded', 'could not be loaded'],
    ])('%s', async (_what, load, selector, text) => {
        const View = Later(load as () => Promise<(p: { word: string }) => HTMLElement>);
        const host = document.createElement('div');
        document.body.replaceChildren(host);
        const dispose = render(() => (
            <>
                <span class="neighbour">grid</span>
                <View word="mixer" />
            </>
        ), host);
        await Settled();
        await Settled();
        expect(host.querySelector(selector)?.textContent).toContain(text);
        expect(host.querySelector('.neighbour')?.textContent).toBe('grid');
        dispose();
    });
});
