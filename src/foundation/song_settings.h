// The preferences record and the ranges its numeric preferences are held to. A plain value type,
// copied freely on any thread; the preferences file code and the runtime snapshot share the clamps.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One MIDI port of the routing lists: which roles the port serves. Stored as an object with the keys
// "name", "track", "sync" and "remote".
struct MidiPortRoutingEntry {
    std::string name;
    bool track = false;
    bool sync = false;
    bool remote = false;

    bool operator==(const MidiPortRoutingEntry&) const = default;
};

// Member names are the keys of the preferences file.
struct SongSettings {
    bool diagnosticLoggingEnabled = false;
    int32_t diagnosticLogLevel = 1;

    bool midiPressHoldAccelerationEnabled = false;
    int32_t midiPressHoldInitialDelayMs = 600;
    int32_t midiPressHoldRepeatIntervalMs = 150;
    int32_t midiPressHoldAccelerationStartMs = 1500;
    int32_t midiPressHoldFastestRepeatMs = 75;

    int32_t monMixCurve = 2;
    bool monitorAutoIndependentOfArm = true;
    bool returnTracksRequireFxToPassAudio = true;
    bool playLockRetriggerOnOwnSceneLaunch = true;

    // "ES" selects Spanish texts; anything else is English.
    std::string uiLanguage = "EN";

    // The rest of the preferences file's keys. Defaults are the ones a first start writes.
    std::vector<int32_t> quantize_modes;
    std::array<int32_t, 4> reverseSyncModeByQMode{0, 1, 1, 0};
    std::vector<int32_t> customTrackTypes;
    int32_t totalTracks = 0;
    int32_t customAudioTrackCount = 0;
    int32_t customMidiTrackCount = 0;
    int32_t customRmTrackCount = 0;
    int32_t totalScenes = 0;
    bool metronomeOn = false;
    std::string metronomeSoundId = "ORIGINAL";
    std::string metronomeUserSampleName;
    bool metronomeRouteToPfl = true;
    bool selectTrack = true;
    int32_t initSongMode = 0;
    std::string default_song_path;
    std::vector<std::string> projectTemplates;
    std::string templateBaseDir;
    bool templateIncludeAudioClips = false;
    bool templateIncludeMidiClips = false;
    std::vector<std::string> pluginDirectories;
    std::string sessionRecordLocation = "PROJECT";
    std::string sessionRecordFixedDir;
    std::string videoCaptureDirectory;
    int32_t videoCaptureSize = 0;
    int32_t videoCaptureFps = 30;
    int32_t videoCaptureBitrateMbps = 16;
    bool videoCaptureAudio = true;
    int32_t videoCaptureAudioKbps = 192;
    // The domain suffix (beginning with a dot) every live-stream ingest host must end with. Empty until
    // a deployment sets it, and then no live stream starts: the stream key goes only to a known service.
    std::string liveIngestHostSuffix;
    // 1: 32-bit float WAV assets, 0: 16-bit PCM WAV.
    int32_t internalAudioSaveFormat = 1;
    int32_t importClipTempoOnEmpty = 1;
    bool masterSoftLimiterEnabled = true;
    float masterSoftLimiterThreshold = 0.95f;
    float masterSoftLimiterCeiling = 0.99f;
    bool masterLoCutEnabled = false;
    bool masterHiCutEnabled = false;
    float masterLowShelfGainDb = 0.0f;
    float masterHighShelfGainDb = 0.0f;
    float masterLoCutFreq = 80.0f;
    float masterHiCutFreq = 12000.0f;
    std::vector<int32_t> masterOutputChannels{0, 1};
    std::vector<int32_t> pflOutputChannels{2, 3};
    float masterReturnFx1 = 1.0f;
    float masterReturnFx2 = 1.0f;
    float masterReturnFx3 = 1.0f;
    float masterReturnFx4 = 1.0f;
    bool pflMutesTrack = false;
    int32_t defaultTrackMonitorStyle = 0;
    bool allowMultipleAppInstances = true;
    int32_t uiZoomPercent = 100;
    std::string uiTheme = "CLASSIC_DARK";
    std::string chainDirection = "LTR";
    bool uiTrackTypeBgEnabled = false;
    std::string uiAudioTrackBgColor = "#0F0F12";
    std::string uiMidiTrackBgColor = "#0F1724";
    std::string uiRmTrackBgColor = "#132018";
    std::vector<std::string> qModeColors{"#F97316", "#22C55E", "#3B82F6", "#E879F9"};
    std::string layerFadeInDefaultMode = "MS";
    std::string layerFadeOutDefaultMode = "MS";
    double layerFadeInMs = 10.0;
    double layerFadeOutMs = 10.0;
    int32_t layerFadeInPercent = 10;
    int32_t layerFadeOutPercent = 10;
    double layerFadeMsMax = 100.0;
    std::vector<MidiPortRoutingEntry> midiInputRouting;
    std::vector<MidiPortRoutingEntry> midiOutputRouting;
    int32_t defaultTrackMidiOutputMode = 0;
    double defaultEmptyMidiLayerBars = 4.0;
    float defaultGlobalMidiSwingRatio = 0.5f;
    int32_t defaultGlobalMidiSwingResolution = 1;
    int32_t bpmNoteMode = 0;
    int32_t bpmNoteRoot = 60;
    int32_t bpmNoteChannel = -1;
    bool defaultTrackLayersRandomPanning = true;
    // 0 manual, 1 exclusive, 2 follow selection.
    int32_t armBehavior = 2;
    bool startRecordingOnSceneLaunch = false;
    bool startRecordingOnSceneLaunchIfArmed = true;
    bool startRecordingOnSceneLaunchOnlyIfNextCellEmpty = true;
    bool startRecordingOnSceneLaunchWhileRecording = false;
    bool autoOverdubStartRecordingOnEnable = false;
    bool autoOverdubStopRecordingOnDisable = false;
    bool stopButtonPausesFirst = false;
    int32_t qRandomLayerSavePolicy = 0;
    int32_t qRandomLayerSaveFeedbackThresholdPercent = 100;
    bool openPluginGuiOnLoad = true;
    bool openProjectPluginGuisOnLoad = false;
    bool preferVst3OverVst2 = true;
    int32_t masterInspectorWidth = 140;
    // -1: no position stored yet.
    int32_t mainFramePosX = -1;
    int32_t mainFramePosY = -1;
    int32_t mainFrameWidth = 1890;
    int32_t mainFrameHeight = 1050;
    bool mainFrameMaximized = false;

