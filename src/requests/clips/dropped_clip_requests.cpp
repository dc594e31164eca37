// Dropped and uploaded files. User-interface thread, except the Base64 decoding, the file write and
// the decode, which run on the decode thread before the reply; only the decoded clip crosses to the
// core thread (moved into the command, never copied again). Names from the page are cut to their last
// component and the files are created in private folders, exclusively and never through a symbolic
// link, so no request can write outside those folders.
#include "requests/clips/dropped_clip_requests.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "audio/audio_server.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "media_files/audio_file_loader.h"
#include "platform/folders.h"
#include "requests/clips/dropped_midi_reader.h"
#include "requests/clips/import_decode_worker.h"
#include "requests/request_frame.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/base64.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// A key that is missing or holds another JSON type reads as the empty text.
std::string TextField(const json& request, std::string_view name) {
    std::string value;
    if (!ReadStringField(request, name, "", value)) value.clear();
    return value;
}

// ".wav" and the like from the upload's "mime", compared exactly.
const char* ExtensionForMime(const std::string& mime) {
    if (mime == "audio/wav" || mime == "audio/x-wav") return ".wav";
    if (mime == "audio/flac") return ".flac";
    if (mime == "audio/mpeg") return ".mp3";
    return ".raw";
}

}  // namespace

DroppedFileDecode DecodeDroppedFile(const std::string& path, std::vector<uint8_t> bytes, bool is_midi,
                                    int32_t track_id, int32_t scene_index, double session_rate) {
    DroppedFileDecode out;
    auto refuse = [&](const char* error, const char* text) {
        out.error = error;
        out.text = text;
        out.ui_bus = true;
    };
    if (is_midi) {
        DroppedMidiFile midi;
        std::string error;
        if (!ParseDroppedMidiBytes(bytes, std::max(session_rate, 1.0), midi, error)) {
            QV_LOG(3) << "[WV2] addMidiClipFromDrop: MIDI decode failed path=" << path << " error=" << error
                      << std::endl;
            refuse("midiDecodeFailed", "fallo al decodificar MIDI");
        } else {
            ui_cmd::MidiClipImportCommandPayload payload;
            payload.trackId = track_id;
            payload.sceneIndex = scene_index;
            payload.filePath = path;
            payload.events = std::move(midi.events);
            payload.lengthSamples = midi.lengthSamples;
            payload.lengthQuarters = midi.lengthBeats;
            payload.tempoBpm = midi.sourceBpm;
            out.command.emplace<180>(std::move(payload));
        }
    } else {
        int frames = 0, channels = 0, sample_rate = 0;
        AudioFileInfo info;
        info.maxSeconds = kMaxDroppedAudioSeconds;
        // The file's bytes are held already, so the figures count them; only the samples must fit.
        const ImportMemoryBudget budget = CurrentImportMemoryBudget();
        info.maxDecodedBytes = budget.bytes;
        std::vector<float> decoded =
            LoadAudioFileFromMemory(bytes.data(), bytes.size(), path, frames, channels, sample_rate, &info);
        ui_cmd::ClipImportCommandPayload payload;
        payload.trackId = track_id;
        payload.sceneIndex = scene_index;
        ui_cmd::AudioImportRecord& record = payload.import;
        if (decoded.empty() || frames <= 0) {
            QV_LOG(1) << "[DIAG] AudioDropRefused path=" << path << " error=" << info.error << std::endl;
            if (info.insufficientMemory) {
                refuse(kErrInsufficientMemory, "memoria insuficiente para decodificar audio");
                out.ui_bus = false;
                out.message = InsufficientMemoryMessage(budget, info.neededBytes);
            } else {
                refuse("audioDecodeFailed", "fallo al decodificar audio");
            }
        } else if (!AdoptDecodedAudioBuffer(decoded, frames, channels, record.samples)) {
            refuse("audioBufferPrepareFailed", "fallo preparando buffer de audio");
        } else {
            record.path = path;
            record.frames = frames;
            record.channels = channels;
            record.sampleRate = sample_rate;
            record.codec = info.formatName;
            record.sourceBitDepth = info.bitsPerSample;
            record.sourceBitRateKbps = info.bitrateKbps;
            out.command.emplace<178>(std::move(payload));
        }
    }
    // The file was only the way in: the clip lives in memory from here on, and a refused file is of
    // no further use.
    bytes = std::vector<uint8_t>();
    ::unlink(path.c_str());
    return out;
}

