// The page's session recording: start, pause, resume and stop of the master recorder, which writes
// the master output to a WAV file, and showing the last recording's folder. User-interface thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/song_settings.h"

class WebRequestTable;
class WebView;

// Where a new recording goes: "PROJECT" (the project's "Recordings" folder), "FIXED" (the fixed
// folder of the preferences) or "TEMP" ("Recordings" in the per-user folder).
struct SessionRecordFolder {
    std::string resolvedLocation;
    std::filesystem::path folder;
    bool unsavedProject = false;
};
SessionRecordFolder ResolveSessionRecordFolder(const SongSettings& settings,
                                               const std::string& project_file_path);

// A file name "Master_<YYMMDD_HHMMSS>.wav" in the folder that neither exists nor was handed out by
// this process before; a clash (two starts within a second) gets "_2", "_3", ... before ".wav".
std::filesystem::path MakeUniqueSessionRecordingPath(const std::filesystem::path& folder,
                                                     const std::string& tag);

void ExecuteSessionRecordStartRequest(WebView* view, const nlohmann::json& request);
void ExecuteSessionRecordPauseRequest(WebView* view, const nlohmann::json& request);
void ExecuteSessionRecordResumeRequest(WebView* view, const nlohmann::json& request);
void ExecuteSessionRecordStopRequest(WebView* view, const nlohmann::json& request);
void ExecuteSessionRecordOpenFolderRequest(WebView* view, const nlohmann::json& request);

void RegisterSessionRecordRequestHandlers(WebRequestTable& table);
