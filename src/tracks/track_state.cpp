// Track state publication: the TrackState record and Track::publish_state. Core thread in normal
// operation; any thread may publish, and one that finds the Song's lock held elsewhere hands the work
// to the core thread instead of waiting.
#include "tracks/track_state.h"

#include <mutex>

#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_session.h"
#include "tracks/ui_event_builders.h"

namespace {
thread_local int t_publication_deferrals = 0;
}  // namespace

TrackStatePublicationDeferral::TrackStatePublicationDeferral() { ++t_publication_deferrals; }
TrackStatePublicationDeferral::~TrackStatePublicationDeferral() { --t_publication_deferrals; }
bool TrackStatePublicationDeferral::active() { return t_publication_deferrals > 0; }

void PublishCellLayersOrDefer(TrackSession* song, int32_t track_id, int32_t scene_index) {
    if (song == nullptr) return;
    if (TrackStatePublicationDeferral::active()) {
        // Building the layer list allocates; the core thread builds it when it takes the command.
        UiCommand publish;
        publish.emplace<185>(ui_cmd::FireTrackRecordingStartedPayload{track_id, scene_index});
        TryPushUiCommand(publish);
        return;
    }
    PublishSceneLayersChangedEvent(makeSceneLayersChanged(song, track_id, scene_index));
}

TrackState MakeTrackState(const Track& track, bool with_current_scene) {
    TrackState s;
    s.trackId = track.id;
    s.name = track.get_name();
    s.isRecording = track.recording;
    s.isPlaying = track.playing;
    s.isTriggeredForRecording = track.recording_triggered;
    s.isTriggeredForPlaying = track.playback_triggered;
    s.pendingCellScene = track.pending_cell_scene;
    s.muted = track.muted;
    s.solo = track.solo;
    s.armed = track.armed != 0;
    s.reverse = track.reverse;
    s.reverseSyncMode = track.reverse_sync_mode;
    s.autoSpread = track.autospread;
    s.layersRandomPanning = track.layers_random_panning;
    s.playLock = track.play_lock;
    s.continuousOverdub = track.continuous_overdub;
    s.pfl = track.pfl;
    s.selected = track.selected;
    s.quantizeMode = track.quantize_mode;
    s.monitorStyle = track.monitor_style;
    s.monitorAutoBehavior = track.monitor_auto_behavior;
    s.volume = track.volume;
    s.gain = track.gain;
    s.pan = track.pan;
    s.mon = track.mon;
    s.feedback = track.feedback;
    s.fadeIn = track.fade_in;
    s.fadeOut = track.fade_out;
    if (with_current_scene) {
        s.currentScene = track.current_scene;
        if (const Scene* scene = track.current_scene_slot()) {
            for (const Layer* layer : scene->layers) {
                if (layer == nullptr || layer->free) continue;
                ++s.numLayers;
                s.currentLayerId = layer->Id;
            }
        }
    }
    for (int i = 0; i < kTrackSends; ++i) s.fx[i] = track.get_fx_send(i);
    s.fxPreMask = track.fx_pre_mask;
    for (int i = 0; i < kTrackEqBands; ++i) s.eq[i] = track.eq_gain_db[static_cast<size_t>(i)];
    track.get_audio_io_channels(s.inChannels, s.outChannels);
    const std::string target = track.get_output_target();
    if (target == "pfl") s.outChannels.assign(2, -2);
    s.outToMaster = target == "master";
    s.isRecordMonitor = track.is_record_monitor();
    s.rmStartWithMaster = track.rm_start_with_master;
    s.rmStartWithTransport = track.rm_start_with_transport;
    s.rmLinkStart = track.rm_link_start;
    s.rmMaxRecordSeconds = track.rm_max_record_seconds;
    s.rmCaptureWrittenFrames = track.rm_capture_written_frames;
    s.rmCaptureSampleRate = track.rm_capture_sample_rate;
    s.rmCaptureDroppedFrames = track.rm_capture_dropped_frames;
    s.rmCaptureIssueMask = track.rm_capture_issue_mask;
    s.rmsVolL = track.meters[0];
    s.rmsVolR = track.meters[1];
    s.internalInputSourceTrackId = track.internal_input_mode == 1   ? track.internal_input_source_track_id
                                   : track.internal_input_mode == 2 ? -2
                                                                    : -1;
    s.internalInputTapPoint = track.internal_input_tap_point;
    return s;
}

void Track::publish_state() {
    if (TrackStatePublicationDeferral::active()) {
        // Inside the block renderer: the core thread builds and publishes the record between blocks.
        UiCommand cmd;
        cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{id});
        TryPushUiCommand(cmd);
        return;
    }
    // A track outside any Song publishes its own state alone.
    TrackSession* session = song;
    if (session == nullptr) {
        PublishTrackStateEvent(MakeTrackState(*this, false));
        return;
    }
    TrackState state;
    {
        std::unique_lock<std::recursive_mutex> lock(session->song_mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            // Someone else holds the session: the core thread builds and publishes this track's state
            // when it takes the request. A full command ring drops the update; the next one carries
            // the current values.
            UiCommand cmd;
            cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{id});
            TryPushUiCommand(cmd);
            return;
        }
        state = MakeTrackState(*this, true);
    }
    PublishTrackStateEvent(std::move(state));
}
