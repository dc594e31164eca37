// Scene: slot hand-out from the pre-built pool, layer ids, the undo list and redo, recycling, mute and
// solo rules, the mute/solo undo snapshot, the pool swap, lookups by id, and that the core thread's
// slot operations allocate nothing.
#include "tracks/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/alloc_counter.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/track.h"

namespace {

class SceneTest : public ::testing::Test {
protected:
    SceneTest() { Build(0); }

    // A track of the Song (which owns it) with one cell.
    void Build(int quantize_mode) {
        if (track != nullptr) {
            song.tracks.erase(std::find(song.tracks.begin(), song.tracks.end(), track));
            delete track;
        }
        track = new Track(7, 1, quantize_mode);
        track->song = &song;
        song.tracks.push_back(track);
        scene = track->scenes[0];
        scene->song = &song;
    }

    // A clip of the pool with `frames` mono frames.
    AudioClip* PoolClip(int frames) {
        AudioClip* clip = song.create_audio_clip_from_buffer(
            std::vector<float>(static_cast<size_t>(frames), 0.5f), 1, frames, 44100, -1);
        return clip;
    }

    Layer* FromPool(int frames = 100) { return scene->add_layer_from_pool(PoolClip(frames)->id); }

    // A used layer with MIDI material, so that it counts as restorable without the clip pool.
    Layer* MidiLayer() {
        Layer* layer = scene->add_layer();
        layer->midiClip = new MidiClip();
        layer->midiClip->set_notes({MidiEvent{0x90, 60, 100, 0}, MidiEvent{0x80, 60, 0, 10}}, 100);
        layer->active = 1;
        return layer;
    }

    Song song{ProcessSessionEngine()};
    Track* track = nullptr;
    Scene* scene = nullptr;
};

// Builds every slot of the cell's pool, for tests that address slots by their position.
void BuildWholePool(Scene& scene) {
    while (scene.build_free_slot() != nullptr) {
    }
}

size_t Position(const Scene& scene, const Layer* layer) {
    return static_cast<size_t>(std::find(scene.layers.begin(), scene.layers.end(), layer) -
                               scene.layers.begin());
}

}  // namespace

TEST_F(SceneTest, HandsOutTheFirstFreeSlotThatIsNotHeld) {
    ASSERT_EQ(scene->slot_count(), 256u);
    scene->layers[0]->held = 1;
    scene->StopButtonEnabled = false;
    Layer* a = scene->add_layer();
    ASSERT_EQ(a, scene->layers[1]);
    EXPECT_EQ(a->Id, 0);
    EXPECT_EQ(a->name, "Layer_0");
    EXPECT_FALSE(a->free);
    EXPECT_FALSE(a->active);
    EXPECT_TRUE(scene->StopButtonEnabled.load());

    Layer* b = FromPool(100);
    ASSERT_EQ(b, scene->layers[2]);
    EXPECT_EQ(b->Id, 1);
    EXPECT_TRUE(b->active);
    EXPECT_FLOAT_EQ(b->Volume, 0.7f);
    EXPECT_FLOAT_EQ(b->EndPoint, 99.0f);
    EXPECT_EQ(scene->add_layer_from_pool(12345), nullptr) << "no such clip in the pool";
}

TEST_F(SceneTest, NoFreeSlotGivesNull) {
    Scene bare;
    bare.owner_track = track;
    bare.ensure_preallocated_layers(2);
    EXPECT_NE(bare.add_layer(), nullptr);
    EXPECT_NE(bare.add_layer(), nullptr);
    EXPECT_EQ(bare.add_layer(), nullptr);

    Build(1);
    BuildWholePool(*scene);
    ASSERT_EQ(scene->layers.size(), 128u);
    for (Layer* layer : scene->layers) layer->free = 0;
    EXPECT_EQ(scene->start_recording_new_layer(), nullptr);
}

