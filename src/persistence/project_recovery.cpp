// The crash-recovery storage and the checkpoint save. User-interface thread. The manifest is the
// commit point: a slot counts only once a manifest naming it has replaced the previous one in one
// rename, so a crash while a slot is written leaves the older checkpoint usable.
#include "persistence/project_recovery.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/regular_file.h"
#include "foundation/text_helpers.h"
#include "persistence/project_saver.h"
#include "song/song.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Stores a copy of the open session in one of two slots below a recovery folder, and later judges
// whether that copy can be offered to the user. A checkpoint runs the project save against a
// slot's path, then gives the song back its own paths and unsaved state. On the way back, the
// manifest names the slot, the slot gives the project file, and that file is checked down to the
// plug-in state files in its audio folder; the plug-in counts then shape the question text. The
// folder is worked out anew on each call, and an empty path means there is nowhere to store
// anything.
constexpr const char* kManifestName = "manifest.json";

// The error test after file_size is needed: on failure the size is the largest possible value,
// which would pass as non-empty.
bool IsNonEmptyRegularFile(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

// Throws both for an unreadable file and for broken JSON, so it must be called inside a try block,
// as the payload check does.
json ReadJsonFile(const fs::path& p) {
    std::string text;
    if (!ReadRegularFile(p, text)) throw std::runtime_error("cannot open " + p.string());
    std::istringstream in(text);
    // One value; text after it is ignored.
    json doc;
    in >> doc;
    return doc;
}

// The plug-in slot entries of one holder (the master object or one track object) name state files
// that exist beside the checkpoint.
bool SnapshotFilesPresent(const json& holder, const fs::path& assets) {
    if (!holder.is_object()) return false;
    // No slot array, or a null one, means no state files are needed and passes. Any other type
    // than an array fails the whole checkpoint.
    if (!holder.contains("VSTPlugins") || holder["VSTPlugins"].is_null()) return true;
    const json& slots = holder["VSTPlugins"];
    if (!slots.is_array()) return false;
    for (const json& entry : slots) {
        if (!entry.is_object()) return false;
        if (!entry.contains("SnapshotPath")) continue;
        if (!entry["SnapshotPath"].is_string()) return false;
        const std::string name = entry["SnapshotPath"].get<std::string>();
        const fs::path p(name);
        // Comparing the name with its own last component refuses folder parts: for "sub/a.bin" the
        // last component is "a.bin", which differs.
        if (name.empty() || p.is_absolute() || p.filename().string() != name) return false;
        // An empty state file counts as missing, since a file cut off at zero bytes holds no
        // state.
        if (!IsNonEmptyRegularFile(assets / name)) return false;
    }
    return true;
}

// Adds to the counts it is given, so one object can gather the master and all tracks. Malformed
// entries are skipped instead of failing, as the numbers only feed a warning text.
void CountHolder(const json& holder, RecoveryPluginStateCounts& counts) {
    if (!holder.is_object() || !holder.contains("VSTPlugins") || !holder["VSTPlugins"].is_array()) return;
    for (const json& entry : holder["VSTPlugins"]) {
        if (!entry.is_object()) continue;
        // A recorded status settles the entry. The continue keeps it from being counted again by
        // the path test below, and an unknown status text adds to no count.
        if (entry.contains("RecoverySnapshotStatus")) {
            const json& status = entry["RecoverySnapshotStatus"];
            if (!status.is_string()) continue;
            const std::string s = status.get<std::string>();
            if (s == "reused_previous") ++counts.reusedPrevious;
            if (s == "observed_history") ++counts.observedHistory;
            if (s == "unavailable") ++counts.unavailable;
            continue;
        }
        if (!entry.contains("Path") || !entry["Path"].is_string()) continue;
        std::string path = entry["Path"].get<std::string>();
        for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Entries without a status are counted for one particular plug-in, recognised by two parts
        // of its lower-cased path; all others stay out of the warning.
        if (path.find("massive x") == std::string::npos || path.find(".vst3") == std::string::npos) continue;
        const bool has_state = entry.contains("SnapshotPath") && entry["SnapshotPath"].is_string() &&
                               !entry["SnapshotPath"].get<std::string>().empty();
        // A named state file is counted as an earlier state, because without a status nothing
        // shows that it is current.
        if (has_state) {
            ++counts.reusedPrevious;
        } else {
            ++counts.unavailable;
        }
    }
}

}  // namespace

// The folder sits beside the preferences file. Every failure, exceptions included, becomes an
// empty path, which callers must test before joining names to it or removing anything.
fs::path GetProjectRecoveryRootDir() {
    try {
        const fs::path prefs = ResolveAppDataPath("SettingsPreferences.xml");
        if (prefs.empty()) return {};
        return prefs.parent_path() / "Recovery";
    } catch (...) {
        return {};
    }
}

