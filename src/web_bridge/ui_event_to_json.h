// UiEventToJson: the one JSON message the page receives for each engine event. Stateless; runs on the
// user-interface thread and never posts anything itself.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

class RequestSongLookup;
class UiEvent;

// Fills `out` and returns true, or returns false (leaving `out` untouched) when the alternative has
// no JSON form or the event names a track that no longer resolves. Track references are resolved
// against the runtime Song.
bool UiEventToJson(const UiEvent& event, nlohmann::json& out);
// The same with a given session lookup (null: no Song).
bool UiEventToJson(const UiEvent& event, nlohmann::json& out, const RequestSongLookup* song);

// "sc" followed by index + 1, the index used as it comes (-1 gives "sc0").
std::string SceneIdFromIndex(int32_t scene_index);
