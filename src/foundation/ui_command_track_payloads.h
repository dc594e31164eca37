// Payload types of the track mixer, flag, routing, arm and record/monitor kinds (66-87, 92-119 but
// 103 and 108). Included by ui_command_payloads.h so that every translation unit sees one payload
// type per kind. Filled on the user-interface thread, read on the core thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ui_cmd {

// A track and nothing else (kinds 71, 76, 77, 79, 80, 83, 84, 93-95, 97, 98, 100, 101, 104, 105, 118, 119).
struct TrackIdPayload {
    int32_t trackId = -1;
};
// A track and an absolute flag (kinds 66-69, 74, 75, 78, 92, 96, 99, 102, 107).
struct TrackFlagPayload {
    int32_t trackId = -1;
    uint8_t value = 0;
};
// Kind 70: the longest take of a record/monitor track.
struct TrackSecondsPayload {
    int32_t trackId = -1;
    int32_t seconds = 120;
};
// Kind 73: select the next (or previous) track.
struct SelectAdjacentTrackPayload {
    uint8_t next = 1;
};
// Kind 81: the track's reverse flag; `setLayers` gives every layer the same flag instead of
// inverting each layer's own.
struct TrackReversePayload {
    int32_t trackId = -1;
    uint8_t value = 0;
    uint8_t setLayers = 0;
};
// Kind 82: the track's reverse sync mode.
struct TrackReverseModePayload {
    int32_t trackId = -1;
    int32_t mode = 0;
};
// Kind 85: rename a track.
struct TrackNamePayload {
    int32_t trackId = -1;
    std::string name;
};
// Kind 86: the track's MIDI input device by name and by index (-1: no device of that index).
struct TrackMidiInputPayload {
    int32_t trackId = -1;
    std::string device;
    int32_t deviceId = -1;
};
// Kinds 87, 113, 114: one integer setting (MIDI output mode, fade lengths).
struct TrackIntPayload {
    int32_t trackId = -1;
    int32_t value = 0;
};
// Kind 106: internal input from another track (source >= 0), the master bus (-2) or none.
struct TrackInternalInputPayload {
    int32_t trackId = -1;
    int32_t sourceTrackId = -1;
    int32_t tapPoint = 0;
};
// Kinds 109 and 110: hardware input or output channels.
struct TrackChannelsPayload {
    int32_t trackId = -1;
    std::vector<int32_t> channels;
};
// Kind 111: monitor style 0..2 and the automatic behaviour (-2 leaves it as it is).
struct TrackMonitorStylePayload {
    int32_t trackId = -1;
    int32_t style = 0;
    int32_t autoBehavior = -2;
};
// Kind 117: one send taken pre or post fader.
struct TrackFxPrePayload {
    int32_t trackId = -1;
    int32_t send = -1;
    uint8_t pre = 0;
};

// clang-format off
template <> struct PayloadOf<66> { using type = TrackFlagPayload; };
template <> struct PayloadOf<67> { using type = TrackFlagPayload; };
template <> struct PayloadOf<68> { using type = TrackFlagPayload; };
template <> struct PayloadOf<69> { using type = TrackFlagPayload; };
template <> struct PayloadOf<70> { using type = TrackSecondsPayload; };
template <> struct PayloadOf<71> { using type = TrackIdPayload; };
template <> struct PayloadOf<73> { using type = SelectAdjacentTrackPayload; };
template <> struct PayloadOf<74> { using type = TrackFlagPayload; };
template <> struct PayloadOf<75> { using type = TrackFlagPayload; };
template <> struct PayloadOf<76> { using type = TrackIdPayload; };
template <> struct PayloadOf<77> { using type = TrackIdPayload; };
template <> struct PayloadOf<78> { using type = TrackFlagPayload; };
template <> struct PayloadOf<79> { using type = TrackIdPayload; };
template <> struct PayloadOf<80> { using type = TrackIdPayload; };
template <> struct PayloadOf<81> { using type = TrackReversePayload; };
template <> struct PayloadOf<82> { using type = TrackReverseModePayload; };
template <> struct PayloadOf<83> { using type = TrackIdPayload; };
template <> struct PayloadOf<84> { using type = TrackIdPayload; };
template <> struct PayloadOf<85> { using type = TrackNamePayload; };
template <> struct PayloadOf<86> { using type = TrackMidiInputPayload; };
template <> struct PayloadOf<87> { using type = TrackIntPayload; };
template <> struct PayloadOf<92> { using type = TrackFlagPayload; };
template <> struct PayloadOf<93> { using type = TrackIdPayload; };
template <> struct PayloadOf<94> { using type = TrackIdPayload; };
template <> struct PayloadOf<95> { using type = TrackIdPayload; };
template <> struct PayloadOf<96> { using type = TrackFlagPayload; };
template <> struct PayloadOf<97> { using type = TrackIdPayload; };
template <> struct PayloadOf<98> { using type = TrackIdPayload; };
template <> struct PayloadOf<99> { using type = TrackFlagPayload; };
template <> struct PayloadOf<100> { using type = TrackIdPayload; };
template <> struct PayloadOf<101> { using type = TrackIdPayload; };
template <> struct PayloadOf<102> { using type = TrackFlagPayload; };
template <> struct PayloadOf<104> { using type = TrackIdPayload; };
template <> struct PayloadOf<105> { using type = TrackIdPayload; };
template <> struct PayloadOf<106> { using type = TrackInternalInputPayload; };
template <> struct PayloadOf<107> { using type = TrackFlagPayload; };
template <> struct PayloadOf<109> { using type = TrackChannelsPayload; };
template <> struct PayloadOf<110> { using type = TrackChannelsPayload; };
template <> struct PayloadOf<111> { using type = TrackMonitorStylePayload; };
template <> struct PayloadOf<113> { using type = TrackIntPayload; };
template <> struct PayloadOf<114> { using type = TrackIntPayload; };
template <> struct PayloadOf<117> { using type = TrackFxPrePayload; };
template <> struct PayloadOf<118> { using type = TrackIdPayload; };
template <> struct PayloadOf<119> { using type = TrackIdPayload; };
// clang-format on

}  // namespace ui_cmd
