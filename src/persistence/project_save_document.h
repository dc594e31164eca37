// The document a project save gathers and what it collects on the way (the audio assets, the file
// names of this save). Runs on the saving thread while the save barrier holds the engine.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "persistence/project_saver.h"

class Song;

// Used clips whose samples add up to at most this many bytes are copied and written after the engine
// is released; beyond it every asset is written while the engine is still held.
inline constexpr uint64_t kProjectSaveMemoryBudgetBytes = 67108864;

struct ProjectSaveWork {
    std::string token;
    // The files folder of the session's previous project file: state files that kept plug-in entries
    // name are copied from there when the project moves to another folder.
    std::string previousFilesFolder;
    std::string filesFolder;
    nlohmann::json document;
    bool withinBudget = true;
    std::vector<ProjectAudioAsset> assets;
    std::vector<StagedStateFile> stateFiles;
    std::unordered_set<std::string> assetNames;
    std::unordered_set<std::string> writtenAssetNames;
    // Names of files in use besides this save's assets (plug-in states, the files of missing clips):
    // never retired by it.
    std::unordered_set<std::string> stateNames;
    // Every file this save creates (the path guard deletes them when the save fails).
    std::vector<std::string> createdFiles;
    // The save resumes audio before its files reach the disk: plug-in states may be held in memory.
    bool earlyResume = false;
    bool recoveryCheckpoint = false;
    // The document of the project file the session was saved as before (null: none).
    const nlohmann::json* previousDocument = nullptr;
    // VST 3 state bytes held in stateFiles, and the paths those held states go to.
    uint64_t heldPluginStateBytes = 0;
    std::unordered_set<std::string> heldPluginStatePaths;
    // A plug-in whose state is not captured live kept an earlier state file, or none.
    bool massiveXNotCaptured = false;
    // Layers still recording, left out of the document: their clips hold no audio until the take ends.
    int recordingsLeftOut = 0;
    // Writes an asset at once (beyond the budget).
    std::function<bool(const ProjectAudioAsset&)> writeAssetNow;
};

// Fills work.document in the writer's order; false when the save must fail (logged).
bool GatherProjectDocument(Song& song, ProjectSaveWork& work);
