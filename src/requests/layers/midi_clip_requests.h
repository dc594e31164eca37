// The note editor's requests: "midiClip:get" sends a MIDI layer's events to the page as notes and
// modulation-wheel points in beats, "midiClip:setNotes" turns an edited note list back into timed
// events for the core thread, "midiPreviewNote" sounds or releases one note on a track.
// User-interface thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/midi_event.h"

class WebView;

// Frames per beat for a MIDI layer: the layer's playback tempo, else its original tempo, else the
// session tempo, else 120; at the engine rate (44,100 when missing).
double MidiClipFramesPerBeat(double sample_rate, double playback_bpm, double original_bpm, double session_bpm,
                             double* source_bpm = nullptr);

// The first entry MidiEventsFromPageNotes dropped: its list ("notes" or "cc1") and its position.
struct DroppedPageEntry {
    const char* list = nullptr;  // null: none was dropped
    size_t index = 0;
};

// The page's notes ("pitch", "channel", "velocity", "startBeat", "lengthBeat") and modulation points
// ("channel", "value", "beat") as clip events. Entries out of range, or with beats that are not
// finite or beyond the clip's frame range, are dropped (the first one is named in `dropped`); the
// rest keep their order.
std::vector<MidiEvent> MidiEventsFromPageNotes(const nlohmann::json& notes, const nlohmann::json& cc1,
                                               double frames_per_beat, DroppedPageEntry* dropped = nullptr);

void ExecuteMidiClipGetRequest(WebView* view, const nlohmann::json& request);
void ExecuteMidiClipSetNotesRequest(WebView* view, const nlohmann::json& request);
void ExecuteMidiPreviewNoteRequest(WebView* view, const nlohmann::json& request);
