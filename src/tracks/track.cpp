// Track construction and destruction, the locked accessors and the cell list operations.
// Construction runs on the core thread or, while a project loads or a track is prepared ahead, on
// the UI thread; destruction runs where the Song deletes the track, never on its take writer thread.
#include "tracks/track.h"

#include <algorithm>
#include <cmath>

#include "tracks/sampler.h"
#include "foundation/preferences_snapshot.h"
#include "plugins/plugin_factory.h"
#include "tracks/layer.h"
#include "tracks/scene.h"

// Builds a track with its equalisers, cells and samplers, takes it down again, and gives other
// code copies of its guarded settings. The constructor derives the slot capacity from the quantize
// mode, creates the cells with it, then shares the samplers with them and raises the ready flag
// last. Later calls top up the cells' layer slots within a budget or reorder the cells, keeping
// each cell's id equal to its index. The destructor joins the take writer before it frees what the
// track owns.
uint64_t LayerSlotCapacityForQuantizeMode(int quantize_mode) {
    switch (quantize_mode) {
        case 1:
        case 2:
            return 128;
        case 3:
            return 512;
        default:
            return 256;
    }
}

int ReverseSyncModeForQuantizeMode(int quantize_mode) {
    const SongSettings preferences = GetPreferencesSnapshot();
    const size_t index = static_cast<size_t>(std::clamp(quantize_mode, 0, 3));
    return preferences.reverseSyncModeByQMode[index] == 1 ? 1 : 0;
}

bool IsRegularTrack(const Track* track) {
    if (track == nullptr) return false;
    // The type is atomic and is loaded once, so both comparisons judge the same value.
    const int32_t type = track->content_type.load();
    return type != kTrackRecordMonitor && type != kTrackReturnFx && !track->record_monitor;
}

Track::Track(int track_id, int scene_count, int quantize, size_t ready_slots_per_cell)
    : id(track_id), quantize_mode(quantize) {
    playing = false;
    recording = false;
    selected = false;
    stopped = true;
    armed = 0;
    {
        std::lock_guard<std::mutex> lock(name_mutex);
        name = "Track " + std::to_string(id);
    }
    reverse_sync_mode = ReverseSyncModeForQuantizeMode(quantize_mode);
    // Has to be set before create_scenes, which takes the larger of this and the mode's own value.
    // With mode 1 that gives max(128, 128) = 128; the member's default of 256 would win otherwise.
    layer_slot_capacity = LayerSlotCapacityForQuantizeMode(quantize_mode);

    input_channels = {0};
    output_channels = {0, 1};
    volume = 1.0f;
    gain = 1.0f;
    mon = 0.5f;
    pan = 0.5f;
    pan_gain_left = 1.0f;
    pan_gain_right = 1.0f;
    feedback = 1.0f;
    fade_in = 100;
    fade_out = 100;

    eq_a = std::make_unique<TrackEqualizer>(kTrackEqBands, 44100.0);
    eq_b = std::make_unique<TrackEqualizer>(kTrackEqBands, 44100.0);
    for (int band = 0; band < kTrackEqBands; ++band) {
        eq_a->set_band(band, kTrackEqFrequencies[band], eq_gain_db[static_cast<size_t>(band)],
                       kTrackEqBandwidth);
        eq_b->set_band(band, kTrackEqFrequencies[band], eq_gain_db[static_cast<size_t>(band)],
                       kTrackEqBandwidth);
    }

    {
        std::lock_guard<std::mutex> lock(output_target_mutex);
        output_target = "master";
    }

    create_scenes(scene_count, ready_slots_per_cell);

    capture_layers.reserve(kTrackWorkListCapacity);
    play_layers.reserve(kTrackWorkListCapacity);
    play_layer_gain.reserve(kTrackWorkListCapacity);
    play_pan_left.reserve(kTrackWorkListCapacity);
    play_pan_right.reserve(kTrackWorkListCapacity);
    play_mono.reserve(kTrackWorkListCapacity);
    midi_play_layers.reserve(kTrackWorkListCapacity);
    capture_destinations.reserve(kTrackWorkListCapacity);
    capture_frames.reserve(kTrackWorkListCapacity);
    capture_direct.reserve(kTrackWorkListCapacity);

    samplers.reserve(kTrackSamplers);
    for (int i = 0; i < kTrackSamplers; ++i)
        samplers.push_back(new Sampler(static_cast<int>(output_channels.size())));
    // The sampler table was still empty when create_scenes attached the cells, so they are
    // attached again now that the samplers exist.
    for (Scene* scene : scenes) attach_scene(scene);

    // Last step: a block that sees the flag set finds the cells, samplers and work lists complete.
    ready.store(true);
}

void Track::stop_take_writer_() {
    rm_capturing = false;
    // The stop flag goes up before the join, which blocks until the writer returns. Called on the
    // writer thread itself, this would be a join on itself.
    rm_writer_stop.store(true);
    if (rm_writer_thread.joinable()) rm_writer_thread.join();
    rm_writer_running.store(false);
}

Track::~Track() {
    // Joined before anything is freed; destroying a std::thread that is still joinable would
    // terminate the process.
    stop_take_writer_();
    std::lock_guard<std::mutex> lock(buffer_mutex);
    for (PluginFactory*& factory : plugin_slots) {
        delete factory;
        factory = nullptr;
    }
    for (Scene* scene : scenes) delete scene;
    scenes.clear();
    for (Sampler* sampler : samplers) delete sampler;
    samplers.clear();
    input_buffer.clear();
    process_buffer.clear();
    output_buffer.clear();
    eq_a.reset();
    eq_b.reset();
}

