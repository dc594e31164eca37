// The filter that keeps a track's unchanged state from reaching the page twice after a session
// document. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>

// True when the "trackState" message differs from the last one sent for its track since the last
// session document, and remembers it; false for a repeat, which the page has no use for. A refresh
// asks the engine for every track's state while the engine, having just built the session, publishes
// some or all of them itself, so each would otherwise arrive twice with the same content.
bool TrackStateMessageChanged(const nlohmann::json& message);
// Forgets what was sent: a session document replaces the page's copy, and a new view has none.
void ForgetSentTrackStates();
