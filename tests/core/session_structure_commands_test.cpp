// The session structure commands on the core thread's handlers against a bare Song: track ids, names and
// positions of added tracks, prepared tracks adopted or replaced, batch deletes that match identity and
// id together, duplicates, moves, scene rows added, deleted, copied, moved and renamed, the session
// bounds, the history entries and the one structure notice per command.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/session_engine_impl.h"
#include "core/core_commands.h"
#include "core/session_history.h"
#include "core/track_mixer_commands.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/song_settings.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event.h"
#include "song/session_services.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/prepared_track.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Gives every test its own four-row Song, history and command context. A test sends commands
// through Run and then reads the effects from four places: the Song itself, the last history
// entry, the notices on the UI bus and the reasons collected in `cleared`.
class StructureCommands : public ::testing::Test {
protected:
    StructureCommands() {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        song = std::make_unique<Song>(ProcessSessionEngine());
        // Row count and row names are set in two steps, so the names are fitted right after the
        // count changes. The default name counts from one: row 1 is "Scene 2", which the rename
        // test relies on.
        song->set_num_scenes(4);
        FitSceneNamesToRows(*song);
        song->metro->set_is_muted(true);
        history = std::make_unique<SessionHistory>(song.get());
        // The context borrows the Song and the history through plain pointers, while the fixture's
        // unique_ptrs own them. The hook appends to `cleared`, so an empty list proves that a
        // command left pending publications alone.
        ctx.song = song.get();
        ctx.history = history.get();
        ctx.clear_pending_for_structure_change = [this](const char* reason) { cleared.emplace_back(reason); };
    }
    ~StructureCommands() override {
        // The history goes first because it was built on a pointer to the Song and its entries
        // refer to the Song's tracks. The bus queues go last, so they exist for as long as either
        // object does.
        history.reset();
        song.reset();
        DestroyUiBusQueues();
    }

    // Adds straight to the Song, past the command path, so it leaves no history entry and no
    // notice. Tests use it for set-up and can then count entries from zero.
    Track* AddTrack(int id, int quantize_mode = 0) { return song->add_track(id, 0, quantize_mode, false); }

    // The assertion shows only that the command was recognised. A refused command, such as a move
    // from position 1 to 1, also returns true, so a test of a refusal must check the Song or the
    // history afterwards.
    void Run(UiCommand& cmd) { ASSERT_TRUE(ExecuteSessionStructureCommandCore(ctx, cmd)); }

    void Add(int32_t id, int32_t insert_index, bool rm = false, int32_t qmode = 0,
             std::shared_ptr<PreparedTrackHolder> prepared = nullptr) {
        UiCommand cmd;
        ui_cmd::PreparedTrackPayload p;
        p.track = std::move(prepared);
        p.trackId = id;
        p.quantizeMode = qmode;
        p.isRecordMonitor = rm ? 1 : 0;
        p.contentType = rm ? 2 : 0;
        p.insertIndex = insert_index;
        // The number selects the command, and the payload type alone would not be enough:
        // MovePositionsPayload serves both 131 for tracks and 149 for rows.
        cmd.emplace<59>(std::move(p));
        Run(cmd);
    }

    // The reasons of the structure notices published since the last call.
    std::vector<std::string> Notices() {
        std::vector<std::string> out;
        UiEvent evt;
        while (TryPopUiEvent(evt)) {
            // Events of other kinds are popped and dropped here, so a test that needs them must
            // read the bus before calling this.
            if (const auto* p = evt.get_if<18>()) out.push_back(p->reason);
        }
        return out;
    }

    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (const Track* t : song->tracks) out.push_back(t->get_name());
        return out;
    }

    // Needs at least one history entry, since back() on an empty stack is undefined. Call it again
    // after each command, as the last entry may have changed.
    const SessionHistoryAction& Top() { return history->undoStack.back(); }

    // The single form of the delete command: an id, no target list and session 0. The batch form
    // instead passes -1 as id and names its targets together with the session generation.
    void DeleteById(int32_t id) {
        UiCommand cmd;
        cmd.emplace<129>(ui_cmd::DeleteTrackPayload{id, {}, 0});
        Run(cmd);
    }

    std::unique_ptr<Song> song;
    std::unique_ptr<SessionHistory> history;
    CoreCommandContext ctx;
    std::vector<std::string> cleared;
};

