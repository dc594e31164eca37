// A Song with a few scene rows driven by metronome ticks the way the block renderer drives it, plus
// helpers that give cells material, count the queue and move through bar lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/song_settings.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/track.h"

class SongFixture : public ::testing::Test {
protected:
    SongFixture() {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        song = std::make_unique<Song>(ProcessSessionEngine());
        song->set_num_scenes(3);
        song->SceneNames = {"Scene 1", "Scene 2", "Scene 3"};
        song->metro->set_is_muted(true);
    }
    ~SongFixture() override {
        song.reset();
        PublishPreferencesSnapshot(SongSettings{});
        DestroyUiBusQueues();
    }

    Track* AddTrack(int id, int quantize_mode) { return song->add_track(id, 0, quantize_mode, false); }

    // A used layer in the cell playing a fresh clip of the pool.
    Layer* GiveMaterial(Track* track, int row, int frames = 1000) {
        Scene* cell = track->scenes[static_cast<size_t>(row)];
        Layer* layer = cell->add_layer();
        layer->clip = song->create_audio_clip_from_buffer(
            std::vector<float>(static_cast<size_t>(frames), 0.25f), 1, frames, 44100, -1);
        return layer;
    }

    void StartTransport() { song->metro->start(); }

    // Ticks blocks until the metronome crosses its next bar line.
    void NextBar(uint64_t block = 512) {
        const int32_t before = song->metro->bar_count.load();
        for (int guard = 0; guard < 100000 && song->metro->bar_count.load() == before; ++guard)
            song->metro->tick(block);
        ASSERT_EQ(song->metro->bar_count.load(), before + 1);
    }

    std::vector<TimedQueueAction> Queue() {
        std::lock_guard<std::mutex> lock(song->timed_queue_mutex);
        std::vector<TimedQueueAction> copy;
        for (const TimedQueueAction* a : song->timed_queue) copy.push_back(*a);
        return copy;
    }

    std::unique_ptr<Song> song;
};
