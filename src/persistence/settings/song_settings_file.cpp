// Loading and saving the preferences file. Loads on the user-interface thread at start-up; saves on
// the user-interface or the core thread under the settings write lock.
#include "persistence/settings/song_settings_file.h"

#include <ios>
#include <stdexcept>
#include <system_error>

#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/preferences_snapshot.h"
#include "persistence/settings/settings_file_utils.h"
#include "persistence/settings/settings_write.h"

namespace fs = std::filesystem;

namespace {

bool ExistsNoThrow(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec) && !ec;
}

fs::path ResolveNoThrow(const std::string& file_name) {
    try {
        return ResolvePreferencesFilePath(file_name);
    } catch (const std::exception&) {
        return fs::path(file_name);
    }
}

}  // namespace

PreferencesLoadResult LoadSettingsPreferences(const std::string& file_name) {
    PreferencesLoadResult result;
    const fs::path per_user = ResolveNoThrow(file_name);
    fs::path chosen = per_user;
    fs::path resource_root;
    try {
        resource_root = FindAppResourceRoot();
    } catch (const std::exception&) {
    }
    if (!fs::path(file_name).is_absolute() && !ExistsNoThrow(per_user) && !resource_root.empty()) {
        const fs::path beside = resource_root / file_name;
        if (ExistsNoThrow(beside) && CanonicalOrSelf(beside) != CanonicalOrSelf(per_user)) {
            chosen = beside;
            result.migrated = true;
        }
    }
    result.path = chosen;
    QV_LOG_NAMED(3, 3, "load_settings_preferences")
        << "Song::load_settings_preferences() file: " << file_name << "\n";
    QV_LOG_NAMED(3, 3, "load_settings_preferences")
        << "Song::load_settings_preferences() app_base_path: " << resource_root.string() << "\n";
    QV_LOG_NAMED(3, 3, "load_settings_preferences")
        << "Song::load_settings_preferences() filename: " << chosen.string() << "\n";

    SettingsFileRead read = ReadSettingsFile(chosen);
    if (read.state == SettingsFileState::kMissing) {
        result.error = "Preferences file not found";
    } else if (read.state == SettingsFileState::kUnreadable) {
        result.error = read.error;
    } else {
        ReadPreferenceKeys(read.doc, result.settings, result.key_errors);
        result.loaded = true;
        QV_LOG_NAMED(3, 1, "load_settings_preferences") << "Loaded preferences file.\n";
    }

    if (!result.error.empty()) {
        QV_LOG_NAMED(1, 1, "load_settings_preferences")
            << "[DIAG] PreferencesLoadError error=" << result.error << "\n";
    }
    for (const auto& e : result.key_errors) {
        QV_LOG_NAMED(1, 1, "load_settings_preferences")
            << "[DIAG] PreferencesLoadError error=" << e.message << " key=" << e.key << "\n";
    }

    // One write covers the first start (defaults), a migration, an unreadable file and repaired keys,
    // so that the per-user file always ends up holding every key as the program now sees it.
    if (result.migrated || !result.loaded || !result.key_errors.empty()) {
        WriteSettingsPreferencesFile(result.settings, result.migrated ? per_user.string() : file_name);
    }

    if (result.settings.metronomeSoundId == "USER" && !ExistsNoThrow(UserMetronomeClickPath())) {
        result.settings.metronomeSoundId = "ORIGINAL";
        result.settings.metronomeUserSampleName.clear();
        WriteSettingsPreferencesFile(result.settings, file_name);
    }
    return result;
}

namespace {

// `settings` null: the snapshot current once the lock is held.
bool WritePreferencesFileLocked(const SongSettings* settings, const std::string& file_name) {
    const fs::path resolved = ResolveNoThrow(file_name);
    QV_LOG_NAMED(3, 1, "save_settings_preferences")
        << "Song::save_settings_preferences() filename(in): " << file_name << "\n";
    QV_LOG_NAMED(3, 1, "save_settings_preferences")
        << "Song::save_settings_preferences() filename(resolved): " << resolved.string() << "\n";
    try {
        SettingsFileWriteLock lock(resolved);
        nlohmann::json doc = LoadSettingsDocumentForRewrite(resolved);
        WritePreferenceKeys(settings != nullptr ? *settings : GetPreferencesSnapshot(), doc);
        if (!WriteJsonFileAtomically(resolved.string(), doc)) {
            throw std::ios_base::failure("Failed to atomically write preferences file.");
        }
        QV_LOG_NAMED(3, 1, "save_settings_preferences")
            << "Preferences saved successfully to: " << resolved.string() << "\n";
        return true;
    } catch (const std::exception& e) {
        QV_LOG_NAMED(1, 1, "save_settings_preferences")
            << "[DIAG] PreferencesSaveError error=" << e.what() << "\n";
    }
    return false;
}

}  // namespace

bool WriteSettingsPreferencesFile(const SongSettings& settings, const std::string& file_name) {
    return WritePreferencesFileLocked(&settings, file_name);
}

bool WritePreferencesSnapshotFile(const std::string& file_name) {
    return WritePreferencesFileLocked(nullptr, file_name);
}

bool SaveSettingsPreferences(const SongSettings& settings, const std::string& file_name) {
    const bool written = WriteSettingsPreferencesFile(settings, file_name);
    PublishPreferencesSnapshot(settings);
    return written;
}

SongSettings LoadSettingsPreferencesSnapshot() {
    SongSettings settings;
    try {
        const SettingsFileRead read = ReadSettingsFile(ResolveAppDataPath(kPreferencesFileName));
        if (read.state != SettingsFileState::kObject) return settings;
        if (const auto it = read.doc.find("metronomeSoundId"); it != read.doc.end() && it->is_string()) {
            settings.metronomeSoundId = NormalizePreferencesClickId(it->get<std::string>());
        }
        if (const auto it = read.doc.find("metronomeUserSampleName");
            it != read.doc.end() && it->is_string()) {
            settings.metronomeUserSampleName = it->get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return settings;
}
