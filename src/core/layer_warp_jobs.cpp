// The core thread's side of the warp worker: render jobs built from a layer, the renders a project
// restore waits for before the audio resumes, and the worker's ownership. Core thread (the restore
// preparation also runs on the user-interface thread while the core thread is joined).
#include <algorithm>
#include <cmath>

#include "audio/audio_server.h"
#include "core/core_thread.h"
#include "core/layer_edit_support.h"
#include "foundation/logging.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "warp/render_worker.h"

namespace {

// NaN already fails the comparison; the finite test is there for infinity, which would pass it.
bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

// Scheduling, the restore preparation and the restore wait all ask this one test, so they agree on
// which layers need a render. One switch is enough, and so is a tune beyond 1e-12 semitones either
// way; a NaN or infinite tune counts as no tune.
bool LayerWantsOfflineRender(const Layer& layer) {
    const bool tune = std::isfinite(layer.TuneSemitones) && std::fabs(layer.TuneSemitones) > 1e-12;
    return layer.WarpEnabled != 0 || layer.TimeStretchEnabled != 0 || layer.songTimeStretch != 0 || tune;
}

// Returns the generation of the submitted job, or 0 when none was submitted, which the restore
// preparation reads as nothing to wait for. The layer's settings are copied into the job here, and
// the samples go along as a shared snapshot.
uint64_t CoreThread::scheduleLayerWarpRender_(Layer* layer) {
    if (layer == nullptr || layer->warp_publication() == nullptr || warpWorker_ == nullptr) return 0;
    const std::shared_ptr<quillvar::warp::LayerWarpRenderPublication> publication = layer->warp_publication();
    const AudioClip* clip = layer->clip;
    const Track* track = layer->track;
    // A layer without a track is accepted; a track that is recording, or whose mode lies outside
    // 0..3, is not. The last test asks for one whole frame: a stereo clip holding a single sample
    // would come out as 0 frames below.
    const bool possible =
        LayerWantsOfflineRender(*layer) &&
        (track == nullptr || (track->quantize_mode >= 0 && track->quantize_mode <= 3 && !track->recording)) &&
        clip != nullptr && !clip->samples.empty() && (clip->channels == 1 || clip->channels == 2) &&
        clip->samples.size() >= static_cast<std::size_t>(clip->channels);
    if (!possible) {
        // Jobs still held for this publication belong to settings that no longer apply, so they
        // are cancelled rather than left to finish.
        warpWorker_->cancel_jobs_for(publication);
        return 0;
    }
    const uint64_t generation = layer->next_warp_generation();
    if (generation == 0) return 0;
    const void* dataKey = clip->samples.data();
    std::shared_ptr<const std::vector<float>> source =
        publication->source_snapshot(clip, dataKey, clip->samples);
    if (!source || source->empty()) return 0;

    // The sample count covers all channels together: 96000 samples in two channels are 48000
    // frames. This has to be read before the source is moved into the job.
    const int64_t frames = static_cast<int64_t>(source->size() / static_cast<std::size_t>(clip->channels));
    // The fallbacks are chained: the original tempo falls back to 120, the playback and song
    // tempos to the original. With both of those missing, every ratio below becomes 1 and the
    // material keeps its own tempo.
    const double originalBpm = TempoOrDefault(layer->OriginalBpm, 120.0);
    const double playbackBpm = TempoOrDefault(layer->PlaybackBpm, originalBpm);
    const double songBpm = TempoOrDefault(song_ != nullptr ? SongTempoOrDefault(song_) : 0.0, originalBpm);
    const bool stretchOn = layer->TimeStretchEnabled != 0 || layer->songTimeStretch != 0;
    const bool warpOn = layer->WarpEnabled != 0;

    quillvar::warp::LayerWarpRenderJob job;
    job.publication = publication;
    job.generation = generation;
    job.clip_key = clip;
    job.data_key = dataKey;
    job.content_version = layer->contentVersion;
    job.source = std::move(source);
    job.tempo_a = songBpm;
    job.tempo_b = playbackBpm;
    quillvar::warp::LayerWarpRenderRequest& r = job.request;
    r.frame_count = frames;
    r.channel_count = clip->channels;
    r.source_sample_rate = PositiveFinite(clip->sample_rate) ? clip->sample_rate : 44100.0;
    r.warp_enabled = warpOn;
    // Stretch is also on for a layer that is only tuned; its target tempo below equals the source
    // tempo, so the timing does not move.
    r.stretch_enabled = stretchOn || !warpOn;
    if (warpOn) r.markers = layer->WarpMarkers;
    r.source_range_enabled = layer->UseSelection != 0;
    // The frame count is capped before the cast because a larger value would wrap round to a small
    // length and cut the region short.
    const auto [regionStart, regionEnd] = Layer::clamp_region(
        layer->StartPoint, layer->EndPoint, static_cast<unsigned>(std::min<int64_t>(frames, UINT32_MAX)));
    if (r.source_range_enabled) {
        r.source_range_start = std::llround(regionStart);
        r.source_range_end = std::llround(regionEnd);
    } else {
        r.source_range_start = 0;
        r.source_range_end = frames;
    }
    r.source_tempo = originalBpm;
    // With original 100, playback 110 and song 120, warp alone keeps 110, stretch gives 120 * 110
    // / 100 = 132, and mode 3 gives 120 * 100 / 110, about 109.1. The order of the tests matters:
    // tune alone wins over mode 3, and mode 3 wins over stretch.
    double target = playbackBpm;
    if (!warpOn && !stretchOn) {
        target = originalBpm;  // only tune: the render keeps the recorded timing
    } else if (track != nullptr && track->quantize_mode == 3) {
        target = songBpm * originalBpm / playbackBpm;
    } else if (stretchOn) {
        target = songBpm * playbackBpm / originalBpm;
    }
    r.target_tempo = TempoOrDefault(target, originalBpm);
    r.output_sample_rate = EngineSampleRateOrDefault(server_ != nullptr ? server_->getSampleRate() : 0.0);
    // A NaN would pass through the clamp unchanged, so values that are not finite become 0 first;
    // an infinite tune therefore ends as 0, not as 24.
    r.tune = std::isfinite(layer->TuneSemitones) ? std::clamp(layer->TuneSemitones, -24.0, 24.0) : 0.0;
    r.wrap_source_range = layer->PlayMode != 0;

    // The lead-in of a play start outside the region is rendered beside the loop.
    if (warpOn && layer->UseSelection != 0 && std::isfinite(layer->PlayStart)) {
        const double playStart = layer->PlayStart;
        // For a region of 1000 to 5000, a play start of 200 renders 200 to 1000, and a negative
        // one begins at 0. The region's end is exclusive: 4999 still counts as inside, while 5200
        // renders from there to the end of the clip.
        if (playStart < regionStart) {
            job.range_render = true;
            job.range_start = std::llround(std::max(playStart, 0.0));
            job.range_end = std::llround(regionStart);
        } else if (playStart > regionEnd - 1.0 && playStart < static_cast<double>(frames)) {
            job.range_render = true;
            job.range_start = std::llround(playStart);
            job.range_end = frames;
        }
        // Rounding can leave nothing to render: a play start of 999.7 before a region at 1000
        // gives 1000 to 1000, and the lead-in is dropped.
        if (job.range_end <= job.range_start) job.range_render = false;
    }
    warpWorker_->submit(std::move(job));
    return generation;
}

// Queues a render for each layer that wants one and notes what preparedRestoreRendersPending_ must
// look for. The list is cleared before the early return, so entries of an earlier restore cannot
// hold back a later one. The song lock is held for the whole walk.
void CoreThread::prepareProjectRestoreRenders_() {
    preparedRestores_.clear();
    if (!deferredProjectRestoreAudioResume_ || song_ == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    for (Track* track : song_->tracks) {
        if (track == nullptr) continue;
        for (std::size_t scene = 0; scene < track->scenes.size(); ++scene) {
            Scene* cell = track->scenes[scene];
            if (cell == nullptr) continue;
            for (std::size_t index = 0; index < cell->layers.size(); ++index) {
                Layer* layer = cell->layers[index];
                if (layer == nullptr || layer->free || layer->warp_publication() == nullptr ||
                    !LayerWantsOfflineRender(*layer))
                    continue;
                const uint64_t generation = scheduleLayerWarpRender_(layer);
                if (generation == 0) continue;
                // The place in the song is noted, not the layer's address: the layer may be
                // deleted or replaced before the wait looks it up again.
                preparedRestores_.push_back({track->id, static_cast<int32_t>(scene),
                                             static_cast<int32_t>(index), generation,
                                             layer->warp_publication()});
            }
        }
    }
    if (!preparedRestores_.empty())
        QV_LOG(2) << "[DIAG] ProjectRestorePreparedQueued layers=" << preparedRestores_.size() << std::endl;
}

// Looks at the song afresh on each call and returns true at the first render still awaited. An
// entry stops counting once its cell or layer is gone, the layer is free, or it no longer wants a
// render.
bool CoreThread::preparedRestoreRendersPending_() {
    if (preparedRestores_.empty() || song_ == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    for (const PreparedProjectRestore& p : preparedRestores_) {
        Scene* cell = song_->find_scene(p.trackId, p.sceneIndex);
        if (cell == nullptr || p.layerIndex < 0 ||
            static_cast<std::size_t>(p.layerIndex) >= cell->layers.size())
            continue;
        const Layer* layer = cell->layers[static_cast<std::size_t>(p.layerIndex)];
        if (layer == nullptr || layer->free || !LayerWantsOfflineRender(*layer)) continue;
        const auto& pub = layer->warp_publication();
        if (pub == nullptr) continue;
        // Another publication: the layer was replaced and its render is none of the restore's business.
        if (pub != p.publication) continue;
        // Waiting for generation 7, a published 7 ends the wait here; a settled 7 or 8 ends it
        // below, whatever was published. With both still at 6 the audio has to wait.
        if (p.generation != 0 && pub->published_generation() == p.generation) continue;
        // A job that was superseded, cancelled or failed never publishes its generation; waiting for
        // it would keep the audio paused for ever.
        if (p.generation == 0 || pub->settled_generation() >= p.generation) continue;
        return true;
    }
    return false;
}

// The pointer is borrowed: the core thread keeps ownership, and it is null while there is no
// worker.
quillvar::warp::LayerWarpRenderWorker* CoreThread::warpWorker() const { return warpWorker_.get(); }