fs::path GetProjectRecoveryManifestPath() {
    const fs::path root = GetProjectRecoveryRootDir();
    // An empty root must stay empty: joined with the file name it would become a relative path in
    // the working directory.
    return root.empty() ? fs::path() : root / kManifestName;
}

fs::path GetProjectRecoverySlotProjectPath(const std::string& slot) {
    const fs::path root = GetProjectRecoveryRootDir();
    if (root.empty()) return {};
    // Only the exact text "B" selects slot_b; "A", an empty string or anything else gives slot_a.
    // Callers that need a strict slot name check it first, as the manifest reader does.
    return root / (slot == "B" ? "slot_b" : "slot_a") / "Recovery.qvp";
}

// Fills a manifest in memory and writes nothing. The song must hold the user's own paths at this
// point, not those of a slot; the checkpoint save puts them back before it returns. The generation
// comes from the caller and is stored as given.
ProjectRecoveryManifest BuildProjectRecoveryManifest(const Song& song, const std::string& slot,
                                                     uint64_t generation) {
    ProjectRecoveryManifest m;
    m.schemaVersion = 1;
    m.activeSlot = slot;
    m.sourceSongPath = song.project_file_path;
    m.sourceSongDir = song.song_folder;
    m.sourceSongRawName = song.project_file_name;
    m.sourceSongName = song.SongName;
    m.sourceSongFilesDir = song.audio_folder_path;
    m.sourceSongFilesRelativeDir = song.audio_folder_name;
    m.sourceViewDirty = song.view_dirty;
    m.dirtyGeneration = generation;
    // Wall-clock time since the Unix epoch, so the value keeps its meaning after a restart, unlike
    // a steady clock.
    m.savedAtUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return m;
}

// Changes the output only when it returns true. A file that cannot be read, an unknown schema or a
// bad slot name gives a silent false, while broken JSON and wrong value types throw inside and are
// logged.
bool ReadProjectRecoveryManifest(ProjectRecoveryManifest& out) {
    const fs::path root = GetProjectRecoveryRootDir();
    if (root.empty()) return false;
    std::string text;
    if (!ReadRegularFile(root / kManifestName, text)) return false;
    std::istringstream in(text);
    try {
        json doc;
        in >> doc;
        if (!doc.is_object()) throw std::runtime_error("manifest root is not an object");
        // Filled as a local object and moved out at the end, so an exception halfway leaves the
        // caller's manifest as it was.
        ProjectRecoveryManifest m;
        m.schemaVersion = doc.value("schemaVersion", 0);
        m.activeSlot = doc.value("activeSlot", std::string());
        // A missing version reads as 0 and a missing slot as empty, so both are refused here along
        // with unknown values.
        if (m.schemaVersion != 1 || (m.activeSlot != "A" && m.activeSlot != "B")) return false;
        m.sourceSongPath = doc.value("sourceSongPath", std::string());
        m.sourceSongDir = doc.value("sourceSongDir", std::string());
        m.sourceSongRawName = doc.value("sourceSongRawName", std::string());
        m.sourceSongName = doc.value("sourceSongName", std::string());
        m.sourceSongFilesDir = doc.value("sourceSongFilesDir", std::string());
        m.sourceSongFilesRelativeDir = doc.value("sourceSongFilesRelativeDir", std::string());
        m.sourceViewDirty = doc.value("sourceViewDirty", false);
        // Any JSON number; a fraction is truncated.
        if (doc.contains("dirtyGeneration")) {
            const json& g = doc["dirtyGeneration"];
            if (!g.is_number()) throw std::runtime_error("dirtyGeneration is not a number");
            // A value of 7.9 is read as a double and becomes 7. Whole numbers take the integer
            // path, which stays exact above 2^53, where a double would not.
            m.dirtyGeneration =
                g.is_number_float() ? static_cast<uint64_t>(g.get<double>()) : g.get<uint64_t>();
        }
        if (doc.contains("savedAtUnixMs")) {
            const json& t = doc["savedAtUnixMs"];
            if (!t.is_number()) throw std::runtime_error("savedAtUnixMs is not a number");
            m.savedAtUnixMs = t.is_number_float() ? static_cast<int64_t>(t.get<double>()) : t.get<int64_t>();
        }
        // Reached only after every field has been read with a fitting type.
        out = std::move(m);
        return true;
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryManifestReadError error=" << e.what() << std::endl;
    } catch (...) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryManifestReadError error=unknown" << std::endl;
    }
    return false;
}

