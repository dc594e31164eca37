// Scene: the cell's slot pool and its operations (hand-out, undo list, recycling, mute and solo, pool
// swap). Core thread (preallocation also on the thread that builds the track); the name accessors
// take the name mutex. Only the pool growth and a new recording's material holders allocate.
#include "tracks/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/text_helpers.h"
#include "foundation/ui_event_publishers.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_session.h"
#include "tracks/ui_event_builders.h"

namespace {

bool Available(const Layer* layer) { return layer != nullptr && layer->free && !layer->held; }

bool HasMaterialHolder(const Layer* layer) { return layer->clip != nullptr || layer->midiClip != nullptr; }

// Material worth restoring: audio with frames, or MIDI events or a length.
bool HasMaterial(const Layer* layer) {
    if (layer->clip != nullptr && layer->clip_frames() > 0) return true;
    if (layer->midiClip != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(layer->midiClip->mutex);
        return !layer->midiClip->events.empty() || layer->midiClip->LengthSamples > 0;
    }
    return false;
}

// The state of a pre-built slot nobody uses.
void ResetAsFreeSlot(Layer* layer) {
    layer->Id = -1;
    layer->name.clear();
    layer->clip = nullptr;
    delete layer->midiClip;
    layer->midiClip = nullptr;
    layer->free = 1;
    layer->active = 0;
    layer->recording = 0;
    layer->Solo = 0;
    layer->Mute = 0;
    layer->seek(-1, 0);
    layer->set_loop_cycle(-1);
}

}  // namespace

void LayerMuteMemory::set(const Layer* layer, bool muted) {
    for (auto& entry : entries_) {
        if (entry.first == layer) {
            entry.second = muted;
            return;
        }
    }
    entries_.emplace_back(layer, muted);
}

const bool* LayerMuteMemory::find(const Layer* layer) const {
    for (const auto& entry : entries_) {
        if (entry.first == layer) return &entry.second;
    }
    return nullptr;
}

bool LayerHasMaterial(const Layer* layer) {
    if (layer == nullptr || layer->free) return false;
    if (layer->clip != nullptr && layer->clip_frames() > 0) return true;
    const MidiClip* midi = layer->midiClip;
    return midi != nullptr && (midi->LengthSamples > 0 || !midi->events.empty());
}

bool CellHasMaterial(const Scene* cell) {
    if (cell == nullptr) return false;
    return std::any_of(cell->layers.begin(), cell->layers.end(),
                       [](const Layer* l) { return LayerHasMaterial(l); });
}

Scene::Scene() : sampler_patterns(kTrackSamplers) {}

Scene::~Scene() {
    for (Layer* layer : layers) delete layer;
    layers.clear();
    discarded.clear();
    recycle_list.clear();
    muted_before_solo.clear();
    samplers.clear();
}

void Scene::set_name(const std::string& new_name) {
    std::lock_guard<std::mutex> lock(name_mutex);
    name = new_name;
}

std::string Scene::get_name() const {
    std::lock_guard<std::mutex> lock(name_mutex);
    return name;
}

uint64_t Scene::slot_capacity() const {
    if (owner_track == nullptr) return 256;
    switch (owner_track->quantize_mode) {
        case 0:
            return 256;
        case 1:
        case 2:
            return 128;
        default:
            return 512;
    }
}

int Scene::owner_reverse_sync_mode_() const {
    return owner_track != nullptr && owner_track->reverse_sync_mode == 1 ? 1 : 0;
}

