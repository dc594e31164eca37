// "layer:setParam": one setting of one layer, converted and clamped by a fixed table and queued as one
// core command whose kind names the setting. The settings the core confirms once they are heard are
// answered by the core's acknowledgement when the request carried an id. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

class WebView;
class WebRequestTable;

void ExecuteLayerSetParamRequest(WebView* view, const nlohmann::json& request);

void RegisterLayerRequestHandlers(WebRequestTable& table);
