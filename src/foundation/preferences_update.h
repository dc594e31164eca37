// Changing single preferences in the published snapshot without losing another thread's change: for
// the write-backs of the engine's thread and the user-interface thread. Any thread; never the
// real-time path.
#pragma once

#include <functional>

#include "foundation/song_settings.h"

// Applies `change` to the current snapshot and publishes the result in one step under the publication
// lock, so that two writers changing different preferences from different threads cannot lose either
// change (a copy taken, changed and published separately would put back whatever another publication
// changed meanwhile). `change` must not publish. Returns the record published.
SongSettings UpdatePreferencesSnapshot(const std::function<void(SongSettings&)>& change);
