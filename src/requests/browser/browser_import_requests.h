// The file browser's imports: "browser:addToClipsPool" decodes a browsed audio file into the clip
// pool, "browser:importToCell" decodes a browsed file into a cell as audio or MIDI by the target
// track's kind. The file is read in place and nothing is copied or deleted; only paths the browser
// listed to this page view or the user chose in a dialog are read. User-interface thread; the decode
// runs on the decode thread, and the reply follows once it is done.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/ui_command.h"

class WebRequestTable;
class WebView;

// An existing regular file (links followed); a folder, a link to one or an unreadable status is not.
bool IsBrowsableRegularFile(const std::string& path);
// What decoding a browsed file gave: the command to queue, or the refusal's error code
// ("audioDecodeFailed", "midiDecodeFailed", "audioBufferPrepareFailed", "invalidTargetIds",
// "insufficientMemory") with, for the last, the plain words that say how much was missing.
struct BrowsedFileDecode {
    UiCommand command;
    const char* error = nullptr;
    std::string message;
};

// Decodes the audio file into the clip-pool import (kind 229). Any thread.
BrowsedFileDecode DecodeBrowsedFileForPool(const std::string& path);
// Decodes the file as MIDI for a MIDI track (kind 1), else as audio, into the cell import (kind 180 or
// 178). Any thread.
BrowsedFileDecode DecodeBrowsedFileForCell(const std::string& path, int32_t track_id, int32_t scene_index,
                                           int32_t track_kind, double session_rate);

void ExecuteBrowserAddToClipsPoolRequest(WebView* view, const std::string& path);
void ExecuteBrowserImportToCellRequest(WebView* view, const nlohmann::json& request);

void RegisterBrowserImportRequestHandlers(WebRequestTable& table);
