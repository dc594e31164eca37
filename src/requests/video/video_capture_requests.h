// The page's window-recording, live-stream and publish requests. They are answered with state
// messages ("videoCaptureState", "youtubeLiveState", "videoCaptureSettings",
// "videoCaptureFolderSelected", "youtubePublishState") rather than acks. User-interface thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "foundation/song_settings.h"
#include "video/video_capture_recorder.h"

class WebView;
class WebRequestTable;

// The phase names: the local recording's, and the live stream's as the requests report it.
const char* VideoCapturePhaseName(uint8_t state);
const char* YoutubeLivePhaseName(uint8_t state);

// The page's copy of the six video preferences after the "videoCapture:configure" rules.
SongSettings ApplyVideoCaptureConfigure(SongSettings settings, const nlohmann::json& request);

void ExecuteVideoCaptureRequest(WebView* view, const std::string& type, const nlohmann::json& request);
void ExecuteYoutubeLiveRequest(WebView* view, WebView* mainView, const std::string& type,
                               const nlohmann::json& request);
void ExecuteVideoCaptureOpenFolderRequest();
void ExecuteVideoCaptureBrowseFolderRequest(WebView* view);
void ExecuteYoutubePublishRequest(WebView* view);

void RegisterVideoCaptureRequestHandlers(WebRequestTable& table);