TEST_F(SceneTest, RecordingGrowsThePoolToTheModesCapacity) {
    const struct {
        int mode;
        size_t slots;
    } cases[] = {{0, 256}, {1, 128}, {2, 128}, {3, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Build(c.mode);
        Layer* layer = scene->start_recording_new_layer();
        ASSERT_NE(layer, nullptr);
        EXPECT_GE(scene->slot_count(), c.slots);
        EXPECT_TRUE(layer->recording);
        ASSERT_NE(layer->clip, nullptr) << "an audio track records into a new pool clip";
        EXPECT_NE(std::find(song.audio_clip_pool.begin(), song.audio_clip_pool.end(), layer->clip),
                  song.audio_clip_pool.end());
        EXPECT_EQ(layer->clip->name.rfind("Track 7_0_", 0), 0u) << layer->clip->name;
    }
    Scene orphan;
    EXPECT_THROW(orphan.start_recording_new_layer(), std::runtime_error);
}

TEST_F(SceneTest, MidiTracksRecordIntoAFreshMidiClip) {
    track->set_content_type(kTrackMidi);
    Layer* layer = scene->start_recording_new_layer();
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->clip, nullptr);
    EXPECT_NE(layer->midiClip, nullptr);
}

TEST_F(SceneTest, DiscardedLayersKeepTheirIds) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(scene->start_recording_new_layer()->Id, i);
    scene->discard_layer(scene->find_layer(2), true);
    EXPECT_EQ(scene->start_recording_new_layer()->Id, 3);
}

TEST_F(SceneTest, RecordingAfterUndoEndsTheRedoHistory) {
    Layer* layer = FromPool();
    scene->discard_layer(layer, true);
    EXPECT_TRUE(layer->free);
    EXPECT_NE(layer->clip, nullptr) << "discarding keeps the material";
    ASSERT_NE(scene->start_recording_new_layer(), nullptr);
    EXPECT_TRUE(scene->discarded.empty());
    EXPECT_FALSE(scene->restore_last_discarded_layer());
}

TEST_F(SceneTest, RedoWaitsWhileTheClipIsOutOfThePool) {
    Layer* layer = FromPool();
    AudioClip* clip = layer->clip;
    scene->discard_layer(layer, true);
    auto& pool = song.audio_clip_pool;
    pool.erase(std::find(pool.begin(), pool.end(), clip));

    EXPECT_FALSE(scene->restore_last_discarded_layer());
    EXPECT_EQ(scene->discarded.size(), 1u) << "the entry stays for a later redo";
    pool.push_back(clip);
    EXPECT_TRUE(scene->restore_last_discarded_layer());
    EXPECT_FALSE(layer->free);
    EXPECT_TRUE(layer->active);
    EXPECT_TRUE(scene->discarded.empty());
}

TEST_F(SceneTest, RedoOfAReusedSlotDropsTheEntry) {
    Layer* layer = MidiLayer();
    scene->discard_layer(layer, true);
    scene->discard_layer(layer, true);
    EXPECT_EQ(scene->discarded.size(), 1u) << "listed once";
    layer->free = 0;
    EXPECT_FALSE(scene->restore_last_discarded_layer());
    EXPECT_TRUE(scene->discarded.empty());
}

TEST_F(SceneTest, ClearingFreesTheSlotAndForgetsItsUndo) {
    Layer* a = MidiLayer();
    Layer* b = FromPool();
    scene->discard_layer(a, true);
    scene->clear_layer(a);
    EXPECT_TRUE(scene->discarded.empty());
    EXPECT_EQ(a->midiClip, nullptr);
    scene->discard_layer(b, true);
    scene->clear_all_layers();
    EXPECT_TRUE(scene->discarded.empty());
    EXPECT_TRUE(b->free);
    EXPECT_EQ(b->clip, nullptr);
}

