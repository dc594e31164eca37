// Scene: one cell of the session grid, the part of one Track that belongs to one scene row. It owns a
// pool of pre-built Layer slots so that no layer is constructed on the core thread while audio runs.
// Every operation runs on the core thread except the name accessors, which take the name mutex.
// The cell operations that hand slots out, keep the undo list and solo layers grow in this class.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class Layer;
class Sampler;
class Song;
class Track;

// One step pattern per track sampler, stepped by the track's block routine.
struct SamplerPattern {
    bool enabled = false;
    bool flag_b = false;
    float level = 1.0f;
    uint64_t value = 0;
    uint32_t steps = 0;  // 32 step bits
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

    // Grows the pool to at least `count` free slots (logged no-op without an owner track).
    void ensure_preallocated_layers(uint64_t count);
    // Frees one slot: stops it, drops its material and takes it off the undo list. Null is ignored.
    void clear_layer(Layer* layer);

    int id = -1;
    std::string name;
    mutable std::mutex name_mutex;
    std::unordered_map<Layer*, bool> muted_before_solo;
    bool solo_active = false;
    Song* song = nullptr;
    Track* owner_track = nullptr;
    std::atomic<bool> StopButtonEnabled{true};
    std::vector<Layer*> recycle_list;
    size_t recycle_cursor = 0;
    std::vector<SamplerPattern> sampler_patterns;
    std::vector<Sampler*> samplers;  // the owning track's table; not owned
    int sampler_step = 0;
    std::vector<Layer*> layers;     // owned slot pool, in scan order
    std::vector<Layer*> discarded;  // undo list, oldest first; slots of `layers`
};
