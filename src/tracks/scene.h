// Scene: one cell of the session grid, the part of one Track that belongs to one scene row. It owns a
// pool of Layer slots and hands free ones out when a layer is recorded, imported, copied or placed from
// the clip pool. The pool has a fixed size (slot_count()) but its slots are built as they are needed:
// a few free slots are always built ahead (kReadySlots), and the core thread tops them up between
// blocks after a hand-out, so that no layer is constructed inside a block while audio runs and an idle
// cell holds a handful of slots rather than hundreds. It keeps the cell's undo list of discarded layers,
// the recycle list of quantize mode 3, the mutes saved while a layer is soloed and the stop-button flag.
// Every operation runs on the core thread (the pool may also be grown by the thread that builds the
// track), except the name accessors, which take the name mutex. The slot operations allocate nothing
// while a built free slot is left: the lists they fill are reserved for the whole pool.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class Layer;
struct LayerTrackInfo;
class Sampler;
class TrackSession;
class Track;

// One step pattern per track sampler, stepped by the track's block routine.
struct SamplerPattern {
    bool enabled = false;
    bool flag_b = false;
    float level = 1.0f;
    uint64_t value = 0;
    uint32_t steps = 0;  // 32 step bits
};

// Each layer's Mute as it was when soloing began in the cell. A flat list with room reserved for the
// whole pool, so that saving the mutes on the core thread allocates nothing (a node-based map would
// allocate one node per layer).
class LayerMuteMemory {
public:
    void reserve(size_t count) { entries_.reserve(count); }
    size_t capacity() const { return entries_.capacity(); }
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // Adds or replaces the layer's entry.
    void set(const Layer* layer, bool muted);
    // The saved value, or null when the layer has no entry.
    const bool* find(const Layer* layer) const;
    // Takes over the other's entries while keeping each side's reserved room.
    void swap(LayerMuteMemory& other) { entries_.swap(other.entries_); }
    void assign(const LayerMuteMemory& other) {
        entries_.assign(other.entries_.begin(), other.entries_.end());
    }

private:
    std::vector<std::pair<const Layer*, bool>> entries_;
};

class Scene {
public:
    Scene();
    // Deletes every layer of the pool.
    ~Scene();

    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    void set_name(const std::string& new_name);
    std::string get_name() const;

    // Slots the cell's own operations keep for the owning track's quantize mode: 256 for mode 0, 128 for
    // modes 1 and 2, 512 for mode 3 and any other value (and 256 without an owner track).
    uint64_t slot_capacity() const;

    // Free slots kept built ahead of the hand-outs (fewer only when the pool has no more room).
    static constexpr size_t kReadySlots = 4;
    // Free slots a cell of a track that a Song builds gets at once; the core thread builds the rest
    // between blocks (Track::top_up_layer_slots), so that a large session reaches the page sooner.
    static constexpr size_t kReadySlotsAtCreation = 1;

    // The pool's size: its built slots (`layers`) and those still to be built on demand.
    uint64_t slot_count() const { return std::max<uint64_t>(slot_target_, layers.size()); }

    // Grows the pool to at least `count` slots, reserves the slot list, the slot map and the undo,
    // recycle and solo lists for all of them and builds the first `ready` free slots (at most
    // kReadySlots; with fewer the cell asks to be topped up). Logged no-op without an owner track.
    // Allocates: not inside a block.
    void ensure_preallocated_layers(uint64_t count, size_t ready = kReadySlots);

    // Builds free slots until kReadySlots of them are ready, the pool is built whole or `most` were
    // built; returns how many it built. Allocates: the core thread calls it between blocks
    // (Track::top_up_layer_slots), never inside one.
    size_t top_up_ready_slots(size_t most = kReadySlots);
    // A hand-out took a ready slot: the owner track is told that the cell wants topping up.
    bool wants_top_up() const { return top_up_wanted_; }

    // Builds the next slot of the pool as a free slot; null when the pool is built whole. Allocates:
    // hand-outs call it only when no built slot is free, which the ready slots make rare.
    Layer* build_free_slot();

    // Hand-out: the first free slot that is not held, taken into use; null (logged) when none is left.
    Layer* add_layer();
    // The same for one given slot; null when that slot is in use, held or missing.
    Layer* add_layer_at(size_t slot);
    // A used slot playing the clip of the Song's clip pool with that id.
    Layer* add_layer_from_pool(int clip_id);
    // A slot prepared for a new take with its recording started. Throws std::runtime_error without an
    // owner track or Song. On an audio track it creates the take's clip in the Song's pool and on a
    // MIDI track an empty MidiClip: the only allocations of a hand-out.
    Layer* start_recording_new_layer();

    // The largest layer id of the pool (free slots included, -1 when none) plus 1. When `name_it` and a
    // layer is given, that layer is named "Layer_" + the new id.
    int next_layer_id(bool name_it, Layer* layer);

