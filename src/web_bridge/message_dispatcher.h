// The message dispatcher: every page message enters here, is parsed, acknowledged with a receipt
// when it carries a request id, and routed to exactly one consumer through the request type table.
// User-interface thread only.
#pragma once

#include <string_view>

class WebRequestTable;
class WebView;

// Handles one message text from `sender` with the program's request type table. Never throws; a
// message that is not a JSON object is dropped with a debug text and no receipt.
void HandleMainShellWebMessageReceived(WebView* main_view, WebView* sender,
                                       std::string_view message_text) noexcept;

// Answers one message without handling it: a "commandAck" with ok false, phase "refused" and
// `error`, for a page that must not wait for an answer that will never come. Nothing for a message
// without a request id or one that is not a JSON object. Never throws.
void RefuseWebMessage(WebView* sender, std::string_view message_text, std::string_view error) noexcept;

// The same with a given table (tests, and the fuzz target).
void DispatchWebMessage(const WebRequestTable& table, WebView* main_view, WebView* sender,
                        std::string_view message_text) noexcept;
