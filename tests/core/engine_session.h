// A session the engine can render: an audio server of the test's own (or the program's one) with
// rings for a given shape, a Song in a private per-user folder, and tracks whose current cell holds a
// layer playing a clip the test chooses.
#pragma once

#include <memory>
#include <vector>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "persistence/temp_app_data.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/track.h"

struct EngineSession {
    TempAppData app_data;
    std::unique_ptr<AudioServer> own_server;
    AudioServer* server = nullptr;
    std::shared_ptr<Song> song;
    std::vector<std::unique_ptr<AudioClip>> clips;

    // With `useInstance` the program's own server is used (the master recorder reads its rate).
    explicit EngineSession(bool useInstance = false) {
        if (useInstance) {
            server = AudioServer::instance();
        } else {
            own_server = std::make_unique<AudioServer>();
            server = own_server.get();
        }
        song = std::make_shared<Song>(ProcessSessionEngine());
        song->audio_config = server;
        song->metro->set_is_muted(true);
    }
    ~EngineSession() {
        if (server != nullptr) server->setSong(nullptr);
    }

    // Rings for `frames`-frame blocks with two outputs and no input, on the silent output.
    void UseSilentShape(int rate, int frames) {
        server->selectSilentOutput();
        server->init(rate, frames, 0, 2);
        server->setChannelMaps({}, {}, {}, {});
        server->setSong(song);
        song->master->ensure_block_capacity(frames);
        song->metro->set_sample_rate(static_cast<float>(rate));
    }

    Track* AddTrack(int id, int cells = 1) {
        Track* track = new Track(id, cells, 0);
        track->song = song.get();
        for (Scene* scene : track->scenes) scene->song = song.get();
        track->audio_config = server;
        track->onAudioReady();
        track->set_ready(true);
        {
            std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
            song->tracks.push_back(track);
            song->rebuild_audio_track_snapshot();
        }
        return track;
    }

    // A layer in the track's current cell on a stereo clip of `samples` (interleaved); with `playing`
    // the track plays it from the next block on.
    Layer* AddLayer(Track& track, std::vector<float> samples, bool playing) {
        const int32_t frames = static_cast<int32_t>(samples.size() / 2);
        clips.push_back(std::make_unique<AudioClip>(std::move(samples), 2, frames,
                                                    static_cast<int>(server->getSampleRate())));
        Scene* scene = track.current_scene_slot();
        Layer* layer = nullptr;
        for (Layer* slot : scene->layers) {
            if (slot->free) {
                layer = slot;
                break;
            }
        }
        int32_t id = -1;
        for (const Layer* l : scene->layers) id = std::max(id, l->Id);
        layer->free = 0;
        layer->Id = id + 1;
        layer->clip = clips.back().get();
        layer->FadeIn = layer->FadeOut = 0;
        layer->Volume = 1.0f;
        layer->Gain = 1.0f;
        layer->active = 1;
        layer->reset_playback();
        track.playing = playing;
        track.stopped = !playing;
        return layer;
    }

    void StartTransport() {
        song->transport_running.store(true);
        song->set_transport_run_state(1);
        song->metro->start();
        song->metro->set_is_muted(true);
    }
};

// A stereo ramp that never repeats a value within `frames`, small enough to stay linear everywhere.
inline std::vector<float> RampClip(int frames) {
    std::vector<float> samples(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * static_cast<size_t>(i)] = 0.25f * static_cast<float>(i + 1) / static_cast<float>(frames);
        samples[2 * static_cast<size_t>(i) + 1] = -0.25f * static_cast<float>(i + 1) / static_cast<float>(frames);
    }
    return samples;
}
