// Session structure: track numbering and naming by class, moving tracks and rows, row names, the
// purge of parked tracks, the selection, the settings refresh clamps, and undo restoration of
// deleted rows, cleared rows and deleted tracks with their mappings.
#include "song/session_structure.h"

#include <gtest/gtest.h>

#include "audio/session_engine_impl.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/midi_mapping.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Exercises the structural edits of a Song directly, without the project entry services. Each test
// builds a small session through Add, applies one kind of edit, and checks that track ids, names,
// rows, mappings and the selection still agree. The undo tests work in pairs: a delete or clear
// moves cells into a SceneShapeRecord, or takes a track out of the list, and the matching restore
// puts the same objects back. Pointer comparisons therefore matter, since an equal copy would not
// be enough.
class Structure : public ::testing::Test {
protected:
    void SetUp() override { CreateUiBusQueues(); }
    void TearDown() override {
        PublishPreferencesSnapshot(SongSettings{});
        DestroyUiBusQueues();
    }
    // Without a name the track keeps the one add_track gave it. The type is set afterwards because
    // add_track does not take it here.
    Track* Add(int id, int type = kTrackAudio, const char* name = nullptr) {
        Track* t = song.add_track(id, 0, 0, false);
        t->set_content_type(type);
        if (name != nullptr) t->set_name(name);
        return t;
    }
    Song song{ProcessSessionEngine()};
};

TEST_F(Structure, RenumberingFollowsEachTrackClass) {
    song.set_num_scenes(1);
    Add(0, kTrackAudio, "Track 1");
    Track* rm = Add(1, kTrackRecordMonitor, "RM Track 1");
    Track* user = Add(2, kTrackAudio, "Drums");
    Track* ret = Add(1000, kTrackReturnFx, "Return FX1");
    Track* gone = song.tracks.front();
    // Removes the track by hand instead of through delete_track, so ids 1 and 2 are left with a
    // gap that only the renumbering below can close.
    song.tracks.erase(song.tracks.begin());
    delete gone;

    RenumberTracksByClass(song);
    // Regular ids run on across audio and record monitor tracks, here 0 and 1, while return tracks
    // count from 1000. The default name "RM Track 1" still fits the first record monitor, and the
    // chosen name "Drums" survives the id change from 2 to 1.
    EXPECT_EQ(rm->id, 0);
    EXPECT_EQ(rm->get_name(), "RM Track 1");
    EXPECT_EQ(user->id, 1);
    EXPECT_EQ(user->get_name(), "Drums");
    EXPECT_EQ(ret->id, 1000);
    EXPECT_EQ(ret->get_name(), "Return FX1");
    EXPECT_EQ(song.get_audio_track_snapshot().size(), 3u);
}

TEST_F(Structure, MovingTracksRenumbersAndNeverPassesTheReturns) {
    song.set_num_scenes(1);
    Track* a = Add(0, kTrackAudio, "Track 1");
    Track* b = Add(1, kTrackAudio, "Track 2");
    Track* c = Add(2);
    Add(1000, kTrackReturnFx);
    auto* mapping = new MidiMapping();
    // Points at track b by its id, so the mapping has to follow when b moves from 1 to 0.
    mapping->parentTrack = 1;
    mapping->state = 1;
    song.midi_map.push_back(mapping);
    const uint64_t generation = song.midi_map_generation.load();

    song.move_track(1, 0);
    EXPECT_EQ(song.tracks[0], b);
    EXPECT_EQ(b->id, 0);
    EXPECT_EQ(b->get_name(), "Track 1");
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->get_name(), "Track 2");
    EXPECT_EQ(mapping->parentTrack, 0);
    // A moved mapping also has its state reset, and the generation rises by exactly one for the
    // move.
    EXPECT_EQ(mapping->state, 0);
    EXPECT_EQ(song.midi_map_generation.load(), generation + 1);

    // The order b, a, c, return becomes a, c, b, return.
    song.move_track(0, 3);  // onto the return track: lands at the last regular position
    EXPECT_EQ(song.tracks[2], b);
    EXPECT_EQ(song.tracks[1], c);
    song.move_track(3, 0);  // a return track never moves
    EXPECT_TRUE(song.tracks[3]->is_return_track());
}