    // The slot whose layer has this id (free slots included); null for a negative or unknown id. A
    // stale id never reaches another layer.
    Layer* find_layer(int id) const;
    // For callers that address a layer by its id or, when no layer has that id, by its slot position
    // (only when that slot's layer has no id of its own).
    Layer* find_layer_or_slot(int id_or_position) const;

    // Frees the slot but keeps its material and id; with `keep_for_redo` it joins the undo list.
    void discard_layer(Layer* layer, bool keep_for_redo);
    // The redo of a track: brings the newest discarded layer back into use when it still has its
    // material. False (and the entry kept) when its clip has left the pool.
    bool restore_last_discarded_layer();
    // Frees one slot: stops it, drops its material and takes it off the undo list. Null is ignored.
    void clear_layer(Layer* layer);
    void clear_all_layers();
    // Frees the listed layers whose feedback has decayed to 0.0001 or less (quantize mode 3 keeps them
    // for reuse); true when some slot was retired. Called by the block routine.
    bool retire_faded_layers(const std::vector<Layer*>& faded);

    // Toggle one layer's mute or solo, keep the cell's solo rules and publish the cell's layers.
    void mute_layer(Layer* layer);
    void solo_layer(Layer* layer);
    // Undo snapshot: per used slot, bits 0-31 the id, 32-39 Mute, 40-47 Solo, 48-55 whether a saved
    // mute exists (solo active), 56-63 that saved mute.
    std::vector<uint64_t> capture_layer_mute_solo() const;
    void restore_layer_mute_solo(const std::vector<uint64_t>& entries);

    // Takes a layer built outside the pool in as a new last slot (a copy into a cell without a free
    // slot); the cell owns it from now on. Allocates: not inside a block.
    void append_slot(Layer* layer);

    // Adopts a larger pool prepared off the core thread: this cell keeps its own layers in its first
    // slots and takes the other's surplus as free slots; the other ends with this cell's old vector.
    bool swap_layers(Scene* other, uint64_t count);

    // Calls visit(Layer*) for every slot that is in use or recording, in slot order: what the block
    // routine has to look at. Free slots cost one byte each in the slot map, read eight at a time.
    // Runs on the core thread inside a block: no locks, no allocation.
    template <typename Visit>
    void for_each_busy_slot(Visit&& visit) const {
        const size_t count = layers.size();
        const uint8_t* map = slot_map_.data();
        for (size_t base = 0; base < count; base += 8) {
            uint64_t word;
            std::memcpy(&word, map + base, sizeof word);
            if (word == 0) continue;
            for (size_t i = base; i < base + 8 && i < count; ++i) {
                if (map[i] == 0 || layers[i] == nullptr) continue;
                // The first lines of a busy slot a few places on (its flags, mix values and clip),
                // so that a cell of hundreds of playing layers is not walked one cache miss at a time.
                constexpr size_t kAhead = 4;
                if (i + kAhead < count && map[i + kAhead] != 0 && layers[i + kAhead] != nullptr) {
                    const char* ahead = reinterpret_cast<const char*>(layers[i + kAhead]);
                    __builtin_prefetch(ahead);
                    __builtin_prefetch(ahead + 64);
                    __builtin_prefetch(ahead + 128);
                }
                visit(layers[i]);
            }
        }
    }

    int id = -1;
    std::string name;
    mutable std::mutex name_mutex;
    LayerMuteMemory muted_before_solo;
    bool solo_active = false;
    TrackSession* song = nullptr;
    Track* owner_track = nullptr;
    std::atomic<bool> StopButtonEnabled{true};
    std::vector<Layer*> recycle_list;
    size_t recycle_cursor = 0;
    std::vector<SamplerPattern> sampler_patterns;
    std::vector<Sampler*> samplers;  // the owning track's table; not owned
    int sampler_step = 0;
    std::vector<Layer*> layers;     // owned built slots of the pool, in scan order; room for slot_count()
    std::vector<Layer*> discarded;  // undo list, oldest first; slots of `layers`

private:
    // Built slots free for a new layer: not held and without a material holder.
    size_t ready_slots_() const;
    // The pool still has room: a hand-out asks for a top-up between blocks.
    void want_top_up_();
    // Builds one free slot with `info` without rebinding the slot map (the caller does, once).
    Layer* build_slot_(const LayerTrackInfo& info);
    uint64_t slot_target_ = 0;
    bool top_up_wanted_ = false;
    // Sizes the slot map to the pool (whole words of eight slots) and binds every slot's flags to it.
    // Only where the pool grows or is swapped, never inside a block.
    void bind_slot_map_();
    // One byte per slot: bit 0 in use (not free), bit 1 recording; zero for a free idle slot.
    std::vector<uint8_t> slot_map_;
    // The common part of taking a free slot into use.
    void take_into_use_(Layer* layer);
    void publish_layers_();
    int owner_reverse_sync_mode_() const;
};

// A used slot with a non-empty audio clip, or a MIDI clip with events or a length.
bool LayerHasMaterial(const Layer* layer);
// Some used slot of the cell has material.
bool CellHasMaterial(const Scene* cell);
