// The restore of a project's plug-in slots during a project load. User-interface thread.
#include "persistence/project_plugin_restore.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "audio/master.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_document.h"
#include "plugin_library/plugin_library_service.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_placement.h"
#include "plugins/vst2_plugin.h"
#include "song/song.h"
#include "tracks/track.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Turns the saved plug-in slots of one track, or of the master, back into loaded plug-ins. Every
// entry goes through checks in a fixed order: shape and slot range, existence, supported type,
// then trusted location; the first check that fails decides what becomes of it. An entry that
// passes is pushed as a deferred load, and only a refused push makes the code load the plug-in on
// the spot and apply bypass, state file and editor itself. Entries to be saved again are collected
// as JSON and returned. Valid slots run from 0 to 31.
constexpr int kSlots = 32;

// weakly_canonical resolves links and dot segments even when the end of the path does not exist.
// On an error the text comes back unchanged, so a comparison still works on the plain path instead
// of throwing.
std::string CanonicalOrSelf(const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical.string();
}

// Without a running library nothing is known, so the answer is false. The search works on a copied
// list.
bool LibraryKnows(const std::string& path) {
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr) return false;
    const std::string canonical = CanonicalOrSelf(path);
    const std::vector<PluginInfo> list = library->copyPlugins();
    return std::any_of(list.begin(), list.end(), [&](const PluginInfo& p) {
        // The plain comparisons come first, so an entry's own path is resolved on disk only when
        // both fail. If /a/x.vst3 links to /b/x.vst3, either spelling in the project matches
        // either spelling in the library.
        return !p.path.empty() &&
               (p.path == path || p.path == canonical || CanonicalOrSelf(p.path) == canonical);
    });
}

// A missing key, a string or a fraction such as 3.0 gives the fallback; nothing throws.
int IntOr(const json& entry, const char* key, int fallback) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

std::string StringOr(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id -2 stands for the master, which has no Track object.
std::string Scope(int track_id) {
    return track_id == -2 ? std::string("scope=master") : "scope=track trackId=" + std::to_string(track_id);
}

// A null track means the master, for which no placeholder is set.
void SetPlaceholder(Track* track, int slot, const std::string& name) {
    if (track != nullptr) track->set_plugin_slot_path(slot, name);
}

}  // namespace

bool IsProjectNativePluginId(const std::string& path) {
    static const char* const kIds[] = {"native:filter",  "native:reverb",     "native:delay",
                                       "native:eq",      "native:phaser",     "native:chorus",
                                       "native:flanger", "native:compressor", "native:gain"};
    return std::any_of(std::begin(kIds), std::end(kIds), [&](const char* id) { return path == id; });
}

