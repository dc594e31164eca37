// The TrackState record of one track as the page's "trackState" message shows it. Built by
// Track::publish_state and by the core thread for its own refreshes (which add the layer undo and redo
// flags and the meters).
#pragma once

#include "foundation/ui_event_payloads.h"

class TrackSession;
class Track;

// Fills the record from the track, copying name and channel lists under their track locks. With
// `with_current_scene` (the caller holds the Song's lock) the used layers of the current scene give
// numLayers and currentLayerId; otherwise those keep their defaults. canUndoLayer and canRedoLayer stay
// false.
TrackState MakeTrackState(const Track& track, bool with_current_scene);

// While one of these lives on a thread, Track::publish_state on that thread hands the track to the core
// thread (command kind 57) instead of building the record, which allocates: the bar and beat handlers
// hold one while they carry out their actions inside the block renderer. Scopes nest.
class TrackStatePublicationDeferral {
public:
    TrackStatePublicationDeferral();
    ~TrackStatePublicationDeferral();
    TrackStatePublicationDeferral(const TrackStatePublicationDeferral&) = delete;
    TrackStatePublicationDeferral& operator=(const TrackStatePublicationDeferral&) = delete;
    static bool active();
};

// Publishes a cell's layer list, or, inside a deferral scope, asks the core thread to (command 185).
void PublishCellLayersOrDefer(TrackSession* song, int32_t track_id, int32_t scene_index);
