// The MIDI export requests. User-interface thread. The Song's lock is held only while events, names
// and tempos are copied; it is released before any dialog or box is shown and before a file is built
// or written, so the core thread never waits on a performer choosing a folder.
#include "requests/export/midi_export_requests.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "audio/audio_server.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "media_files/midi_file_writer.h"
#include "platform/export_dialogs.h"
#include "requests/request_frame.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

constexpr const char* kCaptionExport = "MIDI Export";
constexpr const char* kCaptionError = "MIDI Export Error";

// A hook left empty falls back to the platform's own dialog. There is no lock around it, so it has
// to be set and used on the user-interface thread.
MidiExportDialogs g_dialogs;

using ViewRef = std::shared_ptr<WebView>;

// The language is looked up at the call, so a title or box text is fixed when the dialog opens.
std::string Localized(const char* english, const char* spanish) {
    return IsUiLanguageSpanish() ? spanish : english;
}

// Passes the question to the hook when one is set, else to the platform. The answer is moved on
// exactly one of the two paths. The name goes out without ".mid"; the extension is settled on the
// path that comes back.
void AskSaveFile(const std::string& folder, const std::string& name, MidiExportPathAnswer answer) {
    if (g_dialogs.save_file) return g_dialogs.save_file(folder, name, std::move(answer));
    AskExportMidiFilePath(folder, name, std::move(answer));
}

void AskFolder(const std::string& title, const std::string& folder, MidiExportPathAnswer answer) {
    if (g_dialogs.pick_folder) return g_dialogs.pick_folder(title, folder, std::move(answer));
    AskExportMidiFolder(title, folder, std::move(answer));
}

// The closed callback is what sends the reply in FailAfterBox, so a hook that never calls it
// leaves the page without an answer.
void ShowBox(const std::string& caption, const std::string& text, std::function<void()> closed) {
    if (g_dialogs.info_box) return g_dialogs.info_box(caption, text, std::move(closed));
    ShowExportMidiInfoBox(caption, text, std::move(closed));
}

// Takes the shared reference because replies are often sent from dialog callbacks, which hold a
// copy of it to keep the view alive until then.
void Reply(const ViewRef& view, std::string_view op, json payload) {
    SendAckToWebView(view.get(), op, std::move(payload));
}

void Fail(const ViewRef& view, std::string_view op, const char* error) {
    Reply(view, op, json{{"ok", false}, {"error", error}});
}

// The reply follows the box: the page hears nothing until the performer has read it.
void FailAfterBox(const ViewRef& view, std::string op, const char* caption, const std::string& text,
                  const char* error) {
    // The view and the operation name are captured by value, since the box may close after this
    // function has returned. The error stays a bare pointer, so callers must pass text that lives
    // on, such as the literals used here.
    ShowBox(caption, text, [view, op = std::move(op), error] { Fail(view, op, error); });
}

struct SessionTiming {
    double bpm = 120.0;
    // Events carry frame positions, so the file builder needs the rate beside the tempo to place
    // them in musical time.
    double sample_rate = 0.0;
};

// The tempo of the session and the rate of the running device (not the rate the material was
// recorded at), read without the Song's lock.
SessionTiming ReadSessionTiming(const Song& song) {
    return SessionTiming{song.get_bpm(), AudioServer::instance()->getSampleRate()};
}

// Takes the first positive tempo in the order playback, original, session. With 0, 98 and 120 the
// result is 98; with 0, 0 and 120 it is 120.
double LayerExportTempo(double playback_bpm, double original_bpm, double session_bpm) {
    if (playback_bpm > 0.0) return playback_bpm;
    if (original_bpm > 0.0) return original_bpm;
    return session_bpm;
}

// Says that the layer is occupied and owns a MIDI clip, not that the clip has notes.
// AppendCellPart makes that further test itself after copying the events.
bool LayerInUseWithMidi(const Layer* layer) {
    return layer != nullptr && layer->free == 0 && layer->midiClip;
}

