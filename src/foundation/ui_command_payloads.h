// Payload types of the UiCommand kinds (namespace ui_cmd). A kind without a payload type of its
// own carries RawPayload: plain bytes that its producer and the core thread agree on. Payloads
// that own memory (strings, vectors, shared pointers) get a type here so that the record's
// destruction and assignment release them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui_cmd {

inline constexpr std::size_t kPayloadBytes = 120;

struct RawPayload {
    unsigned char bytes[kPayloadBytes];
};

// Kind 0: start the transport. Set when an armed track's take ended while the song was stopped
// and a master clip already existed.
struct TransportPlayPayload {
    uint8_t fromArmedTakeEnd = 0;
};

// Kind 57: publish one track's state from the core thread.
struct PublishTrackStatePayload {
    int32_t trackId = 0;
};

// A track built ahead of time off the core thread; the core thread adopts it.
struct PreparedTrack {
    virtual ~PreparedTrack() = default;
};

// Kind 59: the producer's reference to a prepared track; whoever holds the last one destroys it.
struct PreparedTrackPayload {
    std::shared_ptr<PreparedTrack> track;
};

// Kind 60: fire a track now.
struct FireTrackNowPayload {
    int32_t trackId = 0;
    int32_t requestId = 0;
    int64_t timeMicros = 0;
};

// Kind 64: cancel a track's triggered recording.
struct CancelTriggeredRecordingPayload {
    int32_t trackId = 0;
};

// Kind 72: select a track.
struct SelectTrackPayload {
    int32_t trackId = 0;
};

// Kind 103: set continuous overdub for a list of tracks.
struct SetContinuousOverdubPayload {
    std::vector<int32_t> trackIds;
    uint8_t enabled = 0;
};

// Kind 185: a fire-track action started recording.
struct FireTrackRecordingStartedPayload {
    int32_t trackId = 0;
    int32_t scene = 0;
};

// Kind 220: a layer's recording ended, with or without material.
struct LayerRecordingEndedPayload {
    int32_t trackId = 0;
    int32_t sceneId = 0;
    int32_t layerId = 0;
    uint8_t recorded = 0;
    uint64_t songInstanceId = 0;
};

// Kind 225: load a plug-in into a track slot. deferredRestore is 1 when the project loader queued
// the restore of a saved plug-in, 0 for loads the page asked for.
struct LoadPluginPayload {
    int32_t trackId = 0;
    int32_t slot = 0;
    std::string path;
    std::string secondary;
    uint8_t flag = 0;
    uint8_t deferredRestore = 0;
    uint8_t extra[6] = {};
};

template <int K>
struct PayloadOf {
    using type = RawPayload;
};
template <> struct PayloadOf<0> { using type = TransportPlayPayload; };
template <> struct PayloadOf<57> { using type = PublishTrackStatePayload; };
template <> struct PayloadOf<59> { using type = PreparedTrackPayload; };
template <> struct PayloadOf<60> { using type = FireTrackNowPayload; };
template <> struct PayloadOf<64> { using type = CancelTriggeredRecordingPayload; };
template <> struct PayloadOf<72> { using type = SelectTrackPayload; };
template <> struct PayloadOf<103> { using type = SetContinuousOverdubPayload; };
template <> struct PayloadOf<185> { using type = FireTrackRecordingStartedPayload; };
template <> struct PayloadOf<220> { using type = LayerRecordingEndedPayload; };
template <> struct PayloadOf<225> { using type = LoadPluginPayload; };

}  // namespace ui_cmd
