// The per-slot plug-in state capture of a project save or recovery checkpoint: the state file name,
// how the state is taken (written by the plug-in, or held in memory for the save's later write), its
// check, and the one instrument whose state is not captured off a manual save. Runs on the saving
// thread while the save barrier holds the engine.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class IPlugin;
struct ProjectSaveWork;

// Held VST 3 state bytes of one save are limited to this; a state beyond it is written at once.
inline constexpr uint64_t kHeldPluginStateLimitBytes = 67108864;

struct PluginSlotSnapshotInput {
    std::shared_ptr<IPlugin> plugin;
    std::string pluginPath;
    // "Master_VstSlot_<slot>.fxb" or "Track_<id>_VstSlot_<slot>.fxb".
    std::string baseName;
    bool master = false;
    int trackId = -2;
    int slot = 0;
};

// Completes the slot's entry ("SnapshotPath", or "RecoverySnapshotStatus"); false: the save fails.
bool CapturePluginSlotSnapshot(const PluginSlotSnapshotInput& in, ProjectSaveWork& work,
                               nlohmann::json& entry);

std::string FindPreviousPluginSnapshotName(const nlohmann::json& previous, bool master, int track_id,
                                           int slot, const std::string& plugin_path);
bool IsMassiveXVst3Path(const std::string& path);
bool TryReuseExistingSnapshotForProblematicVst3(const std::string& plugin_path,
                                                const std::string& previous_folder,
                                                const std::string& current_folder,
                                                const std::string& previous_name, const std::string& new_name,
                                                const char* scope, int track_id, int slot);
