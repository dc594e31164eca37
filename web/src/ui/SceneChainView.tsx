// The scene chain editor: the chain's steps in order (each a scene row), with ways to add, move,
// remove and launch them, and the chain's switches: on, automatic advance and its mode, loop,
// record loop, pause; launch and rewind. Page main thread.
//
// Each change sends the whole new step list or the switches; the view shows the chain as the
// store holds it (the last session document, the queued request's reply, the scene state), never
// what it merely asked for.

import { createMemo, createSignal, For, Show } from 'solid-js';
import { SceneName } from '../app/actions';
import type { ChainSwitches, StructureActions } from '../app/structure-actions';
import { ChainAutoModes, ChainAutoModeWords, StepIdOf, StepSceneIndex } from '../session/scene-chain';
import { AriaBool } from './dom';
import type { SessionSignals } from './session-signals';
import './SceneChainView.css';

export function SceneChainView(props: { signals: SessionSignals; structure: StructureActions }) {
    const s = props.structure;
    const chain = props.signals.chain;
    const scenes = () => props.signals.structure().scenes;
    const stepName = (step: string) => {
        const scene = scenes()[StepSceneIndex(step)];
        return scene ? SceneName(scene) : `${step} (no such scene)`;
    };
    const [chosen, setChosen] = createSignal(0);
    const steps = createMemo(() => chain().steps);

    const setSteps = (next: string[]) => void s.setChainSteps(next);
    const move = (from: number, to: number) => {
        const next = [...steps()];
        const [step] = next.splice(from, 1);
        next.splice(to, 0, step);
        setSteps(next);
    };
    const remove = (at: number) => setSteps(steps().filter((_, i) => i !== at));
    const add = () => {
        const index = Math.min(chosen(), scenes().length - 1);
        if (index >= 0) setSteps([...steps(), StepIdOf(index)]);
    };
    const flip = (key: keyof ChainSwitches, now: boolean) => void s.setChainSwitches({ [key]: !now });

    const Switch = (p: { key: keyof ChainSwitches; on: () => boolean; label: string; words: string }) => (
        <button class="chain-switch" aria-pressed={AriaBool(p.on())} aria-label={p.label} onClick={() => flip(p.key, p.on())}>
            {p.words}
        </button>
    );

    return (
        <section class="chain-view" aria-label="Scene chain">
            <div class="chain-controls" role="toolbar" aria-label="Scene chain switches">
                <Switch key="sceneChainEnabled" on={() => chain().enabled} label="Scene chain on" words="Chain on" />
                <Switch key="sceneChainAutoEnabled" on={() => chain().autoEnabled} label="Auto advance: the chain advances by itself" words="Auto advance" />
                <label class="chain-mode">
                    <span>Advance</span>
                    <select
                        aria-label="When the chain advances"
                        value={chain().autoMode}
                        onChange={(ev) => void s.setChainSwitches({ sceneChainAutoMode: ev.currentTarget.value })}
                    >
                        <For each={ChainAutoModes}>{(mode) => <option value={mode}>{ChainAutoModeWords[mode]}</option>}</For>
                    </select>
                </label>
                <Switch key="sceneChainLoopEnabled" on={() => chain().loopEnabled} label="Loop the chain" words="Loop" />
                <Switch key="sceneChainRecordLoopEnabled" on={() => chain().recordLoopEnabled} label="Record loop" words="Record loop" />
                <button class="chain-switch" aria-pressed={AriaBool(chain().paused)} aria-label="Paused: the automatic advance waits" onClick={() => void s.setChainPaused(!chain().paused)}>
                    Paused
                </button>
                <button class="chain-fire" aria-label="Launch next: the chain's next step" onClick={() => void s.fireChain()}>
                    Launch next
                </button>
                <button class="chain-rewind" aria-label="Rewind the chain to its first step" onClick={() => void s.rewindChain()}>
                    Rewind
                </button>
            </div>
            <Show when={steps().length > 0} fallback={<p class="chain-empty">The chain has no steps yet. Add scenes below in the order they should play.</p>}>
                <ol class="chain-steps" aria-label="Steps of the scene chain">
                    <For each={steps()}>
                        {(step, at) => (
                            <li class="chain-step" data-cursor={AriaBool(chain().cursor === at())} data-active={AriaBool(chain().activeStep === at())} aria-current={chain().activeStep === at() ? 'step' : undefined}>
                                <span class="chain-step-number">{at() + 1}</span>
                                <span class="chain-step-name">{stepName(step)}</span>
                                <span class="chain-step-mark" aria-hidden="true">
                                    {chain().activeStep === at() ? 'playing' : chain().cursor === at() ? 'next' : ''}
                                </span>
                                <button aria-label={`Launch step ${at() + 1}, ${stepName(step)}`} onClick={() => void s.fireChainStep(at())}>
                                    ▶
                                </button>
                                <button aria-label={`Move step ${at() + 1} up`} disabled={at() === 0} onClick={() => move(at(), at() - 1)}>
                                    ↑
                                </button>
                                <button aria-label={`Move step ${at() + 1} down`} disabled={at() === steps().length - 1} onClick={() => move(at(), at() + 1)}>
                                    ↓
                                </button>
                                <button aria-label={`Remove step ${at() + 1}, ${stepName(step)}`} onClick={() => remove(at())}>
                                    ✕
                                </button>
                            </li>
                        )}
                    </For>
                </ol>
            </Show>
            <div class="chain-add">
                <select aria-label="Scene to add to the chain" value={String(chosen())} onChange={(ev) => setChosen(Number(ev.currentTarget.value))}>
                    <For each={scenes()}>{(scene, i) => <option value={String(i())}>{SceneName(scene)}</option>}</For>
                </select>
                <button aria-label="Add step: the scene as the chain's last step" disabled={scenes().length === 0} onClick={add}>
                    Add step
                </button>
            </div>
        </section>
    );
}