// Copying is what lets the file be built after the lock is released. The clip's length comes out
// of the same call and is not needed for the export.
std::vector<MidiEvent> CopyEvents(const MidiClip& clip) {
    std::vector<MidiEvent> events;
    int32_t length = 0;
    clip.get_notes(events, length);
    return events;
}

// The pointer is good only while the caller holds the Song's lock. Null slots in the track list
// are skipped, and an unknown id gives null.
const Track* FindTrack(const Song& song, int32_t track_id) {
    for (const Track* t : song.tracks) {
        if (t != nullptr && t->id == track_id) return t;
    }
    return nullptr;
}

// One file waiting for its place: the events of each track chunk and the file's tempo.
struct PendingMidiFile {
    std::string stem;  // the sanitised name with any suffix, without ".mid"
    // A format 1 file writes all entries; a format 0 file uses the first one alone, so its events
    // must be gathered there.
    std::vector<MidiFileTrack> tracks;
    double bpm = 120.0;
    // Set for files that collect several cells, a whole track or a scene row; a file made from one
    // cell or layer leaves it false.
    bool format1 = false;

    // Called from the dialog callbacks, once a destination is known, and works on copied data
    // alone. An empty track list in format 0 is turned into an empty event list, because front()
    // on an empty vector is undefined.
    std::vector<uint8_t> Build(double sample_rate) const {
        if (format1) return BuildMidiFileFormat1(tracks, bpm, sample_rate, kMidiExportPpq);
        return BuildMidiFileFormat0(tracks.empty() ? std::vector<MidiEvent>{} : tracks.front().events, bpm,
                                    sample_rate, kMidiExportPpq);
    }
};

// Distinct sources may carry one name (two tracks called "Bass"); without this the second file would
// replace the first and the count would claim two files where one is left.
void MakeStemsUnique(std::vector<PendingMidiFile>& files) {
    // The first file keeps its stem and later ones count up from 2. "Bass", "Bass", "Bass" become
    // "Bass", "Bass_2", "Bass_3". If "Bass_2" is already taken by a file of that name, the next
    // "Bass" goes on to "Bass_3", because each candidate is checked against the stems given out so
    // far.
    std::set<std::string> used;
    for (PendingMidiFile& f : files) {
        std::string stem = f.stem;
        for (int k = 2; used.count(stem) != 0; ++k) stem = f.stem + "_" + std::to_string(k);
        f.stem = stem;
        used.insert(stem);
    }
}

// The save dialog flow for one file; the reply names the path or, for a scene, the count.
void SaveOneFile(const ViewRef& view, std::string op, const std::string& folder, PendingMidiFile file,
                 double sample_rate, bool reply_count) {
    // The dialog may answer after this function has returned, so the file is owned by the
    // callback. Sharing it also means that copying the callback does not copy the events.
    auto shared = std::make_shared<PendingMidiFile>(std::move(file));
    const std::string name = shared->stem;
    AskSaveFile(
        folder, name,
        [view, op = std::move(op), shared, sample_rate, reply_count](std::optional<std::string> chosen) {
            // No path and an empty path both count as a cancel; nothing has been built or written
            // at that point.
            if (!chosen || chosen->empty()) return Fail(view, op, "cancelled");
            // The reply names this completed path rather than the one typed, so the page shows the
            // file that was really written.
            const std::string path = EnsureMidExtension(*chosen);
            if (!WriteBytesToFile(path, shared->Build(sample_rate))) {
                QV_LOG_AS(3, 1) << "[MIDI-EXPORT] write failed path=" << path << std::endl;
                return Fail(view, op, "write failed");
            }
            // Scene exports may end in either flow, so they ask for a count here to match the
            // folder flow's reply.
            if (reply_count) return Reply(view, op, json{{"ok", true}, {"count", 1}, {"path", path}});
            Reply(view, op, json{{"ok", true}, {"path", path}});
        });
}

