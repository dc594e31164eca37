// The per-slot plug-in state capture of a project save. Saving thread, engine held.
#include "persistence/plugin_slot_snapshot.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <locale>
#include <sstream>
#include <system_error>

#include "foundation/logging.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_save_document.h"
#include "plugins/iplugin.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gets the state of one plug-in slot into a project save, either as bytes held in memory for a
// later write or as a file on disk. CapturePluginSlotSnapshot picks the route: native text, a copy
// of an earlier snapshot for one plug-in matched by path, VST3 bytes, or the plug-in's own file
// save. The shared save work collects created paths, held bytes and state names, while the slot's
// JSON entry gets the snapshot name only after the capture has succeeded. Files on disk must pass
// this check for a regular, non-empty file first.
bool RegularNonEmpty(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

std::string SlotFields(int track_id, int slot) {
    return " trackId=" + std::to_string(track_id) + " slot=" + std::to_string(slot);
}

// The native effect's text, held for the save's write after audio resumes.
bool HoldNativeState(const PluginSlotSnapshotInput& in, ProjectSaveWork& work, const std::string& full,
                     const std::string& name, json& entry) {
    try {
        std::ostringstream text;
        // Keeps number formatting independent of the user's locale, which could otherwise write a
        // decimal comma.
        text.imbue(std::locale::classic());
        if (!in.plugin->writeState(text) || text.fail()) {
            QV_LOG(1) << "[DIAG] ProjectSaveError code=native_state_capture_failed path=" << full
                      << std::endl;
            return false;
        }
        std::string bytes = text.str();
        // An empty state counts as a failure, even though the effect reported success.
        if (bytes.empty()) {
            QV_LOG(1) << "[DIAG] ProjectSaveError code=native_state_empty path=" << full << std::endl;
            return false;
        }
        // Save work and entry are changed only after all checks, so a refused state leaves no name
        // behind. The text is moved, not copied.
        work.stateFiles.push_back(StagedStateFile{full, std::move(bytes)});
        work.stateNames.insert(name);
        entry["SnapshotPath"] = name;
        return true;
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=native_state_capture_exception path=" << full
                  << " error=" << e.what() << std::endl;
    } catch (...) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=native_state_capture_exception path=" << full
                  << " error=unknown" << std::endl;
    }
    return false;
}

}  // namespace

// Lower-cases ASCII only, so the bytes of UTF-8 letters stay as they are. The unsigned char
// parameter matters, since tolower must not be given a negative value.
bool IsMassiveXVst3Path(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    // Both fragments may stand anywhere in the path, so a match on a folder name or a file inside
    // a .vst3 bundle counts too.
    return lower.find("massive x") != std::string::npos && lower.find(".vst3") != std::string::npos;
}

// Returns an empty text whenever nothing usable is found; the caller treats that as no previous
// snapshot.
std::string FindPreviousPluginSnapshotName(const json& previous, bool master, int track_id, int slot,
                                           const std::string& plugin_path) {
    try {
        const json* slots = nullptr;
        if (!previous.is_object()) return std::string();
        if (master) {
            // Each key is tested before it is read, because operator[] on a const JSON object
            // requires the key to exist.
            if (previous.contains("Master") && previous["Master"].is_object() &&
                previous["Master"].contains("VSTPlugins"))
                slots = &previous["Master"]["VSTPlugins"];
        } else if (previous.contains("AudioTracks") && previous["AudioTracks"].is_array()) {
            for (const json& track : previous["AudioTracks"]) {
                if (track.value("Id", -1) == track_id && track.contains("VSTPlugins")) {
                    slots = &track["VSTPlugins"];
                    break;
                }
            }
        }
        if (slots == nullptr || !slots->is_array()) return std::string();
        for (const json& entry : *slots) {
            // Slot and plug-in path must both match, so a plug-in put into a slot later does not
            // inherit the state of the one before it.
            if (entry.value("Id", -1) != slot || entry.value("Path", std::string()) != plugin_path) continue;
            const std::string name = entry.value("SnapshotPath", std::string());
            // Accepts only a bare file name ending in .fxb: "sub/a.fxb" is refused because its
            // file name part is "a.fxb". The result can then be joined to the previous files
            // folder without leaving it.
            if (!name.empty() && fs::path(name).filename().string() == name &&
                fs::path(name).extension() == ".fxb")
                return name;
        }
    } catch (const json::exception&) {
    }
    // A field of an unexpected type throws and also ends here, so a malformed earlier document
    // costs the old snapshot but does not fail the save.
    return std::string();
}

