// The master strip: the master and PFL levels with their meters, the tone control, the soft
// limiter, the four return levels, the hardware outputs of both buses, and the session recording
// with its elapsed time, pause and resume. Page main thread.
//
// The controls show what the program last reported and send what the performer sets when a slider
// is let go; a refused request puts the control back and is said in plain words.

import { createMemo, Index, Show } from 'solid-js';
import { StereoPairs, type MasterActions } from '../app/master-actions';
import { ElapsedWords, HiCutFreqHz, LimiterMax, LoCutFreqHz, MasterGainDb, ReturnCount } from '../session/master-bus';
import { AriaBool } from './dom';
import { Choice, Decibels, DeviceChannelCount, Fader } from './MixerView';
import { Meter } from './SessionGrid';
import type { SessionSignals } from './session-signals';
import './meter.css';
import './MasterView.css';

/** The level faders reach +12 dB. */
const MaxLevel = 4;

export function MasterView(props: { signals: SessionSignals; master: MasterActions }) {
    const m = props.signals.master;
    const pfl = props.signals.pfl;
    const a = props.master;
    const outputs = createMemo(() => StereoPairs(DeviceChannelCount, m().outChannels));
    const pflOutputs = createMemo(() => StereoPairs(DeviceChannelCount, pfl().outChannels));
    const pairOf = (list: { key: string; channels: number[] }[], key: string) => list.find((p) => p.key === key)?.channels ?? [];
    return (
        <div class="master-view">
            <section class="master-strip" role="group" aria-label="Master">
                <h2>Master</h2>
                <Meter peak={props.signals.meter('master')} label="Master level" />
                <Fader label="Master volume" text="Vol" min={0} max={MaxLevel} step={0.01} value={() => m().volume} show={Decibels} commit={(v) => a.setVolume(v)} />
                <Choice label="Master outputs" value={() => m().outChannels.slice(0, 2).join(',')} options={outputs} commit={(key) => a.setOutputChannels(pairOf(outputs(), key))} />
                <div class="master-tone" role="group" aria-label="Master tone">
                    <Switch label="Low band" on={() => m().loCutEnabled} flip={(on) => a.setFilter('loCutOn', on)} />
                    <Fader label="Low band gain" text="Low" min={MasterGainDb.min} max={MasterGainDb.max} step={0.5} value={() => m().loCutAmount} show={Db} commit={(v) => a.setFilter('loCutAmount', v)} />
                    <Fader label="Low split frequency" text="Split" min={LoCutFreqHz.min} max={LoCutFreqHz.max} step={1} value={() => m().loCutFreq} show={Hz} commit={(v) => a.setFilter('loCutFreq', v)} />
                    <Switch label="High band" on={() => m().hiCutEnabled} flip={(on) => a.setFilter('hiCutOn', on)} />
                    <Fader label="High band gain" text="High" min={MasterGainDb.min} max={MasterGainDb.max} step={0.5} value={() => m().hiCutAmount} show={Db} commit={(v) => a.setFilter('hiCutAmount', v)} />
                    <Fader label="High split frequency" text="Split" min={HiCutFreqHz.min} max={HiCutFreqHz.max} step={10} value={() => m().hiCutFreq} show={Hz} commit={(v) => a.setFilter('hiCutFreq', v)} />
                </div>
                <div class="master-limiter" role="group" aria-label="Soft limiter">
                    <Switch label="Soft limiter" on={() => m().limiterOn} flip={(on) => a.setLimiter('softLimiterOn', on)} />
                    <Fader label="Limiter threshold" text="Thr" min={0} max={LimiterMax} step={0.0001} value={() => m().limiterThreshold} show={Decibels} commit={(v) => a.setLimiter('softLimiterThreshold', v)} />
                    <Fader label="Limiter ceiling" text="Ceil" min={0} max={LimiterMax} step={0.0001} value={() => m().limiterCeiling} show={Decibels} commit={(v) => a.setLimiter('softLimiterCeiling', v)} />
                </div>
                <div class="master-returns" role="group" aria-label="Return levels">
                    <Index each={Array.from({ length: ReturnCount })}>
                        {(_, i) => (
                            <Fader label={`Return ${i + 1} level`} text={`R${i + 1}`} min={0} max={1} step={0.01} value={() => m().returns[i]} show={Decibels} commit={(v) => a.setReturn(i, v)} />
                        )}
                    </Index>
                </div>
            </section>
            <section class="master-strip" role="group" aria-label="PFL">
                <h2>PFL</h2>
                <Meter peak={props.signals.meter('pfl')} label="PFL level" />
                <Fader label="PFL volume" text="Vol" min={0} max={MaxLevel} step={0.01} value={() => pfl().volume} show={Decibels} commit={(v) => a.setPflVolume(v)} />
                <Choice label="PFL outputs" value={() => pfl().outChannels.slice(0, 2).join(',')} options={pflOutputs} commit={(key) => a.setPflOutputChannels(pairOf(pflOutputs(), key))} />
            </section>
            <SessionRecorder signals={props.signals} master={a} />
        </div>
    );
}

/** The record-session button, the elapsed time, pause and resume, and where the file goes. */
function SessionRecorder(props: { signals: SessionSignals; master: MasterActions }) {
    const r = props.signals.sessionRecord;
    const a = props.master;
    return (
        <section class="session-recorder" role="group" aria-label="Session recording">
            <button class="record-session" aria-pressed={AriaBool(r().recording)} aria-label={r().recording ? 'Stop recording the session' : 'Rec: record the session'} onClick={() => void (r().recording ? a.stopRecording() : a.startRecording())}>
                {r().recording ? 'Stop' : 'Rec'}
            </button>
            <button class="pause-session" disabled={!r().recording} aria-pressed={AriaBool(r().paused)} aria-label={r().paused ? 'Resume the session recording' : 'Pause the session recording'} onClick={() => void (r().paused ? a.resumeRecording() : a.pauseRecording())}>
                {r().paused ? 'Resume' : 'Pause'}
            </button>
            <output class="record-elapsed" aria-label="Recorded time" aria-live="off">
                {ElapsedWords(r().elapsedSeconds)}
            </output>
            <span class="record-status">{r().recording ? (r().paused ? 'Paused' : 'Recording') : 'Not recording'}</span>
            <Show when={r().path}>
                <span class="record-file" title={r().path}>
                    {r().path}
                </span>
            </Show>
            <button
                class="open-recordings"
                disabled={!r().path}
                aria-label="Show the session recordings folder"
                title={r().path ? 'Show the last recording in the file manager' : 'Known once a recording has started'}
                onClick={() => void a.openRecordingsFolder()}
            >
                Folder
            </button>
        </section>
    );
}

function Switch(props: { label: string; on: () => boolean; flip: (on: boolean) => unknown }) {
    return (
        <button class="master-switch" aria-pressed={AriaBool(props.on())} aria-label={props.label} onClick={() => void props.flip(!props.on())}>
            {props.label}
        </button>
    );
}

function Db(v: number): string {
    return `${v > 0 ? '+' : ''}${v.toFixed(1)} dB`;
}

function Hz(v: number): string {
    return v >= 1000 ? `${(v / 1000).toFixed(v >= 10000 ? 1 : 2)} kHz` : `${Math.round(v)} Hz`;
}