void Scene::ensure_preallocated_layers(uint64_t count, size_t ready) {
    if (count == 0) return;
    if (owner_track == nullptr) {
        QV_LOG(3) << "[Scene] ensure_preallocated_layers: ownerTrack_ is nullptr (sceneId=" << id << ")"
                  << std::endl;
        return;
    }
    slot_target_ = std::max<uint64_t>(slot_target_, count);
    // Room for the whole pool now, so that building a slot later, and every list that the core thread
    // fills (at most one entry per slot), never reallocates. Reserved room is only address space
    // until a slot uses it.
    const uint64_t slots = slot_count();
    if (layers.capacity() < slots) layers.reserve(slots);
    const size_t map_bytes = (slots + 7) / 8 * 8;
    if (slot_map_.capacity() < map_bytes) {
        slot_map_.reserve(map_bytes);
        bind_slot_map_();
    }
    if (recycle_list.capacity() < slots) recycle_list.reserve(slots);
    if (discarded.capacity() < slots) discarded.reserve(slots);
    if (muted_before_solo.capacity() < slots) muted_before_solo.reserve(slots);
    recycle_cursor = std::min(recycle_cursor, recycle_list.size());
    top_up_ready_slots(std::min(ready, kReadySlots));
    if (wants_top_up()) want_top_up_();
}

size_t Scene::ready_slots_() const {
    size_t ready = 0;
    for (const Layer* layer : layers) {
        if (Available(layer) && !HasMaterialHolder(layer)) ++ready;
    }
    return ready;
}

void Scene::want_top_up_() {
    if (layers.size() >= slot_target_) return;
    top_up_wanted_ = true;
    if (owner_track == nullptr) return;
    owner_track->layer_slots_wanted = true;
    TrackSession* owner_song = song != nullptr ? song : owner_track->song;
    if (owner_song != nullptr) owner_song->layer_slots_wanted.store(true, std::memory_order_release);
}

Layer* Scene::build_slot_(const LayerTrackInfo& info) {
    if (owner_track == nullptr || layers.size() >= slot_target_) return nullptr;
    Layer* layer = new Layer(owner_track, this, info);
    ResetAsFreeSlot(layer);
    layers.push_back(layer);  // within the room reserved for the pool
    return layer;
}

size_t Scene::top_up_ready_slots(size_t most) {
    top_up_wanted_ = false;
    if (owner_track == nullptr || layers.size() >= slot_target_) return 0;
    size_t ready = ready_slots_();
    if (ready >= kReadySlots) return 0;
    const LayerTrackInfo info = CurrentLayerTrackInfo(*owner_track);
    size_t built = 0;
    for (; ready < kReadySlots && built < most; ++ready) {
        if (build_slot_(info) == nullptr) break;
        ++built;
    }
    if (built > 0) bind_slot_map_();
    if (ready < kReadySlots && layers.size() < slot_target_) top_up_wanted_ = true;
    return built;
}

Layer* Scene::build_free_slot() {
    if (owner_track == nullptr || layers.size() >= slot_target_) return nullptr;
    Layer* layer = build_slot_(CurrentLayerTrackInfo(*owner_track));
    if (layer != nullptr) bind_slot_map_();
    return layer;
}

void Scene::bind_slot_map_() {
    // A fresh map: the bytes are rebuilt from the flags as they are bound. A map that already has the
    // room (a swapped pool's) is refilled without allocating.
    slot_map_.assign((layers.size() + 7) / 8 * 8, 0);
    for (size_t i = 0; i < layers.size(); ++i) {
        Layer* layer = layers[i];
        if (layer == nullptr) continue;
        layer->free.bind(&slot_map_[i], 1);
        layer->recording.bind(&slot_map_[i], 2);
    }
}

void Scene::append_slot(Layer* layer) {
    if (layer == nullptr) return;
    layers.push_back(layer);
    bind_slot_map_();
}

int Scene::next_layer_id(bool name_it, Layer* layer) {
    int highest = -1;
    for (const Layer* slot : layers) {
        if (slot != nullptr) highest = std::max(highest, slot->Id);
    }
    const int next = highest + 1;
    if (name_it && layer != nullptr) {
        // Formatted in place: "Layer_" and an int fit the string's own buffer, so naming allocates nothing.
        char text[24];
        const int length = std::snprintf(text, sizeof text, "Layer_%d", next);
        layer->name.assign(text, static_cast<size_t>(std::max(length, 0)));
    }
    return next;
}

void Scene::take_into_use_(Layer* layer) {
    layer->release_material();
    layer->clear_warp();
    layer->Id = next_layer_id(true, layer);
    layer->free = 0;
    StopButtonEnabled.exchange(true);
}

