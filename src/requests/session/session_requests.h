// Session requests of the transport, tempo and metronome and of launching cells, tracks and scenes.
// Each handler reads its fields, checks them against the live Song, queues one command for the core
// thread and answers at once. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

class WebRequestTable;
class WebView;

// Takes one of the sixteen transport, tempo and metronome types (true, whatever the outcome); false
// for any other type, with nothing read, queued or sent.
bool ExecuteTransportAndMetronomeWebRequest(WebView* view, std::string_view type,
                                            const nlohmann::json& request);

void ExecuteFireCellRequest(WebView* view, const nlohmann::json& request);
void ExecuteRecordCellRequest(WebView* view, const nlohmann::json& request);
void ExecuteSetCellStopButtonRequest(WebView* view, const nlohmann::json& request);
void ExecuteFireTrackRequest(WebView* view, const nlohmann::json& request);
void ExecuteStopTrackRequest(WebView* view, const nlohmann::json& request);

void ExecuteFireSceneRequest(WebView* view, const nlohmann::json& request);
void ExecuteStopSceneRequest(WebView* view, const nlohmann::json& request);
void ExecuteRecordSceneRequest(WebView* view, const nlohmann::json& request);

// A field present with the wrong JSON type: logged, answered {"ok": false}, nothing queued.
void RefuseWronglyTypedField(WebView* view, std::string_view type, std::string_view field);

// Binds the transport router and the launch handlers above.
void RegisterSessionLaunchRequestHandlers(WebRequestTable& table);

// Start-up: binds the session handlers into the program's table and starts the event pump once the
// page host is serving. Shut-down: ends the pump's chain of runs.
void InstallSessionPageBridge();
void RemoveSessionPageBridge();