namespace {

// Steps 7 and 8 of a drop, then its decode: the first failure is the answer. Any thread.
DroppedFileDecode StoreAndDecodeDroppedFile(std::string data_url, size_t comma, const std::string& file_name,
                                            bool is_midi, int32_t track_id, int32_t scene_index,
                                            double session_rate) {
    DroppedFileDecode out;
    std::vector<uint8_t> bytes;
    if (!DecodeBase64(std::string_view(data_url).substr(comma + 1), bytes)) {
        out.error = "base64DecodeFailed";
        out.text = "fallo al decodificar base64";
        return out;
    }
    // The text is a third larger than the file; it is of no further use, and the samples need room.
    data_url = std::string();
    std::filesystem::path written;
    if (!WritePrivateFileReplacing(GetDropFolder(), FinalNameComponent(file_name), bytes, written)) {
        out.error = "cannotOpenOutputFile";
        out.text = "no se pudo abrir fichero de salida";
        return out;
    }
    return DecodeDroppedFile(written.string(), std::move(bytes), is_midi, track_id, scene_index, session_rate);
}

}  // namespace

std::string FinalNameComponent(std::string_view name) {
    const size_t cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.size() >= 2 && last[1] == ':' &&
        ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'))) {
        last.remove_prefix(2);
    }
    if (last == "." || last == "..") return {};
    for (char c : last) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    }
    return std::string(last);
}

std::filesystem::path GetDropFolder() { return GetPrivatePerUserSubfolder("QuillvarDrop"); }

std::filesystem::path GetImportedAudioDirectory() { return GetPrivatePerUserSubfolder("Quillvar_Imported"); }

