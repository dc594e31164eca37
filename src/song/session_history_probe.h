// The clip pool's question to the session history: does it hold undo or redo entries for this Song?
// The core thread installs the answer once it owns a history; until then nothing is held. Any thread
// may ask; installation happens at start-up before the core thread runs.
#pragma once

#include <functional>

class Song;

using SessionHistoryProbe = std::function<bool(const Song*)>;

// Replaces the probe; an empty one means "no history".
void SetSessionHistoryProbe(SessionHistoryProbe probe);
// True while the current core thread works on `song` and its history holds undo or redo entries.
bool SessionHistoryHoldsEntriesFor(const Song* song);
