// The file browser's imports into the clip pool and into cells. User-interface thread, except the
// decode, which runs on the decode thread before the reply.
#include "requests/browser/browser_import_requests.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "media_files/audio_file_loader.h"
#include "requests/browser/file_browser_requests.h"
#include "requests/clips/dropped_clip_requests.h"
#include "requests/clips/dropped_midi_reader.h"
#include "requests/clips/import_decode_worker.h"
#include "requests/request_frame.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A standard MIDI file of a loop is a few kilobytes; a larger "MIDI" file is not read whole into memory.
constexpr std::uintmax_t kMaxBrowsedMidiBytes = 16u << 20;

// Decodes the audio file into the import record: null, or the refusal's error code (with its words in
// `message` when memory ran short). A browsed file gets the bound a dropped one gets: a FLAC of an
// hour of near silence is a few hundred kilobytes and would otherwise decode into gigabytes; and it
// is decoded only when its samples fit in the memory the machine can spare.
const char* DecodeAudio(const std::string& path, ui_cmd::AudioImportRecord& record, std::string& message) {
    int frames = 0, channels = 0, sample_rate = 0;
    AudioFileInfo info;
    info.maxSeconds = kMaxDroppedAudioSeconds;
    const ImportMemoryBudget budget = CurrentImportMemoryBudget();
    info.maxDecodedBytes = budget.bytes;
    std::vector<float> decoded = LoadAudioFile(path, frames, channels, sample_rate, &info);
    if (decoded.empty() || frames <= 0) {
        QV_LOG(1) << "[DIAG] BrowserImportRefused path=" << path << " error=" << info.error << std::endl;
        if (info.insufficientMemory) {
            message = InsufficientMemoryMessage(budget, info.neededBytes);
            return kErrInsufficientMemory;
        }
        return "audioDecodeFailed";
    }
    if (!AdoptDecodedAudioBuffer(decoded, frames, channels, record.samples))
        return "audioBufferPrepareFailed";
    record.path = path;
    record.frames = frames;
    record.channels = channels;
    record.sampleRate = sample_rate;
    record.codec = info.formatName;
    record.sourceBitDepth = info.bitsPerSample;
    record.sourceBitRateKbps = info.bitrateKbps;
    return nullptr;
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

// Decodes off the user-interface thread when it can (as a drop does), then queues the command and
// sends the reply on it: a long file never holds the page's other requests. `reply` is the answer
// as far as the checks made it; it gets "ok" and, on failure, "error" (and "message" when the
// decode has words for the page).
void DecodeQueueAndReply(WebView* view, std::string op, json reply,
                         std::function<BrowsedFileDecode()> decode) {
    RunImportJobThenAnswer<BrowsedFileDecode>(
        view, std::move(decode),
        [op = std::move(op), reply = std::move(reply)](WebView* target, BrowsedFileDecode decoded) {
            json answer = reply;
            const char* error = decoded.error;
            // A refused command frees its samples or events here, at once.
            if (error == nullptr && !TryPushUiCommand(decoded.command)) error = kErrQueueUnavailableOrFull;
            answer["ok"] = error == nullptr;
            if (error != nullptr) {
                answer["error"] = error;
                if (!decoded.message.empty()) answer["message"] = std::move(decoded.message);
                if (std::string_view(error) == kErrQueueUnavailableOrFull) AttachUiBusStats(answer);
            }
            SendAckToWebView(target, op, std::move(answer));
        });
}

}  // namespace

bool IsBrowsableRegularFile(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec) && !ec;
}

BrowsedFileDecode DecodeBrowsedFileForPool(const std::string& path) {
    BrowsedFileDecode out;
    ui_cmd::AddBufferToClipsPoolPayload payload;
    out.error = DecodeAudio(path, payload.import, out.message);
    if (out.error == nullptr) out.command.emplace<229>(std::move(payload));
    return out;
}

BrowsedFileDecode DecodeBrowsedFileForCell(const std::string& path, int32_t track_id, int32_t scene_index,
                                           int32_t track_kind, double session_rate) {
    BrowsedFileDecode out;
    if (track_id < 0 || scene_index < 0) {
        out.error = "invalidTargetIds";
        return out;
    }
    if (track_kind == 1) {
        DroppedMidiFile midi;
        std::string error = "file too large";
        if (!BrowsedMidiFileFits(path) ||
            !ReadDroppedMidiFile(path, std::max(session_rate, 1.0), midi, error)) {
            QV_LOG(3) << "[Browser] ERROR decoding MIDI before CoreThread enqueue: " << path
                      << " error=" << error << std::endl;
            out.error = "midiDecodeFailed";
            return out;
        }
        ui_cmd::MidiClipImportCommandPayload payload;
        payload.trackId = track_id;
        payload.sceneIndex = scene_index;
        payload.filePath = path;
        payload.events = std::move(midi.events);
        payload.lengthSamples = midi.lengthSamples;
        payload.lengthQuarters = midi.lengthBeats;
        payload.tempoBpm = midi.sourceBpm;
        out.command.emplace<180>(std::move(payload));
    } else {
        ui_cmd::ClipImportCommandPayload payload;
        payload.trackId = track_id;
        payload.sceneIndex = scene_index;
        out.error = DecodeAudio(path, payload.import, out.message);
        if (out.error == nullptr) out.command.emplace<178>(std::move(payload));
    }
    return out;
}

void ExecuteBrowserAddToClipsPoolRequest(WebView* view, const std::string& path) {
    const bool path_valid = IsBrowsableRegularFile(path);
    json reply{{"ok", false}, {"path", path}, {"pathValid", path_valid}};
    if (path_valid && !IsPathOfferedToPage(path)) {
        reply["error"] = "pathNotOffered";
    } else if (path_valid) {
        return DecodeQueueAndReply(view, "browser:addToClipsPool", std::move(reply),
                                   [path] { return DecodeBrowsedFileForPool(path); });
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
        const double rate = AudioServer::instance()->getSampleRate();
        return DecodeQueueAndReply(
            view, "browser:importToCell", std::move(reply), [path, target, scene_index, rate] {
                return DecodeBrowsedFileForCell(path, target.trackId, scene_index, target.kind, rate);
            });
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
