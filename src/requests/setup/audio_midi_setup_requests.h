// The page's audio and MIDI setup requests: "getAudioConfig", "getAudioMidiState", the refused legacy
// "setAudioConfig" and "setAudioMidiState", which stages up to six commands (host API, input, output,
// MIDI input, MIDI output, apply) for the core thread. The handlers only read device information;
// the devices and the stream change on the core thread. User-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class WebView;
class WebRequestTable;

// Reads `key` of `object` when there: an array keeps its integers of 0 or above, sorted and unique;
// any other value gives an empty list. `present` says whether the key was there.
void ReadJsonIntArrayField(const nlohmann::json& object, const char* key, bool& present,
                           std::vector<int32_t>& list);

void ExecuteGetAudioConfigRequest(WebView* view);
void ExecuteGetAudioMidiStateRequest(WebView* view);
void ExecuteSetAudioConfigRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetAudioMidiStateRequest(WebView* view, const nlohmann::json& request);

// Answers through `answer` once no plug-in load or state restore is pending (three quiet polls of
// 75 ms, at most 160 polls); false when nothing is pending or there is no view, and the caller
// answers at once. The answer is dropped when the page was replaced meanwhile.
bool DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(WebView* view, const std::string& name,
                                                          std::function<void(WebView*)> answer);

void RegisterAudioMidiSetupRequestHandlers(WebRequestTable& table);