std::string SerializeProjectRecoveryManifest(const ProjectRecoveryManifest& m) {
    // Keys in alphabetical order.
    ordered_json doc;
    // ordered_json writes keys in the order of insertion, so a new field has to be inserted at its
    // alphabetical place.
    doc["activeSlot"] = m.activeSlot;
    doc["dirtyGeneration"] = m.dirtyGeneration;
    doc["savedAtUnixMs"] = m.savedAtUnixMs;
    doc["schemaVersion"] = m.schemaVersion;
    doc["sourceSongDir"] = m.sourceSongDir;
    doc["sourceSongFilesDir"] = m.sourceSongFilesDir;
    doc["sourceSongFilesRelativeDir"] = m.sourceSongFilesRelativeDir;
    doc["sourceSongName"] = m.sourceSongName;
    doc["sourceSongPath"] = m.sourceSongPath;
    doc["sourceSongRawName"] = m.sourceSongRawName;
    doc["sourceViewDirty"] = m.sourceViewDirty;
    // The strict handler throws on text that is not valid UTF-8, which a path on disk can contain,
    // instead of storing an altered path. Callers must expect that exception.
    return doc.dump(2, ' ', false, json::error_handler_t::strict);
}

// Call this after the slot's project file has been saved, because the new manifest makes that slot
// the active one. On any failure before the commit, the previous manifest stays in place.
bool WriteProjectRecoveryManifestAtomically(const ProjectRecoveryManifest& manifest) {
    const fs::path root = GetProjectRecoveryRootDir();
    if (root.empty()) return false;
    const fs::path target = root / kManifestName;
    std::error_code ec;
    // The return value is false for a folder that already exists, so the error code is what tells
    // failure apart.
    fs::create_directories(root, ec);
    if (ec) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryManifestWriteError code=create_root_failed error=" << ec.message()
                  << std::endl;
        return false;
    }
    std::string text;
    try {
        // The text is built before the writer is opened, so a serialization failure leaves no
        // temporary file behind.
        text = SerializeProjectRecoveryManifest(manifest);
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryManifestWriteError code=temp_write_failed error=" << e.what()
                  << std::endl;
        return false;
    }
    // The temporary file is "manifest.json.tmp"; a writer that does not commit removes it.
    AtomicFileWriter writer(target);
    if (!writer.ok() || !writer.Write(text.data(), text.size())) return false;
    if (!writer.Commit()) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryManifestWriteError code=replace_failed winError=" << errno
                  << std::endl;
        return false;
    }
    return true;
}

