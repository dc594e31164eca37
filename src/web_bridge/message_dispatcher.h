// The message dispatcher: every page message enters here, is parsed, acknowledged with a receipt
// when it carries a request id, and routed to exactly one consumer through the request type table.
// User-interface thread only.
#pragma once

#include <string>
#include <string_view>

class WebRequestTable;
class WebView;

// Handles one message text from `sender` with the program's request type table. Never throws. A
// message that is not a JSON object, or holds more than a request may (64 levels of nesting, 2^18
// members and elements, 8 MiB beside its longest string), is not handled: when a request id can still
// be read from it, the page gets a "commandAck" with ok false, phase "refused" and error
// "invalidRequest"; otherwise it is dropped with a debug text.
void HandleMainShellWebMessageReceived(WebView* main_view, WebView* sender,
                                       std::string_view message_text) noexcept;

// Answers one message without handling it: a "commandAck" with ok false, phase "refused" and
// `error`, for a page that must not wait for an answer that will never come. Nothing for a message
// without a request id that can be read. Never throws.
void RefuseWebMessage(WebView* sender, std::string_view message_text, std::string_view error) noexcept;

// The same with a given table (tests, and the fuzz target).
void DispatchWebMessage(const WebRequestTable& table, WebView* main_view, WebView* sender,
                        std::string_view message_text) noexcept;

// The text with every escaped lone surrogate ("\ud800") turned into the escape of U+FFFD, as the
// dispatcher reads a page message; `storage` holds the copy when one is needed.
std::string_view ReplaceLoneSurrogateEscapes(std::string_view text, std::string& storage);
