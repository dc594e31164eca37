// The builders of a cell's layer list and a layer's warp state: which layers are listed, the ids,
// clip and MIDI facts, and the playback views that are filled only from current snapshots.
#include "tracks/ui_event_builders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/session_engine_impl.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

class BuildersTest : public ::testing::Test {
protected:
    BuildersTest() {
        track = new Track(3, 2, 0);
        track->song = &song;
        for (Scene* scene : track->scenes) scene->song = &song;
        song.tracks.push_back(track);
        cell = track->scenes[1];
    }

    Layer* AudioLayer(int frames) {
        AudioClip* clip = song.create_audio_clip_from_buffer(
            std::vector<float>(static_cast<size_t>(frames) * 2, 0.0f), 2, frames, 44100, -1);
        clip->set_name("Kick");
        return cell->add_layer_from_pool(clip->id);
    }

    // A playback snapshot of the current epoch and change count, as the layer's block would publish.
    static LayerPlaybackSnapshot Current(const Layer& layer, uint64_t epoch) {
        LayerPlaybackSnapshot s;
        s.position = 0.5;
        s.loopBeats = 8.0;
        s.regionStart = 0.25;
        s.regionEnd = 0.75;
        s.songBeat = 16.0;
        s.epoch = epoch;
        s.changeCount = layer.change_count();
        return s;
    }

    Song song{ProcessSessionEngine()};
    Track* track = nullptr;
    Scene* cell = nullptr;
};

}  // namespace

TEST_F(BuildersTest, MissingSessionTrackOrCellGiveTheIdsOnly) {
    for (const auto& r : {makeSceneLayersChanged(nullptr, 3, 1), makeSceneLayersChanged(&song, 99, 1),
                          makeSceneLayersChanged(&song, 3, 7)}) {
        EXPECT_TRUE(r.layers.empty());
    }
    EXPECT_EQ(makeSceneLayersChanged(&song, 99, 1).trackId, 99);
}

TEST_F(BuildersTest, OnlyLayersWithMaterialOrActivityAreListed) {
    cell->add_layer();  // a used slot without material, neither playing nor recording
    EXPECT_TRUE(makeSceneLayersChanged(&song, 3, 1).layers.empty());

    Layer* audio = AudioLayer(1000);
    audio->Id = -1;  // listed by its position
    Layer* midi = cell->add_layer();
    midi->midiClip = new MidiClip();
    midi->midiClip->set_notes({MidiEvent{0x90, 60, 100, 0}, MidiEvent{0x80, 60, 0, 479}}, 0);
    midi->set_pan(0.75f);

    const SceneLayersChanged r = makeSceneLayersChanged(&song, 3, 1);
    ASSERT_EQ(r.layers.size(), 2u);
    const SceneLayerEntry& a = r.layers[0];
    EXPECT_EQ(a.id, 1) << "the slot position stands in for a negative id";
    EXPECT_EQ(a.clipName, "Kick");
    EXPECT_EQ(a.clipChannels, 2);
    EXPECT_EQ(a.durationSec, 1000) << "frames, despite the name";
    EXPECT_TRUE(a.isPlaying);
    const SceneLayerEntry& m = r.layers[1];
    EXPECT_EQ(m.clipId, -1);
    EXPECT_EQ(m.clipChannels, 1);
    EXPECT_EQ(m.durationSec, 480) << "an open MIDI length counts to one past the last event";
    EXPECT_FLOAT_EQ(m.pan, 0.5f);
    EXPECT_EQ(m.name, "Layer_1");
}

