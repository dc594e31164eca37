// Benchmark: the layer inspector with 64 layers in one cell, in headless Chromium against the mock
// or the real program (QUILLVAR_BIN). The cell's layer records and each layer's peaks are handed to
// the page as the program would send them, so the figures are the page's own: how long the 64
// panels take to show and to draw their waveforms, and the frame times while the page sits idle
// and while the program republishes the cell's records twenty times a second (a setting moving on
// one layer, as a drag or a controller does). The figures are printed and written to
// bench-layer-inspector.json; nothing here fails on a time, only on a page that does not work.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { haveChromium, resultsDir } from './harness';
import { UseProgramPage } from './program-page';
import { Wait, type Frame } from './wire';

const Layers = 64;
const Pairs = 1024;
const Frames = 441000;
const MeasureMs = 3000;
const RecordEveryMs = 50;

function LayerRecord(id: number, volume: number): Frame {
    return { type: 'layer', id, name: `Layer_${id}`, clipId: id, clipName: `loop${id}.wav`, clipChannels: 2, durationSec: Frames, volume, pan: 0, gain: 1, startPoint: 0, endPoint: Frames - 1, playStartPoint: 0, startMode: 0, playMode: 1, reverseSyncMode: 0, useSelection: false, waveformZoomX: 1, waveformViewCenter: 0.5 };
}

function Peaks(seed: number): number[] {
    const out: number[] = [];
    for (let i = 0; i < Pairs; i++) {
        const v = Math.abs(Math.sin((i + seed * 7) / 13)) * 0.9;
        out.push(-v, v);
    }
    return out;
}

/** Frame intervals from animation frames over `ms`, measured inside the page. */
function FrameTimes(page: Page, ms: number): Promise<number[]> {
    return page.evaluate(
        (span) =>
            new Promise<number[]>((resolve) => {
                const times: number[] = [];
                let last = -1;
                const end = performance.now() + span;
                const step = (now: number) => {
                    if (last >= 0) times.push(now - last);
                    last = now;
                    if (now < end) requestAnimationFrame(step);
                    else resolve(times);
                };
                requestAnimationFrame(step);
            }),
        ms,
    );
}

function Summary(times: number[]) {
    const sorted = [...times].sort((a, b) => a - b);
    const at = (q: number) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN);
    const mean = sorted.reduce((a, b) => a + b, 0) / Math.max(1, sorted.length);
    return { frames: sorted.length, meanMs: mean, p50Ms: at(0.5), p95Ms: at(0.95), maxMs: sorted.at(-1) ?? NaN, over33Ms: sorted.filter((t) => t > 33.4).length };
}

const Line = (s: ReturnType<typeof Summary>) => `${s.frames} frames, mean ${s.meanMs.toFixed(1)} ms, median ${s.p50Ms.toFixed(1)}, 95th ${s.p95Ms.toFixed(1)}, max ${s.maxMs.toFixed(1)}, ${s.over33Ms} over 33 ms`;

describe.skipIf(!haveChromium)('a cell of 64 layers in the inspector (benchmark)', () => {
    const session = UseProgramPage();

    it('shows and draws the layers, and keeps its frames while the records change', async () => {
        const { target, page, wire, pageErrors: errors } = session;
        const track = (wire.lastSession().tracks as { id: string; internalTrackId: number }[])[0];
        // The program's own records of the startup cells come first: the cell's records of the
        // test must not be replaced by them.
        for (let seen = -1, quietSince = Date.now(); Date.now() - quietSince < 1000; ) {
            const now = wire.of('sceneLayersChanged').length;
            if (now !== seen) [seen, quietSince] = [now, Date.now()];
            await page.waitForTimeout(50);
        }
        const records = (moving: number) => Array.from({ length: Layers }, (_, i) => LayerRecord(i + 1, i === 0 ? moving : 0.7));
        wire.toPage({ type: 'sceneLayersChanged', trackId: track.id, sceneId: 'sc1', mode: 'Multi', layers: records(0.7) });

        await page.getByRole('tab', { name: 'Layers' }).click();
        const view = page.locator('#view-layers');
        await view.getByLabel('Track', { exact: true }).selectOption({ index: 0 });
        const shown0 = Date.now();
        await view.getByRole('button', { name: 'Show layers' }).click();
        await page.waitForFunction((n) => document.querySelectorAll('#view-layers [data-testid="layer-panel"]').length === n, Layers, Wait);
        const panelsMs = Date.now() - shown0;

        const drawn0 = Date.now();
        for (let id = 1; id <= Layers; id++) {
            wire.toPage({ type: 'layerWaveform', trackId: String(track.internalTrackId), sceneId: 'sc1', layerId: String(id), totalFrames: Frames, sampleRate: 44100, channels: 2, rangeStartFrame: 0, rangeEndFrame: Frames, peaksL: Peaks(id), peaksR: Peaks(id + 1) });
        }
        await page.waitForFunction((n) => [...document.querySelectorAll('#view-layers canvas[data-testid="layer-waveform"]')].filter((c) => Number(c.getAttribute('data-points')) > 0).length === n, Layers, Wait);
        const waveformsMs = Date.now() - drawn0;
        const draws = () => page.evaluate(() => [...document.querySelectorAll('#view-layers canvas[data-testid="layer-waveform"]')].reduce((n, c) => n + Number((c as HTMLCanvasElement).dataset.draws ?? '0'), 0));

        await page.waitForTimeout(500);
        const idle = Summary(await FrameTimes(page, MeasureMs));

        const drawsBefore = await draws();
        let moving = 0.7;
        const pushing = setInterval(() => {
            moving = moving >= 1.9 ? 0.1 : moving + 0.01;
            wire.toPage({ type: 'sceneLayersChanged', trackId: track.id, sceneId: 'sc1', mode: 'Multi', layers: records(Number(moving.toFixed(2))) });
        }, RecordEveryMs);
        let changing: ReturnType<typeof Summary>;
        try {
            changing = Summary(await FrameTimes(page, MeasureMs));
        } finally {
            clearInterval(pushing);
        }
        const redraws = (await draws()) - drawsBefore;
        // The moving setting reached its field.
        const shown = Number(await view.locator('[data-testid="layer-panel"]').first().getByLabel('Volume', { exact: true }).inputValue());
        expect(Math.abs(shown - Number(moving.toFixed(2)))).toBeLessThan(0.05);

        const figures = { target: target.kind, layers: Layers, pairsPerChannel: Pairs, panelsShownMs: panelsMs, waveformsDrawnMs: waveformsMs, idle, recordsEvery50Ms: { ...changing, waveformRedraws: redraws } };
        mkdirSync(resultsDir, { recursive: true });
        writeFileSync(path.join(resultsDir, 'bench-layer-inspector.json'), JSON.stringify(figures, null, 2));
        console.log(
            [
                `benchmark, layer inspector with ${Layers} layers in a cell against the ${target.kind}:`,
                `  panels shown ${panelsMs} ms after the choice; ${Layers} waveforms drawn ${waveformsMs} ms after their peaks were sent`,
                `  idle: ${Line(idle)}`,
                `  records every ${RecordEveryMs} ms: ${Line(changing)}; ${redraws} waveform redraws`,
            ].join('\n'),
        );
        await page.screenshot({ path: path.join(resultsDir, 'layer-inspector-64.png') });
        expect(errors).toEqual([]);
    }, 120000);
});
