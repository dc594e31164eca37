// Dropped and uploaded files. User-interface thread: decoding runs here, before the reply, and only
// the decoded clip crosses to the core thread (moved into the command, never copied again). Names
// from the page are cut to their last component and the files are created in private folders,
// exclusively and never through a symbolic link, so no request can write outside those folders.
#include "requests/clips/dropped_clip_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "foundation/ui_runtime.h"
#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "media_files/audio_file_loader.h"
#include "platform/folders.h"
#include "requests/clips/dropped_midi_reader.h"
#include "requests/request_frame.h"
#include "requests/song_request_lookup.h"
#include "web_bridge/base64.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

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

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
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
    // A later file of the same name replaces the earlier one: the old entry (a file, or a link that
    // someone planted) is removed, never followed.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = CreatePrivateFileExclusive(target);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) return false;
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
    const std::string data_url = TextField(request, "dataUrl");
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

    // 6. - 7.
    const size_t comma = data_url.find(',');
    if (data_url.empty() || comma == std::string::npos) {
        return fail("invalidDataUrl", "dataUrl sin coma", false);
    }
    std::vector<uint8_t> bytes;
    if (!DecodeBase64(std::string_view(data_url).substr(comma + 1), bytes)) {
        return fail("base64DecodeFailed", "fallo al decodificar base64", false);
    }

    // 8.
    std::filesystem::path written;
    if (!WritePrivateFileReplacing(GetDropFolder(), FinalNameComponent(file_name), bytes, written)) {
        return fail("cannotOpenOutputFile", "no se pudo abrir fichero de salida", false);
    }
    bytes = std::vector<uint8_t>();
    const std::string path = written.string();

    UiCommand cmd;
    if (is_midi) {
        // 9.
        const double rate = std::max(AudioServer::instance()->getSampleRate(), 1.0);
        DroppedMidiFile midi;
        std::string error;
        if (!ReadDroppedMidiFile(path, rate, midi, error)) {
            QV_LOG(3) << "[WV2] addMidiClipFromDrop: MIDI decode failed path=" << path << " error=" << error
                      << std::endl;
            return fail("midiDecodeFailed", "fallo al decodificar MIDI", true);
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
        // 10.
        int frames = 0, channels = 0, sample_rate = 0;
        AudioFileInfo info;
        std::vector<float> decoded = LoadAudioFile(path, frames, channels, sample_rate, &info);
        if (decoded.empty() || frames <= 0)
            return fail("audioDecodeFailed", "fallo al decodificar audio", true);
        ui_cmd::ClipImportCommandPayload payload;
        payload.trackId = track_id;
        payload.sceneIndex = scene_index;
        ui_cmd::AudioImportRecord& record = payload.import;
        record.path = path;
        if (!AdoptDecodedAudioBuffer(decoded, frames, channels, record.samples)) {
            return fail("audioBufferPrepareFailed", "fallo preparando buffer de audio", true);
        }
        record.frames = frames;
        record.channels = channels;
        record.sampleRate = sample_rate;
        record.codec = info.formatName;
        record.sourceBitDepth = info.bitsPerSample;
        record.sourceBitRateKbps = info.bitrateKbps;
        cmd.emplace<178>(std::move(payload));
    }

    // 11. A refused command frees its samples or events here, at once.
    if (!TryPushUiCommand(cmd)) {
        return fail(kErrQueueUnavailableOrFull, "cola UI->Core no disponible o llena", true);
    }
    SendDroppedClipError(view, op, echo, nullptr, false);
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
    const std::string data = TextField(request, "dataBase64");
    double size = 0.0;
    if (!ReadDoubleField(request, "size", 0.0, size)) size = 0.0;
    QV_LOG(3) << "[WV2] importAudioFile: name=" << name << " mime=" << mime << " size=" << size
              << " base64Len=" << data.size() << std::endl;
    auto fail = [&](const char* error) {
        SendAckToWebView(view, "importAudioFile", json{{"ok", false}, {"error", error}, {"name", name}});
    };

    // 3. - 5.
    if (data.empty()) {
        QV_LOG(1) << "[DIAG] ImportAudioFileError reason=empty_base64 name=" << name << std::endl;
        return fail("empty_base64");
    }
    std::vector<uint8_t> bytes;
    if (!DecodeBase64(data, bytes)) {
        QV_LOG(1) << "[DIAG] ImportAudioFileError reason=base64_decode_failed name=" << name << std::endl;
        return fail("base64_decode_failed");
    }
    QV_LOG(3) << "[WV2] importAudioFile: decoded bytes=" << bytes.size() << std::endl;

    // 6. A name without an extension (no "." after its first character) takes one from the type.
    std::string file_name = name.empty() ? std::string("imported_audio") : FinalNameComponent(name);
    if (!file_name.empty() && file_name.find('.', 1) == std::string::npos)
        file_name += ExtensionForMime(mime);

    // 7. - 8.
    const std::filesystem::path folder = GetImportedAudioDirectory();
    std::filesystem::path written;
    if (file_name.empty() || !WritePrivateFileReplacing(folder, file_name, bytes, written)) {
        const std::string attempted = (folder / std::filesystem::path(file_name)).string();
        QV_LOG(1) << "[DIAG] ImportAudioFileError reason=cannot_open_output_file path=" << attempted
                  << std::endl;
        return fail("cannot_open_output_file");
    }
    const std::string path = written.string();
    QV_LOG(3) << "[WV2] importAudioFile: guardado en " << path << std::endl;
    SendAckToWebView(view, "importAudioFile",
                     json{{"ok", true}, {"name", name}, {"path", path}, {"sizeBytes", bytes.size()}});
}

void RegisterDroppedClipRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("addAudioClipFromDrop", ExecuteAddAudioClipFromDropRequest);
    bind("addMidiClipFromDrop", ExecuteAddMidiClipFromDropRequest);
    bind("importAudioFile", ExecuteImportAudioFileRequest);
}
