// Track setters: mixer values, routing, monitoring, record/monitor options, solo and mute, and the
// transport flags. Core thread, and the UI thread while it loads a project.
#include <algorithm>
#include <cmath>
#include <map>

#include "foundation/audio_config.h"
#include "foundation/audio_levels.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "plugins/plugin_factory.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_session.h"

namespace {

// One per solo group (return tracks; all other tracks): the mutes from before the group's first solo.
struct SoloGroupSnapshot {
    // Keyed by track id; the value is the track's muted flag as it stood before the first solo.
    std::map<int, bool> mutes;
    // True from the group's first solo until its last one is released. While false, the map is
    // empty and holds nothing to restore.
    bool active = false;
};

// Both records are function statics, so they belong to the process and not to a session:
// set_is_solo writes them and mute_for_save reads them. Return tracks have their own record, so
// soloing one leaves the other group's mutes alone.
SoloGroupSnapshot& SoloSnapshotFor(bool return_group) {
    static SoloGroupSnapshot regular_group;
    static SoloGroupSnapshot return_group_snapshot;
    return return_group ? return_group_snapshot : regular_group;
}

// An entry the device cannot serve (or a negative one) becomes its own position in the list.
std::vector<int> ValidatedChannelList(const std::vector<int>& channels, int device_channels) {
    // With 2 device channels, {5, -1, 1} becomes {0, 1, 1}: 5 is too high and takes position 0, -1
    // takes position 1, and 1 stays. Duplicates are kept. A count of 0, which callers pass without
    // an audio config, turns each entry into its position.
    std::vector<int> result = channels;
    for (size_t i = 0; i < result.size(); ++i) {
        if (result[i] < 0 || result[i] >= device_channels) result[i] = static_cast<int>(i);
    }
    return result;
}

}  // namespace

void Track::set_name(const std::string& new_name) {
    std::lock_guard<std::mutex> lock(name_mutex);
    name = new_name;
}

void Track::set_volume(float value) {
    // NaN or infinity leaves the old level in place; set_gain and set_feedback follow the same
    // rule.
    if (std::isfinite(value)) volume = BoundAudioLevel(value);
}

void Track::set_gain(float value) {
    if (std::isfinite(value)) gain = BoundAudioLevel(value);
}

void Track::set_feedback(float value) {
    if (std::isfinite(value)) feedback = BoundAudioLevel(value);
}

void Track::set_midi_input_device(const std::string& device_name, int device_id) {
    // Name and id change under one lock, so a reader that takes it sees a matching pair.
    std::lock_guard<std::mutex> lock(midi_input_mutex);
    midi_input_device_name = device_name;
    midi_input_device_id = device_id;
}

void Track::set_output_target(const std::string& target) {
    // set_outChs and set_output_bus call this while they hold buffer_mutex, so the order is
    // buffer_mutex first, then output_target_mutex.
    std::lock_guard<std::mutex> lock(output_target_mutex);
    output_target = target;
}

// One second to one hour: 0 becomes 1 and 7200 becomes 3600.
void Track::set_rm_max_record_seconds(int seconds) { rm_max_record_seconds = std::clamp(seconds, 1, 3600); }

void Track::set_monitor_auto_behavior(int behavior) { monitor_auto_behavior = std::clamp(behavior, -1, 1); }

void Track::set_reverse_sync_mode(int mode) { reverse_sync_mode = mode == 1 ? 1 : 0; }

// A return track cannot be armed; asking for it stores 0.
void Track::set_armed(bool value) { armed = is_return_track() ? 0 : (value ? 1 : 0); }

void Track::set_mon(float value) {
    if (is_return_track() || !std::isfinite(value)) return;
    mon = std::clamp(value, 0.0f, 1.0f);
}

void Track::set_quantize_mode(int mode) {
    // The mode is stored without a range check. The transport code queues starts for modes 1 and 2
    // and starts at once for the others.
    if (is_return_track()) return;
    QV_LOG_AS(3, 3) << "Track " << id << " set quantize mode to " << mode << std::endl;
    quantize_mode = mode;
}

