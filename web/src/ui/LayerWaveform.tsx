// One layer's waveform on a canvas, with its play range shaded. Page main thread.
//
// Drawing runs only when the peaks, the play range or the size change: the effect reads nothing
// else, so a parameter edit elsewhere in the inspector does not redraw every waveform.

import { createEffect } from 'solid-js';
import { PeakColumns, PlayRange, type Waveform } from '../app/layer-inspector';

export function LayerWaveform(props: { waveform: Waveform | null; startPoint: number; endPoint: number; width: number; height: number; label: string }) {
    let canvas: HTMLCanvasElement | undefined;
    createEffect(() => {
        const w = props.waveform;
        const width = props.width;
        const height = props.height;
        const range = PlayRange(props.startPoint, props.endPoint);
        const g = canvas?.getContext('2d');
        if (!canvas || !g) return;
        canvas.dataset.draws = String(Number(canvas.dataset.draws ?? '0') + 1);
        g.clearRect(0, 0, width, height);
        g.fillStyle = 'rgba(255,255,255,0.08)';
        g.fillRect(range.from * width, 0, (range.to - range.from) * width, height);
        if (!w) return;
        const channels = w.peaksR.length ? [w.peaksL, w.peaksR] : [w.peaksL];
        const band = height / channels.length;
        g.fillStyle = '#6cb6ff';
        channels.forEach((peaks, c) => {
            const mid = band * c + band / 2;
            PeakColumns(peaks, width).forEach((col, x) => {
                const top = mid - col.max * (band / 2);
                const bottom = mid - col.min * (band / 2);
                g.fillRect(x, top, 1, Math.max(1, bottom - top));
            });
        });
        g.fillStyle = '#ffcc00';
        g.fillRect(Math.round(range.from * width), 0, 1, height);
        g.fillRect(Math.min(width - 1, Math.round(range.to * width)), 0, 1, height);
    });
    return (
        <canvas
            ref={canvas}
            class="layer-waveform"
            data-testid="layer-waveform"
            data-points={props.waveform ? props.waveform.peaksL.length / 2 : 0}
            width={props.width}
            height={props.height}
            role="img"
            aria-label={props.label}
        />
    );
}
