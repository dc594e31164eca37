// The page's requests of the master and PFL buses: levels, returns, tone control and soft limiter,
// hardware outputs, and the width of the master inspector panel. Each queues at most one command for
// the core thread and answers at once. User-interface thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

class WebRequestTable;
class WebView;

void ExecuteMasterSetParamRequest(WebView* view, const nlohmann::json& request);
void ExecuteMasterSetOutputChannelsRequest(WebView* view, const nlohmann::json& request);
void ExecutePflSetParamRequest(WebView* view, const nlohmann::json& request);
void ExecutePflSetOutputChannelsRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetUiLayoutStateRequest(WebView* view, const nlohmann::json& request);

// Whether every channel names a channel of the open device (its inputs with `input`, else its
// outputs). A bus or track handed another number would play into nothing or be moved elsewhere, so
// the output and input requests refuse such a list instead of answering for what the engine will not do.
bool DeviceHasChannels(const std::vector<int32_t>& channels, bool input);

void RegisterMasterBusRequestHandlers(WebRequestTable& table);
