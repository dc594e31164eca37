// The window-recording, live-stream and publish requests. User-interface thread; the recorder's
// capture thread may change its state between an action and the status read, and the answer shows
// whatever the read found.
#include "requests/video/video_capture_requests.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "platform/dialogs.h"
#include "platform/file_manager.h"
#include "platform/window_capture.h"
#include "requests/project/preferences_persist.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The video service's upload page, opened by "youtube:publish" next to the revealed file.
constexpr const char* kUploadPageAddress = "https://studio.youtube.com/";

// The range test relies on the states from starting to stopping being numbered in a row, so a new
// state placed between them would count as active too.
bool IsActive(uint8_t s) { return s >= kVideoCaptureStarting && s <= kVideoCaptureStopping; }

// Read from the audio server at each start, so a recording or stream gets the rate in force at
// that moment.
int32_t EngineSampleRate() { return static_cast<int32_t>(AudioServer::instance()->getSampleRate()); }

int32_t IntMember(const json& request, const char* key, int32_t fallback) {
    auto it = request.find(key);
    // A missing key and a value that is not a number are treated alike: the caller's fallback
    // stands.
    if (it == request.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    // The range is checked before the cast, because converting a double outside int32 is undefined
    // in C++. The test is written as a negation so that NaN, which fails every comparison, also
    // gives the fallback.
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return fallback;
    // The cast drops the fraction: 30.9 becomes 30.
    return static_cast<int32_t>(v);
}

// A missing key and a value of another type both give an empty string, so the caller cannot tell
// them from an empty value that was sent.
std::string StringMember(const json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the values as they are stored; the limits are applied earlier, in
// ApplyVideoCaptureConfigure, when a request changes them.
VideoCaptureSettings SettingsFromPreferences(const SongSettings& s) {
    VideoCaptureSettings v;
    v.directory = s.videoCaptureDirectory;
    v.sizePreset = s.videoCaptureSize;
    v.fps = s.videoCaptureFps;
    v.bitrateMbps = s.videoCaptureBitrateMbps;
    v.audioEnabled = s.videoCaptureAudio;
    v.audioKbps = s.videoCaptureAudioKbps;
    return v;
}

void PostVideoCaptureState(WebView* view, const VideoCaptureStatus& st) {
    // One recorder serves both local recording and the live stream. While its status belongs to a
    // stream, the local recording is reported as idle with zero counters, and the stream's own
    // figures go out through ExecuteYoutubeLiveRequest.
    if (st.live) {
        PostJsonToWebView(view, json{{"type", "videoCaptureState"},
                                     {"phase", "idle"},
                                     {"path", ""},
                                     {"error", ""},
                                     {"elapsedMs", 0},
                                     {"audioBlocksDropped", 0},
                                     {"audioBlocksReceived", 0},
                                     {"audioBlocksWithSignal", 0},
                                     {"audioResyncs", 0},
                                     {"audioResyncMs", 0}});
        return;
    }
    // A negative elapsed time is raised to 0 before the cast to unsigned; -1 would otherwise reach
    // the page as 18446744073709551615.
    PostJsonToWebView(view, json{{"type", "videoCaptureState"},
                                 {"phase", VideoCapturePhaseName(st.state)},
                                 {"path", st.outputPath},
                                 {"error", st.message},
                                 {"elapsedMs", static_cast<uint64_t>(std::max<int64_t>(st.elapsedMs, 0))},
                                 {"audioBlocksDropped", st.audioBlocksDropped},
                                 {"audioBlocksReceived", st.audioBlocksReceived},
                                 {"audioBlocksWithSignal", st.audioBlocksWithSignal},
                                 {"audioResyncs", st.audioResyncs},
                                 {"audioResyncMs", st.audioResyncMs}});
}

// The type picks which of the two state messages carries the refusal. Only the phase and the text
// are sent, without the counters of a full state message.
void PostRefusal(WebView* view, const char* type, const char* text) {
    PostJsonToWebView(view, json{{"type", type}, {"phase", "error"}, {"error", text}});
}

fs::path DefaultOutputFolder() {
    try {
        // An empty directory asks the recorder for its own default folder.
        return GetVideoCaptureRecorder().resolveOutputDirectory(VideoCaptureSettings{.directory = ""});
    } catch (const std::exception&) {
        // The callers only want a starting folder for a picker, so a failure becomes an empty path
        // and the picker still opens.
        return {};
    }
}

}  // namespace

// States 1 to 3 are a recording under way, and 4 and 5 are how it ended. A number outside 1 to 5
// reads as "idle".
const char* VideoCapturePhaseName(uint8_t state) {
    switch (state) {
        case 1:
            return "starting";
        case 2:
            return "recording";
        case 3:
            return "stopping";
        case 4:
            return "saved";
        case 5:
            return "error";
        default:
            return "idle";
    }
}

// Uses the same state numbers as VideoCapturePhaseName but other words for two of them: 2 is
// "sending" instead of "recording", and 4 is "ended" instead of "saved".
const char* YoutubeLivePhaseName(uint8_t state) {
    switch (state) {
        case 1:
            return "starting";
        case 2:
            return "sending";
        case 3:
            return "stopping";
        case 4:
            return "ended";
        case 5:
            return "error";
        default:
            return "idle";
    }
}

// Works on its own copy and saves nothing. For a missing numeric key the current value is the
// fallback and passes through the same rule, so an odd stored value is put right as well.
SongSettings ApplyVideoCaptureConfigure(SongSettings s, const json& request) {
    auto it = request.find("videoCaptureDirectory");
    // A value that is not a string leaves the folder alone, while an empty string is accepted and
    // replaces it.
    if (it != request.end() && it->is_string()) s.videoCaptureDirectory = it->get<std::string>();
    // Out-of-range sizes go to the nearest end: 7 becomes 2 and -1 becomes 0.
    s.videoCaptureSize = std::clamp(IntMember(request, "videoCaptureSize", s.videoCaptureSize), 0, 2);
    // Only exactly 60 keeps 60; 59 and 24 both become 30.
    s.videoCaptureFps = IntMember(request, "videoCaptureFps", s.videoCaptureFps) == 60 ? 60 : 30;
    const int32_t mbps = IntMember(request, "videoCaptureBitrateMbps", s.videoCaptureBitrateMbps);
    // The choices are 8, 16 and 32, and other numbers fall back to 16 rather than to the nearest
    // choice: 30 gives 16, not 32.
    s.videoCaptureBitrateMbps = mbps == 8 || mbps == 32 ? mbps : 16;
    auto audio = request.find("videoCaptureAudio");
    if (audio != request.end() && audio->is_boolean()) s.videoCaptureAudio = audio->get<bool>();
    const int32_t kbps = IntMember(request, "videoCaptureAudioKbps", s.videoCaptureAudioKbps);
    // Same scheme with 128, 192 and 256: 320 gives 192.
    s.videoCaptureAudioKbps = kbps == 128 || kbps == 256 ? kbps : 192;
    return s;
}

void ExecuteVideoCaptureRequest(WebView* view, const std::string& type, const json& request) {
    VideoCaptureRecorder& recorder = GetVideoCaptureRecorder();
    SongSettings copy = GetPreferencesSnapshot();
    if (type == "videoCapture:configure") {
        copy = ApplyVideoCaptureConfigure(copy, request);
        // While a recording or a stream is active the changes are not saved. The handler still
        // answers as usual.
        if (!IsActive(recorder.getStatus().state)) PersistPreferencesFromUi(copy);
        // The snapshot is read again so that the reply shows what is actually stored. After a
        // change that was not saved, the page therefore gets the old values back.
        copy = GetPreferencesSnapshot();
    } else if (type == "videoCapture:start") {
        const VideoCaptureStatus before = recorder.getStatus();
        // The recorder can be busy with a stream, which a local start must not disturb. The
        // refusal is the whole answer, since the return skips the state message below.
        if (before.live && IsActive(before.state)) {
            PostRefusal(view, "videoCaptureState", "Stop YouTube LIVE before starting local REC");
            return;
        }
        // The settings come from the stored preferences; keys carried by the start request itself
        // are not read.
        recorder.startRecording(GetMainWindowForCapture(), EngineSampleRate(), SettingsFromPreferences(copy));
    } else if (type == "videoCapture:stop") {
        // A running stream is left alone by the local stop and cancel; the request is then
        // answered with the idle state like a plain status query.
        if (!recorder.getStatus().live) recorder.stop();
    } else if (type == "videoCapture:cancel") {
        if (!recorder.getStatus().live) recorder.cancel();
    }
    // The status is read afresh after the action, so the reply reflects the start, stop or cancel
    // as far as the recorder has got with it.
    PostVideoCaptureState(view, recorder.getStatus());
    // The settings follow only when the page asks for the status or has tried to change them;
    // start, stop and cancel send the state alone.
    if (type == "videoCapture:status" || type == "videoCapture:configure") {
        PostJsonToWebView(view, json{{"type", "videoCaptureSettings"},
                                     {"videoCaptureDirectory", copy.videoCaptureDirectory},
                                     {"videoCaptureSize", copy.videoCaptureSize},
                                     {"videoCaptureFps", copy.videoCaptureFps},
                                     {"videoCaptureBitrateMbps", copy.videoCaptureBitrateMbps},
                                     {"videoCaptureAudio", copy.videoCaptureAudio},
                                     {"videoCaptureAudioKbps", copy.videoCaptureAudioKbps}});
    }
}

void ExecuteYoutubeLiveRequest(WebView* view, WebView* mainView, const std::string& type,
                               const json& request) {
    // A request from a view other than the main one is dropped without an answer, before the
    // recorder is touched.
    if (view != mainView) return;
    VideoCaptureRecorder& recorder = GetVideoCaptureRecorder();
    const VideoCaptureStatus before = recorder.getStatus();
    if (type == "youtubeLive:start") {
        // The counterpart of the check in ExecuteVideoCaptureRequest: a local recording in
        // progress blocks the stream, and the refusal replaces the state message.
        if (!before.live && IsActive(before.state)) {
            PostRefusal(view, "youtubeLiveState", "Stop local REC before starting YouTube LIVE");
            return;
        }
        // The stream runs on fixed settings and reads none of the stored video preferences, so
        // changing those has no effect on it.
        VideoCaptureSettings live;
        live.directory.clear();
        live.sizePreset = 2;
        live.fps = 30;
        live.bitrateMbps = 8;
        live.audioEnabled = true;
        live.audioKbps = 192;
        // The key is handed on and never kept, logged or echoed.
        recorder.startLive(GetMainWindowForCapture(), EngineSampleRate(), live, StringMember(request, "url"),
                           StringMember(request, "streamKey"));
    } else if (type == "youtubeLive:stop") {
        // Checked against the status read at the top, so a local recording is not ended by the
        // stream's stop request.
        if (before.live) recorder.stop();
    }
    // Read again because the start or stop above may have changed the state since the first read.
    const VideoCaptureStatus st = recorder.getStatus();
    // When the recorder's status is not that of a stream, the page is told "idle", even while a
    // local recording runs.
    if (st.live) {
        PostJsonToWebView(view, json{{"type", "youtubeLiveState"},
                                     {"phase", YoutubeLivePhaseName(st.state)},
                                     {"error", st.message},
                                     {"elapsedMs", static_cast<uint64_t>(std::max<int64_t>(st.elapsedMs, 0))},
                                     {"audioBlocksDropped", st.audioBlocksDropped}});
    } else {
        PostJsonToWebView(view, json{{"type", "youtubeLiveState"},
                                     {"phase", "idle"},
                                     {"error", ""},
                                     {"elapsedMs", 0},
                                     {"audioBlocksDropped", 0}});
    }
}

void ExecuteVideoCaptureOpenFolderRequest() {
    try {
        VideoCaptureSettings settings;
        settings.directory = GetPreferencesSnapshot().videoCaptureDirectory;
        // The stored folder may be empty, in which case the recorder supplies its default, as in
        // DefaultOutputFolder.
        const fs::path folder = GetVideoCaptureRecorder().resolveOutputDirectory(settings);
        // This overload throws when the folder cannot be made, which leads to the same message box
        // as a failed opening.
        fs::create_directories(folder);
        if (!OpenInExplorer(folder.string())) {
            throw std::runtime_error("Windows Explorer could not open the video directory");
        }
    } catch (const std::exception& e) {
        // No message goes to the page for this request, so the box is the only place where a
        // failure shows.
        ShowInfoMessageBox("Quillvar video folder", e.what());
    }
}

void ExecuteVideoCaptureBrowseFolderRequest(WebView* view) {
    std::string initial = GetPreferencesSnapshot().videoCaptureDirectory;
    // With no folder stored, the picker starts where recordings go by default.
    if (initial.empty()) initial = DefaultOutputFolder().string();
    const uint64_t generation = GetMainShellWebViewGeneration();
    ShowFolderPickerForMainShell(
        "Choose video recording folder", initial, [generation](std::optional<std::string> picked) {
            // A cancelled picker sends nothing, so the page keeps the folder it shows.
            if (!picked || picked->empty()) return;
            // The answer goes to the view that asked, if it is still the page.
            if (GetMainShellWebViewGeneration() != generation) return;
            // The shared pointer keeps the view alive while the message is posted. The chosen
            // folder is only reported here; the stored preference stays as it was.
            std::shared_ptr<WebView> current = GetMainShellWebView();
            PostJsonToWebView(current.get(), json{{"type", "videoCaptureFolderSelected"}, {"path", *picked}});
        });
    (void)view;
}

void ExecuteYoutubePublishRequest(WebView* view) {
    const fs::path videos = DefaultOutputFolder();
    const uint64_t generation = GetMainShellWebViewGeneration();
    ShowPickMp4ToPublishDialog(videos.string(), [generation](std::optional<std::string> picked) {
        // The page may have been reloaded while the dialog was open; the choice is then dropped
        // before anything is opened on the desktop.
        if (GetMainShellWebViewGeneration() != generation) return;
        std::shared_ptr<WebView> current = GetMainShellWebView();
        // Unlike the folder picker, cancelling is reported here, with a phase of its own.
        if (!picked) {
            PostJsonToWebView(current.get(), json{{"type", "youtubePublishState"}, {"phase", "cancelled"}});
            return;
        }
        const fs::path file(*picked);
        std::string extension = file.extension().string();
        // Lower-casing lets "CLIP.MP4" pass the test below. The lambda takes an unsigned char
        // because tolower is undefined for negative values other than EOF, which a plain char
        // above 127 could give.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::error_code ec;
        // Checks the name and that it is a regular file, not what the file contains. With the
        // error code, a failed lookup counts as not valid instead of throwing out of the callback.
        // An empty choice also ends here, as it has no extension.
        const bool valid = extension == ".mp4" && fs::is_regular_file(file, ec);
        bool revealed = false;
        bool opened = false;
        // Both steps are tried even if the first fails, so the upload page can still open when the
        // file could not be revealed.
        if (valid) {
            revealed = OpenInExplorer(file.string());
            opened = LaunchExternalProgram(DesktopOpenCommand(kUploadPageAddress));
        }
        // Only one problem is named, in this order: an invalid file, then the upload page, then
        // the reveal. If both desktop steps fail, the page hears only about YouTube Studio.
        const char* message = !valid    ? "Not a valid MP4 file"
                              : !opened ? "Could not open YouTube Studio"
                              : !revealed
                                  ? "Could not reveal MP4 in Explorer"
                                  : "In YouTube Studio choose Create > Upload videos, then select or drag "
                                    "the highlighted MP4. Upload is not automatic.";
        // "ready" needs all three conditions. The file name is left empty for an invalid choice
        // but is sent when only a desktop step failed.
        PostJsonToWebView(current.get(), json{{"type", "youtubePublishState"},
                                              {"phase", valid && opened && revealed ? "ready" : "error"},
                                              {"fileName", valid ? file.filename().string() : std::string()},
                                              {"message", message}});
    });
    (void)view;
}

void RegisterVideoCaptureRequestHandlers(WebRequestTable& table) {
    // The five types share one handler, which tells them apart by the type string. A type added
    // here without a branch there would act as a plain state query.
    for (const char* type : {"videoCapture:start", "videoCapture:stop", "videoCapture:cancel",
                             "videoCapture:status", "videoCapture:configure"}) {
        table.BindHandler(
            type, [](const WebRequest& r) { ExecuteVideoCaptureRequest(r.sender, r.type, r.message); });
    }
    // "youtubeLive:status" has no branch of its own in the handler and simply falls through to the
    // state message. The main view is passed along for the check on the sender.
    for (const char* type : {"youtubeLive:start", "youtubeLive:stop", "youtubeLive:status"}) {
        table.BindHandler(type, [](const WebRequest& r) {
            ExecuteYoutubeLiveRequest(r.sender, r.main_view, r.type, r.message);
        });
    }
    // This handler takes no view, because its failures go to a message box instead of the page.
    table.BindHandler("videoCapture:openFolder",
                      [](const WebRequest&) { ExecuteVideoCaptureOpenFolderRequest(); });
    table.BindHandler("videoCapture:browseFolder",
                      [](const WebRequest& r) { ExecuteVideoCaptureBrowseFolderRequest(r.sender); });
    table.BindHandler("youtube:publish", [](const WebRequest& r) { ExecuteYoutubePublishRequest(r.sender); });
}