// True means that the live capture must be skipped, not that a snapshot now exists: it is also
// returned when there was nothing to copy or the copy failed. The caller has to look for the file
// itself. False is returned only for plug-ins that the path test does not match.
bool TryReuseExistingSnapshotForProblematicVst3(const std::string& plugin_path,
                                                const std::string& previous_folder,
                                                const std::string& current_folder,
                                                const std::string& previous_name, const std::string& new_name,
                                                const char* scope, int track_id, int slot) {
    if (!IsMassiveXVst3Path(plugin_path)) return false;
    const std::string fields = SlotFields(track_id, slot);
    if (previous_name.empty()) {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveSkipped scope=" << scope << fields
                  << " reason=massive_x_no_previous_snapshot" << std::endl;
        return true;
    }
    const fs::path source = fs::path(previous_folder) / previous_name;
    const fs::path target = fs::path(current_folder) / new_name;
    std::error_code ec;
    // If both names lead to the same file there is nothing to copy. An error, as when the target
    // does not exist yet, counts as different files.
    if (fs::equivalent(source, target, ec) && !ec) {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveSkipped scope=" << scope << fields
                  << " reason=massive_x_live_save_avoided existingSnapshotKept=1 path=" << target.string()
                  << std::endl;
        return true;
    }
    const auto unavailable = [&] {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveSkipped scope=" << scope << fields
                  << " reason=massive_x_live_save_avoided previousSnapshotUnavailable=1" << std::endl;
    };
    ec.clear();
    if (!fs::exists(source, ec) || ec) {
        QV_LOG(1) << "[DIAG] PluginSnapshotReuseMissing scope=" << scope << fields
                  << " source=" << source.string() << std::endl;
        unavailable();
        return true;
    }
    fs::create_directories(target.parent_path(), ec);
    // A failure to create the folder is dropped here, because the copy below then fails and
    // reports its own error.
    ec.clear();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveSkipped scope=" << scope << fields
                  << " reason=massive_x_live_save_avoided copiedPreviousSnapshot=1 source=" << source.string()
                  << " target=" << target.string() << std::endl;
    } else {
        QV_LOG(1) << "[DIAG] PluginSnapshotReuseError scope=" << scope << fields
                  << " source=" << source.string() << " target=" << target.string()
                  << " error=" << ec.message() << std::endl;
        unavailable();
    }
    return true;
}

