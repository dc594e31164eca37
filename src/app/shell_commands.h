// The window's command identifiers, sent by the page's menu and shortcuts as
// {"type": "shellCommand", "id": N}: new project (40001) and new empty project (40002), save (40003)
// and save as (40004), the session MIDI map file saved to "MidiMapping.xml" in the per-user folder
// (40005) or to a path chosen in a save dialog (40006), session refresh (40007), the retired MIDI-map load
// (40008), single and batch project conversion (40009, 40010), close (40011), add a track in quantise
// mode 0..3 (40012..40015), delete the last ordinary track (40016) and the About box (40017).
// User-interface thread.
#pragma once

#include <cstdint>
#include <string>

// True when `id` is a command this program knows, whatever its action achieved.
bool HandleShellCommand(int64_t id);
// Adds a track with quantise mode id - 40012 for 40012..40015; nothing for another id or without a Song.
void HandleAddTrackCommand(int64_t id);
// Writes the session MIDI map file to "MidiMapping.xml", or asks for a path first; a failed write
// is shown in a message box.
void HandleSaveMidiMapCommand(bool choose_path);
// The About box's text: the application title (product, version, release type), then the build.
std::string AboutBoxText();
// Binds "shellCommand" (answered with an ack: "ok" and "handled") and connects the project
// conversions to the page's unsaved-changes question.
void InstallShellCommandRequests();