TEST_F(Structure, MovingRowsCarriesCurrentSceneAndNames) {
    struct Case {
        int from, to, current, expected;
    };
    // Moving row 0 to 2 turns A B C into B C A, so current row 1 becomes 0 and current row 0
    // becomes 2. Moving 2 to 0 gives C A B, which pushes current row 1 to 2. The last case moves a
    // row onto itself and changes nothing.
    for (const Case& c : {Case{0, 2, 1, 0}, Case{0, 2, 0, 2}, Case{2, 0, 1, 2}, Case{1, 1, 1, 1}}) {
        Song s{ProcessSessionEngine()};
        s.set_num_scenes(3);
        Track* t = s.add_track(0, 0, 0, false);
        s.SceneNames = {"A", "B", "C"};
        s.currentScene = c.current;
        // The current row is kept in three places, the song, its mirror and each track; the test
        // sets them alike and expects them to stay alike.
        s.current_scene_mirror.store(c.current);
        t->current_scene = c.current;
        Scene* moved = t->scenes[c.from];
        s.move_scene(c.from, c.to);
        EXPECT_EQ(s.currentScene, c.expected);
        EXPECT_EQ(s.current_scene_mirror.load(), c.expected);
        EXPECT_EQ(t->current_scene, c.expected);
        EXPECT_EQ(t->scenes[c.to], moved);
        if (c.from == 0 && c.to == 2) {
            EXPECT_EQ(s.SceneNames, (std::vector<std::string>{"B", "C", "A"}));
        }
    }
    // Names shorter than the rows stay where they are while the cells move.
    Song s{ProcessSessionEngine()};
    s.set_num_scenes(3);
    Track* t = s.add_track(0, 0, 0, false);
    s.SceneNames = {"A"};
    Scene* first = t->scenes[0];
    s.move_scene(0, 1);
    EXPECT_EQ(t->scenes[1], first);
    EXPECT_EQ(s.SceneNames, std::vector<std::string>{"A"});
}

TEST_F(Structure, RowNames) {
    song.set_num_scenes(3);
    // Four names for three rows: the surplus one is cut off and the empty one is filled with the
    // default for its position, "Scene 2".
    song.SceneNames = {"Intro", "", "x", "surplus"};
    FitSceneNamesToRows(song);
    EXPECT_EQ(song.SceneNames, (std::vector<std::string>{"Intro", "Scene 2", "x"}));
    // An empty name and the indexes 3 and -1 are ignored, leaving the list as it was.
    song.set_scene_name(1, "");
    song.set_scene_name(3, "Out of range");
    song.set_scene_name(-1, "Negative");
    EXPECT_EQ(song.SceneNames, (std::vector<std::string>{"Intro", "Scene 2", "x"}));
    song.set_scene_name(2, "Outro");
    EXPECT_EQ(song.SceneNames[2], "Outro");
}

TEST_F(Structure, PurgeDestroysParkedTracksWhileAudioIsQuiet) {
    song.set_num_scenes(1);
    song.prepared_tracks.push_back(new Track(5, 1, 0));
    // The list may contain null entries, which the purge has to get past.
    song.prepared_tracks.push_back(nullptr);
    song.purge_prepared_tracks();
    EXPECT_TRUE(song.prepared_tracks.empty());
}

