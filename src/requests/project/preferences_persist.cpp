// Publishing and saving a preferences record for the requests that change single preferences.
// User-interface thread.
#include "requests/project/preferences_persist.h"

#include <stdexcept>

#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "persistence/settings/song_settings_file.h"
#include "song/song.h"

void PersistPreferencesFromUi(const SongSettings& settings) {
    PublishPreferencesSnapshot(settings);
    Song* song = GetRuntimeSong();
    if (song == nullptr) return;
    if (!WriteSettingsPreferencesFile(settings, song->preferences_file_name)) {
        throw std::runtime_error("the preferences file could not be saved");
    }
}
