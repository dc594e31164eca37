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
    appClosing: 'Quillvar is closing',
    appStarting: 'Quillvar is still starting; try again once the session shows',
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
    // The track strip and the cells' content.
    returnTrackCannotBeArmed: 'a return track cannot record',
    returnTrackDoesNotAcceptInputRouting: 'a return track takes no input',
    midiTrackDoesNotAcceptAudioInputRouting: 'a MIDI track takes no audio input',
    returnTrackDoesNotSupportLiveMonitorLevel: 'a return track has no monitor level',
    midiTrackDoesNotSupportLiveMonitorLevel: 'a MIDI track has no monitor level',
    returnTrackDoesNotExposeMonitorStyle: 'a return track has no monitoring',
    invalidMonitorStyle: 'that monitoring choice is not one the engine knows',
    invalidAutoBehavior: 'that monitoring choice is not one the engine knows',
    invalidBand: 'that EQ band does not exist',
    invalidSlot: 'that send does not exist',
    invalidChannels: 'those channels are not ones the device has',
    invalidTrackOrMode: 'that track or reverse mode is not one the engine knows',
    notSupportedForMidiTrack: 'a MIDI track cannot do that',
    trackNotMidi: 'that track is not a MIDI track',
    invalidCellDnDRequest: 'that cell is not one the engine knows',
    invalidHistoryRequest: 'the history changed meanwhile; try again',
    invalidStepCount: 'that is further than one jump goes',
    invalidDirection: 'the request was not understood',
    trackNotArmed: 'the track is not armed for recording (press A, or its arm button)',
    overdubOutsideSongScene: 'overdubs go into the scene the song plays: launch this scene, or lock the track to it, first',
};

const ActionWords: Readonly<Record<string, string>> = {
    fireCell: 'Fire cell',
    recordCell: 'Record cell',
    stopTrack: 'Stop track',
    fireTrack: 'Overdub',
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
    toggleTrackMute: 'Mute',
    toggleTrackSolo: 'Solo',
    toggleTrackPfl: 'Listen (PFL)',
    toggleTrackArm: 'Arm for recording',
    toggleTrackReverse: 'Reverse',
    toggleTrackContinuousOverdub: 'Continuous overdub',
    toggleGlobalContinuousOverdub: 'Continuous overdub on all tracks',
    setTrackVolume: 'Volume',
    setTrackGain: 'Gain',
    setTrackPan: 'Pan',
    setTrackFeedback: 'Overdub feedback',
    setTrackMon: 'Monitor level',
    setTrackMonitorStyle: 'Monitoring',
    setTrackFx: 'Send level',
    setTrackFxPre: 'Send pre/post',
    setTrackEq: 'EQ',
    setTrackInputChannels: 'Input channels',
    setTrackOutputChannels: 'Output channels',
    setTrackMidiInputDevice: 'MIDI input device',
    setTrackMidiOutputMode: 'MIDI output mode',
    'track:setReverseMode': 'Reverse mode',
    'track:setInternalInputRouting': 'Input from a track',
    setTrackName: 'Rename track',
    toggleTrackPlayLock: 'Lock to its scene',
    sessionUndo: 'Undo',
    sessionRedo: 'Redo',
    sessionHistoryJump: 'Jump in the history',
    cellClear: 'Clear cell',
    trackClear: 'Clear track',
    trackUndo: 'Undo on track',
    trackRedo: 'Redo on track',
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
const PageCodes = new Set(['notConnected', 'connectionLost', 'noReply', 'fileUnreadable']);

/** One line for a request that did not go through: "Fire cell (Bass, Scene 2) refused: ...". */
export function DescribeRefusal(requestType: string, code: string | undefined, target?: string): string {
    const what = target ? `${DescribeAction(requestType)} (${target})` : DescribeAction(requestType);
    const verb = code && PageCodes.has(code) ? 'failed' : 'refused';
    return `${what} ${verb}: ${DescribeCode(code)}.`;
}