TEST_F(StructureCommands, AddedTracksTakeAFreeIdTheirPositionAndACategoryName) {
    // The ids 0, 7 and 2 are out of step with the positions on purpose. The command then asks for
    // 7, which is taken, and the list must end up numbered 0, 1, 2, 3.
    AddTrack(0);
    AddTrack(7);
    AddTrack(2);
    Add(7, -1);
    ASSERT_EQ(song->tracks.size(), 4u);
    // Ids follow list positions, as after every other insertion: the fourth track is 3, and the others
    // take the ids of their places, so that an undo and redo of the add (which renumber) keep them.
    EXPECT_EQ(song->tracks.back()->id, 3);
    EXPECT_EQ(song->tracks[1]->id, 1);
    EXPECT_TRUE(song->tracks.back()->ready.load());
    EXPECT_EQ(Top().kind, TrackAdded);
    EXPECT_EQ(Top().trackId, 3);
    EXPECT_EQ(Top().track, song->tracks.back());
    EXPECT_EQ(SessionHistoryActionName(Top(), false), "Add Track");
    EXPECT_EQ(Notices(), std::vector<std::string>{"track-add"});
    EXPECT_EQ(cleared, std::vector<std::string>{"track-add"});

    // Inserted first, it is the first of its category, whatever names the others carry.
    Add(-1, 0);
    EXPECT_EQ(Top().track, song->tracks.front());
    EXPECT_EQ(song->tracks.front()->get_name(), "Track 1");
    EXPECT_EQ(song->tracks.size(), 5u);

    // The number in the name counts within the category. Five ordinary tracks already stand in the
    // list, yet the third record monitor track becomes "RM Track 3" and not "RM Track 8".
    Add(-1, -1, true);
    Add(-1, -1, true);
    Add(-1, 99, true);  // an index past the end appends
    EXPECT_EQ(Names().back(), "RM Track 3");
    EXPECT_TRUE(song->tracks.back()->is_record_monitor());
    // Two ordinary adds and three record monitor adds make five entries; the three tracks set up
    // with AddTrack are not counted.
    EXPECT_EQ(history->undoStack.size(), 5u);
}

TEST_F(StructureCommands, PreparedTrackIsAdoptedOnlyWhenItFitsTheSession) {
    std::string error;
    auto fitting = PrepareTrackOffCore(3, song->TotalScenes, 0, error);
    ASSERT_NE(fitting, nullptr);
    // The address is read before the command, because adoption empties the holder and peek() then
    // returns null.
    const Track* built = fitting->peek();
    Add(3, -1, false, 0, fitting);
    ASSERT_EQ(song->tracks.size(), 1u);
    EXPECT_EQ(song->tracks[0], built);
    // A null holder shows that ownership has passed on, so letting go of the holder cannot free a
    // track that the session now plays.
    EXPECT_EQ(fitting->peek(), nullptr);

    // Built for one row fewer than the session now has: a new track is built instead and the prepared
    // one is parked with the Song, which frees it.
    auto stale = PrepareTrackOffCore(4, song->TotalScenes - 1, 0, error);
    const Track* stale_track = stale->peek();
    Add(4, -1, false, 0, stale);
    ASSERT_EQ(song->tracks.size(), 2u);
    // Comparing addresses is meaningful here because the refused track is still parked with the
    // Song. Had it been freed, the new track could have landed at the same address.
    EXPECT_NE(song->tracks[1], stale_track);
    EXPECT_EQ(static_cast<int32_t>(song->tracks[1]->scenes.size()), song->TotalScenes);
    EXPECT_EQ(song->prepared_tracks.size(), 1u);
}

TEST_F(StructureCommands, AddingStopsAtTheTrackBoundOfAProjectLoad) {
    // The list is filled without commands, so the empty history below proves that the refused add
    // wrote nothing.
    for (int i = 0; i < kMaxSessionTracks; ++i) AddTrack(i);
    Add(-1, -1);
    EXPECT_EQ(static_cast<int32_t>(song->tracks.size()), kMaxSessionTracks);
    EXPECT_TRUE(history->undoStack.empty());
    EXPECT_TRUE(Notices().empty());

    UiCommand dup;
    // Duplicating also makes the list longer, so it has to respect the same bound as adding.
    dup.emplace<130>(ui_cmd::DuplicateTrackPayload{0, -1});
    Run(dup);
    EXPECT_EQ(static_cast<int32_t>(song->tracks.size()), kMaxSessionTracks);
}

