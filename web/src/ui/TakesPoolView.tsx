// The clip pool and the takes of record/monitor tracks: the pool's clips with a placement into a
// cell, and a track's takes with a waveform thumbnail each and their audition, promotion and
// deletion. Page main thread.

import { createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import type { TakeEntry, TakesPool, TakesPoolState } from '../app/takes-pool';
import type { SessionSignals } from './session-signals';
import './TakesPoolView.css';
import { TrackChoiceLabels } from './dom';

const ThumbWidth = 256;
const ThumbHeight = 40;

function TakeThumbnail(props: { take: TakeEntry }) {
    let canvas: HTMLCanvasElement | undefined;
    onMount(() => {
        const g = canvas?.getContext('2d');
        if (!g) return;
        const peaks = props.take.peaks;
        const pairs = Math.floor(peaks.length / 2);
        g.fillStyle = '#6cf';
        for (let i = 0; i < pairs; i++) {
            const lo = Math.max(-1, Math.min(1, peaks[2 * i]));
            const hi = Math.max(-1, Math.min(1, peaks[2 * i + 1]));
            const x = (i / pairs) * ThumbWidth;
            const top = ((1 - hi) / 2) * ThumbHeight;
            const bottom = ((1 - lo) / 2) * ThumbHeight;
            g.fillRect(x, top, Math.max(1, ThumbWidth / pairs), Math.max(1, bottom - top));
        }
    });
    return <canvas ref={canvas} class="take-thumbnail" width={ThumbWidth} height={ThumbHeight} data-peaks={props.take.peaks.length} aria-hidden="true" />;
}

export function TakesPoolView(props: { pool: TakesPool; signals: SessionSignals }) {
    const [state, setState] = createSignal<TakesPoolState>(props.pool.state());
    onCleanup(props.pool.subscribe(setState));
    const tracks = () => props.signals.structure().tracks;
    const scenes = () => props.signals.structure().scenes;
    const [source, setSource] = createSignal('');
    const [target, setTarget] = createSignal('');
    const [scene, setScene] = createSignal('');
    const [message, setMessage] = createSignal('');
    const targetTrack = () => target() || tracks()[0]?.ref || '';
    const targetScene = () => scene() || scenes()[0]?.id || '';
    const report = (what: string, outcome: { ok: boolean; code?: string }) =>
        setMessage(outcome.ok ? '' : `${what}: ${outcome.code || 'refused'}`);

    return (
        <section class="takes-pool-view" role="group" aria-label="Takes and clip pool">
            <div class="takes-pool-destination" role="group" aria-label="Destination">
                <label>
                    Into track{' '}
                    <select aria-label="Destination track" value={targetTrack()} onChange={(e) => setTarget(e.currentTarget.value)}>
                        <For each={TrackChoiceLabels(tracks())}>{(t) => <option value={t.ref}>{t.label}</option>}</For>
                    </select>
                </label>{' '}
                <label>
                    scene{' '}
                    <select aria-label="Destination scene" value={targetScene()} onChange={(e) => setScene(e.currentTarget.value)}>
                        <For each={scenes()}>{(s) => <option value={s.id}>{s.name || s.id}</option>}</For>
                    </select>
                </label>
            </div>
            <h3>Clip pool</h3>
            <button class="pool-refresh" onClick={() => void props.pool.refreshPool()}>
                Refresh pool
            </button>
            <Show when={state().pool.length > 0} fallback={<p class="pool-empty">The pool holds no clips.</p>}>
                <ul class="pool-clips" aria-label="Pool clips">
                    <For each={state().pool}>
                        {(clip) => (
                            <li class="pool-clip" aria-label={`Pool clip ${clip.clipId}`}>
                                <span class="pool-clip-name">{clip.name.split(/[\\/]/).pop()}</span>{' '}
                                <span class="pool-clip-uses">{`${clip.uses} use${clip.uses === 1 ? '' : 's'}`}</span>{' '}
                                <button onClick={() => void props.pool.placeInCell(clip.clipId, targetTrack(), targetScene())}>Place in cell</button>
                            </li>
                        )}
                    </For>
                </ul>
            </Show>
            <h3>Takes</h3>
            <label>
                Takes of{' '}
                <select
                    aria-label="Takes of"
                    value={source()}
                    onChange={(e) => {
                        setSource(e.currentTarget.value);
                        void props.pool.showTakes(e.currentTarget.value).then((o) => report('Takes', o));
                    }}
                >
                    <option value="">—</option>
                    <For each={TrackChoiceLabels(tracks())}>{(t) => <option value={t.ref}>{t.label}</option>}</For>
                </select>
            </label>
            <Show when={state().takes.length > 0} fallback={<p class="takes-empty">No takes to show.</p>}>
                <ol class="takes" aria-label="Takes">
                    <For each={state().takes}>
                        {(take) => (
                            <li class="take" aria-label={`Take ${take.clipId}`} data-on-disk={take.onDisk}>
                                <TakeThumbnail take={take} />
                                <span class="take-name">{take.fileName || take.name}</span>{' '}
                                <button disabled={!take.onDisk} onClick={() => void props.pool.audition(take.clipId).then((o) => report('Audition', o))}>
                                    Audition
                                </button>{' '}
                                <button onClick={() => void props.pool.promote(take.clipId, targetTrack(), targetScene()).then((o) => report('Promote', o))}>
                                    Promote to cell
                                </button>{' '}
                                <button onClick={() => void props.pool.remove(take.clipId).then((o) => report('Delete', o))}>Delete</button>
                            </li>
                        )}
                    </For>
                </ol>
            </Show>
            <p class="takes-pool-message" role="status">
                {message()}
            </p>
        </section>
    );
}