// The folder flow: one file per entry, each named by its stem and ".mid"; the count is the number of
// files written.
void SaveFilesToFolder(const ViewRef& view, std::string op, const char* title_en, const char* title_es,
                       const std::string& folder, std::vector<PendingMidiFile> files, double sample_rate) {
    // Must come before the files are shared with the callback, which writes them under these stems
    // without looking for clashes among them.
    MakeStemsUnique(files);
    auto shared = std::make_shared<std::vector<PendingMidiFile>>(std::move(files));
    AskFolder(Localized(title_en, title_es), folder,
              [view, op = std::move(op), shared, sample_rate](std::optional<std::string> chosen) {
                  if (!chosen || chosen->empty()) return Fail(view, op, "cancelled");
                  int written = 0;
                  // A failed write is logged and the loop goes on with the next file. With three
                  // files of which one fails, the reply carries a count of 2.
                  for (const PendingMidiFile& f : *shared) {
                      // Joining relies on sanitised stems: a stem starting with a slash would
                      // count as an absolute path and replace the chosen folder instead of being
                      // put inside it.
                      const std::string path = (std::filesystem::path(*chosen) / (f.stem + ".mid")).string();
                      if (WriteBytesToFile(path, f.Build(sample_rate))) {
                          ++written;
                      } else {
                          QV_LOG_AS(3, 1) << "[MIDI-EXPORT] write failed path=" << path << std::endl;
                      }
                  }
                  // The folder goes with the count, so the page can say where the files went.
                  Reply(view, op, json{{"ok", true}, {"count", written}, {"folder", *chosen}});
              });
}

// One cell's contribution to a collection file: its non-empty MIDI layers, one after the other. The
// tempo becomes the last contributing layer's playback tempo. Called under the Song's lock.
bool AppendCellPart(const Scene* scene, PendingMidiFile& file) {
    if (scene == nullptr) return false;
    MidiFileTrack part;
    bool contributed = false;
    for (const Layer* layer : scene->layers) {
        if (!LayerInUseWithMidi(layer)) continue;
        std::vector<MidiEvent> events = CopyEvents(*layer->midiClip);
        if (events.empty()) continue;
        // The events are joined as a list, with their frame positions unchanged. Layers of one
        // cell therefore still start together in the file; the second is not moved behind the
        // first.
        part.events.insert(part.events.end(), events.begin(), events.end());
        // A tempo of zero leaves the earlier value. Layers with 90, 0 and 100 give 100, while 90
        // and 0 give 90. The file is shared by several cells, so a later cell can replace the
        // tempo of an earlier one.
        if (layer->PlaybackBpm > 0.0) file.bpm = layer->PlaybackBpm;
        contributed = true;
    }
    // A cell without notes adds no chunk, so an empty track list means that the whole file has no
    // content. The callers use that to drop the file.
    if (contributed) file.tracks.push_back(std::move(part));
    return contributed;
}

// A track's file: one chunk per scene row with MIDI content. Called under the Song's lock.
PendingMidiFile GatherTrackFile(const Track& track, double session_bpm) {
    PendingMidiFile file;
    file.format1 = true;
    // Only the starting value: it survives when none of the contributing layers has a playback
    // tempo of its own.
    file.bpm = session_bpm;
    const std::string name = track.get_name();
    // A nameless track with id 7 is saved as "track_7". The name is sanitised here, before any
    // suffix is added for uniqueness.
    file.stem = SanitizeExportFileName(name.empty() ? "track_" + std::to_string(track.id) : name);
    for (const Scene* scene : track.scenes) AppendCellPart(scene, file);
    return file;
}