void Track::set_pan(float value) {
    // Unlike the levels above, a non-finite pan is not ignored but falls back to the centre, 0.5.
    // The two gains are derived from pan, so code that writes pan must refresh them too.
    pan = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.5f;
    const GainPair balance = TrackBalanceGains(pan);
    pan_gain_left = balance.first;
    pan_gain_right = balance.second;
}

void Track::set_fx_send(int index, float level) {
    if (index < 0 || index >= kTrackSends) return;
    // A non-finite level closes the send instead of keeping the old value.
    fx_send[static_cast<size_t>(index)] = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
}

void Track::set_fx_pre(int index, bool pre) {
    if (index < 0 || index >= kTrackSends) return;
    if (pre) {
        // One bit per send: index 2 sets bit value 4, so a mask of 1 becomes 5, and clearing index
        // 2 turns it back into 1.
        fx_pre_mask |= (1 << index);
    } else {
        fx_pre_mask &= ~(1 << index);
    }
}

void Track::set_eq_band(int band, float v) {
    if (band < 0 || band >= kTrackEqBands || !std::isfinite(v)) return;
    // Maps the 0 to 1 control onto -18 to +18 dB: 0.5 gives 0 dB and 0.75 gives +9 dB.
    const float db = -18.0f + 36.0f * std::clamp(v, 0.0f, 1.0f);
    eq_gain_db[static_cast<size_t>(band)] = db;
    // Either equalizer may be absent. The gain is already kept in eq_gain_db, which MakeTrackState
    // reports, and both equalizers must get the same value.
    if (eq_a) eq_a->set_band_gain(band, db);
    if (eq_b) eq_b->set_band_gain(band, db);
}

void Track::set_fade_in(int frames) {
    // The track keeps the value and copies it to the existing layers of all its scenes, free slots
    // included, so the layers agree with the track at once.
    fade_in = frames;
    for (Scene* scene : scenes) {
        if (scene == nullptr) continue;
        for (Layer* layer : scene->layers) {
            if (layer != nullptr) layer->FadeIn = frames;
        }
    }
}

void Track::set_fade_out(int frames) {
    fade_out = frames;
    for (Scene* scene : scenes) {
        if (scene == nullptr) continue;
        for (Layer* layer : scene->layers) {
            if (layer != nullptr) layer->FadeOut = frames;
        }
    }
}

void Track::set_autospread(bool value) {
    // Switching off only clears the flag. Switching on also spreads the layers the current cell
    // already holds; the flag stays set even when there is no current cell.
    autospread = value;
    if (!value) return;
    Scene* scene = current_scene_slot();
    if (scene == nullptr) {
        QV_LOG_AS(3, 1) << "[AUTOSPREAD] current scene unavailable; abort" << std::endl;
        return;
    }
    // Spreading adds layers to the other cells only, so the current cell's slot list stays as it is
    // while it is walked.
    for (Layer* layer : scene->layers) {
        if (layer != nullptr && !layer->free) autospread_layer(layer);
    }
}

void Track::set_is_record_monitor(bool value) {
    // An unchanged value returns before the publish, so repeated calls send no message.
    if (record_monitor == value) return;
    record_monitor = value;
    // A record-monitor track is armed, unquantized and placed on its first scene. The fields are
    // written directly, so the single publish below carries them together.
    if (value) {
        content_type.store(kTrackRecordMonitor);
        armed = 1;
        QV_LOG_AS(3, 3) << "Track " << id << " set quantize mode to " << 0 << std::endl;
        quantize_mode = 0;
        current_scene = 0;
    }
    publish_state();
}

