// The file browser's imports into the clip pool and into cells. User-interface thread.
#include "requests/browser/browser_import_requests.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "media_files/audio_file_loader.h"
#include "requests/browser/file_browser_requests.h"
#include "requests/clips/dropped_clip_requests.h"
#include "requests/clips/dropped_midi_reader.h"
#include "requests/request_frame.h"
#include "requests/song_request_lookup.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A standard MIDI file of a loop is a few kilobytes; a larger "MIDI" file is not read whole into memory.
constexpr std::uintmax_t kMaxBrowsedMidiBytes = 16u << 20;

bool DecodeAudio(const std::string& path, ui_cmd::AudioImportRecord& record) {
    int frames = 0, channels = 0, sample_rate = 0;
    AudioFileInfo info;
    std::vector<float> decoded = LoadAudioFile(path, frames, channels, sample_rate, &info);
    if (decoded.empty() || frames <= 0) {
        QV_LOG(1) << "[DIAG] BrowserImportRefused path=" << path << " error=" << info.error << std::endl;
        return false;
    }
    if (!AdoptDecodedAudioBuffer(decoded, frames, channels, record.samples)) return false;
    record.path = path;
    record.frames = frames;
    record.channels = channels;
    record.sampleRate = sample_rate;
    record.codec = info.formatName;
    record.sourceBitDepth = info.bitsPerSample;
    record.sourceBitRateKbps = info.bitrateKbps;
    return true;
}

// A browsed path can name anything; a huge file is refused before it is read into memory.
bool BrowsedMidiFileFits(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(fs::path(path), ec);
    return !ec && size <= kMaxBrowsedMidiBytes;
}

std::string TextField(const json& request, const char* key) {
    const auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool IsBrowsableRegularFile(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec) && !ec;
}

bool DecodeAndQueueClipsPoolImport(const std::string& path) {
    ui_cmd::AddBufferToClipsPoolPayload payload;
    if (!DecodeAudio(path, payload.import)) return false;
    UiCommand cmd;
    cmd.emplace<229>(std::move(payload));
    return TryPushUiCommand(cmd);
}

bool QueueBrowserImportToCell(const std::string& path, int32_t track_id, int32_t scene_index,
                              int32_t track_kind) {
    if (track_id < 0 || scene_index < 0) return false;
    UiCommand cmd;
    if (track_kind == 1) {
        DroppedMidiFile midi;
        std::string error = "file too large";
        const double rate = std::max(AudioServer::instance()->getSampleRate(), 1.0);
        if (!BrowsedMidiFileFits(path) || !ReadDroppedMidiFile(path, rate, midi, error)) {
            QV_LOG(3) << "[Browser] ERROR decoding MIDI before CoreThread enqueue: " << path
                      << " error=" << error << std::endl;
            return false;
        }
        ui_cmd::MidiClipImportCommandPayload payload;
        payload.trackId = track_id;
        payload.sceneIndex = scene_index;
        payload.filePath = path;
        payload.events = std::move(midi.events);
        payload.lengthSamples = midi.lengthSamples;
        payload.lengthQuarters = midi.lengthBeats;
        payload.tempoBpm = midi.sourceBpm;
        cmd.emplace<180>(std::move(payload));
    } else {
        ui_cmd::ClipImportCommandPayload payload;
        payload.trackId = track_id;
        payload.sceneIndex = scene_index;
        if (!DecodeAudio(path, payload.import)) return false;
        cmd.emplace<178>(std::move(payload));
    }
    return TryPushUiCommand(cmd);
}

void ExecuteBrowserAddToClipsPoolRequest(WebView* view, const std::string& path) {
    const bool path_valid = IsBrowsableRegularFile(path);
    json reply{{"ok", false}, {"path", path}, {"pathValid", path_valid}};
    if (path_valid && !IsPathOfferedToPage(path)) {
        reply["error"] = "pathNotOffered";
    } else if (path_valid) {
        reply["ok"] = DecodeAndQueueClipsPoolImport(path);
        if (!reply["ok"].get<bool>()) {
            reply["error"] = kErrQueueUnavailableOrFull;
            AttachUiBusStats(reply);
        }
    }
    SendAckToWebView(view, "browser:addToClipsPool", std::move(reply));
}

void ExecuteBrowserImportToCellRequest(WebView* view, const json& request) {
    const std::string path = TextField(request, "path");
    const std::string scene_text = TextField(request, "sceneId");
    const int32_t scene_index = ParseSceneIdString(scene_text);
    const bool path_valid = IsBrowsableRegularFile(path);
    TrackTarget target;
    const bool target_valid =
        scene_index >= 0 && ResolveRequestTrackTarget(GetRequestSongLookup(), request, target);
    json reply{{"ok", false},
               {"path", path},
               {"trackId", TextField(request, "trackId")},
               {"sceneId", scene_text},
               {"pathValid", path_valid},
               {"targetValid", target_valid}};
    if (path_valid && !IsPathOfferedToPage(path)) {
        reply["error"] = "pathNotOffered";
    } else if (path_valid && target_valid) {
        reply["ok"] = QueueBrowserImportToCell(path, target.trackId, scene_index, target.kind);
        if (!reply["ok"].get<bool>()) {
            reply["error"] = kErrQueueUnavailableOrFull;
            AttachUiBusStats(reply);
        }
    }
    SendAckToWebView(view, "browser:importToCell", std::move(reply));
}

void RegisterBrowserImportRequestHandlers(WebRequestTable& table) {
    table.BindHandler("browser:addToClipsPool", [](const WebRequest& r) {
        ExecuteBrowserAddToClipsPoolRequest(r.sender, TextField(r.message, "path"));
    });
    table.BindHandler("browser:importToCell",
                      [](const WebRequest& r) { ExecuteBrowserImportToCellRequest(r.sender, r.message); });
}