TEST_F(StructureCommands, BatchDeleteMatchesIdentityAndIdTogether) {
    Track* a = AddTrack(0);
    Track* b = AddTrack(1);
    Track* c = AddTrack(2);
    AddTrack(3);
    // Track c listens to track 1, which is deleted below. This gives the delete a route to switch
    // off in the listener and to keep in the history entry, tap point included.
    c->set_internal_input_enabled(1);
    c->set_internal_input_source_track_id(1);
    c->set_internal_input_tap_point(2);
    const uint64_t session = song->projectSessionGeneration;

    // A stale session deletes nothing.
    UiCommand stale;
    stale.emplace<129>(ui_cmd::DeleteTrackPayload{-1, {{a, 0}}, session + 1});
    Run(stale);
    EXPECT_EQ(song->tracks.size(), 4u);

    // The address of `a` under another id stands for a track freed and re-created there: not deleted.
    UiCommand batch;
    // Only the first target matches on both counts. The last one carries id 3, which the fourth
    // track has, but a null address, so four tracks become three.
    batch.emplace<129>(ui_cmd::DeleteTrackPayload{-1, {{b, 1}, {a, 5}, {nullptr, 3}}, session});
    Run(batch);
    ASSERT_EQ(song->tracks.size(), 3u);
    EXPECT_EQ(song->tracks[0], a);
    EXPECT_EQ(Top().kind, TrackRemoved);
    EXPECT_EQ(Top().trackId, 1);
    EXPECT_EQ(Top().trackIndex, 1);
    // The entry owns the removed track, which keeps b alive and makes this comparison valid after
    // the delete.
    EXPECT_EQ(Top().detachedTrack.get(), b);
    ASSERT_EQ(Top().inputRoutes.size(), 1u);
    EXPECT_EQ(Top().inputRoutes[0].listeningTrack, c);
    EXPECT_EQ(Top().inputRoutes[0].tapPoint, 2);
    EXPECT_EQ(c->internal_input_mode, 0);
    EXPECT_EQ(c->internal_input_source_track_id, -1);
    EXPECT_EQ(SessionHistoryActionName(Top(), false), "Delete Track");
    EXPECT_EQ(Notices(), std::vector<std::string>{"track-delete"});

    // Three at once: three history entries, one notice.
    UiCommand all;
    std::vector<ui_cmd::DeleteTrackTarget> targets;
    // Addresses and ids are read from the list as it stands after the first delete, because a
    // target with an outdated id would not match.
    for (auto it = song->tracks.rbegin(); it != song->tracks.rend(); ++it)
        targets.push_back({*it, (*it)->id});
    all.emplace<129>(ui_cmd::DeleteTrackPayload{-1, targets, session});
    Run(all);
    EXPECT_TRUE(song->tracks.empty());
    // One entry from the first batch plus three from this one. The stale request and the
    // mismatched targets added none.
    EXPECT_EQ(history->undoStack.size(), 4u);
    EXPECT_EQ(Notices(), std::vector<std::string>{"track-delete"});
}