TEST_F(SceneTest, FadedLayersAreRetiredAndRecycledInModeThree) {
    Build(3);
    Layer* faded = FromPool();
    Layer* alive = FromPool();
    faded->feedbackGain = 0.00005f;
    const std::vector<Layer*> list{faded, alive, nullptr};
    EXPECT_TRUE(scene->retire_faded_layers(list));
    EXPECT_TRUE(faded->free);
    EXPECT_EQ(faded->clip, nullptr);
    EXPECT_FALSE(alive->free);
    EXPECT_EQ(scene->recycle_list, std::vector<Layer*>{faded});
    EXPECT_FALSE(scene->retire_faded_layers(list)) << "nothing left to retire";

    // The recycled slot is handed out before the first free slot of the pool.
    Layer* take = scene->start_recording_new_layer();
    EXPECT_EQ(take, faded);
    EXPECT_TRUE(scene->recycle_list.empty());
    EXPECT_EQ(scene->recycle_cursor, 0u);
}

TEST_F(SceneTest, SoloMutesTheOthersAndRestoresTheirMutes) {
    Layer* a = MidiLayer();
    Layer* b = MidiLayer();
    Layer* c = MidiLayer();
    c->Mute = 1;
    scene->solo_layer(a);
    EXPECT_EQ((std::vector<int>{a->Mute, b->Mute, c->Mute}), (std::vector<int>{0, 1, 1}));
    EXPECT_TRUE(scene->solo_active);

    // Unmuting a layer inside the solo makes it join the solo.
    scene->mute_layer(b);
    EXPECT_TRUE(b->Solo);
    EXPECT_EQ((std::vector<int>{a->Mute, b->Mute, c->Mute}), (std::vector<int>{0, 0, 1}));
    scene->solo_layer(b);
    scene->solo_layer(a);
    EXPECT_FALSE(scene->solo_active);
    EXPECT_EQ((std::vector<int>{a->Mute, b->Mute, c->Mute}), (std::vector<int>{0, 0, 1}))
        << "saved mutes back";

    scene->solo_layer(a);
    scene->mute_layer(a);
    EXPECT_TRUE(a->Mute);
    EXPECT_FALSE(a->Solo) << "muting a soloed layer ends its solo";
}

TEST_F(SceneTest, MuteAndSoloPublishTheCellsLayers) {
    CreateUiBusQueues();
    Layer* layer = FromPool();
    scene->mute_layer(layer);
    UiEvent evt;
    ASSERT_TRUE(TryPopUiEvent(evt));
    const SceneLayersChanged* changed = evt.get_if<30>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->trackId, 7);
    EXPECT_EQ(changed->sceneIndex, 0);
    ASSERT_EQ(changed->layers.size(), 1u);
    EXPECT_TRUE(changed->layers[0].mute);
    evt.reset();
    DestroyUiBusQueues();
}

TEST_F(SceneTest, MuteSoloSnapshotRoundTrips) {
    Layer* only = scene->add_layer();
    only->Id = 5;
    only->Mute = 1;
    EXPECT_EQ(scene->capture_layer_mute_solo(), std::vector<uint64_t>{5 | (uint64_t{1} << 32)});

    Layer* other = MidiLayer();
    scene->solo_layer(other);
    const std::vector<uint64_t> snapshot = scene->capture_layer_mute_solo();
    scene->solo_layer(other);
    only->Mute = 0;
    ASSERT_FALSE(scene->solo_active);

    scene->restore_layer_mute_solo(snapshot);
    EXPECT_TRUE(scene->solo_active);
    EXPECT_TRUE(other->Solo);
    EXPECT_TRUE(only->Mute);
    // The saved mute came back too: ending the solo restores the muted state from before it.
    scene->solo_layer(other);
    EXPECT_TRUE(only->Mute);
    EXPECT_FALSE(other->Mute);
}

