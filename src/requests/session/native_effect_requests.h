// The page's parameter requests of the nine built-in effects ("trackSetNative<Effect>Parameter"):
// each checks its numbers, queues one command for the core thread, which applies the value to the
// effect instance the page named, and answers at once. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

class WebRequestTable;
class WebView;

void ExecuteTrackSetNativeFilterParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativeReverbParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativeDelayParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativeEqParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativePhaserParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativeChorusParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativeFlangerParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativeGainParameterRequest(WebView* view, const nlohmann::json& request);
void ExecuteTrackSetNativeCompressorParameterRequest(WebView* view, const nlohmann::json& request);

void RegisterNativeEffectRequestHandlers(WebRequestTable& table);
