// The page's requests of the master and PFL buses: levels, returns, tone control and soft limiter,
// hardware outputs, and the width of the master inspector panel. Each queues at most one command for
// the core thread and answers at once. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

class WebRequestTable;
class WebView;

void ExecuteMasterSetParamRequest(WebView* view, const nlohmann::json& request);
void ExecuteMasterSetOutputChannelsRequest(WebView* view, const nlohmann::json& request);
void ExecutePflSetParamRequest(WebView* view, const nlohmann::json& request);
void ExecutePflSetOutputChannelsRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetUiLayoutStateRequest(WebView* view, const nlohmann::json& request);

void RegisterMasterBusRequestHandlers(WebRequestTable& table);
