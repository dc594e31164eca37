// The MIDI-map export and import requests: a file dialog, then the map file written or read.
// User-interface thread; the work runs as a scheduled call after the router returns.
#pragma once

#include <string>

class WebView;

// True when the type is one of "midiMap:exportAll", "midiMap:exportGlobal", "midiMap:importAll" and
// "midiMap:importGlobal" (the call is scheduled, and answers later).
bool ExecuteMidiMapFileRequest(WebView* sender, const std::string& type);
