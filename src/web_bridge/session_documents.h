// The session documents: "sessionInit" (every track, scene row, scene-chain and pending-launch state,
// global swing and time-stretch, the transport epoch) captured from the live Song in one locked pass
// and written afterwards without the lock, and the scene-chain arrays. User-interface thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class Song;
class Track;

struct TrackSnapshot {
    int32_t position = -1;
    int32_t internalTrackId = -1;
    std::string name;
    int32_t quantizeMode = 0;
    int32_t contentType = 0;
    int32_t midiOutputMode = 0;
    std::string midiInputDeviceName;
    int32_t midiInputDeviceId = -1;
    std::vector<int32_t> inputChannels;
    std::vector<int32_t> outputChannels;
    float volume = 1.0f, gain = 1.0f, pan = 0.5f, mon = 0.0f, feedback = 0.0f;
    bool muted = false, solo = false, armed = false, reverse = false;
    int32_t reverseSyncMode = 0;
    int32_t monitorStyle = 0;
    int32_t monitorAutoBehavior = -1;
    int32_t currentScene = 0;
    bool playLock = false, autoSpread = false, layersRandomPanning = false, continuousOverdub = false;
    bool pfl = false;
    bool outToMaster = true;
    bool selected = false;
    bool isRecordMonitor = false;
    bool rmStartWithMaster = false, rmStartWithTransport = false, rmLinkStart = false;
    int32_t rmMaxRecordSeconds = 120;
    uint64_t rmCaptureWrittenFrames = 0;
    int32_t rmCaptureSampleRate = 44100;
    uint32_t rmCaptureDroppedFrames = 0;
    uint32_t rmCaptureIssueMask = 0;
    std::vector<bool> cellStopButtons;
    int32_t internalInputMode = 0;
    int32_t internalInputSourceTrackId = -1;
    // The source as a page reference when it is a track of the list; captured with the snapshot.
    std::string internalInputSourceRef;
    int32_t internalInputTapPoint = 0;
    std::array<float, 4> fx{};
    uint32_t fxPreMask = 0;
    std::array<float, 3> eq{};
    std::array<std::string, 32> devices;
    std::array<bool, 32> pluginMissing{};
    std::array<bool, 32> pluginBypassed{};
};

struct SceneRowEntry {
    int32_t index = 0;
    std::string id;
    std::string name;
};

struct SceneStateSnapshot {
    std::vector<std::string> chainIds;
    bool chainEnabled = false;
    bool chainAutoEnabled = false;
    bool chainPaused = false;
    bool chainLoopEnabled = false;
    bool chainRecordLoopEnabled = false;
    std::string chainAutoMode = "SceneCycleBar";
    int32_t chainCursor = 0;
    int32_t activeChainStep = -1;
    int32_t currentScene = 0;
    bool pendingLaunchFound = false;
    int32_t pendingSceneIndex = -1;
    bool pendingChainAuto = false;
    uint64_t sceneRuntimeSerial = 0;
};

struct SessionSnapshot {
    std::vector<TrackSnapshot> tracks;
    std::vector<SceneRowEntry> sceneRows;
    SceneStateSnapshot sceneState;
    float swingRatio = 0.5f;
    int32_t swingResolution = 0;
    bool timeStretchEnabled = false;
    uint64_t transportEpoch = 0;
};

// Called with the Song's mutex held (the track's inner mutexes are taken one at a time).
TrackSnapshot CaptureTrackSnapshot(const Track* track, int32_t position);
SessionSnapshot CaptureSessionSnapshot(Song* song);

nlohmann::json BuildTrackJson(const TrackSnapshot& track);
void BuildSceneStateJson(nlohmann::json& out, const SceneStateSnapshot& state);
nlohmann::json& BuildSessionInitJson(nlohmann::json& out, Song* song,
                                     std::optional<bool> full_reset = std::nullopt);

nlohmann::json BuildSceneChainArraysJson(const std::vector<std::string>& ids);
nlohmann::json BuildSceneChainStepArrayJson(Song* song);
