// The page's layer structure requests: "layer:delete", "layer:deleteBatch", "layer:duplicate",
// "layer:spread", "layerDnD" and "cellDnD". Each queues one core command and answers at once; the
// core thread refuses silently what no longer fits by then. User-interface thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

class WebView;
class WebRequestTable;

void ExecuteLayerDeleteRequest(WebView* view, const nlohmann::json& request);
void ExecuteLayerDeleteBatchRequest(WebView* view, const nlohmann::json& request);
void ExecuteLayerDuplicateRequest(WebView* view, const nlohmann::json& request);
void ExecuteLayerSpreadRequest(WebView* view, const nlohmann::json& request);
void ExecuteLayerDnDRequest(WebView* view, const nlohmann::json& request);
void ExecuteCellDnDRequest(WebView* view, const nlohmann::json& request);

// A layer reference of "layerDnD": an integer, "l"/"L" followed by digits, or digits; -1 otherwise.
int32_t ParseLayerIdField(const nlohmann::json& request, std::string_view name);

void RegisterLayerStructureRequestHandlers(WebRequestTable& table);
