// The track list (insert, delete, park, mappings that follow positions, selection) and scene rows (ids,
// delete, swap for empty cells, copy, layer copies).
#include "audio/session_engine_impl.h"
#include "song/midi_mapping.h"
#include "song_test_fixture.h"

using TrackListTest = SongFixture;
using SceneRowsTest = SongFixture;

namespace {
MidiMapping* MapTo(Song& song, int32_t index, int32_t visible = 0) {
    auto* m = new MidiMapping();
    m->parentTrack = index;
    m->pendingVisibleTrack = visible;
    m->state = 1;
    song.midi_map.push_back(m);
    return m;
}
}  // namespace

TEST_F(TrackListTest, InsertPositionsAndSelection) {
    Track* first = AddTrack(0, 0);
    EXPECT_EQ(song->get_selected_track(), first);
    AddTrack(1, 0);
    EXPECT_EQ(song->get_selected_track(), first);
    Track* extra = song->create_track_object(7, 0, false);
    song->insert_track_at(extra, 7, true);
    EXPECT_EQ(song->tracks.back(), extra);
    Track* front = song->create_track_object(8, 0, false);
    song->insert_track_at(front, 0, true);
    EXPECT_EQ(song->tracks.front(), front);
    EXPECT_EQ(song->TotalTracks, 4);
    EXPECT_EQ(song->get_audio_track_snapshot().size(), 4u);
    EXPECT_EQ(song->find_track(7), extra);
    EXPECT_EQ(song->find_track(42), nullptr);
    EXPECT_EQ(song->get_selected_track_id(), -1);
}

TEST_F(TrackListTest, MappingsFollowInsertions) {
    for (int position : {0, 1, 2, 3}) {
        SCOPED_TRACE(position);
        Song fresh{ProcessSessionEngine()};
        fresh.set_num_scenes(1);
        for (int id = 0; id < 3; ++id) fresh.add_track(id, 0, 0, false);
        MidiMapping* m = MapTo(fresh, 2);
        fresh.insert_track_at(fresh.create_track_object(9, 0, false), position, false);
        EXPECT_EQ(m->parentTrack, position <= 2 ? 3 : 2);
        EXPECT_EQ(m->state, position <= 2 ? 0 : 1);
    }
}

TEST_F(TrackListTest, WaitingMappingBindsToTheNthRegularTrack) {
    MidiMapping* m = MapTo(*song, -1, 2);
    Track* rm = song->create_track_object(50, 0, false);
    rm->set_content_type(kTrackRecordMonitor);
    song->insert_track_at(rm, -1, false);
    AddTrack(0, 0);
    EXPECT_EQ(m->pendingVisibleTrack, 2);
    AddTrack(1, 0);
    EXPECT_EQ(m->pendingVisibleTrack, 0);
    EXPECT_EQ(m->parentTrack, 2);
}

TEST_F(TrackListTest, DeleteParksTheTrackAndMovesMappings) {
    Track* t0 = AddTrack(0, 0);
    Track* t1 = AddTrack(1, 0);
    AddTrack(2, 0);
    MidiMapping* m0 = MapTo(*song, 0);
    MapTo(*song, 1);
    MidiMapping* m2 = MapTo(*song, 2);
    song->selected_track = t1;
    const uint64_t generation = song->midi_map_generation.load();
    std::vector<MidiMapping*> removed;
    song->delete_track(t1, 0, &removed);
    ASSERT_EQ(removed.size(), 1u);
    delete removed[0];
    EXPECT_EQ(m0->parentTrack, 0);
    EXPECT_EQ(m2->parentTrack, 1);
    EXPECT_EQ(song->midi_map_generation.load(), generation + 1);
    EXPECT_EQ(song->TotalTracks, 2);
    EXPECT_EQ(song->get_selected_track(), t0);
    EXPECT_TRUE(song->take_prepared_track(t1));
    delete t1;

    Track* ret = song->create_track_object(1000, 0, false);
    ret->set_content_type(kTrackReturnFx);
    song->insert_track_at(ret, -1, false);
    song->delete_track(ret, 0);
    EXPECT_EQ(song->TotalTracks, 3);
    song->delete_track(nullptr, 0);
}

TEST(SceneIds, NormaliseAndIndex) {
    struct Case {
        const char* text;
        int32_t index;
    };
    for (const Case c :
         {Case{"sc1", 0}, Case{"sc12", 11}, Case{"sc007", 6}, Case{"sc13", -1}, Case{"sc0", -1},
          Case{"sc", -1}, Case{"sc1a", -1}, Case{"SC1", -1}, Case{"s1", -1}}) {
        EXPECT_EQ(SceneIndexFromId(c.text, 12), c.index) << c.text;
    }
    std::string canonical;
    ASSERT_TRUE(NormalizeSceneId("sc007", 12, canonical));
    EXPECT_EQ(canonical, "sc7");
    EXPECT_EQ(MakeSceneId(0), "sc1");
    EXPECT_EQ(MakeSceneId(-1), "");
}

