// Small session documents in the program's message shapes.

export function SessionDoc(overrides: Record<string, unknown> = {}) {
    return {
        type: 'sessionInit',
        projectSessionGeneration: 1,
        fullReset: false,
        tracks: [
            { id: 't1', index: 0, internalTrackId: 11, name: 'Drums', quantizeMode: 1, contentType: 0, armed: false, muted: false, solo: false, currentScene: 0 },
            { id: 't2', index: 1, internalTrackId: 12, name: 'Bass', quantizeMode: 1, contentType: 0, armed: true, muted: false, solo: false, currentScene: 0 },
        ],
        scenes: [
            { id: 'sc1', index: 0, name: 'Intro' },
            { id: 'sc2', index: 1, name: '' },
        ],
        globalMidiSwingRatio: 0.5,
        globalMidiSwingResolution: 1,
        globalMidiSwing: 0,
        currentScene: 0,
        pendingSceneIndex: -1,
        hasPendingSceneLaunch: false,
        ...overrides,
    };
}

export function TrackState(trackId: string, fields: Record<string, unknown> = {}) {
    return {
        type: 'trackState',
        trackId,
        name: trackId === 't1' ? 'Drums' : 'Bass',
        isPlaying: false,
        isRecording: false,
        isTriggeredForPlaying: false,
        isTriggeredForRecording: false,
        pendingCellScene: -1,
        currentScene: 0,
        armed: false,
        muted: false,
        solo: false,
        quantizeMode: 1,
        ...fields,
    };
}

export function Layers(trackId: string, sceneId: string, clips: string[], recording = false) {
    return {
        type: 'sceneLayersChanged',
        trackId,
        sceneId,
        mode: 'Multi',
        layers: clips.map((clipName, i) => ({ id: i + 1, name: `Layer ${i + 1}`, clipName, isPlaying: false, isRecording: recording })),
    };
}
