// The audio/MIDI setup documents the page's device dialog shows: "audioMidiState" (every host API with
// its devices, the selection, the MIDI ports and the routing preferences) and "audioConfig" (the
// program, the machine and the stored audio settings). User-interface thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

class AudioServer;

// Fills `out` with the "audioMidiState" document of `server` and returns it. PortAudio is only asked
// when the server has started it: on the silent output nothing else has, and starting it opens a
// client of every host API whose teardown can hang.
nlohmann::json& BuildAudioMidiStateJson(nlohmann::json& out, AudioServer& server);

// The "audioConfig" message: the stored settings are read afresh from the preferences file.
nlohmann::json BuildAudioConfigJson(AudioServer* server);

// "8.0 GB" for 8 GiB, "16 GB" from 10 GiB on; one decimal below 10.
std::string FormatTotalRam(uint64_t bytes);
