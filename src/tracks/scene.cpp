// Scene construction, destruction, naming, slot preallocation and freeing one slot. Core thread
// (preallocation also on the thread that builds the track); the name accessors take the name mutex.
#include "tracks/scene.h"

#include <algorithm>

#include "foundation/logging.h"
#include "tracks/layer.h"
#include "tracks/track.h"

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

void Scene::ensure_preallocated_layers(uint64_t count) {
    if (count == 0) return;
    if (owner_track == nullptr) {
        QV_LOG(3) << "[Scene] ensure_preallocated_layers: ownerTrack_ is nullptr (sceneId=" << id << ")"
                  << std::endl;
        return;
    }
    if (layers.size() < count) layers.reserve(count);
    while (layers.size() < count) {
        Layer* layer = new Layer(owner_track, this);
        layer->Id = -1;
        layer->name.clear();
        layer->clip = nullptr;
        layer->free = 1;
        layer->active = 0;
        layer->recording = 0;
        layer->Solo = 0;
        layer->Mute = 0;
        layer->seek(-1, 0);
        layer->set_loop_cycle(-1);
        layers.push_back(layer);
    }
    if (recycle_list.capacity() < count) recycle_list.reserve(count);
    recycle_cursor = std::min(recycle_cursor, recycle_list.size());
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