Layer* Scene::add_layer() {
    if (layers.empty() && owner_track != nullptr) ensure_preallocated_layers(slot_capacity());
    for (size_t i = 0; i < layers.size(); ++i) {
        if (Available(layers[i])) return add_layer_at(i);
    }
    if (build_free_slot() != nullptr) return add_layer_at(layers.size() - 1);
    QV_LOG(3) << "Scene::add_layer - No free Layer slots available (sceneId=" << id << ")";
    return nullptr;
}

Layer* Scene::add_layer_at(size_t slot) {
    if (layers.empty() && owner_track != nullptr) ensure_preallocated_layers(slot_capacity());
    // A slot of the pool not built yet is built now, with those before it, so that it keeps its place.
    while (slot >= layers.size() && slot < slot_target_ && build_free_slot() != nullptr) {
    }
    if (slot >= layers.size() || !Available(layers[slot])) return nullptr;
    Layer* layer = layers[slot];
    take_into_use_(layer);
    want_top_up_();
    layer->active = 0;
    layer->recording = 0;
    layer->Solo = 0;
    layer->Mute = 0;
    layer->held = 0;
    layer->ReverseSyncMode.store(owner_reverse_sync_mode_());
    return layer;
}

Layer* Scene::add_layer_from_pool(int clip_id) {
    AudioClip* pool_clip = song != nullptr ? song->find_audio_clip(clip_id) : nullptr;
    if (pool_clip == nullptr) {
        QV_LOG(3) << "AudioClip con ID " << clip_id << " no encontrado en la pool.";
        return nullptr;
    }
    if (layers.empty() && owner_track != nullptr) ensure_preallocated_layers(slot_capacity());
    Layer* layer = nullptr;
    for (Layer* slot : layers) {
        if (Available(slot)) {
            layer = slot;
            break;
        }
    }
    if (layer == nullptr) layer = build_free_slot();
    if (layer != nullptr) {
        take_into_use_(layer);
        want_top_up_();
        layer->clip = pool_clip;
        layer->active = 1;
        layer->recording = 0;
        layer->held = 0;
        layer->Solo = 0;
        layer->Mute = 0;
        layer->Gain = 1.0f;
        layer->Volume = 0.7f;
        layer->Reverse = 0;
        layer->bump_change_count();
        layer->ReverseSyncMode.store(owner_reverse_sync_mode_());
        layer->set_time_stretch_enabled(false);
        layer->set_tune_semitones(0.0);
        layer->feedbackGain = owner_track != nullptr ? owner_track->feedback : 1.0f;
        layer->PlayMode = 1;
        layer->FeedbackCounter = 0.0f;
        layer->bump_change_count();
        layer->set_play_start(0.0f);
        layer->refresh_start_mode();
        layer->UseSelection = 1;
        layer->bump_change_count();
        layer->set_pan(0.5f);
        layer->set_start_point(0.0f);
        layer->set_end_point(static_cast<float>(layer->clip_frames()) - 1.0f);
        return layer;
    }
    QV_LOG(3) << "Scene::add_layer_from_pool - No free Layer slots available (sceneId=" << id << ")";
    return nullptr;
}

