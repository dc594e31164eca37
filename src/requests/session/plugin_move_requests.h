// The page's request to move a plug-in to another slot, of the same track, another track or the
// master. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

class WebView;
class WebRequestTable;

void ExecuteTrackMovePluginRequest(WebView* view, const nlohmann::json& request);
void RegisterPluginMoveRequestHandlers(WebRequestTable& table);
