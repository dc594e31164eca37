// The layer range and warp requests from the page: "layer:setRange", "layer:setWarpState" and
// "requestLayerWarpState". User-interface thread; the Song's mutex is held only while the target is
// resolved.
#pragma once

#include <nlohmann/json.hpp>

class WebView;
class WebRequestTable;

void ExecuteLayerSetRangeRequest(WebView* view, const nlohmann::json& request);
void ExecuteLayerSetWarpStateRequest(WebView* view, const nlohmann::json& request);
void ExecuteRequestLayerWarpStateRequest(WebView* view, const nlohmann::json& request);

void RegisterLayerWarpRequestHandlers(WebRequestTable& table);