Layer* Scene::start_recording_new_layer() {
    if (owner_track == nullptr || song == nullptr)
        throw std::runtime_error("Invalid track or song pointer in Scene");
    const int mode = owner_track->quantize_mode;
    // A take may start inside a block: the pool is only set up here when nothing prepared it.
    if (slot_target_ < slot_capacity()) ensure_preallocated_layers(slot_capacity());

    Layer* layer = nullptr;
    if (mode != 3) {
        // A new take ends the cell's redo history.
        for (Layer* old : discarded) {
            if (Available(old)) old->release_material();
        }
        discarded.clear();
    } else {
        while (layer == nullptr && recycle_cursor < recycle_list.size()) {
            Layer* candidate = recycle_list[recycle_cursor++];
            if (Available(candidate) && !HasMaterialHolder(candidate)) layer = candidate;
        }
        if (recycle_cursor >= recycle_list.size()) {
            recycle_list.clear();
            recycle_cursor = 0;
        }
    }
    if (layer == nullptr) {
        for (Layer* slot : layers) {
            if (Available(slot) && !HasMaterialHolder(slot)) {
                layer = slot;
                break;
            }
        }
    }
    // The ready slots make this rare: only a burst of takes faster than the top-ups between blocks.
    if (layer == nullptr) layer = build_free_slot();
    if (layer == nullptr) {
        QV_LOG(3) << "Scene::start_recording_new_layer - No free Layer slots available (sceneId=" << id
                  << ")";
        return nullptr;
    }

    layer->clear_warp();
    layer->free = 0;
    want_top_up_();
    StopButtonEnabled.exchange(true);
    layer->active = 0;
    layer->recording = 0;
    layer->Solo = 0;
    layer->Mute = 0;
    layer->Volume = 1.0f;
    layer->set_pan(0.5f);
    layer->Reverse = 0;
    layer->bump_change_count();
    layer->ReverseSyncMode.store(owner_reverse_sync_mode_());
    {
        // The fades a new layer gets from the preferences and the device rate, as the layer's constructor.
        // A take may start inside the block renderer: the fade defaults are read without a copy.
        const LayerFadeDefaultsMs prefs = GetLayerFadeDefaultsMs();
        // A cell outside any Song has no engine to ask; the fades then assume the default rate.
        const TrackSession* song = owner_track != nullptr ? owner_track->song : nullptr;
        const double rate = song != nullptr ? song->engine().audio_server()->getSampleRate() : 0.0;
        layer->FadeIn = LayerFadeFrames(prefs.fadeInMs, prefs.fadeMsMax, rate);
        layer->FadeOut = LayerFadeFrames(prefs.fadeOutMs, prefs.fadeMsMax, rate);
    }
    layer->feedbackGain = 1.0f;
    layer->FeedbackCounter = 0.0f;
    layer->seek(-1, 0);
    layer->set_loop_cycle(-1);
    layer->Id = next_layer_id(true, layer);

    if (owner_track->content_type.load() == kTrackMidi) {
        delete layer->midiClip;
        layer->clip = nullptr;
        layer->midiClip = new MidiClip();
    } else {
        delete layer->midiClip;
        layer->midiClip = nullptr;
        // Only the input count is needed; the list is read in place rather than copied.
        size_t input_count = 0;
        {
            std::lock_guard<std::mutex> lock(owner_track->channel_mutex);
            const std::vector<int>& inputs = owner_track->input_channels;
            input_count = inputs.size();
            if (DiagnosticLogAdmits(3)) {
                LogLine line(3, __func__, static_cast<uint32_t>(__LINE__));
                line << "[REC] Scene::start_recording_new_layer trackId=" << owner_track->id
                     << " sceneId=" << id << " inChs(" << inputs.size() << "): ";
                for (size_t i = 0; i < inputs.size(); ++i) line << (i ? "," : "") << inputs[i];
            }
        }
        const int channels = std::max(1, static_cast<int>(input_count));
        AudioClip* take = song->create_audio_clip(channels, -1);
        layer->clip = take;
        if (take != nullptr) {
            take->set_name(owner_track->get_name() + "_" + std::to_string(layer->Id) + "_" +
                           MakeTimestampTag());
        }
    }
    layer->start_recording();
    return layer;
}

Layer* Scene::find_layer(int layer_id) const {
    if (layer_id < 0) return nullptr;
    for (Layer* layer : layers) {
        if (layer != nullptr && layer->Id == layer_id) return layer;
    }
    return nullptr;
}

Layer* Scene::find_layer_or_slot(int id_or_position) const {
    if (Layer* layer = find_layer(id_or_position)) return layer;
    if (id_or_position < 0 || static_cast<size_t>(id_or_position) >= layers.size()) return nullptr;
    // Only a layer without an id of its own is named by its position: a stale id never reaches
    // another layer.
    Layer* slot = layers[static_cast<size_t>(id_or_position)];
    return slot != nullptr && slot->Id < 0 ? slot : nullptr;
}

void Scene::discard_layer(Layer* layer, bool keep_for_redo) {
    if (layer == nullptr) return;
    layer->active = 0;
    layer->free = 1;
    if (keep_for_redo && std::find(discarded.begin(), discarded.end(), layer) == discarded.end())
        discarded.push_back(layer);
}