TEST_F(StructureCommands, DeletingTheArmFollowTrackHandsTheArmToTheNewSelection) {
    TrackArmFollowState follow;
    ctx.arm_follow = &follow;
    song->selectTrack = true;  // a delete moves the selection as in the running program
    SongSettings prefs;
    struct Case {
        int arm_behavior;
        bool delete_owner;  // delete the track the selection armed, or an unrelated one
        bool next_armed;    // the track selected after the delete carries the arm
    };
    // In the first case the armed track goes and the arm passes on. In the second an unrelated
    // track goes, so selection and arm stay put. In the third the preference has changed to 0
    // before the delete, so the next track stays unarmed.
    const Case cases[] = {{2, true, true}, {2, false, false}, {0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "armBehavior=" << c.arm_behavior << " owner=" << c.delete_owner);
        while (!song->tracks.empty()) DeleteById(song->tracks.front()->id);
        // Reset only after the previous case's tracks are deleted, since those deletes run with
        // this same state attached and may change it.
        follow = TrackArmFollowState{};
        // Each case arms track b under behaviour 2, whatever it tests. The case's own value is
        // published just before the delete, so the third case covers a preference changed while a
        // track is armed.
        prefs.armBehavior = 2;
        PublishPreferencesSnapshot(prefs);
        AddTrack(0);
        Track* b = AddTrack(1);
        AddTrack(2);
        song->set_selected_track(b);
        for (Track* t : song->tracks) t->set_selected(t == b);
        ApplyArmBehaviorForSelection(ctx, follow, b, 2);
        ASSERT_EQ(follow.followTrackId, 1);
        prefs.armBehavior = c.arm_behavior;
        PublishPreferencesSnapshot(prefs);

        DeleteById(c.delete_owner ? 1 : 2);
        Track* selected = song->scan_selected_track();
        ASSERT_NE(selected, nullptr);
        if (!c.delete_owner) {
            EXPECT_EQ(selected, b);
            EXPECT_EQ(follow.followTrackId, 1);
            continue;
        }
        EXPECT_EQ(follow.armedBefore.count(1), 0u) << "the deleted id leaves the bookkeeping";
        EXPECT_EQ(selected->is_armed(), c.next_armed);
        // The id is read from the track selected after the delete rather than written as a number,
        // so the check holds even if the delete renumbers the tracks. With no arm handed on, the
        // follow id must be -1.
        EXPECT_EQ(follow.followTrackId, c.next_armed ? selected->id : -1);
    }
}

TEST_F(StructureCommands, DuplicateCopiesSettingsLayersAndNamesTheCopy) {
    Track* bass = AddTrack(0, 3);
    bass->set_name("Bass");
    bass->set_volume(0.3f);
    bass->set_pan(0.8f);
    bass->set_fx_send(1, 0.4f);
    Layer* layer = bass->scenes[2]->add_layer();
    layer->clip = song->create_audio_clip_from_buffer(std::vector<float>(500, 0.5f), 1, 500, 44100, -1);
    // A track with an empty name reaches the fallback, where the copy is called "Track Copy"
    // instead of " Copy".
    Track* unnamed = AddTrack(1);
    unnamed->set_name("");

    // The source by object: the ids follow the list positions, which each copy shifts.
    struct Case {
        const Track* source;
        int32_t insert;
        size_t position;
        const char* name;
    };
    // For a duplicate, -1 means directly behind the source and not at the end: with two tracks in
    // the list, the copy of bass lands at 1, not 2. The second case inserts at 0 and moves
    // everything back by one.
    const Case cases[] = {{bass, -1, 1, "Bass Copy"}, {unnamed, 0, 0, "Track Copy"}};
    for (const Case& c : cases) {
        UiCommand cmd;
        cmd.emplace<130>(ui_cmd::DuplicateTrackPayload{c.source->id, c.insert});
        Run(cmd);
        const Track* copy = song->tracks[c.position];
        EXPECT_EQ(copy->get_name(), c.name);
        EXPECT_EQ(Top().kind, TrackAdded);
        EXPECT_EQ(Top().track, copy);
        EXPECT_TRUE(copy->ready.load());
        EXPECT_EQ(Notices(), std::vector<std::string>{"track-duplicate"});
        for (size_t i = 0; i < song->tracks.size(); ++i)
            EXPECT_EQ(song->tracks[i]->id, static_cast<int32_t>(i)) << "ids follow the positions";
    }
    // The bass copy was placed at 1 and then pushed to 2 by the copy inserted at the front.
    const Track* copy = song->find_track(song->tracks[2]->id);
    ASSERT_EQ(copy->get_name(), "Bass Copy");
    EXPECT_EQ(copy->quantize_mode, 3);
    EXPECT_FLOAT_EQ(copy->volume, 0.3f);
    EXPECT_FLOAT_EQ(copy->pan, 0.8f);
    EXPECT_FLOAT_EQ(copy->get_fx_send(1), 0.4f);
    int copied = 0;
    // A cell's list also holds unused pool slots, so the size says nothing about content. A slot
    // is in use when `free` is 0.
    for (const Layer* l : copy->scenes[2]->layers) copied += l->free == 0 ? 1 : 0;
    EXPECT_EQ(copied, 1);
}

