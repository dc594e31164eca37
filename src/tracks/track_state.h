// The TrackState record of one track as the page's "trackState" message shows it. Built by
// Track::publish_state and by the core thread for its own refreshes (which add the layer undo and redo
// flags and the meters).
#pragma once

#include "foundation/ui_event_payloads.h"

class Track;

// Fills the record from the track, copying name and channel lists under their track locks. With
// `with_current_scene` (the caller holds the Song's lock) the used layers of the current scene give
// numLayers and currentLayerId; otherwise those keep their defaults. canUndoLayer and canRedoLayer stay
// false.
TrackState MakeTrackState(const Track& track, bool with_current_scene);
