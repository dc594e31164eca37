// The restore of a project's plug-in slots during a project load: each saved slot entry is checked,
// queued to the core thread as a deferred load (kind 225, marked as a project restore) or, when the
// command ring refuses it, loaded at once; a plug-in that cannot be restored leaves its display name
// as the track slot's placeholder. User-interface thread, inside the project load.
#pragma once

#include <string>

class Song;
class Track;

// The built-in effect ids ("native:filter" .. "native:gain"), exact comparison.
bool IsProjectNativePluginId(const std::string& path);
// True for a built-in id, or a path that exists on disk (file, folder or anything else).
bool PluginSlotPathExists(const std::string& path);
// True for a built-in id or a path whose last component ends in ".vst3" (any letter case).
bool IsSupportedPluginSlotPath(const std::string& path);
// The stem of the last path component; "Plugin not found" for an empty path.
std::string PluginDisplayNameFromPath(const std::string& path);
// A project names plug-in binaries the program would run: only those the plug-in library knows, or
// that lie inside the plug-in folders, are loaded; built-in ids always pass.
bool IsTrustedProjectPluginPath(const std::string& path);

// Pushes the deferred restore of one slot; false (logged) when the command ring refuses it.
bool QueueDeferredPluginRestore(int track_id, int slot, const std::string& path,
                                const std::string& snapshot_path, bool bypassed, bool open_editor);

// Restores the saved slot entries (the "VSTPlugins" array as JSON text) of a track, or of the master
// when `track` is null. Slots that are not queued and not loaded keep their entry in the returned
// text (a JSON array, empty text when none), so a later save writes them back unchanged.
std::string RestoreProjectPluginSlots(Song& song, Track* track, const std::string& slots_text,
                                      const std::string& files_folder, bool open_editors);
