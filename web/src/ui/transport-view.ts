// The transport bar: play, pause, stop, the bar and beat position, tempo (typed and tapped),
// swing, the metronome and the engine load. Page main thread.
//
// Every value shown is the engine's: a typed tempo is sent and the field shows the new tempo
// when the engine announces it, so what the performer reads is what plays.

import type { Actions } from '../app/actions';
import type { Aspect, SessionStore } from '../session/session-store';
import { El, SetAttr, SetText } from './dom';

const SwingGrids: readonly [number, string][] = [
    [0, '1/4'],
    [1, '1/8'],
    [2, '1/16'],
];

export class TransportView {
    readonly element: HTMLElement;
    private readonly playButton: HTMLButtonElement;
    private readonly pauseButton: HTMLButtonElement;
    private readonly barValue: HTMLElement;
    private readonly beatValue: HTMLElement;
    private readonly beatDots: HTMLElement[] = [];
    private readonly tempoInput: HTMLInputElement;
    private readonly swingInput: HTMLInputElement;
    private readonly swingValue: HTMLElement;
    private readonly swingGrid: HTMLSelectElement;
    private readonly clickButton: HTMLButtonElement;
    private readonly clickVolume: HTMLInputElement;
    private readonly loadValue: HTMLElement;
    private tempoEditing = false;

    constructor(
        private readonly store: SessionStore,
        private readonly actions: Actions,
    ) {
        this.playButton = IconButton('transport-play', 'Play', 'icon-play');
        this.pauseButton = IconButton('transport-pause', 'Pause', 'icon-pause');
        const stopButton = IconButton('transport-stop', 'Stop', 'icon-stop');
        this.playButton.addEventListener('click', () => void actions.play());
        this.pauseButton.addEventListener('click', () => void actions.pause());
        stopButton.addEventListener('click', () => void actions.stop());

        this.barValue = El('span', { class: 'pos-value', 'data-testid': 'bar' }, '1');
        this.beatValue = El('span', { class: 'pos-value', 'data-testid': 'beat' }, '1');
        const dots = El('span', { class: 'beat-dots', 'aria-hidden': 'true' });
        for (let i = 0; i < 4; i++) {
            const dot = El('span', { class: 'beat-dot' });
            this.beatDots.push(dot);
            dots.append(dot);
        }
        const position = El(
            'div',
            { class: 'group position', role: 'group', 'aria-label': 'Position' },
            El('span', { class: 'caption' }, 'Bar'),
            this.barValue,
            El('span', { class: 'caption' }, 'Beat'),
            this.beatValue,
            dots,
        );

        this.tempoInput = El('input', {
            class: 'tempo-input',
            type: 'text',
            inputmode: 'decimal',
            autocomplete: 'off',
            spellcheck: 'false',
            'aria-label': 'Tempo in beats per minute',
            value: '120.00',
        });
        this.tempoInput.addEventListener('focus', () => {
            this.tempoEditing = true;
            this.tempoInput.select();
        });
        this.tempoInput.addEventListener('keydown', (ev) => {
            if (ev.key === 'Enter') {
                ev.preventDefault();
                this.commitTempo();
                // Hands the keys back to the grid and the transport shortcuts.
                this.tempoInput.blur();
            } else if (ev.key === 'Escape') {
                ev.preventDefault();
                this.tempoEditing = false;
                this.renderTempo();
                this.tempoInput.blur();
            }
        });
        this.tempoInput.addEventListener('input', () => {
            this.tempoEditing = true;
        });
        this.tempoInput.addEventListener('blur', () => {
            if (this.tempoEditing && this.tempoInput.value !== FormatBpm(this.store.transport.bpm)) this.commitTempo();
            this.tempoEditing = false;
            this.renderTempo();
        });
        const tapButton = El('button', { class: 'tap', 'aria-label': 'Tap tempo', title: 'Tap tempo (T)' }, 'Tap');
        tapButton.addEventListener('click', () => void actions.tapTempo());
        const tempo = El(
            'div',
            { class: 'group tempo', role: 'group', 'aria-label': 'Tempo' },
            this.tempoInput,
            El('span', { class: 'caption' }, 'BPM'),
            tapButton,
        );

        this.swingInput = El('input', { type: 'range', min: 0, max: 100, step: 1, value: 0, 'aria-label': 'Swing amount' });
        this.swingValue = El('span', { class: 'swing-value' }, '0%');
        this.swingInput.addEventListener('input', () => SetText(this.swingValue, `${this.swingInput.value}%`));
        this.swingInput.addEventListener('change', () => void actions.setSwingAmount(Number(this.swingInput.value) / 100));
        this.swingGrid = El('select', { 'aria-label': 'Swing grid' });
        for (const [value, text] of SwingGrids) this.swingGrid.append(El('option', { value }, text));
        this.swingGrid.addEventListener('change', () => void actions.setSwingResolution(Number(this.swingGrid.value)));
        const swing = El(
            'div',
            { class: 'group swing', role: 'group', 'aria-label': 'Swing' },
            El('span', { class: 'caption' }, 'Swing'),
            this.swingInput,
            this.swingValue,
            this.swingGrid,
        );

        this.clickButton = El('button', { class: 'click-toggle', 'aria-pressed': 'false', 'aria-label': 'Metronome', title: 'Metronome (M)' }, 'Click');
        this.clickButton.addEventListener('click', () => void actions.toggleMetronome());
        this.clickVolume = El('input', { type: 'range', min: 0, max: 100, step: 1, value: 50, 'aria-label': 'Metronome volume' });
        this.clickVolume.addEventListener('change', () => void actions.setMetronomeVolume(Number(this.clickVolume.value) / 100));
        const click = El('div', { class: 'group click', role: 'group', 'aria-label': 'Metronome' }, this.clickButton, this.clickVolume);

        this.loadValue = El('span', { class: 'load-value', 'data-testid': 'engine-load' }, '–');
        const load = El(
            'div',
            { class: 'group load', role: 'status', 'aria-label': 'Engine load' },
            El('span', { class: 'caption' }, 'DSP'),
            this.loadValue,
        );

        this.element = El(
            'section',
            { class: 'transport', role: 'toolbar', 'aria-label': 'Transport' },
            El('div', { class: 'group buttons' }, this.playButton, this.pauseButton, stopButton),
            position,
            tempo,
            swing,
            click,
            load,
        );
        store.subscribe((changed) => this.onChange(changed));
        this.onChange(new Set<Aspect>(['transport', 'swing', 'metronome', 'engine']));
    }