    bool operator==(const SongSettings&) const = default;
};

inline constexpr int32_t kDiagnosticLogLevelMin = 1;
inline constexpr int32_t kDiagnosticLogLevelMax = 3;
inline constexpr int32_t kMidiPressHoldInitialDelayMinMs = 200;
inline constexpr int32_t kMidiPressHoldInitialDelayMaxMs = 1000;
inline constexpr int32_t kMidiPressHoldRepeatIntervalMinMs = 75;
inline constexpr int32_t kMidiPressHoldRepeatIntervalMaxMs = 400;
inline constexpr int32_t kMidiPressHoldAccelerationStartMinMs = 750;
inline constexpr int32_t kMidiPressHoldAccelerationStartMaxMs = 3000;
inline constexpr int32_t kMidiPressHoldFastestRepeatMinMs = 25;
inline constexpr int32_t kMidiPressHoldFastestRepeatMaxMs = 150;

constexpr int32_t ClampDiagnosticLogLevel(int32_t level) {
    return std::clamp(level, kDiagnosticLogLevelMin, kDiagnosticLogLevelMax);
}
constexpr int32_t ClampMidiPressHoldInitialDelayMs(int32_t ms) {
    return std::clamp(ms, kMidiPressHoldInitialDelayMinMs, kMidiPressHoldInitialDelayMaxMs);
}
constexpr int32_t ClampMidiPressHoldRepeatIntervalMs(int32_t ms) {
    return std::clamp(ms, kMidiPressHoldRepeatIntervalMinMs, kMidiPressHoldRepeatIntervalMaxMs);
}
constexpr int32_t ClampMidiPressHoldAccelerationStartMs(int32_t ms) {
    return std::clamp(ms, kMidiPressHoldAccelerationStartMinMs, kMidiPressHoldAccelerationStartMaxMs);
}
constexpr int32_t ClampMidiPressHoldFastestRepeatMs(int32_t ms) {
    return std::clamp(ms, kMidiPressHoldFastestRepeatMinMs, kMidiPressHoldFastestRepeatMaxMs);
}
// The monitor mix curve is 0, 1 or 2; any other value means the middle curve, 1.
constexpr int32_t NormalizeMonMixCurve(int32_t curve) { return curve >= 0 && curve <= 2 ? curve : 1; }