void Track::set_is_solo(bool value) {
    // The session the engine renders; a track outside any Song has no engine and no solo group.
    std::shared_ptr<TrackSession> session = song != nullptr ? song->rendered_session() : nullptr;
    if (!session) {
        QV_LOG_AS(3, 1) << "[FIRE] song == nullptr; abort" << std::endl;
        return;
    }
    // A repeated request must not reach the group logic, which treats each call as a change.
    if (solo == value) return;

    const bool return_group = is_return_track();
    SoloGroupSnapshot& snapshot = SoloSnapshotFor(return_group);
    // Runs on the core thread, which is the only writer of the track list.
    const std::vector<Track*>& members = session->tracks;
    auto in_group = [return_group](const Track* t) {
        return t != nullptr && t->is_return_track() == return_group;
    };

    // This scan must run before the flag changes: it tells whether this is the group's first solo.
    bool group_had_solo = false;
    for (const Track* t : members) {
        if (in_group(t) && t->solo) group_had_solo = true;
    }
    // Only the first solo takes the snapshot. Later on, muted holds values derived from the solos,
    // and saving those would lose the mutes the user had set.
    if (value && !group_had_solo) {
        snapshot.mutes.clear();
        for (const Track* t : members) {
            if (in_group(t)) snapshot.mutes[t->id] = t->muted;
        }
        snapshot.active = true;
    }

    solo = value;

    bool group_has_solo = false;
    for (const Track* t : members) {
        if (in_group(t) && t->solo) group_has_solo = true;
    }
    // Example: tracks 1, 2 and 3 with only 3 muted. Solo 1 mutes 2 and 3; solo 2 as well unmutes
    // 2. Releasing 1 leaves 2 as the only one heard.
    if (group_has_solo) {
        for (Track* t : members) {
            if (in_group(t)) t->muted = !t->solo;
        }
        return;
    }
    // The last solo is gone, so the saved mutes return: in the example, only track 3 is muted
    // again. A track without an entry, such as one added during the solo, ends unmuted.
    for (Track* t : members) {
        if (!in_group(t)) continue;
        const auto it = snapshot.mutes.find(t->id);
        t->muted = snapshot.active && it != snapshot.mutes.end() ? it->second : false;
    }
    snapshot.mutes.clear();
    snapshot.active = false;
}

bool Track::mute_for_save() const {
    // During a solo the live flag reflects the solo, so the project gets the mute from the
    // snapshot. A track that has no entry, or whose group has no solo, reports its live flag.
    const SoloGroupSnapshot& snapshot = SoloSnapshotFor(is_return_track());
    if (snapshot.active) {
        const auto it = snapshot.mutes.find(id);
        if (it != snapshot.mutes.end()) return it->second;
    }
    return muted;
}

void Track::set_inChs(const std::vector<int>& channels) {
    // buffer_mutex is taken first and held across the change; channel_mutex is taken inside it for
    // short reads and writes of the list. Keep that order.
    std::unique_lock<std::mutex> buffers(buffer_mutex);
    if (is_return_track()) {
        // A return track accepts only an empty list, which clears its inputs; any other list is
        // ignored.
        if (channels.empty()) {
            quiesce_render_();
            {
                std::lock_guard<std::mutex> lock(channel_mutex);
                input_channels.clear();
            }
            ready.store(true);
        }
        return;
    }
    std::vector<int> list = channels;
    if (list.empty()) {
        QV_LOG_AS(3, 1) << "[Track][WARN] set_inChs EMPTY for track=" << id << " -> fallback {0}"
                        << std::endl;
        list = {0};
    }
    // Validation comes before the comparison: on a 2-channel device {9} becomes {0}, and if the
    // track already uses {0}, rendering is not disturbed.
    list = ValidatedChannelList(list, audio_config != nullptr ? audio_config->getNumInputChannels() : 0);
    {
        std::lock_guard<std::mutex> lock(channel_mutex);
        if (list == input_channels) return;
    }
    // The block routine reads the channel list while it renders: change it only between blocks.
    quiesce_render_();
    {
        std::lock_guard<std::mutex> lock(channel_mutex);
        input_channels = std::move(list);
    }
    // Released before the reset, which therefore runs without this non-recursive lock held. ready
    // is set last, once the buffer has been reset for the new list.
    buffers.unlock();
    resetInputBuffer();
    ready.store(true);
}

void Track::set_outChs(const std::vector<int>& channels) {
    std::unique_lock<std::mutex> buffers(buffer_mutex);
    // An empty list stays empty here; there is no fallback to channel 0 as for inputs.
    std::vector<int> list =
        ValidatedChannelList(channels, audio_config != nullptr ? audio_config->getNumOutputChannels() : 0);
    {
        std::lock_guard<std::mutex> lock(channel_mutex);
        if (list == output_channels) return;
    }
    quiesce_render_();
    {
        std::lock_guard<std::mutex> lock(channel_mutex);
        output_channels = std::move(list);
    }
    set_output_target("");
    buffers.unlock();
    resetOutputBuffer();
    resetProcessBuffer();
    ready.store(true);
}