// Checks the slot the manifest names and refuses the whole copy at the first bad entry. Every clip
// must have a file name, but its audio file is looked for only with kRequired. Exceptions from
// reading or from wrong value types are logged and also mean unusable.
bool IsProjectRecoveryPayloadUsable(const ProjectRecoveryManifest& manifest, RecoveryClipFiles clips) {
    const fs::path payload = GetProjectRecoverySlotProjectPath(manifest.activeSlot);
    if (payload.empty() || !IsNonEmptyRegularFile(payload)) return false;
    try {
        const json doc = ReadJsonFile(payload);
        if (!doc.is_object()) return false;
        const fs::path assets = payload.parent_path() / "audio";
        // A project without a clip array passes this step; the track list below is stricter and
        // fails when present with another type.
        if (doc.contains("AudioClips") && doc["AudioClips"].is_array()) {
            for (const json& clip : doc["AudioClips"]) {
                if (!clip.is_object()) return false;
                // A Filename that is present but not a string throws here, and the handler below
                // turns that into false.
                const std::string name = clip.value("Filename", std::string());
                if (name.empty()) return false;
                if (clips == RecoveryClipFiles::kRequired && !IsNonEmptyRegularFile(assets / name))
                    return false;
            }
        }
        // An absent master is accepted, but one that is null or otherwise not an object fails
        // inside SnapshotFilesPresent.
        if (doc.contains("Master") && !SnapshotFilesPresent(doc["Master"], assets)) {
            QV_LOG(1) << "[DIAG] ProjectRecoveryPayloadInvalid scope=master reason=plugin_snapshot"
                      << std::endl;
            return false;
        }
        if (doc.contains("AudioTracks")) {
            if (!doc["AudioTracks"].is_array()) return false;
            for (const json& track : doc["AudioTracks"]) {
                if (!SnapshotFilesPresent(track, assets)) {
                    QV_LOG(1) << "[DIAG] ProjectRecoveryPayloadInvalid scope=track reason=plugin_snapshot"
                              << std::endl;
                    return false;
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryPayloadValidationError error=" << e.what() << std::endl;
    } catch (...) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryPayloadValidationError error=" << std::endl;
    }
    return false;
}

// Removes the whole folder: manifest, both slots and their audio. A null reason is logged as
// "unknown", and a folder that does not exist is no error and leaves no log line.
void ClearProjectRecoveryStorage(const char* reason) {
    const char* why = reason ? reason : "unknown";
    const fs::path root = GetProjectRecoveryRootDir();
    if (root.empty()) return;
    std::error_code ec;
    const std::uintmax_t removed = fs::remove_all(root, ec);
    if (ec) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryCleanupWarning reason=" << why << " path=" << root.string()
                  << " error=" << ec.message() << std::endl;
        return;
    }
    // remove_all reports a failure as the largest value, so that value is excluded from the count;
    // zero means there was nothing to remove.
    if (removed > 0 && removed != static_cast<std::uintmax_t>(-1))
        QV_LOG(2) << "[DIAG] ProjectRecoveryCleared reason=" << why << " entries=" << removed << std::endl;
}

// Renames the recovery folder instead of deleting it and returns its new path. The result is empty
// when there is no storage path, no folder, or the rename fails; in that last case the folder
// stays where it was.
std::optional<fs::path> KeepProjectRecoveryStorageAside(const char* reason) {
    const char* why = reason ? reason : "unknown";
    const fs::path root = GetProjectRecoveryRootDir();
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and is moved aside.
    if (root.empty() || !fs::exists(fs::symlink_status(root, ec))) return std::nullopt;
    const std::string base = root.string() + ".damaged-" + MakeTimestampTag();
    int error = 0;
    // The first try uses the plain time-stamped name, later ones add "-1", "-2" and so on up to
    // "-999".
    for (int n = 0; n < 1000; ++n) {
        const fs::path candidate = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        // Never onto an earlier copy kept aside: a plain rename would replace an empty folder.
        if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            QV_LOG(1) << "[DIAG] ProjectRecoveryKeptAside reason=" << why << " path=" << candidate.string()
                      << std::endl;
            return candidate;
        }
        error = errno;
        // Only a taken name is worth another try. Other errors, such as missing permission, would
        // repeat for each candidate.
        if (error != EEXIST) break;
    }
    QV_LOG(1) << "[DIAG] ProjectRecoveryKeepAsideFailed reason=" << why << " path=" << root.string()
              << " error=" << std::strerror(error) << std::endl;
    return std::nullopt;
}

// Unlike ClearProjectRecoveryStorage it stays silent on success and logs only a failed removal.
void ClearProjectRecoveryStorageAfterManualSave_() {
    const fs::path root = GetProjectRecoveryRootDir();
    if (root.empty()) return;
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec)
        QV_LOG(1) << "[DIAG] ProjectRecoveryCleanupWarning path=" << root.string()
                  << " error=" << ec.message() << std::endl;
}

// Saves the session into a slot without letting it become the session's project. What the save may
// change is copied first and put back afterwards, whether the save succeeds, fails or throws,
// because both handlers fall through to the restoring code. The result is that of the save alone;
// an empty slot path or a refused start gives false with the song untouched.
bool SaveRecoveryCheckpointConsistent(Song& song, const std::string& slot_project_path) {
    if (slot_project_path.empty()) return false;
    const bool master_recording = song.master != nullptr && song.master->is_recording();
    // Tested before anything is copied or saved, so a refusal during a running transport or a
    // recording needs no clean-up.
    if (song.transport_run_state.load() == 1 || song.is_any_track_recording() || master_recording) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=transport_or_recording_active"
                  << std::endl;
        return false;
    }
    // These copies must be taken before the save, which is given the slot's path and works on this
    // same Song.
    const std::string path = song.project_file_path;
    const std::string folder = song.song_folder;
    const std::string file_name = song.project_file_name;
    const std::string name = song.SongName;
    const std::string files_folder = song.audio_folder_path;
    const std::string files_folder_name = song.audio_folder_name;
    const uint64_t generation = song.modification_counter.load(std::memory_order_acquire);
    const uint64_t saved_generation = song.saved_modification_count;
    const bool view_dirty = song.view_dirty;
    AudioServer* server = AudioServer::instance();
    // The engine's state before the save, used at the end to restore only what was really running
    // or ready.
    const bool stream_active = server != nullptr && server->isStreamActive();
    const bool engine_ready = server != nullptr && server->isEngineReady();

    bool saved = false;
    try {
        ProjectSaveOptions options;
        options.recoveryCheckpoint = true;
        saved = SaveProjectConsistent(song, slot_project_path, options);
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryCheckpointError error=" << e.what() << std::endl;
    } catch (...) {
        QV_LOG(1) << "[DIAG] ProjectRecoveryCheckpointError error=unknown" << std::endl;
    }

    // The checkpoint belongs to the slot; the session keeps belonging to the user's project and
    // keeps counting as unsaved.
    {
        // The lock covers the strings put back in this block and is released before the engine
        // calls below.
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        song.project_file_path = path;
        song.song_folder = folder;
        song.project_file_name = file_name;
        song.SongName = name;
        song.audio_folder_path = files_folder;
        song.audio_folder_name = files_folder_name;
    }
    // Undoes any mark of a completed save. With the last user save at 5 and the counter at 7, the
    // value returns to 5 and the song stays dirty.
    song.saved_modification_count = saved_generation;
    // The counter is read again to catch an edit made during the save: with 5 before the save, 5
    // saved and 6 now, only the last test sets the flag. The flag is never cleared here.
    if (generation != saved_generation || song.dirty ||
        song.modification_counter.load(std::memory_order_acquire) != saved_generation)
        song.dirty = true;
    // Joined with the current value, so a view change made while the save ran is not lost.
    song.view_dirty = view_dirty || song.view_dirty;
    if (server != nullptr) {
        // Resumes only a stream that ran before the save and is stopped now; one that was already
        // stopped stays stopped.
        if (stream_active && !server->isStreamActive()) server->resume_engine();
        // Comes after the resume, so the ready flag ends with the value it had before the save.
        if (engine_ready) {
            server->markEngineReady();
        } else {
            server->markEngineNotReady();
        }
    }
    return saved;
}

