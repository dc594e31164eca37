// The plug-in slot requests of the page. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class WebView;
class WebRequestTable;

// ".dll", or a ".so" that is not inside a ".vst3" bundle: a VST 2 module, which the page cannot load.
bool HasDllExtension(const std::string& path);

void ExecuteTrackLoadPluginRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackEjectPluginRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetPluginBypassRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackTogglePluginWindowRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackRequestPluginSlotsRequest(WebView* view, const nlohmann::json& request);
void ExecutePluginCandidatesRequest(WebView* view, const nlohmann::json& request);

void RegisterPluginSlotRequestHandlers(WebRequestTable& table);
