// One layer's waveform on a canvas, with its play range shaded and its warp markers. Page main thread.
//
// Drawing runs only when the peaks, the play range, the markers or the size change: the effect reads nothing
// else, so a parameter edit elsewhere in the inspector does not redraw every waveform.

import { createEffect } from 'solid-js';
import { PeakColumns, PlayRange, type Waveform } from '../app/layer-inspector';

export function LayerWaveform(props: {
    waveform: Waveform | null;
    startPoint: number;
    endPoint: number;
    markers: readonly number[];
    width: number;
    height: number;
    label: string;
    /** A drag across the waveform: the range it covers, as fractions of the clip. */
    onRange?: (from: number, to: number) => void;
}) {
    let canvas: HTMLCanvasElement | undefined;
    let dragFrom: number | null = null;
    const fractionAt = (ev: PointerEvent) => {
        const box = canvas!.getBoundingClientRect();
        return Math.min(1, Math.max(0, (ev.clientX - box.left) / Math.max(1, box.width)));
    };
    createEffect(() => {
        const w = props.waveform;
        const width = props.width;
        const height = props.height;
        const range = PlayRange(props.startPoint, props.endPoint);
        const markers = props.markers;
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
        // Warp markers: a line and a flag at the top, as the Warp tab's strip draws them.
        g.fillStyle = '#ff5fa2';
        for (const f of markers) {
            const x = Math.min(width - 1, Math.round(f * width));
            g.fillRect(x, 0, 1, height);
            g.beginPath();
            g.moveTo(x - 5, 0);
            g.lineTo(x + 5, 0);
            g.lineTo(x, 8);
            g.fill();
        }
    });
    return (
        <canvas
            ref={canvas}
            class="layer-waveform"
            data-testid="layer-waveform"
            data-points={props.waveform ? props.waveform.peaksL.length / 2 : 0}
            data-markers={props.markers.length}
            width={props.width}
            height={props.height}
            role="img"
            aria-label={props.label}
            onPointerDown={(ev) => {
                dragFrom = fractionAt(ev);
                ev.currentTarget.setPointerCapture(ev.pointerId);
            }}
            onPointerUp={(ev) => {
                const from = dragFrom;
                dragFrom = null;
                if (from === null) return;
                const to = fractionAt(ev);
                // A click is no range: a few pixels of movement at least.
                if (Math.abs(to - from) * props.width >= 3) props.onRange?.(Math.min(from, to), Math.max(from, to));
            }}
        />
    );
}