// The copy's track comes built from the request (off the core thread) when it still fits its source:
// the core thread then allocates no layer pool of its own between blocks.
TEST_F(StructureCommands, DuplicateAdoptsTheTrackPreparedForItOnlyWhenItFitsTheSource) {
    Track* source = AddTrack(0, 2);
    source->set_volume(0.25f);
    struct Case {
        const char* name;
        int32_t scenes;
        int32_t quantize_mode;
        bool adopted;
    };
    // The source has four rows and quantise mode 2. The second and third cases each differ from it
    // in one property, so each check is shown to refuse the prepared track by itself.
    const Case cases[] = {{"fits", song->TotalScenes, 2, true},
                          {"one row short", song->TotalScenes - 1, 2, false},
                          {"another quantise mode", song->TotalScenes, 0, false}};
    // Refused tracks stay parked from one case to the next, so the expected count runs on through
    // the loop and ends two above its start.
    size_t parked = song->prepared_tracks.size();
    for (const Case& c : cases) {
        std::string error;
        auto prepared = PrepareTrackOffCore(source->id, c.scenes, c.quantize_mode, error);
        ASSERT_NE(prepared, nullptr) << c.name;
        const Track* built = prepared->peek();
        UiCommand cmd;
        cmd.emplace<130>(ui_cmd::DuplicateTrackPayload{source->id, -1, prepared});
        Run(cmd);
        // Each copy goes directly behind the source at 0, so the newest is found at 1 and earlier
        // copies move back.
        const Track* copy = song->tracks[1];
        EXPECT_EQ(copy == built, c.adopted) << c.name;
        EXPECT_EQ(prepared->peek(), nullptr) << c.name << ": the core thread took the track either way";
        if (!c.adopted) ++parked;
        EXPECT_EQ(song->prepared_tracks.size(), parked) << c.name;
        EXPECT_TRUE(copy->ready.load()) << c.name;
        // This holds in the third case too, where the prepared track had mode 0: the copy takes
        // its mode from the source.
        EXPECT_EQ(copy->quantize_mode, 2) << c.name;
        EXPECT_EQ(static_cast<int32_t>(copy->scenes.size()), song->TotalScenes) << c.name;
        EXPECT_FLOAT_EQ(copy->volume, 0.25f) << c.name;
        EXPECT_EQ(Top().track, copy) << c.name;
        source = song->tracks[0];
    }
}

TEST_F(StructureCommands, ReorderMovesOnlyValidDistinctPositions) {
    Track* first = AddTrack(0);
    AddTrack(1);
    AddTrack(2);
    // The same position twice, a negative one and one past the end: with three tracks the valid
    // positions are 0 to 2. None may leave a history entry.
    for (const auto& [from, to] : {std::pair{1, 1}, {-1, 0}, {0, 3}}) {
        UiCommand cmd;
        cmd.emplace<131>(ui_cmd::MovePositionsPayload{from, to});
        Run(cmd);
    }
    EXPECT_TRUE(history->undoStack.empty());
    UiCommand cmd;
    cmd.emplace<131>(ui_cmd::MovePositionsPayload{0, 2});
    Run(cmd);
    EXPECT_EQ(song->tracks[2], first);
    EXPECT_EQ(Top().kind, TrackMoved);
    // `slot` holds the destination and `slotB` the origin, so an undo has both ends of the move.
    EXPECT_EQ(Top().slot, 2);
    EXPECT_EQ(Top().slotB, 0);
    EXPECT_EQ(SessionHistoryActionName(Top(), false), "Move Track");
    EXPECT_EQ(Notices(), std::vector<std::string>{"track-reorder"});
}

TEST_F(StructureCommands, AddedRowGetsItsNameAndTheQuantiseModePoolInEveryTrack) {
    song->set_num_scenes(8);
    FitSceneNamesToRows(*song);
    Track* q0 = AddTrack(0, 0);
    Track* q3 = AddTrack(1, 3);
    UiCommand cmd;
    cmd.emplace<147>();
    Run(cmd);
    EXPECT_EQ(song->TotalScenes, 9);
    EXPECT_EQ(song->get_scene_name(8), "Scene 9");
    ASSERT_EQ(q0->scenes.size(), 9u);
    // The pool size follows each track's own quantise mode, so one command gives the same row 256
    // slots in the mode 0 track and 512 in the mode 3 track.
    EXPECT_EQ(q0->scenes[8]->slot_count(), 256u);
    EXPECT_EQ(q3->scenes[8]->slot_count(), 512u);
    EXPECT_EQ(Top().kind, SceneAdded);
    EXPECT_EQ(Top().sceneIndex, 8);
    EXPECT_EQ(SessionHistoryActionName(Top(), false), "Add Scene");
    EXPECT_EQ(Notices(), std::vector<std::string>{"scene-create"});
}