// Ids in list order with repeats dropped: the same track or row asked for twice is one source and
// one file.
template <typename T>
std::vector<T> WithoutRepeats(const std::vector<T>& ids) {
    std::vector<T> out;
    std::set<T> seen;
    for (const T& id : ids) {
        // insert reports whether the id was new, so the first occurrence keeps its place: 3, 1, 3,
        // 2 becomes 3, 1, 2.
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

}  // namespace

// Replaces the whole set of hooks at once; passing an empty set brings back the platform dialogs.
void SetMidiExportDialogs(MidiExportDialogs dialogs) { g_dialogs = std::move(dialogs); }

// Makes a name usable as a single file name: control characters and the listed punctuation become
// underscores, so "Bass/Lead: 1" turns into "Bass_Lead_ 1". Separators are replaced as well, so
// the result cannot point into another folder by a path inside the name.
std::string SanitizeExportFileName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        // Where char is signed, the bytes of accented letters are negative and would pass the
        // "below 32" test; the cast keeps UTF-8 names intact.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
    }
    if (out.empty()) out = "clip";
    return out;
}

std::string EnsureMidExtension(std::string path) {
    constexpr std::string_view kExt = ".mid";
    // The length test has to come first: for a path shorter than four characters the subtraction
    // would wrap around and compare would throw. The comparison is exact, so "a.mid" stays as it
    // is and "a" becomes "a.mid".
    if (path.size() < kExt.size() || path.compare(path.size() - kExt.size(), kExt.size(), kExt) != 0)
        path += kExt;
    return path;
}