// A true result does not promise a SnapshotPath: a slot whose earlier snapshot is unavailable is
// saved without one. False means that the state could not be captured.
bool CapturePluginSlotSnapshot(const PluginSlotSnapshotInput& in, ProjectSaveWork& work, json& entry) {
    const std::string stem = fs::path(in.baseName).stem().string();
    // The token sets this save's files apart from those of other saves: base name "bass.fxb" with
    // token "42" gives "bass_qv_42.fxb".
    const std::string name = stem + "_qv_" + work.token + ".fxb";
    const std::string full = (fs::path(work.filesFolder) / name).string();
    std::error_code ec;
    // An existing file is not overwritten. Leaving before the next line also keeps it out of the
    // list of files created by this save.
    if (fs::exists(full, ec)) return false;
    // Recorded before any write, so a file left half written by a failure is still listed.
    work.createdFiles.push_back(full);
    const bool ui = IsUiThread();
    // Without early resume, a native effect takes the SaveChunk route below like other plug-ins.
    if (work.earlyResume && in.plugin->getType() == PluginType::NATIVE)
        return HoldNativeState(in, work, full, name, entry);

    const char* scope = in.master ? "master" : "track";
    const std::string previous_name = work.previousDocument != nullptr
                                          ? FindPreviousPluginSnapshotName(*work.previousDocument, in.master,
                                                                           in.trackId, in.slot, in.pluginPath)
                                          : std::string();
    const bool massive_x = IsMassiveXVst3Path(in.pluginPath);
    // The matched plug-in is captured live only in a normal save on the user-interface thread.
    // Recovery checkpoints and other threads reuse its last snapshot instead.
    const bool live_massive_x = massive_x && !work.recoveryCheckpoint && ui;
    bool captured = false;
    bool capture = true;
    if (live_massive_x) {
        QV_LOG(1) << "[DIAG] MassiveXManualStateSave phase=begin" << SlotFields(in.trackId, in.slot)
                  << " path=" << full << std::endl;
    } else if (TryReuseExistingSnapshotForProblematicVst3(in.pluginPath, work.previousFilesFolder,
                                                          work.filesFolder, previous_name, name, scope,
                                                          in.trackId, in.slot)) {
        // Set even when an old snapshot was reused, since the plug-in's current state is not in
        // this save.
        work.massiveXNotCaptured = true;
        if (!fs::is_regular_file(full, ec)) {
            entry["RecoverySnapshotStatus"] = "unavailable";
            QV_LOG(1) << "[DIAG] ProjectPluginSnapshotUnavailable scope=" << scope
                      << SlotFields(in.trackId, in.slot) << " reason=compatibility_no_previous_snapshot"
                      << std::endl;
            // Reported as success, so one missing snapshot does not stop the whole save; the
            // status in the entry records the gap.
            return true;
        }
        entry["RecoverySnapshotStatus"] = "reused_previous";
        captured = true;
        capture = false;
    }
    if (capture) {
        try {
            // Bytes are held only when audio is to resume early. The specially handled plug-in is
            // excluded and writes its own file through SaveChunk.
            if (work.earlyResume && ui && !live_massive_x && in.plugin->getType() == PluginType::VST3) {
                std::string bytes;
                if (in.plugin->CaptureProjectSnapshotBytes(bytes) && !bytes.empty()) {
                    // Limits the memory held across all slots. A state that would exceed the limit
                    // is written at once, while one that reaches it exactly is still held.
                    if (work.heldPluginStateBytes + bytes.size() > kHeldPluginStateLimitBytes) {
                        captured = WriteStagedStateFile(StagedStateFile{full, std::move(bytes)});
                    } else {
                        // The size is added before the bytes are moved away, as a moved-from
                        // string no longer has a dependable size.
                        work.heldPluginStateBytes += bytes.size();
                        // Tells the final check that this state is in memory and that no file is
                        // expected yet.
                        work.heldPluginStatePaths.insert(full);
                        work.stateFiles.push_back(StagedStateFile{full, std::move(bytes)});
                        captured = true;
                    }
                }
            } else {
                captured = in.plugin->SaveChunk(full.c_str());
            }
        } catch (const std::exception& e) {
            QV_LOG(1) << "[DIAG] ProjectPluginSnapshotFailed scope=" << scope
                      << SlotFields(in.trackId, in.slot) << " error=" << e.what() << std::endl;
            captured = false;
        } catch (...) {
            QV_LOG(1) << "[DIAG] ProjectPluginSnapshotFailed code=unknown_exception" << std::endl;
            captured = false;
        }
    }
    if (live_massive_x) {
        QV_LOG(1) << "[DIAG] MassiveXManualStateSave phase=end" << SlotFields(in.trackId, in.slot)
                  << " saved=" << (captured ? 1 : 0) << std::endl;
    }
    // A reported success is not enough: the state must be held in memory or be a non-empty file on
    // disk. Reused snapshots pass through the same test.
    if (captured && (work.heldPluginStatePaths.count(full) > 0 || RegularNonEmpty(full))) {
        work.stateNames.insert(name);
        entry["SnapshotPath"] = name;
        return true;
    }
    QV_LOG(1) << "[DIAG] ProjectSaveError code=plugin_snapshot_write_failed path=" << full
              << " plugin=" << in.pluginPath << std::endl;
    return false;
}