// The error_code overload keeps a failing lookup from throwing; a path whose status cannot be read
// counts as absent.
bool PluginSlotPathExists(const std::string& path) {
    if (IsProjectNativePluginId(path)) return true;
    if (path.empty()) return false;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// A path that cannot be converted or examined throws inside and is reported as unsupported, so one
// odd entry does not end the project load.
bool IsSupportedPluginSlotPath(const std::string& path) {
    if (IsProjectNativePluginId(path)) return true;
    try {
        std::string ext = fs::path(path).filename().extension().string();
        // The unsigned char parameter matters for bytes above 127 in file names, as tolower on a
        // negative value is undefined.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return ext == ".vst3" || (Vst2SupportEnabled() && ext == ".so" && IsVst2ModulePath(path));
    } catch (...) {
        return false;
    }
}

std::string PluginDisplayNameFromPath(const std::string& path) { return PluginSlotDisplayName(path); }

// Says nothing about whether the file is a loadable type; the restore checks that beforehand. The
// library lookup runs last because it copies the list and may resolve many paths.
bool IsTrustedProjectPluginPath(const std::string& path) {
    if (IsProjectNativePluginId(path)) return true;
    if (Vst2SupportEnabled() && IsVst2ModuleInPluginFolders(path)) return true;
    return IsVst3ModuleInPluginFolders(path) || LibraryKnows(path);
}

// True means the load was queued, not that the plug-in loaded. Bypass and editor wishes travel in
// the payload as 0 or 1.
bool QueueDeferredPluginRestore(int track_id, int slot, const std::string& path,
                                const std::string& snapshot_path, bool bypassed, bool open_editor) {
    ui_cmd::LoadPluginPayload payload;
    payload.trackId = track_id;
    payload.slot = slot;
    payload.path = path;
    payload.secondary = snapshot_path;
    payload.flag = open_editor ? 1 : 0;
    payload.deferredRestore = 1;
    payload.extra[0] = bypassed ? 1 : 0;
    UiCommand cmd;
    // The payload is moved from here on, so the log line below uses the parameters.
    EmplaceUiCommandKind225(cmd, std::move(payload));
    if (TryPushUiCommand(cmd)) return true;
    QV_LOG(1) << "[DIAG] DeferredPluginRestoreQueueFailed trackId=" << track_id << " slot=" << slot
              << " path=" << path << std::endl;
    return false;
}

// For a track, every entry with a valid slot and path is returned, even one that loads; for the
// master, only those that fail the existence, type or trust check. With track slots 0 and 40, the
// text holds slot 0 alone.
std::string RestoreProjectPluginSlots(Song& song, Track* track, const std::string& slots_text,
                                      const std::string& files_folder, bool open_editors) {
    if (slots_text.empty()) return std::string();
    // With exceptions turned off, broken text yields a discarded value, which fails the array test
    // below.
    const json slots = json::parse(slots_text, nullptr, false);
    if (!slots.is_array()) return std::string();
    const int track_id = track != nullptr ? track->id : -2;
    const std::string scope = Scope(track_id);
    json kept = json::array();
    for (const json& entry : slots) {
        if (!entry.is_object()) continue;
        const int slot = IntOr(entry, "Id", -1);
        const std::string path = StringOr(entry, "Path");
        // A missing or non-integer Id arrives as -1, and 32 is the first number refused above the
        // range. Such entries are dropped, not kept for the next save.
        if (slot < 0 || slot >= kSlots || path.empty()) {
            QV_LOG(1) << "[DIAG] ProjectPluginDataInvalid " << scope << " slot=" << slot << " path=" << path
                      << std::endl;
            continue;
        }
        const std::string name = PluginDisplayNameFromPath(path);
        // The entry is kept as read, state file name included, so saving while the plug-in is
        // absent does not lose it.
        if (!PluginSlotPathExists(path)) {
            SetPlaceholder(track, slot, name);
            kept.push_back(entry);
            QV_LOG(1) << "[DIAG] ProjectPluginMissing " << scope << " slot=" << slot << " name=" << name
                      << " path=" << path << std::endl;
            continue;
        }
        if (!IsSupportedPluginSlotPath(path)) {
            SetPlaceholder(track, slot, name);
            kept.push_back(entry);
            QV_LOG(1) << "[DIAG] ProjectPluginUnsupported " << scope << " slot=" << slot << " name=" << name
                      << " path=" << path << std::endl;
            continue;
        }
        // A project file comes from anywhere; the binary it names runs inside the program.
        if (!IsTrustedProjectPluginPath(path)) {
            SetPlaceholder(track, slot, name);
            kept.push_back(entry);
            QV_LOG(1) << "[DIAG] ProjectPluginUntrusted " << scope << " slot=" << slot << " name=" << name
                      << " path=" << path << std::endl;
            continue;
        }
        if (track != nullptr) track->clear_plugin_slot_path(slot);
        // Kept too: a restore that fails later leaves a placeholder, and the save writes the entry back.
        if (track != nullptr) kept.push_back(entry);
        const std::string snapshot_name = StringOr(entry, "SnapshotPath");
        // Only a bare name is joined with the files folder: the entry cannot point anywhere else.
        const bool bare_snapshot = !snapshot_name.empty() && IsBareProjectFileName(snapshot_name);
        const std::string snapshot =
            bare_snapshot ? (fs::path(files_folder) / snapshot_name).string() : std::string();
        // A rejected name costs only the saved state: the snapshot path stays empty and the
        // plug-in is still loaded.
        if (!snapshot_name.empty() && !bare_snapshot) {
            QV_LOG(1) << "[DIAG] ProjectPluginSnapshotRejected " << scope << " slot=" << slot
                      << " snapshot=" << snapshot_name << std::endl;
        }
        // The contains test must come first, as operator[] on a const object needs an existing
        // key.
        const bool bypassed =
            entry.contains("Bypassed") && entry["Bypassed"].is_boolean() && entry["Bypassed"].get<bool>();
        // A queued entry is finished here; its bypass, snapshot and editor settings are in the
        // command and must not be applied a second time below.
        if (QueueDeferredPluginRestore(track_id, slot, path, snapshot, bypassed, open_editors)) continue;

        PluginFactory* holder = nullptr;
        if (track != nullptr) {
            track->loadVSTPluginUtf8(path, slot);
            // The slot is read back after the load, and a null holder is how a failure shows.
            holder = track->plugin_slots[static_cast<size_t>(slot)];
        } else if (song.master != nullptr) {
            song.master->loadVSTPlugin(path, slot);
            holder = song.master->get_slot(slot);
        }
        if (holder != nullptr) holder->setBypassed(bypassed);
        // The entry already sits in the kept array, so leaving here still lets a save write it
        // back.
        if (track != nullptr && holder == nullptr) {
            QV_LOG(1) << "[DIAG] ProjectPluginLoadFailed " << scope << " slot=" << slot << " path=" << path
                      << std::endl;
            continue;
        }
        if (!snapshot.empty()) {
            std::error_code ec;
            if (fs::exists(snapshot, ec)) {
                if (track != nullptr) QV_LOG(3) << "Snapshot: " << snapshot << std::endl;
                // The local shared pointer keeps the plug-in alive during LoadChunk. A holder may
                // have no plug-in yet, and then the state is skipped.
                std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
                if (plugin) {
                    plugin->LoadChunk(snapshot.c_str());
                } else {
                    QV_LOG(3) << (track != nullptr
                                      ? "Snapshot apply skipped (plugin not ready yet) vstId="
                                      : "Master snapshot apply skipped (plugin not ready yet) vstId=")
                              << slot << std::endl;
                }
                if (track != nullptr)
                    QV_LOG(3) << "Snapshot loaded for VST plugin: vstId=" << slot
                              << ", snapshotPath=" << snapshot << std::endl;
            } else {
                QV_LOG(2) << "[DIAG] ProjectPluginSnapshotMissing " << scope << " slot=" << slot
                          << " snapshot=" << snapshot << std::endl;
            }
        } else if (track != nullptr) {
            QV_LOG(3) << "No snapshot specified for VST plugin: vstId=" << slot
                      << ". Loading plugin without snapshot." << std::endl;
        }
        if (open_editors) {
            if (track != nullptr) {
                track->showPluginWindow(slot);
            } else if (song.master != nullptr) {
                song.master->show_plugin_editor(slot);
            }
        }
    }
    // Nothing kept gives empty text rather than "[]", which a later restore takes as nothing to
    // do.
    return kept.empty() ? std::string() : kept.dump();
}
