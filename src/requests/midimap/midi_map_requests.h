// The page's MIDI-map requests ("midiMap:*" and "midiPedal:subscribe"): the router, the list
// document and the edit requests with their replies. User-interface thread; every change to the map
// is made with the engine paused.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class MidiMapping;
class Song;
class WebRequestTable;
class WebView;

// True when the type is one of the MIDI-map requests handled here (answered, or scheduled).
bool ExecuteMidiMapWebRequest(WebView* view, const std::string& type, const nlohmann::json& request);

// One list entry; with `with_ctrl_type` the control type, with `with_track` the owner and its label.
nlohmann::json MidiMappingToUiJson(Song* song, const MidiMapping* mapping, bool with_ctrl_type,
                                   bool with_track);
// Posts "midiMapAllList" or "midiMapGlobalList".
void SendMidiMapListToWebView(WebView* view, const std::string& list_type, Song* song, bool global_only,
                              bool with_ctrl_type, bool with_track);

// Binds the router and the list refresh of the event pump.
void RegisterMidiMapRequestHandlers(WebRequestTable& table);
