// Track strip requests of the page: levels, EQ and sends, the on/off toggles, arm, reverse and random
// panning, audio and MIDI routing, and the content of cells and tracks (clear, empty MIDI loop, the
// track's layer undo and redo). Each reads its fields, checks them against the live Song, queues one
// command for the core thread, asks for the track's state again and answers at once.
// User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

#include "foundation/audio_levels.h"

class WebRequestTable;
class WebView;

// The largest volume and gain a request sets: the bound the track itself holds every level to, so
// that an answer carries the level the track keeps.
inline constexpr float kMaxTrackLevel = kMaxAudioLevel;

void ExecuteSetTrackVolumeRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackGainRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackPanRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackFeedbackRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackMonRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackMonitorStyleRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackNameRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackRmMaxRecordSecondsRequest(WebView* view, const nlohmann::json& request);

void ExecuteSetTrackEqRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackFxRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackFxPreRequest(WebView* view, const nlohmann::json& request);

void ExecuteToggleTrackMuteRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackSoloRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackPflRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackPlayLockRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackAutoSpreadRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackContinuousOverdubRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackRmLinkStartRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackRmStartWithMasterRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackRmStartWithTransportRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleGlobalContinuousOverdubRequest(WebView* view);
void ExecuteToggleTrackRecordMonitorRequest(WebView* view, const nlohmann::json& request);

void ExecuteToggleTrackArmRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackReverseRequest(WebView* view, const nlohmann::json& request);
void ExecuteToggleTrackLayersRandomPanningRequest(WebView* view, const nlohmann::json& request);
// Kind 74 for the track, then its state republished; false (nothing queued) for a negative id or a
// refused push.
bool PushTrackArmCommand(int32_t track_id, bool armed);

void ExecuteSetTrackInputChannelsRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackOutputChannelsRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetInternalInputRoutingRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackMidiInputDeviceRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetTrackMidiOutputModeRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetReverseModeRequest(WebView* view, const nlohmann::json& request);

void ExecuteCellClearRequest(WebView* view, const nlohmann::json& request);
void ExecuteCellAddEmptyMidiLayerRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackClearRequest(WebView* view, const nlohmann::json& request);
void ExecuteSpreadLastLayerRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackUndoRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackRedoRequest(WebView* view, const nlohmann::json& request);

void RegisterTrackMixerRequestHandlers(WebRequestTable& table);
