// The frame every request handler shares: reading request fields, resolving track, scene and layer
// references against the session, the common error codes and the reply helpers. User-interface
// thread; lookups return ids and copies, never pointers into the session.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web_bridge/request_song_lookup.h"

class UiCommand;

// Error codes shared by the handlers.
inline constexpr const char* kErrSongNotAvailable = "songNotAvailable";
inline constexpr const char* kErrInvalidTrackId = "invalidTrackId";
inline constexpr const char* kErrTrackNotFound = "trackNotFound";
inline constexpr const char* kErrInvalidSceneId = "invalidSceneId";
inline constexpr const char* kErrSceneNotFound = "sceneNotFound";
inline constexpr const char* kErrQueueUnavailableOrFull = "queueUnavailableOrFull";
inline constexpr const char* kErrQueueFull = "queueFull";

struct LayerTarget {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerIndex = -1;  // the layer's own id when not negative, else its slot position
    int32_t layerId = -1;     // the layer's own id as stored
    bool hasAudioClip = false;
    int32_t audioClipId = -1;
    int64_t clipFrames = 0;
    int32_t clipChannels = 0;
    double clipSampleRate = 0.0;
    std::string clipPath;
    std::string clipText2;   // the clip's name
    int32_t clipValue1 = 0;  // the clip's original channel count
    int32_t clipValue2 = 0;  // the clip's original sample rate
    float clipPresent = 0.0f;
};

struct MidiLayerTarget {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerIndex = -1;
    bool free = false;
    bool hasMidiClip = false;
    int32_t quantizeMode = 0;
    double playbackBars = 0.0;
    double originalBars = 0.0;
    double playbackBpm = 0.0;
    double originalBpm = 0.0;
    int32_t lengthSamples = 0;
    std::vector<MidiClipEventCopy> notes;
};

// Reading optional scalar fields. A missing field gives the default. Integer fields take integers
// and finite numbers within the 32-bit range (a fraction is cut off), and true/false as 1/0. A
// value of another type, out of range or not finite makes the read fail (false): the handler then
// refuses the request with its error code instead of acting on a value nobody sent.
bool ReadInt32Field(const nlohmann::json& request, std::string_view name, int32_t default_value,
                    int32_t& out);
bool ReadInt64Field(const nlohmann::json& request, std::string_view name, int64_t default_value,
                    int64_t& out);
bool ReadDoubleField(const nlohmann::json& request, std::string_view name, double default_value, double& out);
bool ReadBoolField(const nlohmann::json& request, std::string_view name, bool default_value, bool& out);
bool ReadStringField(const nlohmann::json& request, std::string_view name, std::string default_value,
                     std::string& out);

// The raw value of a reference field for the echo in the reply; "" when missing.
nlohmann::json EchoField(const nlohmann::json& request, std::string_view name);

// A decimal number the usual way (leading white space, one sign, digits up to the first other
// character); nullopt without digits or outside the signed 32-bit range.
std::optional<int32_t> ParseDecimalInt32(std::string_view text);

// The track reference in the field: a track id, kMasterTrackRef, or -1 when invalid. An integer
// outside the signed 32-bit range is invalid (never folded onto another id). `t`/`T` followed by a
// 1-based position needs the session; a null lookup makes that form invalid.
int32_t ParseTrackIdField(const RequestSongLookup* song, const nlohmann::json& request,
                          std::string_view name);
// "sc" + N (either case) gives the 0-based scene index N - 1; -1 when invalid.
int32_t ParseSceneIdString(std::string_view text);
// "Layer_"/"layer_" + N (N below 1 reads as 0), "l"/"L" + N, or a number; -1 when invalid.
int32_t ParseLayerIdString(std::string_view text);

// The id of the track that "trackId" (or, when that is missing or null, "trackIndex") names and
// that exists; -1 otherwise (the master bus too).
int32_t ResolveRequestTrackId(const RequestSongLookup* song, const nlohmann::json& request);
bool ResolveRequestTrackTarget(const RequestSongLookup* song, const nlohmann::json& request,
                               TrackTarget& out);
// The layer with that id in the track's scene row, else the slot at that position.
bool ResolveLayerTarget(const RequestSongLookup* song, int32_t track_id, int32_t scene_index,
                        int32_t layer_id, LayerTarget& out);
// The same search, with a reason text on failure.
bool ResolveMidiClipLayer(const RequestSongLookup* song, int32_t track_id, int32_t scene_index,
                          int32_t layer_id, MidiLayerTarget& out, std::string& reason);

// "t" + the 1-based position of the first selected track, or "".
std::string CollectSelectedTrackInfo(const RequestSongLookup* song);

// An object from (name, value) pairs; a later pair with the same name replaces an earlier one.
nlohmann::json JsonObjectFromPairs(std::initializer_list<std::pair<std::string, nlohmann::json>> pairs);

// When the field exists: present = true and the list holds its non-negative integers (32-bit ones
// only), sorted, without duplicates; a field that is not an array gives an empty list. A missing
// field leaves both untouched.
void ReadJsonIntArrayField(const nlohmann::json& request, std::string_view name, bool& present,
                           std::vector<int32_t>& list);

// Pushes the handler's command; on refusal marks the reply "ok": false with
// "queueUnavailableOrFull" and the drop counters. Returns whether the command was queued.
bool PushRequestCommand(UiCommand& cmd, nlohmann::json& reply);