TEST_F(StructureCommands, AddingRowsStopsAtTheRowBoundOfAProjectLoad) {
    song->set_num_scenes(kMaxSessionScenes);
    FitSceneNamesToRows(*song);
    UiCommand add;
    add.emplace<147>();
    Run(add);
    UiCommand copy;
    // The last value 0 asks for a copy into a new row, which would exceed the bound just as an
    // added row would.
    copy.emplace<150>(ui_cmd::CopyScenePayload{0, 0, 0});
    Run(copy);
    EXPECT_EQ(song->TotalScenes, kMaxSessionScenes);
    EXPECT_TRUE(history->undoStack.empty());
}

TEST_F(StructureCommands, CopyIntoANewRowAndOverARow) {
    Track* t = AddTrack(0);
    song->set_scene_name(0, "Verse");
    Layer* layer = t->scenes[0]->add_layer();
    layer->clip = song->create_audio_clip_from_buffer(std::vector<float>(500, 0.5f), 1, 500, 44100, -1);
    auto used = [](const Scene* cell) {
        int n = 0;
        for (const Layer* l : cell->layers) n += l->free == 0 ? 1 : 0;
        return n;
    };

    UiCommand insert;
    // Source row 0, target row 0, and 0 for a new row. The copy takes the target place and pushes
    // the original down, so four rows become five, with "Verse copy" at 0 and "Verse" at 1.
    insert.emplace<150>(ui_cmd::CopyScenePayload{0, 0, 0});
    Run(insert);
    EXPECT_EQ(song->TotalScenes, 5);
    EXPECT_EQ(song->get_scene_name(0), "Verse copy");
    EXPECT_EQ(song->get_scene_name(1), "Verse");
    EXPECT_EQ(used(t->scenes[0]), 1);
    EXPECT_EQ(used(t->scenes[1]), 1);
    EXPECT_EQ(Top().kind, SceneAdded);
    EXPECT_EQ(Top().sceneIndex, 0);
    EXPECT_EQ(Notices(), std::vector<std::string>{"scene-copy"});

    // Over row 3: the row's former cell goes into the history.
    Scene* former = t->scenes[3];
    UiCommand over;
    // The last value 1 writes over an existing row. The source is row 1, where the insert above
    // moved the original.
    over.emplace<150>(ui_cmd::CopyScenePayload{1, 3, 1});
    Run(over);
    EXPECT_EQ(used(t->scenes[3]), 1);
    EXPECT_EQ(Top().kind, SceneOverwritten);
    ASSERT_EQ(Top().sceneSnapshot.scenes.size(), 1u);
    // The snapshot owns the replaced cell itself and not a copy, one for each track, so an undo
    // can put the same object back.
    EXPECT_EQ(Top().sceneSnapshot.scenes[0].get(), former);
    EXPECT_EQ(SessionHistoryActionName(Top(), false), "Overwrite Scene");

    const size_t entries = history->undoStack.size();
    UiCommand same;
    // Copying a row over itself changes nothing, so it must not add an entry.
    same.emplace<150>(ui_cmd::CopyScenePayload{2, 2, 1});
    Run(same);
    EXPECT_EQ(history->undoStack.size(), entries);
}

