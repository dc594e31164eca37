// The session's scene chain as the page knows it: the ordered steps the engine launches one after
// another and the chain's switches. Pure; page main thread.
//
// The steps and switches arrive whole with every session document. The scene state messages carry
// only the cursor, the playing step and the pause; the replies to the chain requests carry what
// was queued, which the engine applies at once and does not announce otherwise, so the store takes
// those values from the reply.

import { BoolOr, IsObject, NumberOr, StringOr, type Json } from '../bridge/protocol';

/** The automatic-advance modes the engine knows, in the order the editor offers them. */
export const ChainAutoModes = [
    'NextBar',
    'SceneCycleBar',
    'SceneCycleBeat',
    'FixedBars2',
    'FixedBars4',
    'FixedBars8',
    'FixedBars16',
    'FixedBars32',
    'FixedBars64',
    'FixedBars128',
] as const;

export const ChainAutoModeWords: Readonly<Record<string, string>> = {
    NextBar: 'At the next bar',
    SceneCycleBar: 'When the scene\u2019s loops end (on a bar)',
    SceneCycleBeat: 'When the scene\u2019s loops end (on a beat)',
    FixedBars2: 'Every 2 bars',
    FixedBars4: 'Every 4 bars',
    FixedBars8: 'Every 8 bars',
    FixedBars16: 'Every 16 bars',
    FixedBars32: 'Every 32 bars',
    FixedBars64: 'Every 64 bars',
    FixedBars128: 'Every 128 bars',
};

export interface SceneChainModel {
    /** Step ids: "sc" and the 1-based scene row. */
    steps: readonly string[];
    enabled: boolean;
    autoEnabled: boolean;
    paused: boolean;
    loopEnabled: boolean;
    recordLoopEnabled: boolean;
    autoMode: string;
    /** The step the next "fire chain" launches. */
    cursor: number;
    /** The step playing now, -1 when none. */
    activeStep: number;
}

export function EmptyChain(): SceneChainModel {
    return {
        steps: [],
        enabled: false,
        autoEnabled: false,
        paused: false,
        loopEnabled: false,
        recordLoopEnabled: false,
        autoMode: 'SceneCycleBar',
        cursor: 0,
        activeStep: -1,
    };
}

/** The engine's rule for a step id: "sc" (lower case) and decimal digits naming row N from 1. */
export function StepSceneIndex(step: string): number {
    const m = /^sc(\d+)$/.exec(step);
    const n = m ? Number(m[1]) : 0;
    return n >= 1 ? n - 1 : -1;
}

export function StepIdOf(sceneIndex: number): string {
    return `sc${sceneIndex + 1}`;
}

function StepsOf(value: Json | undefined, fallback: readonly string[]): readonly string[] {
    if (!Array.isArray(value)) return fallback;
    return value.filter((v): v is string => typeof v === 'string');
}

/**
 * The chain with every chain field the message carries applied over `before`. Session documents
 * and the chain replies use the same keys; fields a message lacks keep their value.
 */
export function MergeChain(before: SceneChainModel, message: { [key: string]: Json }): SceneChainModel {
    if (!IsObject(message)) return before;
    return {
        steps: StepsOf(message.sceneChainIds, before.steps),
        enabled: BoolOr(message.sceneChainEnabled, before.enabled),
        autoEnabled: BoolOr(message.sceneChainAutoEnabled, before.autoEnabled),
        paused: BoolOr(message.sceneChainPaused, before.paused),
        loopEnabled: BoolOr(message.sceneChainLoopEnabled, before.loopEnabled),
        recordLoopEnabled: BoolOr(message.sceneChainRecordLoopEnabled, before.recordLoopEnabled),
        autoMode: NormalAutoMode(StringOr(message.sceneChainAutoMode, before.autoMode)),
        cursor: NumberOr(message.sceneChainCursor, before.cursor),
        activeStep: NumberOr(message.sceneChainActiveStep, before.activeStep),
    };
}

/** As the engine stores a mode: "SceneCycle" is "SceneCycleBar", anything unknown "NextBar". */
export function NormalAutoMode(mode: string): string {
    if (mode === 'SceneCycle') return 'SceneCycleBar';
    return (ChainAutoModes as readonly string[]).includes(mode) ? mode : 'NextBar';
}

export function SameChain(a: SceneChainModel, b: SceneChainModel): boolean {
    return (
        a.steps.length === b.steps.length &&
        a.steps.every((s, i) => s === b.steps[i]) &&
        a.enabled === b.enabled &&
        a.autoEnabled === b.autoEnabled &&
        a.paused === b.paused &&
        a.loopEnabled === b.loopEnabled &&
        a.recordLoopEnabled === b.recordLoopEnabled &&
        a.autoMode === b.autoMode &&
        a.cursor === b.cursor &&
        a.activeStep === b.activeStep
    );
}