bool Scene::restore_last_discarded_layer() {
    if (discarded.empty()) return false;
    Layer* layer = discarded.back();
    if (layer == nullptr || !layer->free) {
        discarded.pop_back();
        return false;
    }
    if (layer->clip != nullptr) {
        // The clip may have been removed from the pool since; then the redo waits for it.
        if (song == nullptr) return false;
        const auto& pool = song->audio_clip_pool;
        if (std::find(pool.begin(), pool.end(), layer->clip) == pool.end()) return false;
    }
    discarded.pop_back();
    if (!HasMaterial(layer)) return false;
    layer->held = 0;
    layer->free = 0;
    StopButtonEnabled.exchange(true);
    layer->active = 1;
    return true;
}

void Scene::clear_layer(Layer* layer) {
    if (layer == nullptr) return;
    layer->active = 0;
    layer->Solo = 0;
    layer->Mute = 0;
    layer->free = 1;
    layer->held = 0;
    layer->seek(-1, 0);
    layer->set_loop_cycle(-1);
    layer->release_material();
    discarded.erase(std::remove(discarded.begin(), discarded.end(), layer), discarded.end());
}

void Scene::clear_all_layers() {
    for (Layer* layer : layers) {
        if (layer == nullptr) continue;
        layer->active = 0;
        layer->Solo = 0;
        layer->Mute = 0;
        layer->free = 1;
        layer->held = 0;
        layer->release_material();
    }
    discarded.clear();
    recycle_list.clear();
    recycle_cursor = 0;
}

bool Scene::retire_faded_layers(const std::vector<Layer*>& faded) {
    const bool recycles = owner_track != nullptr && owner_track->quantize_mode == 3;
    bool retired = false;
    for (Layer* layer : faded) {
        if (layer == nullptr || layer->free || layer->recording || layer->clip == nullptr) continue;
        if (layer->feedbackGain > 0.0001f) continue;
        layer->active = 0;
        layer->free = 1;
        layer->clip = nullptr;
        retired = true;
        // The list stays within the room reserved with the pool: a slot retired again before the list
        // was used up is still found by the plain scan of the pool.
        if (recycles && recycle_list.size() < recycle_list.capacity()) recycle_list.push_back(layer);
    }
    return retired;
}

void Scene::publish_layers_() {
    const int32_t track_id = owner_track != nullptr ? owner_track->id : -1;
    PublishSceneLayersChangedEvent(makeSceneLayersChanged(song, track_id, id));
}

void Scene::mute_layer(Layer* layer) {
    if (layer == nullptr) return;
    layer->Mute = layer->Mute ? 0 : 1;
    if (!layer->Mute) {
        const bool any_solo =
            std::any_of(layers.begin(), layers.end(), [](const Layer* l) { return l != nullptr && l->Solo; });
        if (any_solo) {
            // Unmuting inside an active solo joins the solo group.
            layer->Solo = 1;
            for (Layer* slot : layers) {
                if (slot != nullptr) slot->Mute = slot->Solo ? 0 : 1;
            }
        }
    } else if (layer->Solo) {
        layer->Solo = 0;
    }
    QV_LOG(3) << "Scene::mute_layer layer muted: " << layer->Mute;
    publish_layers_();
}

void Scene::solo_layer(Layer* layer) {
    if (layer == nullptr) return;
    layer->Solo = layer->Solo ? 0 : 1;
    if (layers.empty()) {
        muted_before_solo.clear();
        solo_active = false;
    } else {
        const bool any_solo = std::any_of(layers.begin(), layers.end(),
                                          [](const Layer* l) { return l != nullptr && !l->free && l->Solo; });
        if (any_solo) {
            if (!solo_active) {
                muted_before_solo.clear();
                for (const Layer* slot : layers) {
                    if (slot != nullptr && !slot->free) muted_before_solo.set(slot, slot->Mute != 0);
                }
                solo_active = true;
            }
            for (Layer* slot : layers) {
                if (slot != nullptr && !slot->free) slot->Mute = slot->Solo ? 0 : 1;
            }
        } else {
            for (Layer* slot : layers) {
                if (slot == nullptr || slot->free) continue;
                const bool* saved = muted_before_solo.find(slot);
                slot->Mute = saved != nullptr && *saved ? 1 : 0;
            }
            muted_before_solo.clear();
            solo_active = false;
        }
    }
    publish_layers_();
}