bool WriteBytesToFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path.empty()) return false;
    // The view covers the byte vector without copying it, which is enough because the vector
    // outlives the call.
    return WriteFileAtomically(std::filesystem::path(path),
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Copies the MIDI layers of one cell under the lock, then either merges them into one file for the
// save dialog or writes one file per layer into a folder. Its early errors are shown in a box
// first, and the reply follows when the box closes.
void ExecuteExportMidiClipRequest(ViewRef view, const json& request) {
    constexpr const char* kOp = "exportMidi:clip";
    // 1. - 2. Wrongly typed fields throw here; the scheduled call answers for them.
    const std::string scene_text = request.value("sceneId", std::string());
    // A request without the field gets the merged file.
    const bool merge_layers = request.value("mergeLayers", true);
    const int32_t track_id = ParseTrackIdField(GetRequestSongLookup(), request, "trackId");
    const int32_t scene_index = ParseSceneIdString(scene_text);
    QV_LOG_AS(3, 1) << "[MIDI-EXPORT] clip request trackId=" << track_id << " sceneIdStr='" << scene_text
                    << "' sceneIndex=" << scene_index << " mergeLayers=" << (merge_layers ? 1 : 0)
                    << std::endl;

    // 3. - 4.
    if (track_id < 0 || scene_index < 0) {
        return FailAfterBox(view, kOp, kCaptionError,
                            "exportMidi:clip \u2014 invalid ids. trackIdInt=" + std::to_string(track_id) +
                                " sceneIndex=" + std::to_string(scene_index) + " sceneIdStr='" + scene_text +
                                "'",
                            "invalid ids");
    }
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        return FailAfterBox(view, kOp, kCaptionError, "exportMidi:clip \u2014 no current song",
                            "song nullptr");
    }

    // 5. - 10.
    const SessionTiming timing = ReadSessionTiming(*song);
    std::string track_name;
    std::string folder;
    std::vector<PendingMidiFile> entries;
    {
        // A unique_lock rather than a guard, because the error paths must release it early: a box
        // opened with the lock held would make the core thread wait for the performer.
        std::unique_lock<std::recursive_mutex> lock(song->song_mutex);
        folder = song->song_folder;
        const Track* track = FindTrack(*song, track_id);
        // Negative indices were refused above, so the cast to size_t cannot turn one into a huge
        // row number. A null track is tested before its scenes are read.
        if (track == nullptr || static_cast<size_t>(scene_index) >= track->scenes.size()) {
            // Read before the unlock, since the track list may change as soon as the lock is gone.
            const size_t total = song->tracks.size();
            lock.unlock();
            return FailAfterBox(
                view, kOp, kCaptionError,
                "exportMidi:clip \u2014 track/scene not found. trackIdInt=" + std::to_string(track_id) +
                    " sceneIndex=" + std::to_string(scene_index) + " totalTracks=" + std::to_string(total),
                "track/scene not found");
        }
        track_name = track->get_name();
        const Scene* scene = track->scenes[static_cast<size_t>(scene_index)];
        if (scene == nullptr) {
            lock.unlock();
            return FailAfterBox(view, kOp, kCaptionError, "exportMidi:clip \u2014 scene nullptr",
                                "scene nullptr");
        }
        QV_LOG_AS(3, 1) << "[MIDI-EXPORT] clip scene found, layers=" << scene->layers.size() << std::endl;
        for (const Layer* layer : scene->layers) {
            if (!LayerInUseWithMidi(layer)) continue;
            // One entry per layer for both outcomes; merging or splitting is decided later,
            // outside the lock. The stems are still empty here and are filled in by the branch
            // that is taken.
            PendingMidiFile entry;
            entry.tracks.push_back(MidiFileTrack{CopyEvents(*layer->midiClip)});
            entry.bpm = LayerExportTempo(layer->PlaybackBpm, layer->OriginalBpm, timing.bpm);
            entries.push_back(std::move(entry));
        }
    }
    QV_LOG_AS(3, 1) << "[MIDI-EXPORT] clip layerSnaps.size()=" << entries.size() << std::endl;

    // 11.
    if (entries.empty()) {
        return FailAfterBox(view, kOp, kCaptionExport,
                            Localized("No MIDI data found in this cell.\n"
                                      "The cell may have layers but no recorded MIDI notes.",
                                      "No se han encontrado datos MIDI en esta celda.\n"
                                      "La celda puede tener capas, pero no notas MIDI grabadas."),
                            "no MIDI layers");
    }

    // 12. - 14.
    const std::string base = SanitizeExportFileName(track_name.empty() ? "clip" : track_name);
    if (merge_layers) {
        PendingMidiFile merged;
        merged.stem = base;
        // One file has one tempo here, and the first layer with a MIDI clip gives it. With layers
        // at 90 and 120 the merged file is written at 90.
        merged.bpm = entries.front().bpm;
        merged.tracks.emplace_back();
        for (const PendingMidiFile& e : entries) {
            const std::vector<MidiEvent>& events = e.tracks.front().events;
            // Appended with their frame positions as they are, so the layers stay aligned as they
            // were in the cell.
            merged.tracks.front().events.insert(merged.tracks.front().events.end(), events.begin(),
                                                events.end());
        }
        return SaveOneFile(view, kOp, folder, std::move(merged), timing.sample_rate, false);
    }
    // The number counts exported entries, not layer slots. If the first and third layers hold MIDI
    // clips, the files end in "_layer1" and "_layer2". With merging off, a single layer also takes
    // the folder flow.
    for (size_t k = 0; k < entries.size(); ++k) entries[k].stem = base + "_layer" + std::to_string(k + 1);
    SaveFilesToFolder(view, kOp, "Export MIDI layers to folder", "Exportar capas MIDI a carpeta", folder,
                      std::move(entries), timing.sample_rate);
}