TEST_F(SceneRowsTest, DeleteRowRenumbersCellsTracksChainAndCurrentRow) {
    song->set_num_scenes(5);
    song->SceneNames = {"A", "B", "C", "D", "E"};
    Track* on4 = AddTrack(0, 0);
    Track* on2 = AddTrack(1, 0);
    on4->current_scene = 4;
    on2->current_scene = 2;
    song->currentScene = 4;
    song->sceneChainIds = {"sc1", "sc3", "sc5"};
    SceneShapeRecord snapshot;
    ASSERT_TRUE(song->delete_scene(2, snapshot));
    EXPECT_EQ(song->TotalScenes, 4);
    ASSERT_EQ(on4->scenes.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(on4->scenes[static_cast<size_t>(i)]->id, i);
    EXPECT_EQ(on4->current_scene, 3);
    EXPECT_EQ(on2->current_scene, 1);
    EXPECT_EQ(song->currentScene, 3);
    EXPECT_EQ(song->SceneNames, (std::vector<std::string>{"A", "B", "D", "E"}));
    EXPECT_EQ(song->sceneChainIds, (std::vector<std::string>{"sc1", "sc4"}));
    EXPECT_EQ(snapshot.cells.size(), 2u);
    song->clear_scene_snapshot(snapshot);
}

TEST_F(SceneRowsTest, DeletingAnUnnamedLastRowStillKeepsTheCurrentRowInside) {
    song->SceneNames.clear();  // rows without names
    AddTrack(0, 0);
    song->currentScene = 2;
    song->sceneChainIds = {"sc3", "sc1"};
    SceneShapeRecord snapshot;
    ASSERT_TRUE(song->delete_scene(2, snapshot));
    EXPECT_EQ(song->currentScene, 1);
    EXPECT_EQ(song->sceneChainIds, (std::vector<std::string>{"sc1"}));
    EXPECT_EQ(song->SceneNames.size(), 2u);
    song->clear_scene_snapshot(snapshot);
}

TEST_F(SceneRowsTest, RefusalsLeaveEverythingAlone) {
    Track* t = AddTrack(0, 0);
    SceneShapeRecord snapshot;
    EXPECT_FALSE(song->delete_scene(3, snapshot));
    delete t->scenes.back();
    t->scenes.pop_back();
    EXPECT_FALSE(song->delete_scene(2, snapshot));
    EXPECT_FALSE(song->clear_scene_row(2, snapshot));
    EXPECT_EQ(song->TotalScenes, 3);
    EXPECT_TRUE(snapshot.cells.empty());
    Song one{ProcessSessionEngine()};
    one.set_num_scenes(1);
    EXPECT_FALSE(one.delete_scene(0, snapshot));
}

TEST_F(SceneRowsTest, ClearRowSwapsInEmptyCellsAndCopyRowCopiesLayers) {
    Track* t = AddTrack(0, 0);
    Layer* source = GiveMaterial(t, 0);
    source->Volume = 0.3f;
    source->PlaybackBars.store(2.0);
    t->scenes[0]->StopButtonEnabled.store(false);
    song->copy_scene_contents(0, 1);
    Scene* target = t->scenes[1];
    Layer* copy = nullptr;
    for (Layer* l : target->layers)
        if (!l->free) copy = l;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->clip, source->clip);
    EXPECT_FLOAT_EQ(copy->Volume, 0.3f);
    EXPECT_DOUBLE_EQ(copy->PlaybackBars.load(), 2.0);
    EXPECT_EQ(copy->name, "Layer_" + std::to_string(copy->Id));
    EXPECT_TRUE(target->StopButtonEnabled.load());

    Scene* old = t->scenes[1];
    SceneShapeRecord snapshot;
    ASSERT_TRUE(song->clear_scene_row(1, snapshot));
    EXPECT_NE(t->scenes[1], old);
    EXPECT_EQ(t->scenes[1]->id, 1);
    EXPECT_FALSE(CellHasMaterial(t->scenes[1]));
    ASSERT_EQ(snapshot.cells.size(), 1u);
    EXPECT_EQ(snapshot.cells[0], old);
    song->clear_scene_snapshot(snapshot);
    EXPECT_EQ(snapshot.index, -1);
    EXPECT_EQ(song->find_scene(0, 2), t->scenes[2]);
    EXPECT_EQ(song->find_layer(0, 0, source->Id), source);
}

TEST_F(SceneRowsTest, PublicationSuspensionHoldsTheGeneration) {
    Song* slot = nullptr;
    Song::begin_scene_state_publish_suspension(&slot, song.get());
    const uint64_t generation = song->get_scene_state_generation();
    song->publish_scene_state_();
    EXPECT_EQ(song->get_scene_state_generation(), generation);
    Song::end_scene_state_publish_suspension(&slot);
    song->publish_scene_state_();
    EXPECT_EQ(song->get_scene_state_generation(), generation + 1);
}
