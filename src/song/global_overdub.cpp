// The global continuous overdub toggle: decides from a snapshot of the regular tracks whether
// continuous overdub goes on or off for all of them, and queues the commands (and, next to a waiting
// scene change, the recording starts) that make it happen on the core thread. UI thread.
#include <array>
#include <utility>
#include <vector>

#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "song/song.h"
#include "tracks/timed_queue_action.h"
#include "tracks/track.h"

namespace {

// Upper bound of the track snapshot, which lives in a fixed array on the stack and so needs no
// allocation while song_mutex is held.
constexpr size_t kMaxOverdubSummaries = 512;

// Plain values copied from a Track under the lock. The later steps work from these, so they never
// touch a Track pointer after the lock is released.
struct OverdubTrackSummary {
    int32_t id = -1;
    bool armed = false;
    bool recording = false;
    bool recording_triggered = false;
    bool play_lock = false;
};

// True for a track that is armed but neither recording nor waiting to record, which makes it a
// candidate for a recording start.
bool IsIdleArmed(const OverdubTrackSummary& s) { return s.armed && !s.recording && !s.recording_triggered; }

// The index given to emplace selects the command and must match the payload type. The push result
// is passed on so that the toggle can stop at the first command that was not accepted.
bool QueueFireTrack(int32_t track_id) {
    UiCommand cmd;
    cmd.emplace<60>(ui_cmd::FireTrackNowPayload{track_id, 0, 0});
    return TryPushUiCommand(cmd);
}

}  // namespace

bool Song::toggle_global_continuous_overdub() {
    std::array<OverdubTrackSummary, kMaxOverdubSummaries> summaries;
    size_t count = 0;
    bool any_regular = false;
    // Starts true and is cleared by any regular track that has overdub off. Tracks on, on, off
    // therefore switch all of them on; only when every one is on does the toggle switch them off.
    bool all_on = true;
    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        for (const Track* track : tracks) {
            if (!IsRegularTrack(track)) continue;
            any_regular = true;
            if (!track->continuous_overdub) all_on = false;
            // Uses continue and not break, so tracks past the limit still count towards all_on
            // although they get no summary.
            if (count >= kMaxOverdubSummaries) continue;
            summaries[count++] = {track->id, track->is_armed(), track->recording, track->recording_triggered,
                                  track->play_lock};
        }
    }
    // Having no regular tracks is not a failure: there is nothing to queue, so the result is true.
    if (!any_regular) return true;

    const bool enable = !all_on;
    // Read once, so that all the steps below act on the same settings even if the user changes
    // them meanwhile.
    const SongSettings prefs = GetPreferencesSnapshot();

    bool start_transport = false;
    if (enable && prefs.autoOverdubStartRecordingOnEnable && transport_run_state.load() != 1 &&
        master_clip_id >= 0) {
        // One idle armed track is enough to want the transport started, so the search ends at the
        // first.
        for (size_t i = 0; i < count; ++i) {
            if (IsIdleArmed(summaries[i])) {
                start_transport = true;
                break;
            }
        }
    }

    {
        ui_cmd::SetContinuousOverdubPayload payload;
        payload.trackIds.reserve(count);
        for (size_t i = 0; i < count; ++i) payload.trackIds.push_back(summaries[i].id);
        payload.enabled = enable ? 1 : 0;
        UiCommand cmd;
        cmd.emplace<103>(std::move(payload));
        // The overdub change is queued ahead of the transport, stop and start commands. A false
        // return here or further down leaves the commands already pushed in the queue.
        if (!TryPushUiCommand(cmd)) return false;
    }
    if (start_transport) {
        UiCommand cmd;
        cmd.emplace<0>(ui_cmd::TransportPlayPayload{0});
        if (!TryPushUiCommand(cmd)) return false;
    }

    if (!enable && prefs.autoOverdubStopRecordingOnDisable) {
        for (size_t i = 0; i < count; ++i) {
            const OverdubTrackSummary& s = summaries[i];
            // A triggered recording has not begun, so it is cancelled; a running one is handled
            // separately below.
            if (s.recording_triggered) {
                UiCommand cmd;
                cmd.emplace<64>(ui_cmd::CancelTriggeredRecordingPayload{s.id});
                if (!TryPushUiCommand(cmd)) return false;
            }
            if (!s.recording) continue;
            bool stop_waits_for_scene_change = false;
            {
                // The lock covers only the scan and the edit of the queue and is released before
                // any command is pushed.
                std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
                bool scene_change = false;
                bool stop_recording = false;
                for (const TimedQueueAction* action : timed_queue) {
                    if (action == nullptr) continue;
                    if (action->kind == SceneChange) scene_change = true;
                    if (action->kind == StopRecording && action->trackId == s.id) stop_recording = true;
                }
                // Both are needed: a scene change anywhere in the queue and a stop for this very
                // track. With only one of them the track gets its own fire command below.
                if (scene_change && stop_recording) {
                    // The stop already rides on the scene change; a chain re-fire queued with it would
                    // start a new take right after it.
                    stop_waits_for_scene_change = true;
                    // The queue is rebuilt without this track's automatic re-fires, which are
                    // freed on the way. Other entries keep their order, and null entries are
                    // carried over.
                    std::vector<TimedQueueAction*> kept;
                    kept.reserve(timed_queue.size());
                    for (TimedQueueAction* action : timed_queue) {
                        if (action != nullptr && action->kind == FireTrack && action->trackId == s.id &&
                            action->sceneChainAuto) {
                            FreeTimedQueueAction(action);
                        } else {
                            kept.push_back(action);
                        }
                    }
                    timed_queue.swap(kept);
                }
            }
            if (!stop_waits_for_scene_change && !QueueFireTrack(s.id)) return false;
        }
    }

    if (enable && prefs.autoOverdubStartRecordingOnEnable) {
        for (size_t i = 0; i < count; ++i) {
            const OverdubTrackSummary& s = summaries[i];
            if (!IsIdleArmed(s)) continue;
            bool queued_with_scene_change = false;
            // Play-locked tracks skip the queue search and are started with a fire command.
            if (!s.play_lock) {
                std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
                int32_t waiting_scene = -1;
                for (const TimedQueueAction* action : timed_queue) {
                    // Scene 0 is valid, so -1 marks "none found". The first scene change in the
                    // queue decides the scene the recording start is tied to.
                    if (action != nullptr && action->kind == SceneChange && action->sceneId >= 0) {
                        waiting_scene = action->sceneId;
                        break;
                    }
                }
                if (waiting_scene >= 0) {
                    // The flags are set before the action enters the queue, and under its lock, so
                    // other holders of the lock never see it half filled. From then on the queue
                    // holds the action, to be released through FreeTimedQueueAction.
                    TimedQueueAction* start = MakeTimedQueueAction(StartRecording, s.id, waiting_scene);
                    start->globalOverdub = true;
                    start->sceneChainAuto = true;
                    timed_queue.push_back(start);
                    queued_with_scene_change = true;
                }
            }
            if (!queued_with_scene_change && !QueueFireTrack(s.id)) return false;
        }
    }
    return true;
}