TEST_F(BuildersTest, PlaybackViewsComeOnlyFromCurrentSnapshots) {
    Layer* layer = AudioLayer(1000);
    const uint64_t epoch = song.transportEpoch.load();

    struct Case {
        const char* name;
        uint64_t epoch;
        bool stale_count;
        double lead_in;
        bool valid;
        double head_normalized;
    };
    const Case cases[] = {
        {"current, no lead-in: head inside the region", epoch, false, -1.0, true, 0.5},
        {"current, lead-in head taken as is", epoch, false, 0.1, true, 0.1},
        {"current, head not a number", epoch, false, std::numeric_limits<double>::quiet_NaN(), true, 0.5},
        {"old transport epoch", epoch + 1, false, -1.0, false, -1.0},
        {"edited since the block", epoch, true, -1.0, false, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerPlaybackSnapshot s = Current(*layer, c.epoch);
        s.leadInPosition = c.lead_in;
        layer->playbackSnapshot.write(s);
        if (c.stale_count) layer->bump_change_count();
        const SceneLayerEntry e = makeSceneLayersChanged(&song, 3, 1).layers.at(0);
        EXPECT_EQ(e.audioPlaybackSnapshotValid, c.valid);
        EXPECT_EQ(e.audioPlaybackTransportEpoch, c.epoch);
        EXPECT_EQ(e.audioPlaybackPhaseRevision, layer->change_count());
        EXPECT_DOUBLE_EQ(e.audioPlaybackHeadNormalized, c.head_normalized);
        if (c.valid) {
            EXPECT_DOUBLE_EQ(e.audioPlaybackPhase01, 0.5);
            EXPECT_DOUBLE_EQ(e.audioPlaybackHeadBeats, 4.0);
            EXPECT_DOUBLE_EQ(e.audioPlaybackHeadFrame, 1000.0 * c.head_normalized);
            EXPECT_DOUBLE_EQ(e.audioPlaybackAnchorBeat, 16.0);
        } else {
            EXPECT_DOUBLE_EQ(e.audioPlaybackPhase01, -1.0);
            EXPECT_DOUBLE_EQ(e.audioPlaybackRangeStart01, 0.0);
            EXPECT_DOUBLE_EQ(e.audioPlaybackRangeEnd01, 1.0);
        }
        EXPECT_FALSE(e.midiPlaybackSnapshotValid);
    }
}

TEST_F(BuildersTest, AnEmptyClipPutsTheHeadAtFrameZero) {
    Layer* layer = AudioLayer(1000);
    layer->clip->length = 0;
    layer->playbackSnapshot.write(Current(*layer, song.transportEpoch.load()));
    const SceneLayerEntry e = makeSceneLayersChanged(&song, 3, 1).layers.at(0);
    ASSERT_TRUE(e.audioPlaybackSnapshotValid);
    EXPECT_DOUBLE_EQ(e.audioPlaybackHeadFrame, 0.0);
}

TEST_F(BuildersTest, MidiViewFromTheLayersViewSnapshot) {
    Layer* layer = cell->add_layer();
    layer->midiClip = new MidiClip();
    layer->midiClip->set_notes({MidiEvent{0x90, 60, 100, 0}}, 960);
    layer->publish_view_snapshot(0.25, 4.0, 0.0, 1.0, 12.0, song.transportEpoch.load(), layer->change_count(),
                                 false);
    const SceneLayerEntry e = makeSceneLayersChanged(&song, 3, 1).layers.at(0);
    EXPECT_TRUE(e.midiPlaybackSnapshotValid);
    EXPECT_DOUBLE_EQ(e.midiPlaybackHeadBeats, 1.0);
    EXPECT_FALSE(e.midiPlaybackLoopEnabled);
    EXPECT_EQ(e.durationSec, 960);
}

TEST_F(BuildersTest, WarpStateOfALayerByPosition) {
    Layer* layer = AudioLayer(1000);
    ASSERT_TRUE(layer->set_warp_markers(true, {WarpMarker{100, 1.0}, WarpMarker{600, 3.0}}));
    layer->Id = 9;
    LayerWarpStateChanged w = makeLayerWarpStateChanged(&song, 3, 1, 0);
    EXPECT_EQ(w.layerId, 9);
    EXPECT_TRUE(w.enabled);
    ASSERT_EQ(w.markers.size(), 2u);
    EXPECT_EQ(w.markers[1].sourceFrame, 600u);
    EXPECT_DOUBLE_EQ(w.markers[1].targetBeat, 3.0);

    for (int position : {1, 5000, -1}) {
        w = makeLayerWarpStateChanged(&song, 3, 1, position);
        EXPECT_EQ(w.layerId, position);
        EXPECT_FALSE(w.enabled);
        EXPECT_TRUE(w.markers.empty());
    }
    EXPECT_EQ(makeLayerWarpStateChanged(nullptr, 3, 1, 0).layerId, 0);
}
