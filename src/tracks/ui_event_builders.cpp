// The builders of the session-gathered events (a cell's layers, a layer's warp markers) and the audio
// status from the settings. Any thread; the Song's recursive lock is held while the session is read.
#include "tracks/ui_event_builders.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "foundation/audio_midi_settings.h"
#include "foundation/logging.h"
#include "foundation/ui_event_publishers.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_session.h"

namespace {

// The caller must hold song_mutex and pass a Song that is not null. An unknown track or an index
// outside the track's scenes gives null, and the stored entry is returned unchecked, so callers
// test the result before using it.
Scene* FindCell(TrackSession* song, int32_t trackId, int32_t sceneIndex) {
    Track* track = song->find_track(trackId);
    if (track == nullptr || sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= track->scenes.size())
        return nullptr;
    return track->scenes[static_cast<size_t>(sceneIndex)];
}

// The MIDI clip's visible length under its lock: the staged edit's while one is pending. An open
// length (0) counts up to one past the last event. False without MIDI material.
bool MidiMaterial(const MidiClip* clip, int32_t& length) {
    // Written before any return, so the caller gets 0 rather than an old value when there is no
    // clip.
    length = 0;
    if (clip == nullptr) return false;
    // Both the flag and the vector it selects are read under this lock, and `events` is a
    // reference, so it must not be used after the lock is released. The caller already holds the
    // Song's lock: the order is Song first, then clip.
    std::lock_guard<std::recursive_mutex> lock(clip->mutex);
    const std::vector<MidiEvent>& events = clip->pending ? clip->pending_events : clip->events;
    length = clip->pending ? clip->pending_length : clip->LengthSamples;
    if (length == 0) {
        // The whole list is scanned, so the events need not be sorted. Offsets 0, 960 and 480 give
        // a length of 961, and a single event at 0 gives 1. An empty list stays at 0 instead of
        // becoming 1.
        uint32_t last = 0;
        for (const MidiEvent& e : events) last = std::max(last, e.sampleOffset);
        if (!events.empty()) length = static_cast<int32_t>(last + 1);
    }
    // A clip with a set length but no events still counts as material.
    return length != 0 || !events.empty();
}

// The phase, loop, head and range values shared by both playback views.
struct ViewNumbers {
    // Lies in 0..1, as a share of the loop.
    double phase01;
    // At least 1e-6, so it can be used as a divisor.
    double loopBeats;
    double headBeats;
    // Both range values lie in 0..1, and the start is never past the end.
    double rangeStart01;
    double rangeEnd01;
};

// Brings raw snapshot numbers into the ranges the views rely on. A position of 0.25 in a loop of 8
// beats gives a head at beat 2; a position of 1.3 is held at 1.0, which puts the head at the
// loop's end.
ViewNumbers ReadView(double position, double loopBeats, double regionStart, double regionEnd) {
    ViewNumbers v;
    v.phase01 = std::clamp(position, 0.0, 1.0);
    v.loopBeats = std::max(loopBeats, 1e-6);
    v.headBeats = v.loopBeats * v.phase01;
    v.rangeStart01 = std::clamp(regionStart, 0.0, 1.0);
    // The lower bound is the start just clamped, so a reversed region collapses to an empty one:
    // start 0.6 with end 0.4 gives 0.6 to 0.6.
    v.rangeEnd01 = std::clamp(regionEnd, v.rangeStart01, 1.0);
    return v;
}

// Fills the MIDI half of the entry from the layer's lock-free snapshot. The revision and epoch are
// written even when the snapshot is rejected; the remaining view fields are touched only when it
// is accepted, so readers must look at the valid flag first.
void FillMidiView(const Layer& layer, uint64_t songEpoch, SceneLayerEntry& entry) {
    LayerViewSnapshot s;
    const bool read = layer.read_view_snapshot(s);
    // Read after the snapshot on purpose: a change that lands between the two reads makes the
    // counts differ, and the check below drops the outdated view.
    const uint64_t revision = layer.change_count();
    entry.midiPlaybackPhaseRevision = revision;
    entry.midiPlaybackTransportEpoch = s.epoch;
    // A snapshot from another transport epoch is refused too, since its anchor beat belongs to a
    // different run of the transport.
    if (!read || !s.valid || s.changeCount != revision || s.epoch != songEpoch) return;
    const ViewNumbers v = ReadView(s.position, s.loopBeats, s.regionStart, s.regionEnd);
    entry.midiPlaybackSnapshotValid = true;
    entry.midiPlaybackPhase01 = v.phase01;
    entry.midiPlaybackLoopBeats = v.loopBeats;
    entry.midiPlaybackHeadBeats = v.headBeats;
    entry.midiPlaybackRangeStart01 = v.rangeStart01;
    entry.midiPlaybackRangeEnd01 = v.rangeEnd01;
    entry.midiPlaybackAnchorBeat = s.songBeat;
    entry.midiPlaybackLoopEnabled = s.loops != 0;
}

// Works like FillMidiView, with the same order of reads and the same acceptance test, and adds the
// head inside the audio clip. `clipLength` is in frames.
void FillAudioView(const Layer& layer, uint64_t songEpoch, double clipLength, SceneLayerEntry& entry) {
    LayerPlaybackSnapshot s;
    const bool read = layer.read_playback_snapshot(s);
    const uint64_t revision = layer.change_count();
    entry.audioPlaybackPhaseRevision = revision;
    entry.audioPlaybackTransportEpoch = s.epoch;
    if (!read || !s.valid || s.changeCount != revision || s.epoch != songEpoch) return;
    const ViewNumbers v = ReadView(s.position, s.loopBeats, s.regionStart, s.regionEnd);
    entry.audioPlaybackSnapshotValid = true;
    entry.audioPlaybackPhase01 = v.phase01;
    entry.audioPlaybackLoopBeats = v.loopBeats;
    entry.audioPlaybackHeadBeats = v.headBeats;
    entry.audioPlaybackRangeStart01 = v.rangeStart01;
    entry.audioPlaybackRangeEnd01 = v.rangeEnd01;
    // These come straight from the snapshot and do not pass through ReadView, so they are not
    // clamped here.
    entry.audioPlaybackWarpTargetPhase01 = s.renderPosition;
    entry.audioPlaybackWarpTargetLoopBeats = s.renderBeats;
    entry.audioPlaybackWarpTargetValid = s.renderBeatsUsable;
    entry.audioPlaybackAnchorBeat = s.songBeat;
    // The snapshot's own clip-relative head (a running lead-in) when it has one; else the head inside
    // the region at the loop's phase.
    double head = s.leadInPosition;
    // NaN and infinity are caught along with values outside 0..1. The fallback maps the phase into
    // the region: a range of 0.25 to 0.75 at phase 0.2 gives 0.35.
    if (!std::isfinite(head) || head < 0.0 || head > 1.0)
        head = std::clamp(v.rangeStart01 + (v.rangeEnd01 - v.rangeStart01) * v.phase01, 0.0, 1.0);
    entry.audioPlaybackHeadNormalized = head;
    const double length = clipLength < 1.0 ? 0.0 : clipLength;
    // The last valid frame is length - 1: with 48000 frames, a head of 1.0 gives 47999 and 0.5
    // gives 24000. For an empty clip the upper bound is held at 0, which keeps the clamp's bounds
    // in order.
    entry.audioPlaybackHeadFrame = std::clamp(length * head, 0.0, std::max(length - 1.0, 0.0));
}

}  // namespace

