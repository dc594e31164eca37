// Payload types of the session structure commands: adding, deleting, duplicating, moving and converting
// tracks and adding, deleting, moving, copying and renaming scene rows. Built by the request handlers on
// the user-interface thread and executed by the core thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui_cmd {

struct PreparedTrack;

// Kind 58: the older add-track form that builds the track on the core thread itself.
struct CreateTrackLegacyPayload {
    int32_t trackId = -1;
    int32_t quantizeMode = 0;
};

// One track of a batch delete: its identity as the handler saw it in the list (compared, never followed)
// and the id it had then. Both must still match for the track to be deleted.
struct DeleteTrackTarget {
    const void* track = nullptr;
    int32_t trackId = -1;
};

// Kind 129: a single delete names the track id; a batch lists its targets in deletion order together
// with the session generation it was resolved against.
struct DeleteTrackPayload {
    int32_t trackId = -1;
    std::vector<DeleteTrackTarget> targets;
    uint64_t sessionInstanceId = 0;
};

// Kind 130: copy a track; a negative insert index puts the copy right after its source.
struct DuplicateTrackPayload {
    int32_t sourceTrackId = -1;
    int32_t insertIndex = -1;
    // The copy's empty track, built off the core thread (a track's layer pools take milliseconds to
    // allocate, longer than the rendered lead of a playing session); null, or one whose rows or
    // quantise mode no longer match the source, makes the core thread build it.
    std::shared_ptr<PreparedTrack> track = nullptr;
};

// Kinds 131 and 149: move a track or a scene row between two list positions.
struct MovePositionsPayload {
    int32_t fromIndex = -1;
    int32_t toIndex = -1;
};

// Kind 146: render a MIDI track's clips through its instruments and make it an audio track.
struct ConvertMidiTrackToAudioPayload {
    int32_t trackId = -1;
};

// Kind 148: delete a scene row.
struct DeleteScenePayload {
    int32_t sceneIndex = -1;
};

// Kind 150: copy a scene row over another one or into a new row at `toIndex`.
struct CopyScenePayload {
    int32_t fromIndex = -1;
    int32_t toIndex = -1;
    uint8_t overwrite = 0;
};

// Kind 151: rename a scene row.
struct SetSceneNamePayload {
    int32_t sceneIndex = -1;
    std::string name;
};

template <>
struct PayloadOf<58> {
    using type = CreateTrackLegacyPayload;
};
template <>
struct PayloadOf<129> {
    using type = DeleteTrackPayload;
};
template <>
struct PayloadOf<130> {
    using type = DuplicateTrackPayload;
};
template <>
struct PayloadOf<131> {
    using type = MovePositionsPayload;
};
template <>
struct PayloadOf<146> {
    using type = ConvertMidiTrackToAudioPayload;
};
template <>
struct PayloadOf<148> {
    using type = DeleteScenePayload;
};
template <>
struct PayloadOf<149> {
    using type = MovePositionsPayload;
};
template <>
struct PayloadOf<150> {
    using type = CopyScenePayload;
};
template <>
struct PayloadOf<151> {
    using type = SetSceneNamePayload;
};

}  // namespace ui_cmd