bool WritePrivateFileReplacing(const std::filesystem::path& folder, const std::string& name,
                               const std::vector<uint8_t>& bytes, std::filesystem::path& written) {
    written.clear();
    if (folder.empty() || name.empty()) return false;
    const std::filesystem::path target = folder / std::filesystem::path(name);
    // A later file of the same name replaces the earlier one whole; a link that someone planted
    // under the name is replaced, never followed.
    if (!WriteFileAtomically(target,
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return false;
    written = target;
    return true;
}

bool AdoptDecodedAudioBuffer(std::vector<float>& decoded, int64_t frames, int32_t channels,
                             std::vector<float>& out) {
    out.clear();
    if (frames <= 0 || channels <= 0) return false;
    if (static_cast<uint64_t>(frames) >
        std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(channels)) {
        return false;
    }
    const uint64_t count = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels);
    if (count > decoded.size()) return false;
    decoded.resize(static_cast<size_t>(count));
    out = std::move(decoded);
    decoded = std::vector<float>();
    return true;
}

void LogClipDropRequest(bool is_midi, std::string_view text) {
    std::string line = is_midi ? "[WV2] addMidiClipFromDrop: " : "[WV2] addAudioClipFromDrop: ";
    line.append(text);
    line.push_back('\n');
    WriteDebuggerOutput(line);
}

void SendDroppedClipError(WebView* view, std::string_view op, const json& echo, const char* error,
                          bool attach_ui_bus) {
    json reply = echo;
    reply["ok"] = error == nullptr;
    if (error != nullptr) {
        reply["error"] = error;
        if (attach_ui_bus) AttachUiBusStats(reply);
    }
    SendAckToWebView(view, op, std::move(reply));
}

void ExecuteDroppedClipFromSpaRequest(WebView* view, const json& request, std::string_view op, bool is_midi) {
    // 1.
    const std::string where = TextField(request, "where");
    const std::string scene_text = TextField(request, "sceneId");
    const std::string file_name = TextField(request, "fileName");
    std::string data_url = TextField(request, "dataUrl");
    const json echo{{"trackId", EchoField(request, "trackId")},
                    {"sceneId", scene_text},
                    {"fileName", file_name},
                    {"where", where}};
    auto fail = [&](const char* error, const char* text, bool ui_bus) {
        LogClipDropRequest(is_midi, text);
        SendDroppedClipError(view, op, echo, error, ui_bus);
    };

    // 2. - 5.
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup(song);
    const int32_t track_id = ParseTrackIdField(song != nullptr ? &lookup : nullptr, request, "trackId");
    const int32_t scene_index = ParseSceneIdString(scene_text);
    if (song == nullptr) return fail(kErrSongNotAvailable, "song nullptr", false);
    if (track_id < 0 || scene_index < 0) return fail("invalidTargetIds", "IDs inválidos", false);
    if (!lookup.find_track(track_id)) return fail(kErrTrackNotFound, "track no encontrado", false);
    {
        // Checked here as the other cell requests check it: the core thread would place nothing and
        // the page would be told the clip was imported.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const Track* track = song->find_track(track_id);
        if (track == nullptr || static_cast<size_t>(scene_index) >= track->scenes.size())
            return fail(kErrInvalidSceneId, "escena inexistente", false);
    }

    // 6.
    const size_t comma = data_url.find(',');
    if (data_url.empty() || comma == std::string::npos) {
        return fail("invalidDataUrl", "dataUrl sin coma", false);
    }
    const double session_rate = AudioServer::instance()->getSampleRate();

    // 7. - 11. A dropped file is up to 48 MB: its Base64 text, its write and its decode take long
    // enough to stall every other request, so they run on the decode thread, and the command and the
    // reply follow on this thread once they are done. The text goes with the job, not the file: a
    // later drop of the same name may replace the file meanwhile.
    RunImportJobThenAnswer<DroppedFileDecode>(
        view,
        [data_url = std::move(data_url), comma, file_name, is_midi, track_id, scene_index,
         session_rate]() mutable {
            return StoreAndDecodeDroppedFile(std::move(data_url), comma, file_name, is_midi, track_id,
                                             scene_index, session_rate);
        },
        [op = std::string(op), echo, is_midi](WebView* target, DroppedFileDecode decoded) {
            if (decoded.error != nullptr) {
                LogClipDropRequest(is_midi, decoded.text);
                json answer = echo;
                if (!decoded.message.empty()) answer["message"] = std::move(decoded.message);
                return SendDroppedClipError(target, op, answer, decoded.error, decoded.ui_bus);
            }
            // A refused command frees its samples or events here, at once.
            if (!TryPushUiCommand(decoded.command)) {
                LogClipDropRequest(is_midi, "cola UI->Core no disponible o llena");
                return SendDroppedClipError(target, op, echo, kErrQueueUnavailableOrFull, true);
            }
            SendDroppedClipError(target, op, echo, nullptr, false);
        });
}

void ExecuteAddAudioClipFromDropRequest(WebView* view, const json& request) {
    ExecuteDroppedClipFromSpaRequest(view, request, "addAudioClipFromDrop", false);
}

void ExecuteAddMidiClipFromDropRequest(WebView* view, const json& request) {
    ExecuteDroppedClipFromSpaRequest(view, request, "addMidiClipFromDrop", true);
}

void ExecuteImportAudioFileRequest(WebView* view, const json& request) {
    // 1. - 2.
    const std::string name = TextField(request, "name");
    const std::string mime = TextField(request, "mime");
    std::string data = TextField(request, "dataBase64");
    double size = 0.0;
    if (!ReadDoubleField(request, "size", 0.0, size)) size = 0.0;
    QV_LOG(3) << "[WV2] importAudioFile: name=" << name << " mime=" << mime << " size=" << size
              << " base64Len=" << data.size() << std::endl;

    // 3.
    if (data.empty()) {
        QV_LOG(1) << "[DIAG] ImportAudioFileError reason=empty_base64 name=" << name << std::endl;
        SendAckToWebView(view, "importAudioFile",
                         json{{"ok", false}, {"error", "empty_base64"}, {"name", name}});
        return;
    }

    // 4. - 8. on the decode thread: up to 48 MB to decode and write would hold every other request.
    struct Stored {
        const char* error = nullptr;
        std::string path;
        size_t bytes = 0;
    };
    RunImportJobThenAnswer<Stored>(
        view,
        [name, mime, data = std::move(data)]() mutable {
            Stored out;
            std::vector<uint8_t> bytes;
            const bool decoded = DecodeBase64(data, bytes);
            data = std::string();
            if (!decoded) {
                QV_LOG(1) << "[DIAG] ImportAudioFileError reason=base64_decode_failed name=" << name
                          << std::endl;
                out.error = "base64_decode_failed";
                return out;
            }
            QV_LOG(3) << "[WV2] importAudioFile: decoded bytes=" << bytes.size() << std::endl;
            // A name without an extension (no "." after its first character) takes one from the type.
            std::string file_name = name.empty() ? std::string("imported_audio") : FinalNameComponent(name);
            if (!file_name.empty() && file_name.find('.', 1) == std::string::npos)
                file_name += ExtensionForMime(mime);
            const std::filesystem::path folder = GetImportedAudioDirectory();
            std::filesystem::path written;
            if (file_name.empty() || !WritePrivateFileReplacing(folder, file_name, bytes, written)) {
                const std::string attempted = (folder / std::filesystem::path(file_name)).string();
                QV_LOG(1) << "[DIAG] ImportAudioFileError reason=cannot_open_output_file path=" << attempted
                          << std::endl;
                out.error = "cannot_open_output_file";
                return out;
            }
            out.path = written.string();
            out.bytes = bytes.size();
            QV_LOG(3) << "[WV2] importAudioFile: guardado en " << out.path << std::endl;
            return out;
        },
        [name](WebView* target, Stored stored) {
            if (stored.error != nullptr) {
                SendAckToWebView(target, "importAudioFile",
                                 json{{"ok", false}, {"error", stored.error}, {"name", name}});
                return;
            }
            SendAckToWebView(
                target, "importAudioFile",
                json{{"ok", true}, {"name", name}, {"path", stored.path}, {"sizeBytes", stored.bytes}});
        });
}

void RegisterDroppedClipRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("addAudioClipFromDrop", ExecuteAddAudioClipFromDropRequest);
    bind("addMidiClipFromDrop", ExecuteAddMidiClipFromDropRequest);
    bind("importAudioFile", ExecuteImportAudioFileRequest);
}
