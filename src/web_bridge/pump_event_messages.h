// The engine events that the event pump turns into messages itself instead of handing them to
// UiEventToJson: the clip pool, the session history, info messages, plug-in slot changes, take
// deletion and promotion, and the MIDI map list refresh; also the "rmTakesList" document that a take
// event refreshes. User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/ui_event_payloads.h"

class Song;
class WebView;

// Stale events (no Song, or another project session generation) are dropped without a trace.
void PostClipsPoolStateToSpa(WebView* view, Song* song, const ClipsPoolState& state);
void PostSessionHistoryStateToSpa(WebView* view, Song* song, const SessionHistoryState& state);
void PostInfoMessageToSpa(WebView* view, Song* song, const InfoMessage& message);
// Posts "pluginSlotsChanged" when the slot list differs from the one last sent for the track and the
// track can still be named; returns whether a message went out.
bool PostPluginSlotsChangedToSpa(WebView* view, Song* song, const PluginSlotsChanged& slots);
// Posts "pluginWindowState" {trackId, slot, open}: a plug-in editor window opened or closed (asked for
// by the page, confirmed by an auto-open, or done by the user on the window itself).
void PostPluginWindowStateToSpa(WebView* view, Song* song, const PluginWindowState& state);
nlohmann::json BuildPluginSlotsChangedJson(const PluginSlotsChanged& slots, const std::string& track_ref);
void HandleRmTakeDeleteResult(WebView* view, Song* song, const RmTakeDeleteResult& result);
void HandleRmTakePromoteResult(WebView* view, Song* song, const RmTakePromoteResult& result);
void HandleMidiMapListRefresh(WebView* view, Song* song, const MidiMapListChanged& event);

// The take clip ids of a record/monitor track, in take order; false when no track has that id.
bool CollectTrackTakeClipIds(Song* song, int32_t track_id, std::vector<int32_t>& out);
// Posts "rmTakesList" for the clips (ids that name no clip are left out). Nothing without a view or
// a Song.
void BuildClipRmTakesListJson(WebView* view, Song* song, const std::vector<int32_t>& clip_ids,
                              const std::string& track_ref);

// The MIDI-mapping requests install the sender of the "midiMapAllList" document (all mappings, both
// entry options); until one is installed a list refresh is dropped.
using MidiMapListSender = std::function<void(WebView* view, Song* song)>;
void SetMidiMapListSender(MidiMapListSender sender);

// MIDI Learn's part of every pump run (a completed CC calibration is applied, a captured message is
// committed or rejected); installed by the MIDI-mapping requests, nothing until then.
using MidiLearnPumpStep = std::function<void(WebView* view, Song* song)>;
void SetMidiLearnPumpStep(MidiLearnPumpStep step);
void RunMidiLearnPumpStep(WebView* view, Song* song);