// A stale id must not reach whatever layer happens to sit at that slot position.
TEST_F(SceneTest, LookupByIdNeverFallsBackToAnotherLayer) {
    Layer* first = scene->add_layer();
    Layer* second = scene->add_layer();
    first->Id = 10;
    second->Id = 11;
    EXPECT_EQ(scene->find_layer(11), second);
    EXPECT_EQ(scene->find_layer(1), nullptr);
    EXPECT_EQ(scene->find_layer(-1), nullptr) << "free slots carry -1 but are not a layer to find";
    EXPECT_EQ(scene->find_layer_or_slot(1), nullptr) << "a position never reaches a layer with an id of its own";
    second->Id = -1;
    EXPECT_EQ(scene->find_layer_or_slot(1), second) << "a layer without an id is still named by its position";
    second->Id = 11;
    EXPECT_EQ(scene->find_layer_or_slot(11), second);
    EXPECT_EQ(scene->find_layer_or_slot(100000), nullptr);

    // An undo snapshot that names a layer since replaced leaves the layer now at that position alone.
    scene->restore_layer_mute_solo({1 | (uint64_t{1} << 32) | (uint64_t{1} << 40)});
    EXPECT_FALSE(second->Mute);
    EXPECT_FALSE(second->Solo);
}

TEST_F(SceneTest, SwapAdoptsTheLargerPoolAndKeepsItsOwnLayers) {
    Build(1);
    ASSERT_EQ(scene->slot_count(), 128u);
    Layer* mine = FromPool();
    // More built slots here than in the larger pool, so that some of them move into its vector.
    for (int i = 0; i < 6; ++i) ASSERT_NE(scene->build_free_slot(), nullptr);
    const std::vector<Layer*> old = scene->layers;

    Track other_track(8, 0, 3);
    Scene other;
    other.owner_track = &other_track;
    other.ensure_preallocated_layers(512);
    ASSERT_EQ(other.layers.size(), Scene::kReadySlots) << "only the ready slots are built";
    for (size_t i = 0; i < old.size(); ++i) ASSERT_NE(other.build_free_slot(), nullptr);
    const std::vector<Layer*> others = other.layers;

    EXPECT_FALSE(scene->swap_layers(nullptr, 512));
    EXPECT_FALSE(scene->swap_layers(&other, 0));
    EXPECT_TRUE(scene->swap_layers(&other, 512));
    EXPECT_EQ(scene->slot_count(), 512u);
    ASSERT_EQ(scene->layers.size(), others.size());
    EXPECT_GE(scene->layers.capacity(), 512u) << "room for the whole larger pool";
    EXPECT_TRUE(std::equal(old.begin(), old.end(), scene->layers.begin()));
    EXPECT_EQ(scene->layers[Position(*scene, mine)], mine);
    for (size_t i = old.size(); i < others.size(); ++i) {
        const Layer* adopted = scene->layers[i];
        ASSERT_EQ(adopted, others[i]);
        EXPECT_EQ(adopted->track, track);
        EXPECT_EQ(adopted->scene, scene);
        EXPECT_EQ(adopted->Id, -1);
        EXPECT_TRUE(adopted->free);
    }
    ASSERT_EQ(other.layers.size(), old.size());
    EXPECT_TRUE(std::equal(other.layers.begin(), other.layers.end(), others.begin()));
    EXPECT_TRUE(scene->swap_layers(&other, 256)) << "already large enough";

    // The rest of the larger pool is built as hand-outs need it, at the places it always had.
    Layer* last = scene->add_layer_at(511);
    ASSERT_EQ(scene->layers.size(), 512u);
    EXPECT_EQ(last, scene->layers.back());
    EXPECT_EQ(scene->build_free_slot(), nullptr) << "the pool is built whole";

    Scene small;
    small.owner_track = &other_track;
    small.ensure_preallocated_layers(4);
    EXPECT_FALSE(scene->swap_layers(&small, 1024));
}