// Exports one layer through the shared lookup instead of walking the Song itself. Its errors go
// straight to the page without a box.
void ExecuteExportMidiLayerRequest(ViewRef view, const json& request) {
    constexpr const char* kOp = "exportMidi:layer";
    // 1. - 3.
    const std::string scene_text = request.value("sceneId", std::string());
    const std::string layer_text = request.value("layerId", std::string());
    const RequestSongLookup* lookup = GetRequestSongLookup();
    const int32_t scene_index = ParseSceneIdString(scene_text);
    const int32_t layer_id = ParseLayerIdString(layer_text);
    const int32_t track_id = ParseTrackIdField(lookup, request, "trackId");
    if (track_id < 0 || scene_index < 0 || layer_id < 0) return Fail(view, kOp, "invalid ids");
    Song* song = GetRuntimeSong();
    // The lookup is checked beside the song because the layer is resolved through it next.
    if (song == nullptr || lookup == nullptr) return Fail(view, kOp, "song nullptr");

    // 4. - 5.
    MidiLayerTarget target;
    std::string reason;
    if (!ResolveMidiClipLayer(lookup, track_id, scene_index, layer_id, target, reason)) {
        // The resolver's reason goes to the page as the error. The bare pointer is fine here
        // because the reply is built before the string goes out of scope.
        return Fail(view, kOp, reason.c_str());
    }
    if (target.free || !target.hasMidiClip) return Fail(view, kOp, "no MIDI clip");

    // 6. - 8.
    const SessionTiming timing = ReadSessionTiming(*song);
    PendingMidiFile file;
    file.bpm = LayerExportTempo(target.playbackBpm, target.originalBpm, timing.bpm);
    file.tracks.emplace_back();
    file.tracks.front().events.reserve(target.notes.size());
    for (const MidiClipEventCopy& e : target.notes) {
        // The resolved target holds its own copies of the notes, so they are converted field by
        // field without taking the Song's lock.
        file.tracks.front().events.push_back(
            MidiEvent{e.status, e.data1, e.data2, static_cast<uint32_t>(e.frame)});
    }
    std::string track_name;
    std::string folder;
    {
        // A second look at the Song for the folder and the name. The track may have gone since the
        // layer was resolved; the name then stays empty and the file is called "layer".
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        folder = song->song_folder;
        if (const Track* track = FindTrack(*song, track_id)) track_name = track->get_name();
    }
    file.stem = SanitizeExportFileName(track_name.empty() ? "layer" : track_name);
    SaveOneFile(view, kOp, folder, std::move(file), timing.sample_rate, false);
}

// Writes one file for each MIDI track that has notes, across all its scene rows. The request's
// content is not read, which is why it is registered without a copy.
void ExecuteExportMidiPoolRequest(ViewRef view, const json& /*request*/) {
    constexpr const char* kOp = "exportMidi:pool";
    Song* song = GetRuntimeSong();
    if (song == nullptr) return Fail(view, kOp, "song nullptr");
    const SessionTiming timing = ReadSessionTiming(*song);
    std::vector<PendingMidiFile> entries;
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        folder = song->song_folder;
        for (const Track* track : song->tracks) {
            // The content type is an atomic, so it is read with load() even though the lock is
            // held. Tracks of other content are passed over, whatever their scenes contain.
            if (track == nullptr || track->content_type.load() != kTrackMidi) continue;
            PendingMidiFile file = GatherTrackFile(*track, timing.bpm);
            if (!file.tracks.empty()) entries.push_back(std::move(file));
        }
    }
    if (entries.empty()) return Fail(view, kOp, "no MIDI content");
    SaveFilesToFolder(view, kOp, "Export all MIDI clips to folder", "Exportar todos los clips MIDI a carpeta",
                      folder, std::move(entries), timing.sample_rate);
}

