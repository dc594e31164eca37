// The Song's clip pool: creating, importing, finding, counting and removing AudioClips, and the
// project paths that locate a session's audio assets. Membership changes only under the Song's lock;
// the lookups without the lock are for the core thread or callers that hold it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/audio_config.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "media_files/audio_file_loader.h"
#include "song/session_history_probe.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// A layer counts as a user if it points at the same clip or at another clip with the same id.
// Comparing ids as well means two AudioClip objects that share an id are treated as one when uses
// are counted or a removal is decided.
bool LayerUsesClip(const Layer* layer, const AudioClip* clip) {
    return layer != nullptr && layer->clip != nullptr && (layer->clip == clip || layer->clip->id == clip->id);
}

// Takes are held as ids, not pointers, so a clip that no layer plays can still be needed by a
// track's take list. purge_unused_audio_clips asks here before it deletes.
bool AnyTakeListHolds(const std::vector<Track*>& tracks, int32_t clip_id) {
    for (const Track* track : tracks) {
        if (track == nullptr) continue;
        const std::vector<int>& takes = track->rm_take_clip_ids;
        if (std::find(takes.begin(), takes.end(), clip_id) != takes.end()) return true;
    }
    return false;
}

bool AnyLayerUses(const std::vector<Track*>& tracks, const AudioClip* clip) {
    for (const Track* track : tracks) {
        if (track == nullptr) continue;
        for (const Scene* scene : track->scenes) {
            if (scene == nullptr) continue;
            for (const Layer* layer : scene->layers) {
                if (LayerUsesClip(layer, clip)) return true;
            }
        }
    }
    return false;
}

// With no config, or a reported rate of zero or below, the result is 44100, so a new clip gets a
// positive rate even before a device is open.
double CurrentDeviceRate(const IAudioConfig* config) {
    const double rate = config != nullptr ? config->getSampleRate() : 0.0;
    return rate > 0.0 ? rate : 44100.0;
}

}  // namespace

AudioClip* Song::create_audio_clip(int32_t channels, int32_t clip_id) {
    AudioClip* clip = new AudioClip(channels);
    clip->set_sample_rate(CurrentDeviceRate(audio_config));
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    // The value -1 asks for a fresh id; any other id is used as given, without a check against the
    // pool. Choosing the id and adding the clip happen under one lock, otherwise two threads could
    // both be given the same suggestion.
    clip->set_id(clip_id == -1 ? suggest_new_audioclip_id() : clip_id);
    audio_clip_pool.push_back(clip);
    return clip;
}

// Takes over the caller's sample buffer by move, so the vector passed in should not be read
// afterwards. The rate comes from the caller here, not from the device as in create_audio_clip.
AudioClip* Song::create_audio_clip_from_buffer(std::vector<float>&& samples, int32_t channels, int32_t length,
                                               int sample_rate_hz, int32_t clip_id) {
    AudioClip* clip = new AudioClip(std::move(samples), channels, length, sample_rate_hz);
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    clip->set_id(clip_id == -1 ? suggest_new_audioclip_id() : clip_id);
    audio_clip_pool.push_back(clip);
    return clip;
}

AudioClip* Song::import_AudioClip(const std::string& path, int32_t clip_id) {
    bool truncated = false;
    return import_AudioClip(path, clip_id, truncated);
}

AudioClip* Song::import_AudioClip(const std::string& path, int32_t clip_id, bool& truncated) {
    // Cleared before loading so that a failed import reports false and not whatever the caller's
    // variable held.
    truncated = false;
    int frames = 0;
    int channels = 0;
    int rate = 0;
    AudioFileInfo info;
    std::vector<float> samples = LoadAudioFile(path, frames, channels, rate, &info);
    // An empty sample buffer is the failure test. Returning here means nothing was allocated and
    // the pool is unchanged.
    if (samples.empty()) {
        QV_LOG_AS(3, 1) << "[][][][][][][][][][] [][][][][][][] ERROR COULD NOT LOAD FILE. RETURN 0"
                        << std::endl;
        QV_LOG_AS(3, 1) << "[CLIP] import failed path=" << path << " reason=" << info.error << std::endl;
        return nullptr;
    }
    // The loader's buffer moves into the clip instead of being copied and freed.
    AudioClip* clip = new AudioClip(std::move(samples), channels, frames, rate);
    {
        // The lock is taken only after the file has been read and the clip built, so a long load
        // does not hold up other users of the Song.
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        clip->set_id(clip_id == -1 ? suggest_new_audioclip_id() : clip_id);
        audio_clip_pool.push_back(clip);
    }
    truncated = info.truncated;
    clip->set_file_path(path.c_str());
    // The source fields are written only when the loader reported something; otherwise the clip
    // keeps the values it was constructed with.
    if (!info.formatName.empty()) clip->source_format = info.formatName;
    if (info.bitsPerSample > 0) clip->source_bits_per_sample = info.bitsPerSample;
    if (info.bitrateKbps > 0) clip->source_bit_rate_kbps = info.bitrateKbps;
    clip->set_name(path);
    return clip;
}

AudioClip* ImportAudioClipFromPath(Song* song, const std::string& path) {
    return song != nullptr ? song->import_AudioClip(path, -1) : nullptr;
}

// Returns one more than the largest id in the pool: ids 0, 3 and 5 give 6, so gaps are not filled,
// and an empty pool gives 0. The callers in the pool already hold song_mutex when they ask, which
// works because the mutex is recursive. Nothing is reserved: until a clip with the id is added, a
// second call returns the same number.
int32_t Song::suggest_new_audioclip_id() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    int32_t largest = -1;
    for (const AudioClip* clip : audio_clip_pool) {
        if (clip != nullptr) largest = std::max(largest, clip->id);
    }
    const int32_t suggestion = largest + 1;
    QV_LOG_AS(3, 1) << "Suggested AudioClip ID: " << suggestion << std::endl;
    return suggestion;
}

