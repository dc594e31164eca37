// What the request frame and the page documents read of the session, as copies: the track list, the
// selected track and one track's scene row with its layer slots. The Song answers it under its
// recursive mutex; tests answer it from a table. User-interface thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A track as a request names it.
struct TrackTarget {
    int32_t trackId = -1;
    int32_t listIndex = -1;  // 0-based position in the track list
    bool isReturnTrack = false;
    int32_t kind = 0;  // content type: 0 audio, 1 MIDI, 2 record/monitor, 3 return effects
};

// One MIDI event of a clip, copied for a request.
struct MidiClipEventCopy {
    int64_t frame = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
};

// One layer slot of a scene, copied.
struct LayerSlotCopy {
    bool present = false;  // the slot holds a layer object (a free pooled slot included)
    int32_t layerId = -1;  // the layer's own id as stored (may be -1)
    bool free = false;     // a pooled slot that holds no active layer

    bool hasAudioClip = false;
    int32_t audioClipId = -1;
    int64_t clipFrames = 0;
    int32_t clipChannels = 0;
    double clipSampleRate = 0.0;
    std::string clipPath;
    std::string clipName;
    int32_t clipOriginalChannels = 0;
    int32_t clipOriginalSampleRate = 0;

    double playbackBars = 0.0;
    double originalBars = 0.0;
    double playbackBpm = 0.0;
    double originalBpm = 0.0;
    bool hasMidiClip = false;
    int32_t midiLengthSamples = 0;
    std::vector<MidiClipEventCopy> midiEvents;
};

// One track's scene row, copied.
struct SceneRowCopy {
    enum class Status { kNoTrack, kNoSceneRow, kSceneEmpty, kFound };
    Status status = Status::kNoTrack;
    int32_t quantizeMode = 0;  // the owning track's quantise mode
    std::vector<LayerSlotCopy> slots;
};

class RequestSongLookup {
public:
    virtual ~RequestSongLookup() = default;
    // The id of the track at a 0-based position of the list; nullopt beyond the list or for an
    // empty entry.
    virtual std::optional<int32_t> track_id_at(int32_t list_index) const = 0;
    // The first track of the list with that id.
    virtual std::optional<TrackTarget> find_track(int32_t track_id) const = 0;
    // The position of the first track whose selected flag is set.
    virtual std::optional<int32_t> selected_track_position() const = 0;
    // The scene row of the first track with that id.
    virtual SceneRowCopy scene_row(int32_t track_id, int32_t scene_index) const = 0;
};

// The master bus as a track reference.
inline constexpr int32_t kMasterTrackRef = -2;

// -2 gives "master"; else "t" + the 1-based position of the first track with that id, or "".
std::string TrackIdOrMasterToRefString(const RequestSongLookup* song, int32_t track_id);
std::string TrackIdToRefString(const RequestSongLookup* song, int32_t track_id);