// Turns each requested scene row into one file, with a chunk for every MIDI track that has notes
// in that row. Rows without notes are dropped, and what is left decides between the save dialog
// and the folder.
void ExecuteExportMidiScenesRequest(ViewRef view, const json& request) {
    constexpr const char* kOp = "exportMidi:scenes";
    // 1. - 3.
    const auto ids = request.find("sceneIds");
    if (ids == request.end() || !ids->is_array()) return Fail(view, kOp, "missing sceneIds");
    Song* song = GetRuntimeSong();
    if (song == nullptr) return Fail(view, kOp, "song nullptr");
    std::vector<int32_t> scene_indices;
    for (const json& element : *ids) {
        // An element of another type or an id that does not parse is skipped; the request fails
        // only when none is left.
        if (!element.is_string()) continue;
        const int32_t index = ParseSceneIdString(element.get<std::string>());
        if (index >= 0) scene_indices.push_back(index);
    }
    if (scene_indices.empty()) return Fail(view, kOp, "no valid scene ids");
    // Repeats are dropped before gathering, or the same row would be written twice under two
    // suffixed names.
    scene_indices = WithoutRepeats(scene_indices);

    // 4. - 6.
    const SessionTiming timing = ReadSessionTiming(*song);
    std::vector<PendingMidiFile> entries;
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        folder = song->song_folder;
        for (int32_t index : scene_indices) {
            PendingMidiFile file;
            file.format1 = true;
            file.bpm = timing.bpm;
            const std::string name = song->get_scene_name(index);
            // Rows count from 0 but a nameless one is called by its position from 1, so row 0
            // becomes "scene_1".
            file.stem = SanitizeExportFileName(name.empty() ? "scene_" + std::to_string(index + 1) : name);
            for (const Track* track : song->tracks) {
                if (track == nullptr || track->content_type.load() != kTrackMidi) continue;
                // Tracks may have different numbers of rows; one that is too short adds nothing to
                // this scene.
                if (static_cast<size_t>(index) >= track->scenes.size()) continue;
                AppendCellPart(track->scenes[static_cast<size_t>(index)], file);
            }
            if (!file.tracks.empty()) entries.push_back(std::move(file));
        }
    }
    if (entries.empty()) return Fail(view, kOp, "no MIDI content");

    // 7. - 8. The number of rows with content decides, not the number asked for.
    if (entries.size() == 1) {
        return SaveOneFile(view, kOp, folder, std::move(entries.front()), timing.sample_rate, true);
    }
    SaveFilesToFolder(view, kOp, "Export MIDI scenes to folder", "Exportar escenas MIDI a carpeta", folder,
                      std::move(entries), timing.sample_rate);
}

// Resolves the listed tracks and writes one file for each that is a MIDI track with notes. When
// nothing is left, the box lists what was found for each id, so the performer can see why.
void ExecuteExportMidiTracksRequest(ViewRef view, const json& request) {
    constexpr const char* kOp = "exportMidi:tracks";
    // 1. - 3.
    QV_LOG_AS(3, 1) << "[MIDI-EXPORT] tracks request json=" << request.dump() << std::endl;
    const auto ids = request.find("trackIds");
    if (ids == request.end() || !ids->is_array()) {
        return FailAfterBox(view, kOp, kCaptionError,
                            "exportMidi:tracks \u2014 missing or invalid trackIds array", "missing trackIds");
    }
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        return FailAfterBox(view, kOp, kCaptionError, "exportMidi:tracks \u2014 no current song",
                            "song nullptr");
    }

    // 4. - 5.
    const RequestSongLookup* lookup = GetRequestSongLookup();
    std::vector<int32_t> track_ids;
    for (const json& element : *ids) {
        // The parser reads a named field, so each element is wrapped as a small request of its
        // own. An element that does not resolve gives a negative id and is left out, while the
        // others go on.
        const int32_t id = ParseTrackIdField(lookup, json{{"trackId", element}}, "trackId");
        QV_LOG_AS(3, 1) << "[MIDI-EXPORT] tracks resolve idVal=" << element.dump() << " -> tid=" << id
                        << std::endl;
        if (id >= 0) track_ids.push_back(id);
    }
    if (track_ids.empty()) {
        return FailAfterBox(view, kOp, kCaptionError,
                            "exportMidi:tracks \u2014 could not resolve any track IDs from: " + ids->dump(),
                            "no valid track ids");
    }
    // Taken before the repeats are dropped, so the box speaks of the ids that resolved: 5, 5, 7 is
    // reported as three checked though two tracks are looked at.
    const size_t checked = track_ids.size();
    track_ids = WithoutRepeats(track_ids);

    // 6. - 8.
    const SessionTiming timing = ReadSessionTiming(*song);
    std::vector<PendingMidiFile> entries;
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        folder = song->song_folder;
        for (int32_t id : track_ids) {
            const Track* track = FindTrack(*song, id);
            // A track that was removed after its id was resolved is passed over like one without
            // MIDI content.
            if (track == nullptr || track->content_type.load() != kTrackMidi) continue;
            PendingMidiFile file = GatherTrackFile(*track, timing.bpm);
            if (!file.tracks.empty()) entries.push_back(std::move(file));
        }
    }

    // 9.
    if (entries.empty()) {
        std::string text = "exportMidi:tracks \u2014 no MIDI content found. Checked " +
                           std::to_string(checked) + " track(s).";
        {
            // The lock was released after gathering, so it is taken again to read names and types,
            // and the tracks are looked up anew. The block ends before the box opens.
            std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
            for (int32_t id : track_ids) {
                const Track* track = FindTrack(*song, id);
                if (track == nullptr) continue;
                text += "\n  Track id=" + std::to_string(id) +
                        " contentType=" + std::to_string(track->content_type.load()) + " name='" +
                        track->get_name() + "'";
            }
        }
        return FailAfterBox(view, kOp, kCaptionExport, text, "no MIDI content");
    }

    // 10. Even one track goes to a folder.
    SaveFilesToFolder(view, kOp, "Export MIDI tracks to folder", "Exportar pistas MIDI a carpeta", folder,
                      std::move(entries), timing.sample_rate);
}

