// The runtime preferences: an immutable shared snapshot of the whole preferences record for
// non-real-time readers, and single-atomic runtime values extracted from it for per-block and
// per-MIDI-message code. Publications come from any thread and are serialised; readers never wait.
#pragma once

#include <cstdint>

#include "foundation/song_settings.h"

// The five press-and-hold settings of one publication, unpacked.
struct MidiPressHoldTimings {
    int32_t accelerationEnabled = 0;
    int32_t initialDelayMs = 600;
    int32_t repeatIntervalMs = 150;
    int32_t accelerationStartMs = 1500;
    int32_t fastestRepeatMs = 75;
};

// Applies the runtime values (switching diagnostic logging on or off), then installs a copy of
// `settings` as the snapshot. A failure to start the log writer propagates and leaves the previous
// snapshot installed.
void PublishPreferencesSnapshot(const SongSettings& settings);

// A copy of the current snapshot, or the defaults before the first publication. Copies the whole
// record: not for the real-time path.
SongSettings GetPreferencesSnapshot();

// Called only by PublishPreferencesSnapshot.
void ApplyRuntimePreferences(const SongSettings& settings);

// One atomic load each; safe on the real-time path.
MidiPressHoldTimings GetMidiPressHoldTimings();
int32_t GetMonMixCurve();
bool IsMonitorAutoIndependentOfArm();
bool ReturnTracksRequireFxToPassAudio();
bool IsPlayLockRetriggerOnOwnSceneLaunch();

// The start-recording-on-scene-launch preferences, read by every scene launch, also by the chain's
// launches inside the block renderer. One atomic load.
struct SceneLaunchRecordingPreferences {
    bool startRecordingOnSceneLaunch = false;
    bool ifArmed = true;
    bool onlyIfNextCellEmpty = true;
    bool whileRecording = false;
};
SceneLaunchRecordingPreferences GetSceneLaunchRecordingPreferences();

// The fade defaults a new take's layer gets, in milliseconds. Three atomic loads; a take started while
// the preferences change may mix old and new values, which the next take corrects.
struct LayerFadeDefaultsMs {
    double fadeInMs = 10.0;
    double fadeOutMs = 10.0;
    double fadeMsMax = 100.0;
};
LayerFadeDefaultsMs GetLayerFadeDefaultsMs();

// True exactly when the snapshot's uiLanguage is "ES" (case-sensitive). Dialog and message paths.
bool IsUiLanguageSpanish();
