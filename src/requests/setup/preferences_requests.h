// The page's preferences requests: "setPreferences" (normalises the keys it carries into the stored
// preferences, hands the ones the session uses while it runs to the core thread, saves and publishes
// the rest), "getPreferences" (the "preferencesState" document) and "previewUiZoom". User-interface
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include "foundation/song_settings.h"

class WebView;
class WebRequestTable;

// The stored preferences with the keys `request` carries put in, normalised and clamped as the
// preferences file holds them; the keys it does not carry keep their values. Throws
// std::invalid_argument with the library's text when a carried key has the wrong type.
SongSettings MergePreferencesRequest(const SongSettings& current, const nlohmann::json& request);

void ExecuteSetPreferencesRequest(WebView* view, const nlohmann::json& request);
void ExecuteGetPreferencesRequest(WebView* view, const nlohmann::json& request);
void ExecutePreviewUiZoomRequest(WebView* view, const nlohmann::json& request);
nlohmann::json BuildPreferencesStateJson(const nlohmann::json& request);

void RegisterPreferencesRequestHandlers(WebRequestTable& table);
