// The write-back of a preferences record changed by a request other than the preferences dialog's own
// (the master soft limiter, the master inspector width). User-interface thread.
#pragma once

#include "foundation/song_settings.h"

// Publishes `settings` as the preferences snapshot; then, when there is a runtime Song, saves the
// preferences file under the Song's preferences file name. A failed save throws (the snapshot stays
// published), so the request that asked for it does not report success.
void PersistPreferencesFromUi(const SongSettings& settings);
