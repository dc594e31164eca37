// Every message to the page leaves through PostJsonToWebView; every answer to a request is built by
// SendAckToWebView. Also the "uiStateSeq" stamp, the per-thread current request id, receipts, the
// drop counters that refused pushes report, and the bridge's millisecond clock.
// User-interface thread, except StampUiStateSeq and MonotonicMsSinceStart (any thread).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

class WebView;

// Stamps, serialises compactly and posts the message. Nothing at all (not even a sequence number)
// for a null view. Text that is not valid UTF-8 is replaced by U+FFFD; this never throws.
void PostJsonToWebView(WebView* view, const nlohmann::json& message) noexcept;
// The same for a message the caller gives up: stamped in place instead of copied.
void PostJsonToWebView(WebView* view, nlohmann::json&& message) noexcept;

// {"type": "ack", "op": op} with the payload merged in (an object's members at the top level, any
// other non-empty value under "payload") and "_hostBridgeRequestId" from the current request id.
void SendAckToWebView(WebView* view, std::string_view op, nlohmann::json payload = nullptr) noexcept;

// A copy of the message with the next "uiStateSeq" added: objects only, and only when the key is
// not there yet. The counter starts at 0 and is never reset.
nlohmann::json StampUiStateSeq(const nlohmann::json& message);

void SetCurrentHostBridgeRequestId(std::string_view id);
std::string GetCurrentHostBridgeRequestId();
void ClearCurrentHostBridgeRequestId();

// How many answers SendAckToWebView has sent on this thread; the dispatcher compares it around a
// handler to know whether the handler replied before it failed.
uint64_t GetAcksSentOnThisThread();

// Whole milliseconds since the first call (steady clock); the first call returns 0.
int64_t MonotonicMsSinceStart();

// The receipt "commandAck". Nothing without a view or with an empty request id. An empty phase
// means "received"; the "error" key is added only for a non-empty error.
void SendCommandAckToWebView(WebView* view, std::string_view request_id, std::string_view command_type,
                             bool ok, std::string_view phase = {}, std::string_view error = {}) noexcept;

// {"cmdDropped": failed command pushes, "evtDropped": failed event pushes}.
nlohmann::json BuildUiBusStatsJson();
// Stores the drop counters under "uiBus" of the reply (a null reply becomes an object).
void AttachUiBusStats(nlohmann::json& reply);

// Queues UiCommand kind 57 so that the core thread publishes the track's state once the commands
// queued before it have run. The result of the push is not examined.
void RequestTrackStatePublish(int32_t track_id);