TEST_F(StructureCommands, DeleteMoveAndRenameRows) {
    AddTrack(0);
    UiCommand rename_same;
    // Row 1 already carries this default name, so the command has nothing to change and must not
    // write an undo step.
    rename_same.emplace<151>(ui_cmd::SetSceneNamePayload{1, "Scene 2"});
    Run(rename_same);
    EXPECT_TRUE(history->undoStack.empty());

    UiCommand rename;
    rename.emplace<151>(ui_cmd::SetSceneNamePayload{1, "Chorus"});
    Run(rename);
    EXPECT_EQ(song->get_scene_name(1), "Chorus");
    EXPECT_EQ(Top().kind, SceneRenamed);
    EXPECT_EQ(Top().oldText, "Scene 2");
    EXPECT_EQ(Top().newText, "Chorus");
    EXPECT_EQ(Notices(), std::vector<std::string>{"scene-rename"});
    EXPECT_TRUE(cleared.empty());  // a rename keeps the pending publications

    UiCommand move;
    // Names travel with their rows: "Chorus" moves from 1 to 3, and the delete below then has to
    // remove it from there.
    move.emplace<149>(ui_cmd::MovePositionsPayload{1, 3});
    Run(move);
    EXPECT_EQ(song->get_scene_name(3), "Chorus");
    EXPECT_EQ(Top().kind, SceneMoved);
    EXPECT_EQ(Notices(), std::vector<std::string>{"scene-reorder"});

    UiCommand del;
    del.emplace<148>(ui_cmd::DeleteScenePayload{3});
    Run(del);
    EXPECT_EQ(song->TotalScenes, 3);
    EXPECT_EQ(song->tracks[0]->scenes.size(), 3u);
    EXPECT_EQ(Top().kind, SceneRemoved);
    EXPECT_EQ(Top().sceneSnapshot.name, "Chorus");
    EXPECT_EQ(Notices(), std::vector<std::string>{"scene-delete"});

    // The rows are cut to one directly, without a command. A session keeps at least one row, so
    // deleting the last is refused and the entry count stays the same.
    song->set_num_scenes(1);
    const size_t entries = history->undoStack.size();
    UiCommand last;
    last.emplace<148>(ui_cmd::DeleteScenePayload{0});
    Run(last);
    EXPECT_EQ(history->undoStack.size(), entries);
}

// A MIDI layer in the cell at `row` with a note and the given length in frames.
Layer* AddMidiLayer(Track* track, int row, int32_t length) {
    Layer* layer = track->scenes[static_cast<size_t>(row)]->add_layer();
    layer->midiClip = new MidiClip();
    // A note-on for key 60 at frame 0 and its note-off at frame 10. The clip length is given
    // separately, so tests can pair the same short note with any length.
    layer->midiClip->set_notes({MidiEvent{0x90, 60, 100, 0}, MidiEvent{0x80, 60, 0, 10}}, length);
    return layer;
}

// Skips null and unused slots and returns null when the cell holds nothing in use, so callers
// assert on the result before reading it.
const Layer* FirstUsedLayer(const Scene& cell) {
    for (const Layer* l : cell.layers)
        if (l != nullptr && l->free == 0) return l;
    return nullptr;
}

