// Project save: the one writer of project files. It brings the engine to rest (the save barrier),
// gathers the document, the audio assets and the plug-in slot entries of one consistent moment, and
// writes them so that the project file on disk is always either the previous one or the new one,
// complete: every asset and state file is written under a new name (temporary file, fsync, rename,
// folder fsync) before the document itself replaces the project file the same way. A failed save
// deletes what it created and gives the session its previous identity back.
// Threads: SaveProjectConsistent runs on any thread (the early engine release and the asynchronous
// writer only on the user-interface thread); the writer thread touches only its PendingProjectSave;
// PollManualProjectSaveAsync runs on the user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

class Song;

// The file name token every file of one save carries: the monotonic clock in nanoseconds, "_", and a
// process-wide save counter (0 for the first save).
std::string MakeProjectSaveToken();

// The document text: keys in ascending byte order, 4-space indent, non-ASCII as is (invalid UTF-8
// throws), no final line break; `crlf` turns every line break into CR LF.
std::string SerializeProjectDocument(const nlohmann::json& document, bool crlf);

// One clip of the pool as the save writes it: a copy of its samples taken under the barrier.
struct ProjectAudioAsset {
    int32_t clipId = -1;
    int32_t channels = 0;
    std::string name;
    bool keepInPool = false;
    int sampleRate = 0;
    int wavFormat = 1;
    std::vector<float> samples;
    std::string path;
};

struct StagedStateFile {
    std::string path;
    std::string bytes;
};

// False for an asset without samples, a non-positive channel count or rate, more than 2^31 - 1
// samples or a count that is not a multiple of the channels; else the atomic WAV write.
bool WriteAudioAsset(const ProjectAudioAsset& asset, const std::string& path);
bool WriteStagedStateFile(const StagedStateFile& file);

// The asset and state files a project document names, as full paths in `files_folder`: slot
// "SnapshotPath" values that are bare ".fxb" names and "AudioClips" file names of this writer's form
// (digits "_qv_" digits "_" digits ".wav"). Nothing for a document that is not an object.
std::vector<std::string> CollectProjectAssetReferences(const nlohmann::json& document,
                                                       const std::string& files_folder);

// The disk work of a save handed to the writer thread, shared by the Song and that thread.
struct PendingProjectSave {
    std::atomic<bool> done{false};
    std::atomic<bool> success{false};
    bool committed = false;
    uint64_t sessionInstance = 0;
    uint64_t generation = 0;
    std::string previousPath;
    std::string target;
    std::string stagingPath;
    std::string token;
    // Serialised by the writer thread, not while the save holds the engine.
    nlohmann::json document;
    bool sameTarget = false;
    // A plug-in's live state was left out; the performer is told once the file is committed.
    bool stateNotCaptured = false;
    std::vector<std::string> stagedFiles;
    std::vector<std::string> retiredCandidates;
    std::unordered_set<std::string> assetNames;
    std::unordered_set<std::string> stateNames;
    std::vector<StagedStateFile> stateFiles;
    // How many of `stateFiles` are VST 3 states captured as bytes; the rest are native effects' texts.
    std::size_t vst3StateFiles = 0;
    std::vector<ProjectAudioAsset> assets;
    // An unfinished, failed or abandoned save leaves no file behind.
    ~PendingProjectSave();
};

// The writer thread's work: state files, assets, then the staging document (LF line breaks, sealed
// but not moved). True when every write succeeded.
bool RunPendingProjectSaveWrite(PendingProjectSave& record);

struct ProjectSaveOptions {
    // The page's confirmed save: the disk work may go to the writer thread.
    bool allowAsync = false;
    // A crash-recovery checkpoint into a recovery slot: every file is written before the engine is
    // released, the session's clips keep their own files (the slot is deleted later), nothing of the
    // session's project is retired, and the recovery storage is left alone.
    bool recoveryCheckpoint = false;
};

// An information message for the page ("infoMessage"): track id -1 names no track.
struct UiNotification {
    int32_t trackId = -1;
    int32_t code = 0;
    std::string text;
};
// Queues the message on the user-interface event ring; false when the ring is absent or full.
bool PostUiNotificationEvent(const UiNotification& notification);

// Saves the session to `path` (UTF-8). True: the project file was written, or its asynchronous write
// was started. False: the project file and the session's identity are as they were.
bool SaveProjectConsistent(Song& song, const std::string& path, ProjectSaveOptions options = {});

// The system's error number (errno) behind the last save's first failed write (a full disk, a refused
// permission), 0 when it failed for another reason or did not fail. Read after a failed save or poll.
int LastProjectSaveSystemError();

// Takes still recording that the last save left out of the file (0: none). Read after a save.
int LastProjectSaveRecordingsLeftOut();

struct ProjectSaveAsyncPollResult {
    bool success = false;
    bool finished = false;
};
// User-interface thread: finished once no asynchronous write is pending; commits a finished write
// (the staging file replaces the project file) when the session is still the one that was saved.
ProjectSaveAsyncPollResult PollManualProjectSaveAsync(Song& song);
bool HasPendingProjectSave(const Song& song);

// Test hooks: called with a phase name ("asset", "state", "staging", "commit") before each file of a
// save is written; lets a test stop a save at a chosen point.
void SetProjectSaveProbe(std::function<void(const char* phase, const std::string& path)> probe);
