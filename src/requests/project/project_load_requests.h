// The page's project load: "projectLoad" with a path replaces the session with the project file and
// reports its progress ("projectOperation" rows), then answers and posts "projectLoaded"; without a
// path it asks for a file and only reports the choice ("projectLoadSelected"). Also the small senders
// the project requests share. User-interface thread; every step is a scheduled callback that ends
// silently once the page it was made for has gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class Song;
class WebView;
class WebRequestTable;

using ProjectSessionInitCallback = std::function<void(WebView*, Song*, std::optional<bool>)>;

// `discard_recovery_when_replaced`: the performer chose to lose the open session's changes; their
// crash-recovery copy is removed once the project has replaced the session, and kept when it fails.
// `request_id`: the page request's id, which every answer of the load carries (empty: none).
void ExecuteProjectLoadRequest(const std::string& path, ProjectSessionInitCallback session_init,
                               int skip_unsaved_check, bool discard_recovery_when_replaced = false,
                               const std::string& request_id = {});
// Waits (75 ms polls, at most `remaining`) until no plug-in restore of the loaded project is pending
// for three polls in a row, then posts the finished row, the ack and "projectLoaded".
void FinalizeProjectLoadAfterDeferredPluginRestores(const std::string& path, uint64_t generation,
                                                    int remaining, int idle,
                                                    const std::string& request_id = {});

void SendProjectOperationToWebView(WebView* view, const std::string& operation, const std::string& label,
                                   double progress, bool visible, bool cancelled);
// `request_id`, when not empty, is added as "_hostBridgeRequestId": these answer requests from
// scheduled steps, after the dispatcher has let go of the request's own id.
void SendAckWithStringField(WebView* view, const std::string& op, const std::string& key,
                            const std::string& value, const std::string& request_id = {});
void SendProjectLoadSelectedToWebView(WebView* view, const std::string& path,
                                      const std::string& request_id = {});
void SendProjectLoadReply(WebView* view, const std::string& path, const std::string& request_id = {});
void PostProjectLoadedEvent(WebView* view, const std::string& path);

void RegisterProjectLoadRequestHandlers(WebRequestTable& table);
