// The transport bar: play, pause, stop, the bar and beat position, tempo (typed and tapped),
// swing, the metronome, the engine load and the audio's health. Page main thread.
//
// Every value shown is the engine's: a typed tempo is sent and the field shows the new tempo
// when the engine announces it, so what the performer reads is what plays. The bar keeps to one
// line at the narrowest window a performer uses (1024 pixels); the position and the load are
// what changes several times a second, and each binds only its own text.

import { createEffect, createMemo, createSignal, For, onCleanup, Show } from 'solid-js';
import type { Actions } from '../app/actions';
import { ProjectNameOf } from '../session/project-title';
import { HighLoadPercent } from '../session/session-store';
import { AriaBool } from './dom';
import type { SessionSignals } from './session-signals';
import './TransportBar.css';

const SwingGrids: readonly [number, string][] = [
    [0, '1/4'],
    [1, '1/8'],
    [2, '1/16'],
];

/** How long an under-run keeps the warning lit after it happened. */
export const UnderrunShowMs = 4000;

export function FormatBpm(bpm: number): string {
    return bpm.toFixed(2);
}

export function TransportBar(props: { signals: SessionSignals; actions: Actions; children?: unknown }) {
    const { signals, actions } = props;
    const t = signals.transport;
    // Memos: the transport changes twenty times a second, what it shows far less often, and
    // only a change should reach the page.
    const running = createMemo(() => t().playing && !t().paused);
    const bar = createMemo(() => String(Math.max(0, t().bar) + 1));
    const beat = createMemo(() => Math.max(0, t().beat));
    const beatDots = createMemo(() => Array.from({ length: signals.beatsPerBar() }, (_, i) => i));

    let tempoInput!: HTMLInputElement;
    let tempoEditing = false;
    const renderTempo = () => {
        if (tempoEditing) return;
        const text = FormatBpm(t().bpm);
        if (tempoInput.value !== text) tempoInput.value = text;
        if (tempoInput.getAttribute('data-bpm') !== text) tempoInput.setAttribute('data-bpm', text);
    };
    const commitTempo = () => {
        const text = tempoInput.value;
        tempoEditing = false;
        if (text !== FormatBpm(t().bpm)) void actions.setTempo(text);
        renderTempo();
    };
    createEffect(() => {
        t().bpm;
        renderTempo();
    });

    let swingInput!: HTMLInputElement;
    const [swingShown, setSwingShown] = createSignal('0');
    createEffect(() => {
        const percent = String(Math.round(signals.swing().amount * 100));
        if (document.activeElement !== swingInput) {
            swingInput.value = percent;
            setSwingShown(percent);
        }
    });

    let swingGrid!: HTMLSelectElement;
    createEffect(() => {
        const grid = String(signals.swing().resolution);
        if (swingGrid.value !== grid) swingGrid.value = grid;
    });

    let clickVolume!: HTMLInputElement;
    createEffect(() => {
        const volume = String(Math.round(signals.metronome().volume * 100));
        if (document.activeElement !== clickVolume) clickVolume.value = volume;
    });

    const load = createMemo(() => {
        const e = signals.engine();
        return e.known ? `${Math.round(e.cpuLoad)}%` : '–';
    });
    const loadLevel = () => {
        const e = signals.engine();
        if (!e.known) return 'unknown';
        if (e.cpuLoad >= 100) return 'over';
        return e.cpuPeak || e.cpuLoad >= HighLoadPercent ? 'high' : 'ok';
    };
    // The under-run warning stays lit a few seconds after the last one, then dims to a count.
    const [now, setNow] = createSignal(performance.now());
    const timer = setInterval(() => {
        if (signals.engineHealth().underruns > 0) setNow(performance.now());
    }, 1000);
    onCleanup(() => clearInterval(timer));
    const underrunRecent = () => {
        const h = signals.engineHealth();
        return h.underruns > 0 && Math.max(now(), performance.now()) - h.lastUnderrunAt < UnderrunShowMs;
    };
    const loadWords = () => {
        const level = loadLevel();
        const h = signals.engineHealth();
        const runs = h.underruns > 0 ? `, ${h.underruns} under-run${h.underruns === 1 ? '' : 's'}` : '';
        return `Engine load ${load()}${level === 'high' ? ', high' : level === 'over' ? ', overloaded' : ''}${runs}`;
    };

    return (
        <section class="transport" role="toolbar" aria-label="Transport" data-playing={String(running())}>
            <div class="group buttons">
                <button class="transport-play" aria-label="Play" title="Play" aria-pressed={AriaBool(running())} onClick={() => void actions.play()}>
                    <span class="icon-play" aria-hidden="true" />
                </button>
                <button class="transport-pause" aria-label="Pause" title="Pause" aria-pressed={AriaBool(t().paused)} onClick={() => void actions.pause()}>
                    <span class="icon-pause" aria-hidden="true" />
                </button>
                <button class="transport-stop" aria-label="Stop" title="Stop" onClick={() => void actions.stop()}>
                    <span class="icon-stop" aria-hidden="true" />
                </button>
            </div>
            <div class="group position" role="group" aria-label="Position">
                <span class="caption">Bar</span>
                <span class="pos-value" data-testid="bar">
                    {bar()}
                </span>
                <span class="caption">Beat</span>
                <span class="pos-value" data-testid="beat">
                    {String(beat() + 1)}
                </span>
                <span class="beat-dots" aria-hidden="true">
                    <For each={beatDots()}>
                        {(i) => {
                            const on = createMemo(() => running() && i === beat());
                            return <span class="beat-dot" data-on={String(on())} />;
                        }}
                    </For>
                </span>
            </div>
            <div class="group tempo" role="group" aria-label="Tempo">
                <input
                    ref={tempoInput}
                    class="tempo-input"
                    type="text"
                    inputmode="decimal"
                    autocomplete="off"
                    spellcheck={false}
                    aria-label="Tempo in beats per minute"
                    value="120.00"
                    onFocus={() => {
                        tempoEditing = true;
                        tempoInput.select();
                    }}
                    onKeyDown={(ev) => {
                        if (ev.key === 'Enter') {
                            ev.preventDefault();
                            commitTempo();
                            // Hands the keys back to the grid and the transport shortcuts.
                            tempoInput.blur();
                        } else if (ev.key === 'Escape') {
                            ev.preventDefault();
                            tempoEditing = false;
                            renderTempo();
                            tempoInput.blur();
                        }
                    }}
                    onInput={() => {
                        tempoEditing = true;
                    }}
                    onBlur={() => {
                        if (tempoEditing && tempoInput.value !== FormatBpm(t().bpm)) commitTempo();
                        tempoEditing = false;
                        renderTempo();
                    }}
                />
                <span class="caption">BPM</span>
                <button class="tap" aria-label="Tap tempo" title="Tap tempo (T)" onClick={() => void actions.tapTempo()}>
                    Tap
                </button>
            </div>
            <div class="group swing" role="group" aria-label="Swing">
                <span class="caption">Swing</span>
                <input
                    ref={swingInput}
                    type="range"
                    min={0}
                    max={100}
                    step={1}
                    value={0}
                    aria-label="Swing amount"
                    onInput={() => setSwingShown(swingInput.value)}
                    onChange={() => void actions.setSwingAmount(Number(swingInput.value) / 100)}
                />
                <span class="swing-value">{`${swingShown()}%`}</span>
                <select
                    ref={swingGrid}
                    aria-label="Swing grid"
                    onChange={(ev) => void actions.setSwingResolution(Number(ev.currentTarget.value))}
                >
                    <For each={SwingGrids}>{([value, text]) => <option value={String(value)}>{text}</option>}</For>
                </select>
            </div>
            <div class="group click" role="group" aria-label="Metronome">
                <button
                    class="click-toggle"
                    aria-pressed={AriaBool(signals.metronome().enabled)}
                    aria-label={`Metronome: click ${signals.metronome().enabled ? 'on' : 'off'}`}
                    title="Metronome (M)"
                    onClick={() => void actions.toggleMetronome()}
                >
                    {signals.metronome().enabled ? 'Click on' : 'Click off'}
                </button>
                <input
                    ref={clickVolume}
                    type="range"
                    min={0}
                    max={100}
                    step={1}
                    value={50}
                    aria-label="Metronome volume"
                    onChange={() =>
                        void actions.setMetronomeVolume(Number(clickVolume.value) / 100).then((outcome) => {
                            // A refused level leaves the click as it was: the slider shows that level again.
                            if (!outcome.ok) clickVolume.value = String(Math.round(signals.metronome().volume * 100));
                        })
                    }
                />
            </div>
            <div class="group load" role="status" aria-label={loadWords()} data-level={loadLevel()} title={loadWords()}>
                <span class="caption">DSP</span>
                <span class="load-value" data-testid="engine-load" data-peak={String(signals.engine().cpuPeak)}>
                    {load()}
                </span>
                <Show when={signals.engineHealth().underruns > 0}>
                    <span class="xruns" data-testid="underruns" data-recent={String(underrunRecent())}>
                        <span class="xruns-count">{signals.engineHealth().underruns}</span>
                        <span class="caption">{` under-run${signals.engineHealth().underruns === 1 ? '' : 's'}`}</span>
                    </span>
                </Show>
            </div>
            <ProjectTitleView signals={signals} />
            {props.children as never}
        </section>
    );
}

/** The project's name, and a dot while the session has changes its file does not hold. */
function ProjectTitleView(props: { signals: SessionSignals }) {
    const name = () => ProjectNameOf(props.signals.project().path) || 'Untitled';
    const modified = () => props.signals.project().modified;
    const words = () => `Project ${name()}${modified() ? ', unsaved changes' : ''}`;
    return (
        <div class="group project-title" role="status" aria-label={words()} title={props.signals.project().path || words()} data-modified={String(modified())}>
            <span class="project-name">{name()}</span>
            <span class="project-modified" aria-hidden="true" hidden={!modified()}>
                ●
            </span>
        </div>
    );
}
