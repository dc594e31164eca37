// The file browser's imports: "browser:addToClipsPool" decodes a browsed audio file into the clip
// pool, "browser:importToCell" decodes a browsed file into a cell as audio or MIDI by the target
// track's kind. The file is read in place and nothing is copied or deleted; only paths the browser
// listed to this page view or the user chose in a dialog are read. User-interface thread (the decode
// blocks it: a browsed file is taken at once or refused at once).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

class WebRequestTable;
class WebView;

// An existing regular file (links followed); a folder, a link to one or an unreadable status is not.
bool IsBrowsableRegularFile(const std::string& path);
// Decodes the audio file and queues it for the clip pool (kind 229); false when it cannot be decoded
// or the ring refused it.
bool DecodeAndQueueClipsPoolImport(const std::string& path);
// Decodes the file as MIDI for a MIDI track (kind 1), else as audio, and queues the cell import
// (kind 180 or 178); false when it cannot be decoded or the ring refused it.
bool QueueBrowserImportToCell(const std::string& path, int32_t track_id, int32_t scene_index,
                              int32_t track_kind);

void ExecuteBrowserAddToClipsPoolRequest(WebView* view, const std::string& path);
void ExecuteBrowserImportToCellRequest(WebView* view, const nlohmann::json& request);

void RegisterBrowserImportRequestHandlers(WebRequestTable& table);