// Counts from the parsed project alone and opens no files, so it does not replace the usability
// check. A document that is not an object, or one without master and tracks, adds nothing.
RecoveryPluginStateCounts InspectProjectRecoveryPayload(const json& document) {
    RecoveryPluginStateCounts counts;
    if (!document.is_object()) return counts;
    if (document.contains("Master")) CountHolder(document["Master"], counts);
    if (document.contains("AudioTracks") && document["AudioTracks"].is_array())
        for (const json& track : document["AudioTracks"]) CountHolder(track, counts);
    return counts;
}

// Builds the full question in Spanish when es is true, otherwise in English. The project name
// falls back from the song name to the raw name and then to "Untitled", which is the same in both
// languages.
std::string BuildProjectRecoveryQuestion(const ProjectRecoveryManifest& m, const RecoveryPluginStateCounts& c,
                                         bool es) {
    std::string name = m.sourceSongName;
    if (name.empty()) name = m.sourceSongRawName;
    if (name.empty()) name = "Untitled";
    std::string text = es ? "Quillvar ha encontrado una copia de recuperación de una sesión que no se cerró "
                            "correctamente.\n\n"
                          : "Quillvar found a recovery copy from a session that did not close normally.\n\n";
    text += (es ? "Proyecto: " : "Project: ") + name;
    // The warning heading appears only when a count is above zero. With 2 earlier states and 1
    // unavailable, two sentences follow it; the first two kinds of sentence end in a space so that
    // another can follow directly.
    if (c.reusedPrevious > 0 || c.observedHistory > 0 || c.unavailable > 0) {
        text += es ? "\n\nAVISO SOBRE PLUGINS: " : "\n\nPLUGIN STATE WARNING: ";
        if (c.reusedPrevious > 0)
            text +=
                std::to_string(c.reusedPrevious) +
                (es ? " plugin(s) recuperarán un estado guardado anteriormente; sus últimos ajustes podrían "
                      "no estar incluidos. "
                    : " plugin(s) will restore an earlier saved state; recent unsaved settings may be "
                      "missing. ");
        if (c.observedHistory > 0)
            text += std::to_string(c.observedHistory) +
                    (es ? " plugin(s) recuperarán el último estado observado por el historial; los cambios "
                          "posteriores podrían faltar. "
                        : " plugin(s) will restore the last state observed by history; subsequent edits may "
                          "be missing. ");
        if (c.unavailable > 0)
            text += std::to_string(c.unavailable) +
                    (es ? " plugin(s) no tienen un estado recuperable; podrían abrir con ajustes "
                          "predeterminados."
                        : " plugin(s) have no recoverable state and may load defaults.");
    }
    text += es ? "\n\n¿Quieres recuperar esa sesión?\n\n" : "\n\nDo you want to recover that session?\n\n";
    text += es ? "Sí: recuperar la copia.\nNo: descartarla y continuar con el inicio normal."
               : "Yes: recover the copy.\nNo: discard it and continue normal startup.";
    return text;
}