std::vector<uint64_t> Scene::capture_layer_mute_solo() const {
    std::vector<uint64_t> entries;
    for (const Layer* layer : layers) {
        if (layer == nullptr || layer->free) continue;
        uint64_t entry = static_cast<uint32_t>(layer->Id);
        entry |= static_cast<uint64_t>(layer->Mute ? 1 : 0) << 32;
        entry |= static_cast<uint64_t>(layer->Solo ? 1 : 0) << 40;
        const bool* saved = solo_active ? muted_before_solo.find(layer) : nullptr;
        if (saved != nullptr) {
            entry |= uint64_t{1} << 48;
            entry |= static_cast<uint64_t>(*saved ? 1 : 0) << 56;
        }
        entries.push_back(entry);
    }
    return entries;
}

void Scene::restore_layer_mute_solo(const std::vector<uint64_t>& entries) {
    muted_before_solo.clear();
    solo_active = false;
    for (const uint64_t entry : entries) {
        Layer* layer = find_layer(static_cast<int32_t>(static_cast<uint32_t>(entry & 0xffffffffu)));
        if (layer == nullptr || layer->free) continue;
        layer->Mute = static_cast<int32_t>((entry >> 32) & 0xff);
        layer->Solo = static_cast<int32_t>((entry >> 40) & 0xff);
        if (((entry >> 48) & 0xff) != 0) {
            muted_before_solo.set(layer, ((entry >> 56) & 0xff) != 0);
            solo_active = true;
        }
    }
}

bool Scene::swap_layers(Scene* other, uint64_t count) {
    if (other == nullptr || owner_track == nullptr || count == 0) return false;
    if (slot_count() >= count) return true;
    if (other->slot_count() < count || other->layers.capacity() < count) return false;

    // This cell's built slots take the first places of the other's pool, whose room was reserved for
    // `count` slots; the other's built slots past them become this cell's free slots, and those they
    // replaced stay with the other (within its old room: no more than it had).
    const size_t kept = layers.size();
    std::vector<Layer*>& theirs = other->layers;
    const size_t theirs_built = theirs.size();
    const size_t exchanged = std::min(kept, theirs_built);
    for (size_t i = 0; i < exchanged; ++i) std::swap(layers[i], theirs[i]);
    for (size_t i = exchanged; i < kept; ++i) theirs.push_back(layers[i]);
    layers.resize(exchanged);
    layers.swap(theirs);
    std::swap(slot_target_, other->slot_target_);
    other->top_up_wanted_ = false;
    for (size_t i = kept; i < layers.size(); ++i) {
        Layer* layer = layers[i];
        if (layer == nullptr) continue;
        layer->track = owner_track;
        layer->scene = this;
        layer->feedbackGain = owner_track->feedback;
        ResetAsFreeSlot(layer);
    }
    // The maps go with the pools, so that each is rebound within room it already has.
    slot_map_.swap(other->slot_map_);
    bind_slot_map_();
    other->bind_slot_map_();
    recycle_list.swap(other->recycle_list);
    recycle_cursor = 0;
    other->recycle_cursor = 0;
    // The lists that grow on the core thread take over the other cell's room, reserved for the larger
    // pool, so that they still never allocate; their entries stay this cell's.
    if (other->discarded.capacity() > discarded.capacity()) {
        other->discarded.assign(discarded.begin(), discarded.end());
        discarded.swap(other->discarded);
    }
    other->discarded.clear();
    if (other->muted_before_solo.capacity() > muted_before_solo.capacity()) {
        other->muted_before_solo.assign(muted_before_solo);
        muted_before_solo.swap(other->muted_before_solo);
    }
    other->muted_before_solo.clear();
    other->solo_active = false;
    want_top_up_();
    return slot_count() >= count;
}