// Searches in pool order and returns the first clip with the id, or nullptr if there is none. The
// pool keeps ownership of the result.
AudioClip* Song::find_audio_clip(int32_t clip_id) const {
    for (AudioClip* clip : audio_clip_pool) {
        if (clip != nullptr && clip->id == clip_id) return clip;
    }
    return nullptr;
}

// Copies the list of pointers, not the clips. The pool still owns them, so a pointer in the
// snapshot is valid only until its clip is removed.
std::vector<AudioClip*> GetAudioClipPoolSnapshot(const Song* song) {
    return song != nullptr ? song->audio_clip_pool : std::vector<AudioClip*>{};
}

// Adds one for each track whose take list holds the clip, however often it is listed there, and
// one for each layer that uses it. A track listing id 7 twice, with two layers playing clip 7,
// gives 1 + 2 = 3. CountAudioClipUses would give 2, since it counts layers only.
int32_t Song::count_clip_references(const AudioClip* clip) const {
    if (clip == nullptr) return 0;
    int32_t references = 0;
    for (const Track* track : tracks) {
        if (track == nullptr) continue;
        const std::vector<int>& takes = track->rm_take_clip_ids;
        if (std::find(takes.begin(), takes.end(), clip->id) != takes.end()) ++references;
        for (const Scene* scene : track->scenes) {
            if (scene == nullptr) continue;
            for (const Layer* layer : scene->layers) {
                if (LayerUsesClip(layer, clip)) ++references;
            }
        }
    }
    return references;
}

// Collects layers in track, scene and layer order. Take lists are not looked at, so an empty
// result does not prove that the clip can be deleted; count_clip_references covers both.
std::vector<Layer*> Song::where_is_clip_used(const AudioClip* clip) const {
    std::vector<Layer*> users;
    if (clip == nullptr) return users;
    for (const Track* track : tracks) {
        if (track == nullptr) continue;
        for (const Scene* scene : track->scenes) {
            if (scene == nullptr) continue;
            for (Layer* layer : scene->layers) {
                if (!LayerUsesClip(layer, clip)) continue;
                users.push_back(layer);
                QV_LOG_AS(3, 1) << "Song::where_is_clip_used ClipId: " << clip->id
                                << " used: " << users.size() << std::endl;
            }
        }
    }
    return users;
}

int32_t CountAudioClipUses(const Song* song, const AudioClip* clip) {
    if (song == nullptr) return 0;
    return static_cast<int32_t>(song->where_is_clip_used(clip).size());
}

bool TryRemoveUnusedAudioClip(Song* song, AudioClip* clip) {
    if (song == nullptr || clip == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    // Song references and active readers are separate checks: a renderer may still hold a clip
    // that no layer or take list mentions any more.
    if (song->count_clip_references(clip) != 0 || clip->is_in_use()) return false;
    // The search is by pointer, so a clip that belongs to another pool, or was already taken out
    // of this one, is refused and not deleted.
    auto it = std::find(song->audio_clip_pool.begin(), song->audio_clip_pool.end(), clip);
    if (it == song->audio_clip_pool.end()) return false;
    // Slots still pointing at the clip (discarded or free slots keep their material) let go of it.
    for (Layer* layer : song->where_is_clip_used(clip)) {
        if (layer->scene != nullptr) layer->scene->clear_layer(layer);
    }
    song->audio_clip_pool.erase(it);
    delete clip;
    return true;
}

void Song::purge_unused_audio_clips() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    // An undo may still bring back a layer that plays one of these clips.
    if (SessionHistoryHoldsEntriesFor(this)) return;
    bool removed_any = false;
    for (auto it = audio_clip_pool.begin(); it != audio_clip_pool.end();) {
        AudioClip* clip = *it;
        // The null test has to come first because the later terms dereference the clip. Null
        // entries therefore stay in the pool.
        const bool keep = clip == nullptr || clip->KeepInPool || AnyTakeListHolds(tracks, clip->id) ||
                          AnyLayerUses(tracks, clip) || clip->is_in_use();
        if (keep) {
            ++it;
            continue;
        }
        delete clip;
        // erase returns the iterator to the next clip, which is why this path does not advance it;
        // another increment would skip an entry.
        it = audio_clip_pool.erase(it);
        removed_any = true;
    }
    // The master clip may have been among the deleted ones. Its id is looked up again and reset to
    // -1 if no clip carries it, so it does not refer to a missing clip.
    if (removed_any && master_clip_id != -1 && find_audio_clip(master_clip_id) == nullptr)
        master_clip_id = -1;
}

void Song::clear_audio_clip_pool() {
    std::vector<AudioClip*> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        // The pool is emptied in one step under the lock, and the clips are then deleted from the
        // local list. The waiting below happens without song_mutex, so a reader that needs the
        // lock to finish can still get it.
        taken.swap(audio_clip_pool);
        master_clip_id = -1;
    }
    for (AudioClip* clip : taken) {
        if (clip == nullptr) continue;
        // A renderer or exporter still reading the clip keeps it alive until it lets go.
        while (clip->is_in_use()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delete clip;
    }
}

// The path is split before the lock is taken, and all the derived fields then change together
// under it. The audio folder is the "audio" directory beside the project file; this only builds
// its path and does not create it.
void Song::set_song_path(const std::string& project_file_path_in) {
    const PathParts parts = SplitPathParts(project_file_path_in);
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    project_file_path = parts.full_path;
    song_folder = parts.parent;
    project_file_name = parts.file_name;
    SongName = parts.stem;
    audio_folder_name = "audio";
    audio_folder_path = (std::filesystem::path(parts.parent) / "audio").string();
}