// Hand-out, undo and redo, clearing, retiring, mute, solo, their undo restore and the pool swap run on
// the core thread while audio runs: once the pool is built they allocate nothing. (Without a Song the
// cell's publication carries no layer list; building that list is the event's own cost.)
TEST(SceneRealTime, SlotOperationsAllocateNothing) {
    Track track(3, 0, 3);
    Scene scene;
    scene.owner_track = &track;
    scene.ensure_preallocated_layers(16);
    Scene grown;
    grown.owner_track = &track;
    grown.ensure_preallocated_layers(64);
    AudioClip faded_clip(1);
    Layer* used[6] = {};
    for (Layer*& layer : used) {
        layer = scene.add_layer();
        layer->midiClip = new MidiClip();
        layer->midiClip->set_notes({MidiEvent{0x90, 64, 90, 0}}, 480);
        layer->active = 1;
    }
    used[4]->clip = &faded_clip;
    used[4]->feedbackGain = 0.0f;
    const std::vector<Layer*> faded{used[4]};
    const std::vector<uint64_t> snapshot{0 | (uint64_t{1} << 40), 1 | (uint64_t{1} << 32)};
    // What the core thread does between blocks after hand-outs: the ready slots are built again.
    ASSERT_TRUE(scene.wants_top_up());
    EXPECT_TRUE(scene.top_up_ready_slots());
    EXPECT_FALSE(scene.wants_top_up());

    AllocationScope scope;
    EXPECT_NE(scene.add_layer(), nullptr);
    EXPECT_NE(scene.add_layer(), nullptr);
    scene.solo_layer(used[0]);
    scene.mute_layer(used[1]);
    scene.mute_layer(used[2]);
    scene.solo_layer(used[0]);
    scene.discard_layer(used[3], true);
    EXPECT_TRUE(scene.restore_last_discarded_layer());
    scene.discard_layer(used[2], true);
    scene.clear_layer(used[2]);
    EXPECT_TRUE(scene.retire_faded_layers(faded));
    scene.restore_layer_mute_solo(snapshot);
    EXPECT_EQ(scene.find_layer(3), used[3]);
    EXPECT_TRUE(scene.swap_layers(&grown, 64));
    EXPECT_EQ(scope.count(), 0u);
}

// An idle cell holds only the few slots built ahead, however large its pool; every hand-out takes a
// built slot without allocating, and the top-up between blocks builds the next ones in pool order,
// until the whole pool is in use.
TEST(SceneRealTime, ReadySlotsAreBuiltAheadAndToppedUpBetweenBlocks) {
    Track track(3, 1, 0);
    Scene& scene = *track.scenes[0];
    ASSERT_EQ(scene.slot_count(), 256u);
    EXPECT_EQ(scene.layers.size(), Scene::kReadySlots);
    EXPECT_GE(scene.layers.capacity(), 256u) << "room for the whole pool, reserved ahead";
    EXPECT_FALSE(track.layer_slots_wanted);

    std::vector<Layer*> handed;
    handed.reserve(256);
    while (handed.size() < 256) {
        {
            AllocationScope scope;
            for (size_t i = 0; i < Scene::kReadySlots && handed.size() < 256; ++i) {
                Layer* layer = scene.add_layer();
                ASSERT_NE(layer, nullptr) << handed.size();
                handed.push_back(layer);
            }
            ASSERT_EQ(scope.count(), 0u) << "after " << handed.size() << " hand-outs";
        }
        ASSERT_TRUE(track.layer_slots_wanted || handed.size() == 256);
        track.top_up_layer_slots();
        EXPECT_FALSE(track.layer_slots_wanted);
        EXPECT_FALSE(scene.wants_top_up());
    }
    EXPECT_EQ(scene.add_layer(), nullptr) << "the pool keeps its size";
    ASSERT_EQ(scene.layers.size(), 256u);
    for (size_t i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(scene.layers[i], handed[i]) << "slot " << i;
        EXPECT_EQ(handed[i]->Id, static_cast<int>(i));
    }
}