std::string Track::get_name() const {
    std::lock_guard<std::mutex> lock(name_mutex);
    return name;
}

std::string Track::get_midi_input_device_name() const {
    std::lock_guard<std::mutex> lock(midi_input_mutex);
    return midi_input_device_name;
}

std::string Track::get_output_target() const {
    std::lock_guard<std::mutex> lock(output_target_mutex);
    return output_target;
}

// Locks output_target_mutex inside get_output_target, so the caller must not hold that mutex
// already.
bool Track::outputs_to_master() const { return get_output_target() == "master"; }

void Track::get_audio_io_channels(std::vector<int>& inputs, std::vector<int>& outputs) const {
    // Both lists are copied under one lock, so the caller gets a matching pair.
    std::lock_guard<std::mutex> lock(channel_mutex);
    inputs = input_channels;
    outputs = output_channels;
}

float Track::get_fx_send(int index) const {
    if (index < 0 || index >= kTrackSends) return 0.0f;
    const float level = fx_send[static_cast<size_t>(index)];
    // Tested before the clamp because NaN fails both of its comparisons and would pass through
    // unchanged.
    if (!std::isfinite(level)) return 0.0f;
    return std::clamp(level, 0.0f, 1.0f);
}

bool Track::is_fx_pre(int index) const {
    if (index < 0 || index >= kTrackSends) return false;
    // Bit n stands for send n: a mask of 5 (binary 101) makes sends 0 and 2 pre-fader.
    return (fx_pre_mask & (1 << index)) != 0;
}

Scene* Track::current_scene_slot() const {
    if (current_scene < 0 || current_scene >= static_cast<int>(scenes.size())) return nullptr;
    return scenes[static_cast<size_t>(current_scene)];
}

void Track::create_scenes(int count, size_t ready_slots_per_cell) {
    const size_t ready = ready_slots_per_cell == 0 ? Scene::kReadySlots : ready_slots_per_cell;
    const uint64_t slots = std::max(LayerSlotCapacityForQuantizeMode(quantize_mode), layer_slot_capacity);
    for (int i = 0; i < count; ++i) {
        Scene* scene = new Scene();
        scene->song = song;
        scene->owner_track = this;
        scene->id = i;
        scene->set_name("Scene " + std::to_string(i));
        scene->ensure_preallocated_layers(slots, ready);
        attach_scene(scene);
        scenes.push_back(scene);
    }
}

size_t Track::top_up_layer_slots(size_t most) {
    if (!layer_slots_wanted) return 0;
    // Cleared first and raised again only while a cell still wants slots, so once all are
    // satisfied the next call returns at once.
    layer_slots_wanted = false;
    size_t built = 0;
    for (Scene* scene : scenes) {
        if (scene == nullptr || !scene->wants_top_up()) continue;
        if (built >= most) {
            layer_slots_wanted = true;
            break;
        }
        // Each cell gets what is left of the budget: with most = 3 and 2 built by the first cell,
        // the next may build 1. With most = 0 nothing is built and the request stays up.
        built += scene->top_up_ready_slots(most - built);
        if (scene->wants_top_up()) layer_slots_wanted = true;
    }
    return built;
}

void Track::attach_scene(Scene* scene) {
    if (scene == nullptr) return;
    // Replaces the cell's whole table with copies of the pointers; the track keeps ownership and
    // deletes the samplers in its destructor.
    scene->samplers.resize(samplers.size());
    std::copy(samplers.begin(), samplers.end(), scene->samplers.begin());
}

void Track::move_scene(int from, int to) {
    const int count = static_cast<int>(scenes.size());
    if (count < 2 || from < 0 || to < 0 || from >= count || to >= count || from == to) return;
    Scene* moving = scenes[static_cast<size_t>(from)];
    scenes.erase(scenes.begin() + from);
    // `to` is the final index, counted after the removal: moving 0 to 2 in A B C D leaves B C D,
    // then B C A D.
    scenes.insert(scenes.begin() + to, moving);
    for (int i = 0; i < count; ++i) {
        Scene* scene = scenes[static_cast<size_t>(i)];
        if (scene == nullptr) continue;
        // Read before the id is overwritten, since the name check needs the old number. A cell
        // with id 0 named "Scene 0" or "Scene 1" that lands at index 2 becomes "Scene 3"; other
        // names stay.
        const int old_id = scene->id;
        std::lock_guard<std::mutex> lock(scene->name_mutex);
        scene->id = i;
        // Names still following the row number (either numbering) follow the new position.
        if (scene->name == "Scene " + std::to_string(old_id) ||
            scene->name == "Scene " + std::to_string(old_id + 1)) {
            scene->name = "Scene " + std::to_string(i + 1);
        }
    }
}

void Track::reset_meters() {
    meters.fill(0.0f);
    // The frame count and the window's sums and peaks are cleared together, so the next window
    // starts without a share of the old one.
    meter_window_frames = 0;
    meter_window_sum_squares.fill(0.0);
    meter_window_peak.fill(0.0f);
    meter_last_rms.fill(0.0f);
    meter_last_peak.fill(0.0f);
    meter_highest_rms.fill(0.0f);
}