TEST_F(Structure, SelectionAndClampedSettings) {
    song.set_num_scenes(1);
    Track* a = Add(0);
    Track* b = Add(1);
    SelectListedTrack(song, b, true);
    EXPECT_TRUE(b->selected);
    EXPECT_FALSE(a->selected);
    EXPECT_EQ(song.selected_track, b);
    // Never added to the song. Selecting it clears the flags of the listed tracks but leaves
    // selected_track on b, so the song does not point at a track it does not list.
    Track stranger(9, 1, 0);
    SelectListedTrack(song, &stranger, true);
    EXPECT_FALSE(b->selected);
    EXPECT_EQ(song.selected_track, b);

    song.set_q_random_layer_save_policy(7);
    song.set_q_random_layer_save_feedback_threshold_percent(-4);
    EXPECT_EQ(song.QRandomLayerSavePolicy, 2);
    EXPECT_EQ(song.QRandomLayerSaveFeedbackThresholdPercent, 0);

    struct Case {
        int32_t channel, root, expected_channel, expected_root;
    };
    // The two settings treat bad values differently. A channel outside 0 to 15 becomes -1, so 16
    // does not turn into 15, whereas the root is clamped to the nearest end of 0 to 127.
    for (const Case& c : {Case{16, 200, -1, 127}, Case{-3, -5, -1, 0}, Case{15, 60, 15, 60}}) {
        SongSettings s;
        s.bpmNoteChannel = c.channel;
        s.bpmNoteRoot = c.root;
        PublishPreferencesSnapshot(s);
        song.refresh_song_settings();
        EXPECT_EQ(song.bpmNoteChannel, c.expected_channel);
        EXPECT_EQ(song.bpmNoteRoot, c.expected_root);
    }
}

TEST_F(Structure, RowCountPreferenceWaitsForTheNextSessionAndIsBounded) {
    SongSettings s;
    s.totalScenes = 1 << 30;
    PublishPreferencesSnapshot(s);
    song.refresh_song_settings();
    // While the session is still empty the preference is taken over at once, cut to the maximum.
    EXPECT_EQ(song.TotalScenes, kMaxSessionScenes);
    song.set_num_scenes(2);
    Add(0);
    s.totalScenes = 9;
    PublishPreferencesSnapshot(s);
    song.refresh_song_settings();
    // Once the session has rows and a track, a refresh leaves the count at 2 despite the
    // preference of 9, since applying it would change the rows under existing cells.
    EXPECT_EQ(song.TotalScenes, 2);
}

TEST_F(Structure, ReturnLevelsAllZeroBecomeUnity) {
    SongSettings s;
    s.masterReturnFx1 = s.masterReturnFx2 = s.masterReturnFx3 = s.masterReturnFx4 = 0.0f;
    PublishPreferencesSnapshot(s);
    song.refresh_song_settings();
    // Read from the published snapshot, not from the song: the refresh publishes the corrected
    // levels itself.
    EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterReturnFx3, 1.0f);
    s.masterReturnFx1 = 0.5f;
    PublishPreferencesSnapshot(s);
    song.refresh_song_settings();
    EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterReturnFx1, 0.5f);
    // A single level above zero is enough for the others to keep their zeros; only all four at
    // zero are replaced by 1.0.
    EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterReturnFx2, 0.0f);
}

TEST_F(Structure, ProjectPathUpdateCommitsOnce) {
    {
        ScopedProjectPathUpdate update(&song, "/p/a.qvp", "/p", "a.qvp", "a", "/p/a_files", "a_files");
        // Constructing the update changes nothing; the values reach the song on commit.
        EXPECT_EQ(song.project_file_path, "");
        update.commit();
        EXPECT_EQ(song.project_file_path, "/p/a.qvp");
        // Changed after the commit, so a second write from the destructor at the closing brace
        // would show up as the old name "a".
        song.SongName = "renamed meanwhile";
    }
    EXPECT_EQ(song.SongName, "renamed meanwhile");
}

// Undo restoration.

TEST_F(Structure, DeletedRowComesBackWithCellsNamesChainAndCurrentScene) {
    song.set_num_scenes(5);
    Track* t = Add(0);
    FitSceneNamesToRows(song);
    song.SceneNames[2] = "Bridge";
    song.set_scene_chain_ids({"sc1", "sc3", "sc5"});
    // The current row lies behind the deleted row 2, so the deletion shifts it and the restore has
    // to shift it back to 3.
    song.currentScene = 3;
    t->current_scene = 3;
    Scene* cell = t->scenes[2];

    SceneShapeRecord record;
    ASSERT_TRUE(song.delete_scene(2, record));
    ASSERT_EQ(song.TotalScenes, 4);
    ASSERT_TRUE(song.restore_deleted_scene(record));
    EXPECT_EQ(song.TotalScenes, 5);
    EXPECT_EQ(t->scenes.size(), 5u);
    EXPECT_EQ(t->scenes[2], cell);
    EXPECT_EQ(cell->id, 2);
    EXPECT_EQ(song.SceneNames[2], "Bridge");
    EXPECT_EQ(song.sceneChainIds, (std::vector<std::string>{"sc1", "sc3", "sc5"}));
    EXPECT_EQ(song.currentScene, 3);
    EXPECT_EQ(t->current_scene, 3);
    // The cells belong to the tracks again. Leaving their pointers in the record would give them
    // two owners.
    EXPECT_TRUE(record.cells.empty());
}