void RegisterMidiExportRequestHandlers(WebRequestTable& table) {
    using Handler = void (*)(ViewRef, const json&);
    // Moves the handler out of the message callback into a scheduled call. The type is kept as a
    // view of the name, so names bound here must outlive the table; the literals below do.
    auto bind = [&table](std::string_view type, Handler handler, bool copy_request) {
        table.BindHandler(type, [type, handler, copy_request](const WebRequest& r) {
            // Generation and view are taken when the request arrives, so the scheduled call can
            // tell whether the page has been replaced since.
            const uint64_t generation = GetMainShellWebViewGeneration();
            ViewRef view = GetMainShellWebView();
            // Requests are accepted only from the main shell's current view; others are dropped
            // without an answer.
            if (view == nullptr || view.get() != r.sender) return;
            // The scheduled call runs after the incoming request may be gone, so it needs its own
            // copy. Handlers that ignore their request get a null value and spare the copy.
            json request = copy_request ? r.message : json();
            ScheduleUiCall(0, [type, handler, generation, view = std::move(view),
                               request = std::move(request)] {
                // An outdated request is dropped silently: the page that asked is no longer there
                // to hear the answer.
                if (!IsWebViewGenerationCurrent(generation)) return;
                // Compared with the count after an exception to learn whether the handler had
                // already answered. Without it, a failure after the reply would send the page a
                // second ack for the same request.
                const uint64_t acks_before = GetAcksSentOnThisThread();
                try {
                    handler(view, request);
                } catch (const std::exception& e) {
                    // A wrongly typed field ends the request; the page still gets its one answer
                    // instead of waiting for one that will not come.
                    QV_LOG(1) << "[DIAG] WebRequestError request=" << type << " message=" << e.what()
                              << std::endl;
                    if (GetAcksSentOnThisThread() == acks_before) {
                        SendAckToWebView(view.get(), type, json{{"ok", false}, {"error", "requestFailed"}});
                    }
                }
            });
        });
    };
    bind("exportMidi:clip", ExecuteExportMidiClipRequest, true);
    bind("exportMidi:layer", ExecuteExportMidiLayerRequest, true);
    bind("exportMidi:pool", ExecuteExportMidiPoolRequest, false);
    bind("exportMidi:scenes", ExecuteExportMidiScenesRequest, true);
    bind("exportMidi:tracks", ExecuteExportMidiTracksRequest, true);
}
