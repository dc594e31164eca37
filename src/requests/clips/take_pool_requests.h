// Record/monitor take and clip-pool requests of the page: "requestRmTakes", "requestRmTakeWaveform",
// "rmTakeDelete", "rmTakePromoteToCell", "rmTakeAuditionExternal", "clearTrackRmCaptureIssue",
// "clipsPool:requestState" and "clipsPool:addToCell". User-interface thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

class WebView;
class WebRequestTable;

inline constexpr int32_t kRmTakeWaveformMinPoints = 256;
inline constexpr int32_t kRmTakeWaveformMaxPoints = 8192;

void ExecuteRequestRmTakesRequest(WebView* view, const nlohmann::json& request);
// Answered with one "rmTakeWaveform" message for every outcome, errors included.
void ExecuteRequestRmTakeWaveformRequest(WebView* view, const nlohmann::json& request);
void ExecuteRmTakeDeleteRequest(WebView* view, const nlohmann::json& request);
void ExecuteRmTakePromoteToCellRequest(WebView* view, const nlohmann::json& request);
void ExecuteRmTakeAuditionExternalRequest(WebView* view, const nlohmann::json& request);
void ExecuteClearTrackRmCaptureIssueRequest(WebView* view, const nlohmann::json& request);
void ExecuteClipsPoolRequestStateRequest(WebView* view, const nlohmann::json& request);
void ExecuteClipsPoolAddToCellRequest(WebView* view, const nlohmann::json& request);

void RegisterTakePoolRequestHandlers(WebRequestTable& table);
