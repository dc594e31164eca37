// Plain words for the refusals a performer can meet: the engine's error codes, the page's own
// connection codes, and the request types the page sends. Pure; page main thread.

const CodeWords: Readonly<Record<string, string>> = {
    songNotAvailable: 'no session is loaded yet',
    'no-song': 'no session is loaded yet',
    trackNotFound: 'that track no longer exists',
    invalidTrackId: 'that track is not one the engine knows',
    invalidSceneId: 'that scene is not one the engine knows',
    'invalid-scene': 'that scene is not one the engine knows',
    sceneNotFound: 'that track has no cell in that scene',
    invalidScene: 'that scene does not exist',
    queueUnavailableOrFull: 'the engine is too busy or is shutting down; try again',
    queueFull: 'the engine is too busy; try again',
    metronomeNotAvailable: 'the metronome is not available',
    invalidSwing: 'the swing amount is not a number',
    invalidSwingRatio: 'the swing amount is not a number',
    invalidEnabled: 'the on/off value was not understood',
    invalidValue: 'the value was not understood',
    invalidRequest: 'the request was not understood',
    unhandledMessageType: 'this engine does not know that command',
    notConnected: 'the page is not connected to Quillvar',
    connectionLost: 'the connection dropped before Quillvar answered',
    noReply: 'Quillvar did not answer',
    // Importing an audio file into a cell.
    invalidTargetIds: 'that cell is not one the engine knows',
    invalidDataUrl: 'the file did not arrive whole',
    base64DecodeFailed: 'the file did not arrive whole',
    cannotOpenOutputFile: 'Quillvar could not store the file (check its name and the free disk space)',
    audioDecodeFailed: 'the file could not be read as WAV, FLAC or MP3 audio',
    audioBufferPrepareFailed: 'there was not enough memory for the clip',
    unsupportedAudioFile: 'Quillvar imports WAV, FLAC and MP3 files',
    fileTooLarge: 'the file is too large to send (at most 47 MB)',
    fileUnreadable: 'the browser could not read the file',
    // Tracks and scene rows: adding, deleting, moving, copying, renaming.
    trackPreparationFailed: 'there was not enough memory to build the track',
    trackTargetMismatch: 'the tracks moved meanwhile; look again and retry',
    missingTrackTarget: 'no track was named',
    noValidBatchTargets: 'none of those tracks can be deleted',
    invalidTrackIndexes: 'the track cannot move there',
    returnTrackHasNoQMode: 'a return track has no quantise mode',
    qModePoolPreparationFailed: 'there was not enough memory for the new quantise mode',
    cannotDeleteLastScene: 'a session keeps at least one scene',
    invalidSceneIndex: 'that scene does not exist',
    invalidSceneIndexes: 'the scene cannot move or be copied there',
    emptyName: 'a name cannot be empty',
    // The scene chain.
    empty: 'the scene chain has no steps',
    'invalid-step': 'that step of the scene chain names no scene',
    sceneNotPlaced: 'the new scene did not arrive in time, so it stays at the end',
};

const ActionWords: Readonly<Record<string, string>> = {
    fireCell: 'Fire cell',
    recordCell: 'Record cell',
    stopTrack: 'Stop track',
    fireTrack: 'Fire track',
    setCellStopButton: 'Cell stop button',
    fireScene: 'Launch scene',
    stopScene: 'Stop scene',
    recordScene: 'Record scene',
    transportPlay: 'Play',
    transportPause: 'Pause',
    transportStop: 'Stop',
    transportToggle: 'Play/pause',
    transportFullStop: 'Full stop',
    'tempo:set': 'Set tempo',
    'tempo:tap': 'Tap tempo',
    'tempo:reset': 'Reset tempo',
    'globalMidiSwing:set': 'Set swing',
    'metronome:setEnabled': 'Metronome on/off',
    'metronome:setVolume': 'Metronome volume',
    getSession: 'Load the session',
    getMetronomeState: 'Read the metronome',
    addAudioClipFromDrop: 'Import audio',
    addTrack: 'Add track',
    deleteTrack: 'Delete track',
    duplicateTrack: 'Duplicate track',
    reorderTracks: 'Move track',
    setTrackName: 'Rename track',
    setTrackQuantizeMode: 'Quantise mode',
    convertTrackToQModeMulti: 'Quantise mode',
    convertMidiTrackToAudio: 'Convert to audio',
    addScene: 'Add scene',
    insertScene: 'Insert scene',
    deleteScene: 'Delete scene',
    copyScene: 'Copy scene',
    reorderScenes: 'Move scene',
    setSceneName: 'Rename scene',
    setSceneChainIds: 'Edit the scene chain',
    setSceneChainState: 'Scene chain switches',
    setSceneChainPaused: 'Pause the scene chain',
    rewindSceneChain: 'Rewind the scene chain',
    fireSceneChain: 'Launch the scene chain',
    fireSceneChainStep: 'Launch a chain step',
};

/** Plain words for an error code; unknown codes are shown as they are, so nothing is hidden. */
export function DescribeCode(code: string | undefined): string {
    if (!code) return 'the engine could not read the request';
    return CodeWords[code] ?? `the engine refused it (${code})`;
}

export function DescribeAction(requestType: string): string {
    return ActionWords[requestType] ?? requestType;
}

/** Codes the page produces itself: the request did not reach an answer, nobody refused it. */
const PageCodes = new Set(['notConnected', 'connectionLost', 'noReply', 'fileUnreadable', 'sceneNotPlaced']);

/** One line for a request that did not go through: "Fire cell (Bass, Scene 2) refused: ...". */
export function DescribeRefusal(requestType: string, code: string | undefined, target?: string): string {
    const what = target ? `${DescribeAction(requestType)} (${target})` : DescribeAction(requestType);
    const verb = code && PageCodes.has(code) ? 'failed' : 'refused';
    return `${what} ${verb}: ${DescribeCode(code)}.`;
}