TEST_F(Structure, RowRecordForOtherTracksIsRefusedAndKept) {
    song.set_num_scenes(3);
    Add(0);
    SceneShapeRecord record;
    ASSERT_TRUE(song.delete_scene(1, record));
    // The record holds one cell for the single track present at deletion; with two tracks the
    // cells no longer match, so the restore is refused.
    Add(1);
    EXPECT_FALSE(song.restore_deleted_scene(record));
    ASSERT_EQ(record.cells.size(), 1u);
    EXPECT_NE(record.cells[0], nullptr);
    // After the refusal the record still holds its cell, so the test hands it over for disposal.
    song.clear_scene_snapshot(record);
}

TEST_F(Structure, ClearedRowCellsComeBack) {
    song.set_num_scenes(2);
    Track* t = Add(0);
    Scene* cell = t->scenes[1];
    SceneShapeRecord record;
    // Clearing takes the cells out but keeps the row, so the count is 2 throughout, unlike with
    // delete_scene.
    ASSERT_TRUE(song.clear_scene_row(1, record));
    ASSERT_TRUE(song.restore_scene_row(record));
    EXPECT_EQ(t->scenes[1], cell);
    EXPECT_EQ(song.TotalScenes, 2);
}

TEST_F(Structure, DeletedTrackComesBackWithItsMappings) {
    song.set_num_scenes(1);
    Add(0);
    Track* b = Add(1);
    Add(2);
    song.selectTrack = true;
    std::vector<MidiMapping*> removed;
    removed.push_back(new MidiMapping());
    removed.push_back(new MidiMapping());
    removed[0]->state = 1;
    song.delete_track(b, 0);
    // A track brought back by undo must not also stay in prepared_tracks, where a purge would
    // destroy it while the song still lists it.
    song.prepared_tracks.erase(std::remove(song.prepared_tracks.begin(), song.prepared_tracks.end(), b),
                               song.prepared_tracks.end());
    const uint64_t generation = song.midi_map_generation.load();

    song.restore_deleted_track(b, 1, &removed);
    EXPECT_EQ(song.tracks[1], b);
    EXPECT_EQ(b->id, 1);
    // The mappings move into midi_map and the caller's list is emptied, so each has one holder.
    EXPECT_TRUE(removed.empty());
    ASSERT_EQ(song.midi_map.size(), 2u);
    for (const MidiMapping* m : song.midi_map) {
        EXPECT_EQ(m->parentTrack, 1);
        EXPECT_EQ(m->state, 0);
    }
    // Two mappings restored together raise the generation once, not once each.
    EXPECT_EQ(song.midi_map_generation.load(), generation + 1);
    // With selectTrack on, the selection ends on the first track, not on the restored one.
    EXPECT_EQ(song.selected_track, song.tracks.front());

    Track* c = song.tracks[2];
    song.delete_track(c, 0);
    song.prepared_tracks.erase(std::remove(song.prepared_tracks.begin(), song.prepared_tracks.end(), c),
                               song.prepared_tracks.end());
    const uint64_t before_empty = song.midi_map_generation.load();
    std::vector<MidiMapping*> none;
    song.restore_deleted_track(c, 2, &none);
    // An empty list changes no mappings, so the generation stays put.
    EXPECT_EQ(song.midi_map_generation.load(), before_empty);
    // A null track and a null list must simply be tolerated; returning normally is the whole
    // check.
    song.restore_deleted_track(nullptr, 0, nullptr);
}

}  // namespace
