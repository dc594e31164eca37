// The crash-recovery storage beside the preferences file: the folder "Recovery" with two alternating
// checkpoint slots and the manifest that names the current one, its atomic writer and reader, the
// check that a slot's checkpoint can be loaded, the removal of the whole storage, and the checkpoint
// save that leaves the session's identity and saved state untouched. User-interface thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class Song;

struct ProjectRecoveryManifest {
    int32_t schemaVersion = 1;
    std::string activeSlot;
    std::string sourceSongPath;
    std::string sourceSongDir;
    std::string sourceSongRawName;
    std::string sourceSongName;
    std::string sourceSongFilesDir;
    std::string sourceSongFilesRelativeDir;
    bool sourceViewDirty = false;
    uint64_t dirtyGeneration = 0;
    int64_t savedAtUnixMs = 0;
};

// The folder "Recovery" beside the preferences file; empty when that cannot be placed.
std::filesystem::path GetProjectRecoveryRootDir();
// "manifest.json" in the recovery folder; empty when there is no per-user folder.
std::filesystem::path GetProjectRecoveryManifestPath();
// "slot_b/Recovery.qvp" for exactly "B", "slot_a/Recovery.qvp" for anything else; empty without a root.
std::filesystem::path GetProjectRecoverySlotProjectPath(const std::string& slot);

ProjectRecoveryManifest BuildProjectRecoveryManifest(const Song& song, const std::string& slot,
                                                     uint64_t generation);
// True and `out` filled when "manifest.json" exists and passes every rule; `out` is untouched otherwise.
bool ReadProjectRecoveryManifest(ProjectRecoveryManifest& out);
// The manifest's text: the keys in alphabetical order, 2-space indent. Throws on text that is not UTF-8.
std::string SerializeProjectRecoveryManifest(const ProjectRecoveryManifest& manifest);
// Temporary file, flush to disk, rename over "manifest.json". True when the manifest now holds `manifest`.
bool WriteProjectRecoveryManifestAtomically(const ProjectRecoveryManifest& manifest);
// Whether a checkpoint with clip files missing or empty still counts: a checkpoint just written
// must hold all of them, while one found at start-up is worth recovering without them, since the
// load names each clip it could not read.
enum class RecoveryClipFiles { kRequired, kMayBeUnreadable };
// True when the checkpoint in the manifest's active slot can be loaded with all its files present
// (with its clip files as `clips` asks).
bool IsProjectRecoveryPayloadUsable(const ProjectRecoveryManifest& manifest,
                                    RecoveryClipFiles clips = RecoveryClipFiles::kRequired);

// Removes the whole storage; the reason (null reads "unknown") only goes into the log.
void ClearProjectRecoveryStorage(const char* reason);
// Moves the whole storage to a free "Recovery.damaged-<YYMMDD_HHMMSS>" beside it: a checkpoint that
// cannot be recovered is neither offered again nor lost, as what it holds may still be taken out by
// hand. The new folder, or nothing when there was no storage or it could not be moved (it then stays).
std::optional<std::filesystem::path> KeepProjectRecoveryStorageAside(const char* reason);
// The same after a manual save or an explicit "don't save": only a failure is logged.
void ClearProjectRecoveryStorageAfterManualSave_();

// Saves the session to `slot_project_path` as a recovery checkpoint: every file is written before the
// engine is released, the session's clips keep pointing at their own files, and afterwards the
// session's identity, saved generation and modified flags are what they were. True when saved.
bool SaveRecoveryCheckpointConsistent(Song& song, const std::string& slot_project_path);

// Start-up recovery's plug-in state summary of a checkpoint's project JSON.
struct RecoveryPluginStateCounts {
    uint64_t reusedPrevious = 0;
    uint64_t observedHistory = 0;
    uint64_t unavailable = 0;
};
RecoveryPluginStateCounts InspectProjectRecoveryPayload(const nlohmann::json& document);

// The question start-up recovery asks, in English or Spanish; the project line names the manifest's
// project, or "Untitled".
std::string BuildProjectRecoveryQuestion(const ProjectRecoveryManifest& manifest,
                                         const RecoveryPluginStateCounts& counts, bool spanish);