// A track that a Song builds gives each cell one free slot at once and leaves the rest of the ready
// slots to the core thread, so that a large session reaches the page sooner. The Song hears of it once
// the track is its own, and a bounded top-up builds no more than it is allowed, keeps asking while a
// cell is short, and ends with every cell holding its ready slots.
TEST(SceneRealTime, ASongsNewTrackBuildsOneSlotPerCellAndTheRestInBoundedSteps) {
    Song song{ProcessSessionEngine()};
    song.TotalScenes = 3;
    song.layer_slots_wanted.store(false);
    Track* track = song.add_track(7, 0, 0, false);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->scenes.size(), 3u);
    for (Scene* cell : track->scenes) {
        EXPECT_EQ(cell->layers.size(), Scene::kReadySlotsAtCreation);
        EXPECT_EQ(cell->slot_count(), 256u);
        EXPECT_TRUE(cell->wants_top_up());
    }
    EXPECT_TRUE(track->layer_slots_wanted);
    EXPECT_TRUE(song.layer_slots_wanted.load()) << "the core thread would never hear of the cells";

    const size_t missing = 3 * (Scene::kReadySlots - Scene::kReadySlotsAtCreation);
    size_t built = 0;
    for (int step = 0; step < 100 && track->layer_slots_wanted; ++step) {
        const size_t now = track->top_up_layer_slots(2);
        EXPECT_LE(now, 2u);
        built += now;
        if (built < missing) EXPECT_TRUE(track->layer_slots_wanted) << "after " << built;
    }
    EXPECT_EQ(built, missing);
    EXPECT_FALSE(track->layer_slots_wanted);
    for (Scene* cell : track->scenes) {
        EXPECT_EQ(cell->layers.size(), Scene::kReadySlots);
        EXPECT_FALSE(cell->wants_top_up());
        AllocationScope scope;
        for (size_t i = 0; i < Scene::kReadySlots; ++i) EXPECT_NE(cell->add_layer(), nullptr);
        EXPECT_EQ(scope.count(), 0u) << "a hand-out of a ready slot allocated";
    }
}

// The block routine walks a cell through its slot map: it must name exactly the slots in use or
// recording, in slot order, however their flags were set and after the pool was swapped.
TEST(SceneSlotMap, BusySlotsFollowTheFlags) {
    Track track(3, 0, 0);
    Scene scene;
    scene.owner_track = &track;
    scene.ensure_preallocated_layers(20);
    BuildWholePool(scene);
    auto busy = [](const Scene& cell) {
        std::vector<Layer*> visited;
        cell.for_each_busy_slot([&](Layer* layer) { visited.push_back(layer); });
        return visited;
    };
    EXPECT_TRUE(busy(scene).empty());

    Layer* first = scene.add_layer();
    scene.layers[9]->free = 0;        // written directly, as the clip import does
    scene.layers[17]->recording = 1;  // a free slot that still records
    Layer* second = scene.add_layer();
    EXPECT_EQ(busy(scene), (std::vector<Layer*>{first, second, scene.layers[9], scene.layers[17]}));

    scene.discard_layer(second, false);
    scene.layers[17]->recording = 0;
    scene.layers[9]->free = scene.layers[0]->free;  // copied from another slot's flag
    EXPECT_EQ(busy(scene), (std::vector<Layer*>{first, scene.layers[9]}));
    scene.clear_layer(scene.layers[9]);
    EXPECT_EQ(busy(scene), (std::vector<Layer*>{first}));

    Scene larger;
    larger.owner_track = &track;
    larger.ensure_preallocated_layers(40);
    BuildWholePool(larger);
    larger.layers[30]->free = 0;
    ASSERT_TRUE(scene.swap_layers(&larger, 40));
    EXPECT_EQ(busy(scene), (std::vector<Layer*>{first}));
    scene.layers[35]->free = 0;
    EXPECT_EQ(busy(scene), (std::vector<Layer*>{first, scene.layers[35]}));
    EXPECT_TRUE(busy(larger).empty()) << "the other cell keeps no busy slot of this one";

    // A layer built outside the pool (a copy into a full cell) is a slot like the others.
    auto* extra = new Layer(&track, &scene);
    extra->free = 0;
    scene.append_slot(extra);
    EXPECT_EQ(busy(scene), (std::vector<Layer*>{first, scene.layers[35], extra}));
}
