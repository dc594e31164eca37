// Selection and session view requests: select a track (directly, previous, next), ask which one is
// selected, confirm a scene or layer the page points at, fetch the session document (held back while
// plug-in states restore) and undo or redo the last session edit. User-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class Song;
class WebRequestTable;
class WebView;

using SessionInitCallback = std::function<void(WebView* view, Song* song, std::optional<bool> full_reset)>;

void ExecuteSelectTrackRequest(WebView* view, const nlohmann::json& request);
void ExecuteSelectPrevTrackRequest(WebView* view, const nlohmann::json& request);
void ExecuteSelectNextTrackRequest(WebView* view, const nlohmann::json& request);
void ExecuteGetSelectedTrackRequest(WebView* view, const nlohmann::json& request);
void ExecuteSelectSceneRequest(WebView* view, const nlohmann::json& request);
void ExecuteSelectChildRequest(WebView* view, const nlohmann::json& request);
void ExecuteGetSessionRequest(WebView* view, const SessionInitCallback& callback);
// Stops the transport, rebuilds the session from the start-up preferences with the audio engine
// paused and publishes the new session with "fullReset": true. No ack.
void ExecuteRebuildSessionRequest(WebView* view, const SessionInitCallback& callback);
void ExecuteSessionUndoRequest(WebView* view, const nlohmann::json& request);
void ExecuteSessionRedoRequest(WebView* view, const nlohmann::json& request);

// How many plug-in loads and state restores the core thread still has queued (0 without a probe).
// The core thread installs the probe when it starts.
void SetPendingPluginRestoreProbe(std::function<int32_t()> probe);
int32_t GetPendingPluginRestoreCount();

inline constexpr int32_t kDeferredPollMs = 75;
inline constexpr int32_t kDeferredPollBudget = 160;
// One poll of a deferred "getSession": answers after three quiet polls or when the budget is spent;
// dropped when the view generation changed.
void FinalizeDeferredGetSessionRequest(SessionInitCallback callback, uint64_t generation, int32_t remaining,
                                       int32_t quiet);

void RegisterSessionViewRequestHandlers(WebRequestTable& table);
