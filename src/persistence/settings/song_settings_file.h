// The preferences file "SettingsPreferences.xml" (JSON text): loading it at start-up, saving it
// whenever a preference changes, and the early read of the click settings. Loads run on the
// user-interface thread; saves on the user-interface or the core thread, kept apart by the settings
// write lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/song_settings.h"
#include "persistence/settings/preferences_keys.h"

inline constexpr const char* kPreferencesFileName = "SettingsPreferences.xml";

struct PreferencesLoadResult {
    SongSettings settings;
    // A file was read and its keys taken (the plug-in scan folders may then be applied).
    bool loaded = false;
    // The file came from beside the program and was copied into the per-user folder.
    bool migrated = false;
    // Why the file as a whole could not be used ("Preferences file not found", a parse error, ...).
    std::string error;
    // Keys that were present with a value of the wrong type; each fell back to its default alone.
    std::vector<PreferenceKeyError> key_errors;
    // The file that was read, or would have been.
    std::filesystem::path path;
};

// Reads the preferences file named `file_name` ("SettingsPreferences.xml" at start-up): the per-user
// file, or on a first run after an upgrade the copy beside the program's resources (then copied into
// the per-user folder). Whenever the file could not be used whole (missing, unreadable, not an
// object, or keys of the wrong type) the record as read is written back, so that the file holds
// every key; an unreadable file is first kept aside as a backup. A "USER" click whose sample file is
// missing is switched back to "ORIGINAL" and saved. Does not publish the record.
PreferencesLoadResult LoadSettingsPreferences(const std::string& file_name);

// Writes every key of `settings` into the file (a read-modify-write: "audioMidi" and keys this
// version does not know stay), then publishes `settings` as the preferences snapshot, also when the
// write failed. Returns whether the file was written.
bool SaveSettingsPreferences(const SongSettings& settings, const std::string& file_name);

// The same write without the publication; for callers that publish themselves.
bool WriteSettingsPreferencesFile(const SongSettings& settings, const std::string& file_name);

// Writes the preferences snapshot as it stands once the write lock is held: a write-back that follows
// its change into the snapshot (UpdatePreferencesSnapshot) then never puts an older record over a
// newer one, whichever thread wrote last.
bool WritePreferencesSnapshotFile(const std::string& file_name);

// The defaults with "metronomeSoundId" and "metronomeUserSampleName" from the per-user file when it
// can be read. Writes and logs nothing.
SongSettings LoadSettingsPreferencesSnapshot();