// The ids are set before the first return, so even an empty result says which cell it describes.
SceneLayersChanged makeSceneLayersChanged(TrackSession* song, int32_t trackId, int32_t sceneIndex) {
    SceneLayersChanged result;
    result.trackId = trackId;
    result.sceneIndex = sceneIndex;
    if (song == nullptr) return result;

    // Held until the function returns, because the cell, its layers and their clips are used
    // through plain pointers. The mutex is recursive, so a caller that already holds it may call
    // this.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    Scene* cell = FindCell(song, trackId, sceneIndex);
    if (cell == nullptr) return result;
    // Loaded once, so that all layers in one event are judged against the same epoch.
    const uint64_t songEpoch = song->transportEpoch.load();
    result.layers.reserve(cell->layers.size());
    for (size_t position = 0; position < cell->layers.size(); ++position) {
        const Layer* layer = cell->layers[position];
        if (layer == nullptr || layer->free) continue;
        int32_t midiLength = 0;
        const bool midi = MidiMaterial(layer->midiClip, midiLength);
        if (layer->clip == nullptr && !midi && !layer->active && !layer->recording) continue;

        SceneLayerEntry e;
        e.trackId = trackId;
        e.sceneIndex = sceneIndex;
        // The fallback is the slot's index in the cell, not its place in the result, so skipped
        // slots leave gaps. makeLayerWarpStateChanged uses the same rule, which keeps the ids of
        // both events matching.
        e.id = layer->Id >= 0 ? layer->Id : static_cast<int32_t>(position);
        e.name = layer->name;
        e.isPlaying = layer->active != 0;
        e.isRecording = layer->recording != 0;
        e.gain = layer->Gain;
        e.volume = layer->Volume;
        // Maps a pan of 0..1 to -1..1: 0.5 becomes 0 and 0.75 becomes 0.5.
        e.pan = (layer->Pan - 0.5f) * 2.0f;
        e.mute = layer->Mute != 0;
        e.solo = layer->Solo != 0;
        e.reverse = layer->Reverse != 0;
        e.reverseSyncMode = layer->ReverseSyncMode.load();
        e.timeStretchEnabled = layer->TimeStretchEnabled != 0;
        e.tuneSemitones = layer->TuneSemitones;
        e.playMode = layer->PlayMode;
        e.originalBpm = layer->OriginalBpm;
        e.originalBars = layer->OriginalBars;
        e.playbackBpm = layer->PlaybackBpm;
        e.playbackBars = layer->PlaybackBars.load();
        e.fadeIn = layer->FadeIn;
        e.fadeOut = layer->FadeOut;
        e.startPoint = layer->StartPoint;
        e.endPoint = layer->EndPoint;
        e.useSelection = layer->UseSelection != 0;
        e.allowMidiNoteTailsAcrossLoop = layer->AllowMidiNoteTailsAcrossLoop != 0;
        e.midiTailOverlapMode = layer->MidiTailOverlapMode;
        e.playStartPoint = layer->PlayStart;
        e.startMode = layer->StartMode.load();
        e.waveformZoomX = layer->WaveformZoomX;
        e.waveformViewCenter = layer->WaveformViewCenter;
        e.warpEnabled = layer->WarpEnabled != 0;
        // Only the count travels here; the markers themselves go out with
        // makeLayerWarpStateChanged.
        e.warpMarkerCount = static_cast<int32_t>(layer->WarpMarkers.size());

        // A layer with both kinds of material gets both views, while its clip fields and duration
        // then come from the audio clip.
        if (midi) FillMidiView(*layer, songEpoch, e);
        if (const AudioClip* clip = layer->clip) {
            e.clipId = clip->id;
            e.clipName = clip->name;
            e.clipChannels = clip->channels;
            e.clipMissing = clip->missing;
            // The clip's length is passed on as stored, the same number FillAudioView uses as its
            // frame count; no sample rate is applied.
            e.durationSec = clip->length;
            FillAudioView(*layer, songEpoch, static_cast<double>(clip->length), e);
        } else {
            // -1 marks a layer without an audio clip. MIDI material is reported as one channel
            // with the length found by MidiMaterial.
            e.clipId = -1;
            e.clipName.clear();
            e.clipChannels = midi ? 1 : 0;
            e.durationSec = midi ? midiLength : 0;
        }
        result.layers.push_back(std::move(e));
    }
    if (!result.layers.empty()) {
        QV_LOG(3) << "[DIAG] SceneLayersChanged scene=" << sceneIndex << " track=" << trackId
                  << " layers=" << result.layers.size();
    }
    return result;
}