TEST_F(StructureCommands, ConvertingAMidiTrackRendersEachClipWithASecondOfTail) {
    std::vector<int32_t> republished;
    ctx.mark_track_state_dirty = [&](int32_t id) { republished.push_back(id); };
    std::vector<std::pair<int32_t, int32_t>> cells;
    ctx.mark_scene_layers_dirty = [&](int32_t id, int32_t row) { cells.emplace_back(id, row); };
    Track* audio = AddTrack(0);
    Track* midi = AddTrack(1);
    midi->set_content_type(kTrackMidi);
    // Row 3 holds no clip; it is set so that the test can see the current row survive the
    // conversion and reach the history entry.
    midi->current_scene = 3;
    Layer* first = AddMidiLayer(midi, 0, 1000);
    Layer* second = AddMidiLayer(midi, 2, 48000);

    // An audio track is only republished.
    UiCommand not_midi;
    not_midi.emplace<146>(ui_cmd::ConvertMidiTrackToAudioPayload{audio->id});
    Run(not_midi);
    EXPECT_TRUE(history->undoStack.empty());
    EXPECT_EQ(republished, std::vector<int32_t>{0});
    EXPECT_EQ(audio->content_type.load(), kTrackAudio);

    UiCommand cmd;
    cmd.emplace<146>(ui_cmd::ConvertMidiTrackToAudioPayload{midi->id});
    Run(cmd);
    EXPECT_EQ(midi->content_type.load(), kTrackAudio);
    EXPECT_EQ(midi->current_scene, 3);
    // The track plays converted copies; the history keeps the very cells it had.
    for (const auto& [row, length] : {std::pair{0, 1000}, {2, 48000}}) {
        const Layer* layer = FirstUsedLayer(*midi->scenes[static_cast<size_t>(row)]);
        ASSERT_NE(layer, nullptr);
        ASSERT_NE(layer->clip, nullptr);
        EXPECT_EQ(layer->midiClip, nullptr);
        // The tail is 44100 frames, one second at 44.1 kHz: 1000 frames become 45100 and 48000
        // become 92100.
        EXPECT_EQ(layer->clip_frames(), static_cast<uint64_t>(length + 44100));
        EXPECT_EQ(layer->clip->channels, 2);
        // The end point is the index of the last frame, not the frame count, hence 45099 for the
        // clip of 45100 frames.
        EXPECT_FLOAT_EQ(layer->EndPoint, static_cast<float>(length + 44100 - 1));
        EXPECT_FLOAT_EQ(layer->StartPoint, 0.0f);
        EXPECT_EQ(layer->active, 0);
    }
    // There are as many marks as rows, four, although only two rows hold a clip, because the
    // conversion replaces every cell of the track.
    EXPECT_EQ(cells.size(), midi->scenes.size());
    EXPECT_EQ(republished.back(), 1);

    const SessionHistoryAction& entry = Top();
    // Conversion shares this kind with its name "Convert Track To Audio", so code that handles
    // TrackCleared entries must also expect a change of content type.
    EXPECT_EQ(entry.kind, TrackCleared);
    EXPECT_EQ(SessionHistoryActionName(entry, false), "Convert Track To Audio");
    EXPECT_EQ(entry.track, midi);
    EXPECT_EQ(entry.trackId, 1);
    EXPECT_EQ(entry.currentScene, 3);
    EXPECT_EQ(entry.oldContentType, kTrackMidi);
    EXPECT_EQ(entry.newContentType, kTrackAudio);
    ASSERT_EQ(entry.detachedScenes.size(), midi->scenes.size());
    // The originals keep the MIDI material exactly as it was before the render extended it.
    const Layer* kept = FirstUsedLayer(*entry.detachedScenes[0]);
    // Compared by address: the history holds the original layer, while the track now holds a
    // different one with the rendered audio.
    EXPECT_EQ(kept, first);
    EXPECT_EQ(FirstUsedLayer(*entry.detachedScenes[2]), second);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept->midiClip, nullptr);
    EXPECT_EQ(kept->midiClip->LengthSamples, 1000);
    EXPECT_EQ(kept->midiClip->events.size(), 2u);
    EXPECT_TRUE(Notices().empty()) << "the republished state carries the change";
}

TEST_F(StructureCommands, ConvertingAnAbsurdlyLongClipKeepsItsMidi) {
    Track* midi = AddTrack(0);
    midi->set_content_type(kTrackMidi);
    // One second of tail past the largest 32-bit length would overflow a 32-bit count and ask for
    // 16 GiB; the clip stays MIDI instead.
    const Layer* huge = AddMidiLayer(midi, 0, std::numeric_limits<int32_t>::max());
    // An ordinary clip in the next row shows that one refused clip does not stop the rest of the
    // track from being converted.
    const Layer* fine = AddMidiLayer(midi, 1, 100);
    UiCommand cmd;
    cmd.emplace<146>(ui_cmd::ConvertMidiTrackToAudioPayload{0});
    Run(cmd);
    ASSERT_NE(huge, nullptr);
    ASSERT_NE(fine, nullptr);
    // Both pointers are looked up again because the conversion swaps the track's cells; the
    // earlier layers now belong to the history entry.
    huge = FirstUsedLayer(*midi->scenes[0]);
    fine = FirstUsedLayer(*midi->scenes[1]);
    ASSERT_NE(huge, nullptr);
    ASSERT_NE(huge->midiClip, nullptr);
    // About 2147483647 + 44100 frames in two channels of four-byte samples is the 16 GiB that must
    // not be requested, so the layer has no audio clip.
    EXPECT_EQ(huge->clip, nullptr);
    EXPECT_EQ(huge->midiClip->LengthSamples, std::numeric_limits<int32_t>::max());
    ASSERT_NE(fine, nullptr);
    ASSERT_NE(fine->clip, nullptr);
    EXPECT_EQ(fine->clip_frames(), 100u + 44100u);
    // The entry is written even though one clip stayed MIDI, so the partial conversion can be
    // undone as a whole.
    EXPECT_EQ(Top().kind, TrackCleared);
}

}  // namespace
