// The early preferences read. User-interface thread.
#include "app/early_preferences.h"

#include <system_error>

#include "foundation/paths.h"
#include "persistence/settings/settings_file_utils.h"
#include "persistence/settings/song_settings_file.h"

namespace fs = std::filesystem;

// Looks at the per-user preferences file first and the copy beside the program second, and fills a
// separate result, so a failure part-way returns untouched defaults.
EarlyPreferences ReadEarlyPreferences() {
    EarlyPreferences defaults;
    try {
        fs::path path = ResolveAppDataPath(kPreferencesFileName);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            const fs::path beside = FindAppResourceRoot() / kPreferencesFileName;
            if (fs::exists(beside, ec) && CanonicalOrSelf(beside) != CanonicalOrSelf(path)) path = beside;
        }
        const SettingsFileRead read = ReadSettingsFile(path);
        if (read.state != SettingsFileState::kObject) return defaults;
        EarlyPreferences result;
        // A missing key gives its fallback, but a wrongly typed value throws, so a numeric
        // uiLanguage also discards the allowMultipleAppInstances just read.
        result.allowMultipleInstances = read.doc.value("allowMultipleAppInstances", true);
        result.spanish = read.doc.value("uiLanguage", std::string("EN")) == "ES";
        return result;
    } catch (const std::exception&) {
        return defaults;
    }
}
