// Record/monitor take and clip-pool requests of the page: "requestRmTakes", "rmTakeDelete",
// "rmTakePromoteToCell", "rmTakeAuditionExternal", "clipsPool:requestState" and
// "clipsPool:addToCell". User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

class WebView;
class WebRequestTable;

void ExecuteRequestRmTakesRequest(WebView* view, const nlohmann::json& request);
void ExecuteRmTakeDeleteRequest(WebView* view, const nlohmann::json& request);
void ExecuteRmTakePromoteToCellRequest(WebView* view, const nlohmann::json& request);
void ExecuteRmTakeAuditionExternalRequest(WebView* view, const nlohmann::json& request);
void ExecuteClipsPoolRequestStateRequest(WebView* view, const nlohmann::json& request);
void ExecuteClipsPoolAddToCellRequest(WebView* view, const nlohmann::json& request);

void RegisterTakePoolRequestHandlers(WebRequestTable& table);