void Track::set_output_bus(const std::string& bus) {
    // Any other bus name leaves the routing untouched.
    if (bus != "master" && bus != "pfl") return;
    std::unique_lock<std::mutex> buffers(buffer_mutex);
    quiesce_render_();
    {
        std::lock_guard<std::mutex> lock(channel_mutex);
        output_channels.clear();
        const int outputs = audio_config != nullptr ? audio_config->getNumOutputChannels() : 0;
        // A bus uses the device's first two outputs, the only one on a mono device, and none
        // without a device.
        if (outputs == 1) {
            output_channels = {0};
        } else if (outputs >= 2) {
            output_channels = {0, 1};
        }
    }
    // MakeTrackState reads this target: "pfl" is reported as channels {-2, -2} in place of the
    // real list.
    set_output_target(bus);
    buffers.unlock();
    resetOutputBuffer();
    resetProcessBuffer();
    ready.store(true);
}

void Track::set_playing(bool value) {
    // Both old flags are read before they are overwritten, because the plug-in start below depends
    // on the change from stopped to playing.
    const bool was_playing = playing;
    const bool was_stopped = stopped;
    playing = value;
    // Clearing playing leaves stopped as it is, so a track can be neither playing nor stopped.
    if (!value) return;
    stopped = false;
    if (was_playing || !was_stopped || song == nullptr || !song->transport_running.load()) return;
    for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
        if (plugin_slots[static_cast<size_t>(slot)] != nullptr) requestPluginStart(id, slot);
    }
}

void Track::set_recording_state(bool value) {
    recording = value;
    // Starting a take asks for the plug-ins whether or not the transport runs, unlike set_playing.
    if (value) {
        stopped = false;
        for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
            if (plugin_slots[static_cast<size_t>(slot)] != nullptr) requestPluginStart(id, slot);
        }
        return;
    }
    // Ending a take clears meters 4 to 7; process_stop clears 0 to 3.
    for (size_t i = 4; i < 8; ++i) meters[i] = 0.0f;
}

void Track::set_stopped(bool value) {
    stopped = value;
    if (!value) return;
    playing = false;
    recording = false;
    // process_stop sends its note-offs before it calls this, ahead of the held-note table being
    // emptied.
    held_notes.fill(0);
    held_note_count = 0;
    instrument_hold_blocks = 0;
    plugin_tail_blocks = 0;
    plugin_tail_request.store(0);
    for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
        if (plugin_slots[static_cast<size_t>(slot)] != nullptr) requestPluginStop(id, slot);
    }
}

void Track::mark_stopped() {
    // Changes the three flags only: held notes, plug-ins and tail counters stay as they are, and
    // nothing is published.
    stopped = true;
    playing = false;
    recording = false;
}

void Track::set_playback_triggered(bool value) {
    if (playback_triggered == value) return;
    playback_triggered = value;
    // Both triggers share pending_cell_scene, so it is cleared only when neither is waiting.
    if (!playback_triggered && !recording_triggered) pending_cell_scene = -1;
    publish_state();
}

void Track::set_recording_triggered(bool value) {
    if (recording_triggered == value) return;
    recording_triggered = value;
    // Same rule as for playback, with recording_scene cleared as well. The publish comes after, so
    // the record shows the cleared scene.
    if (!playback_triggered && !recording_triggered) {
        pending_cell_scene = -1;
        recording_scene = -1;
    }
    publish_state();
}

// The transport flag setters run on the core thread, also from the bar handler inside block rendering;
// plug-in processing and transport belong to the user-interface thread, so both only hand the work
// over there, allocating nothing (track_plugin_slots.cpp queues it in a fixed ring).
void requestPluginStart(int track_id, int slot) {
    if (track_id < 0 || slot < 0) return;
    StartTrackSlotPlugin(track_id, slot);
}

void requestPluginStop(int track_id, int slot) {
    if (track_id < 0 || slot < 0) return;
    StopTrackSlotPlugin(track_id, slot);
}