LayerWarpStateChanged makeLayerWarpStateChanged(TrackSession* song, int32_t trackId, int32_t sceneIndex,
                                                int32_t layerPosition) {
    LayerWarpStateChanged result;
    result.trackId = trackId;
    result.sceneIndex = sceneIndex;
    // Stands until a used slot is found, so the early returns still name the position that was
    // asked for.
    result.layerId = layerPosition;
    if (song == nullptr) return result;

    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    Scene* cell = FindCell(song, trackId, sceneIndex);
    // The position indexes the cell's slots, free ones included; it is not a layer Id.
    if (cell == nullptr || layerPosition < 0 || static_cast<size_t>(layerPosition) >= cell->layers.size())
        return result;
    const Layer* layer = cell->layers[static_cast<size_t>(layerPosition)];
    if (layer == nullptr || layer->free) return result;
    result.layerId = layer->Id >= 0 ? layer->Id : layerPosition;
    result.enabled = layer->WarpEnabled != 0;
    result.markers.reserve(layer->WarpMarkers.size());
    // Markers keep the layer's own order; nothing is sorted or merged.
    for (const WarpMarker& m : layer->WarpMarkers)
        result.markers.push_back(LayerWarpMarkerEntry{static_cast<uint64_t>(m.SourceFrame), m.TargetBeat});
    return result;
}

// Returns what PublishAudioStatusEvent returns.
bool PublishAudioStatusEventFromSettings(const AudioMidiSettings& settings) {
    AudioStatusChanged status;
    status.inputDeviceIndex = settings.inputDeviceIndex;
    status.outputDeviceIndex = settings.outputDeviceIndex;
    // llround has no defined result for NaN or infinity, so such a rate is sent as 0. A rate of
    // 47999.6 is sent as 48000.
    status.sampleRate =
        static_cast<int64_t>(std::llround(std::isfinite(settings.sampleRate) ? settings.sampleRate : 0.0));
    status.framesPerBuffer = settings.framesPerBuffer;
    status.hostApiName = settings.hostApiName;
    status.inputDeviceName = settings.inputDeviceName;
    status.outputDeviceName = settings.outputDeviceName;
    return PublishAudioStatusEvent(status);
}
