// The MIDI map as JSON: the entry layout shared by project files and the session map file, the
// export document (track owners as visible track numbers, so a map moves between projects), the
// import parser with its entry checks, the import's conflict validation, and the project loader's
// entry reader. User-interface thread; whoever changes the live map holds an engine pause.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class MidiMapping;
class Song;

// One entry of a project file or a session map file (keys as stored, channel -1 as all bits set).
nlohmann::json MidiMapEntryJson(const MidiMapping& mapping);
// {"MidiMap": [every non-null mapping in map order]}.
nlohmann::json SessionMidiMapJson(Song& song);
// {"MidiMap": [...], "ParentTrackFormat": "visible-one-based"}; only mappings of GLOBAL when
// `global_only`. A null Song gives an empty map.
nlohmann::json MidiMapToExportJson(Song* song, bool global_only);

// Writes the session map file: a relative name lands in the per-user folder. Failures are logged
// and returned as false; nothing else is told.
bool SaveMidiMapFile(Song& song, const std::string& path);

// Sets `error` to "invalid MidiMap entry " + (index + 1) + ": " + reason; returns false.
bool FormatMidiMapEntryError(size_t index, const std::string& reason, std::string& error);
// True when the entry is not an object, lacks the key, or holds a signed or unsigned integer.
bool IsIntegerOrAbsentField(const nlohmann::json& entry, const char* key);
// The default without the key; the value when it lies in minimum..maximum; else minimum - 1.
int64_t ReadBoundedIntField(const nlohmann::json& entry, const char* key, int64_t fallback, int64_t minimum,
                            int64_t maximum);
// "Channel" when it is an integer 0..15, else -1.
int32_t ReadChannelField(const nlohmann::json& entry);

// Builds new mappings (owned by the caller, also on failure) from an export or a session map file.
bool ParseMidiMapImportJson(Song* song, const nlohmann::json& document, bool global_only,
                            std::vector<MidiMapping*>& out, std::string& error);
// Empty when the candidates can join the map (in GLOBAL-only mode beside its track mappings), else
// the reason.
std::string ValidateMidiMappingImport(Song& song, const std::vector<MidiMapping*>& candidates,
                                      bool global_only);

// Appends the project file's "MidiMap" entries to the live map as the loader reads them (actions
// installed, no event). Duplicates and conflicts were refused by the document's validation.
void LoadProjectMidiMap(Song& song, const nlohmann::json& entries);