    private commitTempo(): void {
        const text = this.tempoInput.value;
        this.tempoEditing = false;
        if (text !== FormatBpm(this.store.transport.bpm)) void this.actions.setTempo(text);
        this.renderTempo();
    }

    private onChange(changed: ReadonlySet<Aspect>): void {
        if (changed.has('transport')) this.renderTransport();
        if (changed.has('swing')) this.renderSwing();
        if (changed.has('metronome')) this.renderMetronome();
        if (changed.has('engine')) this.renderLoad();
    }

    private renderTransport(): void {
        const t = this.store.transport;
        const running = t.playing && !t.paused;
        SetAttr(this.playButton, 'aria-pressed', String(running));
        SetAttr(this.pauseButton, 'aria-pressed', String(t.paused));
        SetAttr(this.element, 'data-playing', String(running));
        SetText(this.barValue, String(Math.max(0, t.bar) + 1));
        SetText(this.beatValue, String(Math.max(0, t.beat) + 1));
        this.beatDots.forEach((dot, i) => SetAttr(dot, 'data-on', String(running && i === t.beat)));
        this.renderTempo();
    }

    private renderTempo(): void {
        if (this.tempoEditing) return;
        const text = FormatBpm(this.store.transport.bpm);
        if (this.tempoInput.value !== text) this.tempoInput.value = text;
        SetAttr(this.tempoInput, 'data-bpm', text);
    }

    private renderSwing(): void {
        const percent = String(Math.round(this.store.swing.amount * 100));
        if (document.activeElement !== this.swingInput) {
            this.swingInput.value = percent;
            SetText(this.swingValue, `${percent}%`);
        }
        const grid = String(this.store.swing.resolution);
        if (this.swingGrid.value !== grid) this.swingGrid.value = grid;
    }

    private renderMetronome(): void {
        const m = this.store.metronome;
        SetAttr(this.clickButton, 'aria-pressed', String(m.enabled));
        SetText(this.clickButton, m.enabled ? 'Click on' : 'Click off');
        if (document.activeElement !== this.clickVolume) this.clickVolume.value = String(Math.round(m.volume * 100));
    }

    private renderLoad(): void {
        const e = this.store.engine;
        SetText(this.loadValue, e.known ? `${Math.round(e.cpuLoad)}%` : '–');
        SetAttr(this.loadValue, 'data-peak', String(e.cpuPeak));
    }
}

export function FormatBpm(bpm: number): string {
    return bpm.toFixed(2);
}

function IconButton(cls: string, label: string, icon: string): HTMLButtonElement {
    return El('button', { class: cls, 'aria-label': label, title: label }, El('span', { class: icon, 'aria-hidden': 'true' }));
}
