// Layer structure commands on the core thread's handlers: duplicate, drag a layer or a cell (move,
// copy, swap), spread a region over the rows below, delete singly and in batches, each one undo step
// that gives the cells back; and the spread of a track's last layer, which a repeat leaves unchanged.
#include "core/layer_structure_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/commands_clip_import.h"
#include "core/core_thread.h"
#include "core/engine_session.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "core/track_mixer_commands.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"

namespace {

constexpr int kRate = 48000;
// Divides into whole frames in the spread cases: four bars give 1200 frames a bar and a third of
// them 1600, eight bars give 600 a bar. The slice borders can therefore be compared exactly.
constexpr int kFrames = 4800;

class LayerStructure : public ::testing::Test {
protected:
    // Adds no track; each test builds the tracks and rows it needs. The queues and the preferences
    // are set up before the song is given its silent audio shape.
    LayerStructure() {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        s.UseSilentShape(kRate, 256);
        ctx.song = s.song.get();
        ctx.history = &history;
        ctx.audio_server = s.server;
        history.set_song(s.song.get());
    }
    ~LayerStructure() override {
        // Entries are dropped while the song is still alive, since the members are destroyed only
        // after this body.
        history.clear_all();
        DestroyUiBusQueues();
    }

    Track* AddTrack(int id, int quantize_mode = 0, int rows = 4) {
        Track* t = s.AddTrack(id);
        t->set_quantize_mode(quantize_mode);
        // The scenes vector is grown under the song's mutex, which guards the song's structure.
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        // Row 0 comes with the track, so the loop starts at 1 and the track ends up with exactly
        // `rows` cells.
        for (int row = 1; row < rows; ++row) t->scenes.push_back(CreateCellForTrack(s.song.get(), t, row));
        return t;
    }

    // An audio layer of `bars` bars imported into the cell; the import's own history entry is dropped.
    Layer* Import(Track* t, int row, double bars = 4.0) {
        ui_cmd::AudioImportRecord r;
        r.path = "/x/loop.wav";
        r.samples = RampClip(kFrames);
        r.frames = kFrames;
        r.channels = 2;
        r.sampleRate = kRate;
        // Goes through the real import handler, so the clip is also registered with the song and
        // can be found there later by its id.
        HandleImportAudioToCellCommandCore(ctx, t->id, row, r);
        history.clear_all();
        std::vector<Layer*> used = Used(t, row);
        // The imported layer is the last used one in the cell, so importing repeatedly into one
        // cell still returns the new layer each time.
        Layer* layer = used.back();
        // Set after the import, replacing whatever length in bars the import worked out.
        layer->OriginalBars = bars;
        return layer;
    }

    // Deleted or undone layers may stay in the vector marked free; only the live ones count as the
    // cell's content.
    static std::vector<Layer*> Used(Track* t, int row) {
        std::vector<Layer*> used;
        for (Layer* l : t->scenes[static_cast<size_t>(row)]->layers)
            if (l != nullptr && !l->free) used.push_back(l);
        return used;
    }
    // Keeps the cell's order, so comparing two lists also catches layers that came back in the
    // wrong place.
    static std::vector<int32_t> Ids(Track* t, int row) {
        std::vector<int32_t> ids;
        for (Layer* l : Used(t, row)) ids.push_back(l->Id);
        return ids;
    }

    // The page's undo and redo: one step, a gesture group at once.
    bool Undo() { return Step<120>(); }
    bool Redo() { return Step<121>(); }
    template <int K>
    bool Step() {
        // True needs both an accepted command and a changed stack size. An undo with nothing to
        // take back therefore counts as a failure instead of passing unnoticed.
        const size_t undo_before = history.undoStack.size();
        UiCommand cmd;
        cmd.emplace<K>();
        return ExecuteSessionHistoryCommandCore(ctx, cmd) && history.undoStack.size() != undo_before;
    }
    std::string TopLabel() const {
        return history.undoStack.empty() ? "" : SessionHistoryActionName(history.undoStack.back(), false);
    }

    EngineSession s;
    SessionHistory history;
    CoreCommandContext ctx;
};

TEST_F(LayerStructure, DuplicateCopiesTheLayerIntoItsCellAsOneAddLayerStep) {
    Track* t = AddTrack(1);
    Layer* layer = Import(t, 1);
    // An unusual volume shows that the copy takes the layer's settings along, and not just its
    // material.
    layer->Volume = 0.3f;
    HandleLayerDuplicateCommandCore(ctx, {1, 1, layer->Id, 1});
    ASSERT_EQ(Used(t, 1).size(), 2u);
    Layer* copy = Used(t, 1)[1];
    EXPECT_NE(copy->Id, layer->Id);
    EXPECT_EQ(copy->name, "Layer_" + std::to_string(copy->Id));
    // Both layers point to the same clip; duplicating does not copy the samples. Id and name are
    // new, so the two can still be addressed separately.
    EXPECT_EQ(copy->clip, layer->clip);
    EXPECT_FLOAT_EQ(copy->Volume, 0.3f);
    EXPECT_EQ(TopLabel(), "Add Layer");
    ASSERT_TRUE(Undo());
    EXPECT_EQ(Used(t, 1).size(), 1u);
    ASSERT_TRUE(Redo());
    EXPECT_EQ(Used(t, 1).size(), 2u);

    // A layer id the cell does not hold changes nothing.
    history.clear_all();
    HandleLayerDuplicateCommandCore(ctx, {1, 1, 99, 1});
    EXPECT_EQ(Used(t, 1).size(), 2u);
    EXPECT_TRUE(history.undoStack.empty());
}

TEST_F(LayerStructure, LayerDragMovesOrCopiesAndUndoRestoresBothCells) {
    Track* a = AddTrack(1);
    Track* b = AddTrack(2);
    Layer* layer = Import(a, 0);
    const int32_t id = layer->Id;

    // Onto its own cell: a move is ignored, a copy duplicates.
    HandleLayerDnDCommandCore(ctx, {1, 0, id, 1, 0, 0});
    EXPECT_TRUE(history.undoStack.empty());
    // The fields are source track and row, layer id, target track and row, then the copy flag.
    // With the flag at 1, dropping a layer on its own cell adds a second one.
    HandleLayerDnDCommandCore(ctx, {1, 0, id, 1, 0, 1});
    EXPECT_EQ(Used(a, 0).size(), 2u);
    EXPECT_EQ(TopLabel(), "Add Layer");
    ASSERT_TRUE(Undo());

    HandleLayerDnDCommandCore(ctx, {1, 0, id, 2, 2, 0});
    EXPECT_TRUE(Used(a, 0).empty());
    ASSERT_EQ(Used(b, 2).size(), 1u);
    // The moved layer still plays the clip registered at the import, id 0, the song's first.
    EXPECT_EQ(Used(b, 2)[0]->clip, s.song->find_audio_clip(0));
    EXPECT_EQ(TopLabel(), "Move Cell");
    ASSERT_TRUE(Undo());
    // The layer must return under its old id, because later commands and history entries name
    // layers by id.
    EXPECT_EQ(Ids(a, 0), std::vector<int32_t>{id});
    EXPECT_TRUE(Used(b, 2).empty());
    ASSERT_TRUE(Redo());
    EXPECT_TRUE(Used(a, 0).empty());
    EXPECT_EQ(Used(b, 2).size(), 1u);
}

TEST_F(LayerStructure, CellDragSwapsOccupiedCellsAndCopyRecordsAnEditCell) {
    Track* t = AddTrack(1);
    // Two layers in row 0 against one in row 2: the unequal counts make a swap visible.
    Import(t, 0);
    Import(t, 0);
    Import(t, 2);
    const std::vector<int32_t> row0 = Ids(t, 0), row2 = Ids(t, 2);

    // Both cells are occupied, so the move exchanges them and the counts 2 and 1 become 1 and 2.
    // The undo has to put back both lists of ids in order.
    HandleCellDnDCommandCore(ctx, {1, 0, 1, 2, 0});
    EXPECT_EQ(Used(t, 0).size(), 1u);
    EXPECT_EQ(Used(t, 2).size(), 2u);
    EXPECT_EQ(TopLabel(), "Move Cell");
    ASSERT_TRUE(Undo());
    EXPECT_EQ(Ids(t, 0), row0);
    EXPECT_EQ(Ids(t, 2), row2);

    // The last field asks for a copy: row 0 keeps its two layers and row 3 gets two more. Only the
    // target changes, so the step is labelled as an edit and not as a move.
    HandleCellDnDCommandCore(ctx, {1, 0, 1, 3, 1});
    EXPECT_EQ(Used(t, 0).size(), 2u);
    EXPECT_EQ(Used(t, 3).size(), 2u);
    EXPECT_EQ(TopLabel(), "Edit Cell");
    ASSERT_TRUE(Undo());
    EXPECT_TRUE(Used(t, 3).empty());

    // An empty source cell moves nothing.
    history.clear_all();
    // The target here is occupied, yet the swap does not run backwards: its layers must not be
    // pulled into the empty source.
    HandleCellDnDCommandCore(ctx, {1, 1, 1, 0, 0});
    EXPECT_TRUE(history.undoStack.empty());
    EXPECT_EQ(Ids(t, 0), row0);
}

TEST_F(LayerStructure, SpreadCutsTheRegionIntoSlicesOverTheRowsBelow) {
    // An empty slices list marks a spread that must be refused. perSlice matters when across is
    // false; with across true the region is divided over the available rows.
    struct Case {
        const char* name;
        int mode;
        double bars;
        bool across;
        double perSlice;
        std::vector<double> slices;
    };
    // The layer sits in row 1 of 4, so three rows are available, its own included. Mode 2 keeps
    // whole bars and puts the extra one first, 2 + 1 + 1; mode 0 divides evenly. Three bars per
    // slice leave 2 for the last, and one bar per slice would need eight rows.
    const Case cases[] = {
        {"mode 2, 4 bars across 3 rows", 2, 4.0, true, 0.0, {2.0, 1.0, 1.0}},
        {"mode 0, 4 bars across 3 rows", 0, 4.0, true, 0.0, {4.0 / 3, 4.0 / 3, 4.0 / 3}},
        {"3 bars per slice over 8", 0, 8.0, false, 3.0, {3.0, 3.0, 2.0}},
        {"more slices than rows", 0, 8.0, false, 1.0, {}},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a track of its own, so slices from an earlier case cannot occupy the rows
        // below.
        Track* t = AddTrack(id, c.mode, 4);
        Layer* layer = Import(t, 1, c.bars);
        HandleLayerSpreadCommandCore(ctx, {id, 1, layer->Id, static_cast<uint8_t>(c.across), c.perSlice});
        // Advanced before the early continue, so a refused case also uses up its id; the repeated
        // spread below must therefore say id - 1.
        ++id;
        if (c.slices.empty()) {
            EXPECT_TRUE(history.undoStack.empty());
            EXPECT_TRUE(Used(t, 2).empty());
            continue;
        }
        double start = 0.0;
        for (size_t i = 0; i < c.slices.size(); ++i) {
            const std::vector<Layer*> used = Used(t, 1 + static_cast<int>(i));
            ASSERT_EQ(used.size(), 1u) << i;
            EXPECT_NEAR(used[0]->PlaybackBars.load(), c.slices[i], 1e-9) << i;
            EXPECT_EQ(used[0]->UseSelection, 1);
            EXPECT_FLOAT_EQ(used[0]->StartPoint, static_cast<float>(start)) << i;
            // The end point is inclusive, so the next slice starts one frame later. For 2, 1 and 1
            // bars the slices are 0 to 2399, 2400 to 3599 and 3600 to 4799.
            start = used[0]->EndPoint + 1.0;
        }
        // The slices together cover all 4800 frames, with no gap and no overlap.
        EXPECT_DOUBLE_EQ(start, kFrames);
        ASSERT_EQ(history.undoStack.size(), 1u);
        // Spreading again finds the rows below taken and changes nothing.
        HandleLayerSpreadCommandCore(ctx, {id - 1, 1, layer->Id, static_cast<uint8_t>(c.across), c.perSlice});
        EXPECT_EQ(history.undoStack.size(), 1u);
        ASSERT_TRUE(Undo());
        EXPECT_EQ(Used(t, 1).size(), 1u);
        EXPECT_TRUE(Used(t, 2).empty());
        EXPECT_FLOAT_EQ(Used(t, 1)[0]->StartPoint, 0.0f);
        history.clear_all();
    }
}

TEST_F(LayerStructure, DeleteBatchesAreOneStepAndNameLayersByIdOnly) {
    Track* t = AddTrack(1);
    Import(t, 0);
    Import(t, 0);
    Import(t, 0);
    const std::vector<int32_t> ids = Ids(t, 0);
    const uint64_t session = s.song->projectSessionGeneration;
    // A zero generation is what the single delete at the end passes, so the batches need a real
    // value to compare against.
    ASSERT_NE(session, 0u);

    struct Refused {
        const char* name;
        std::vector<int32_t> layers;
        uint64_t session;
    };
    std::vector<int32_t> too_many(129);
    // The ids 0 to 128 are all different, so this list is not refused for the same reason as the
    // doubled id.
    for (size_t i = 0; i < too_many.size(); ++i) too_many[i] = static_cast<int32_t>(i);
    const Refused refused[] = {
        {"the same layer twice", {ids[0], ids[0]}, session},
        {"129 ids", too_many, session},
        {"a replaced session", {ids[0], ids[1]}, session + 1},
        {"one unknown id", {ids[0], 77}, session},
    };
    // A batch is all or nothing: in the last case ids[0] exists, but it must survive because 77
    // does not.
    for (const Refused& r : refused) {
        HandleLayerDeleteCommandCore(ctx, {1, 0, -1, r.layers, r.session});
        EXPECT_EQ(Ids(t, 0), ids) << r.name;
    }
    EXPECT_TRUE(history.undoStack.empty());

    // Takes the first and the third layer, so the undo has to put them back around the one that
    // stayed.
    HandleLayerDeleteCommandCore(ctx, {1, 0, -1, {ids[0], ids[2]}, session});
    EXPECT_EQ(Ids(t, 0), std::vector<int32_t>{ids[1]});
    EXPECT_EQ(TopLabel(), "Delete Layer");
    // A freed slot is not handed out while the entry may bring its layer back.
    HandleLayerDuplicateCommandCore(ctx, {1, 0, ids[1], 0});
    for (Layer* l : Used(t, 0)) EXPECT_TRUE(l->Id != ids[0] && l->Id != ids[2]);
    ASSERT_TRUE(Undo());  // the duplicate
    ASSERT_TRUE(Undo());  // the whole batch
    EXPECT_EQ(Ids(t, 0), ids);

    // The single form names the layer in the third field, with an empty list and session 0, and is
    // accepted without a matching generation.
    HandleLayerDeleteCommandCore(ctx, {1, 0, ids[1], {}, 0});
    EXPECT_EQ(Used(t, 0).size(), 2u);
    ASSERT_TRUE(Undo());
    EXPECT_EQ(Ids(t, 0), ids);
}

TEST_F(LayerStructure, SpreadingTheLastLayerTwiceAddsNoSecondCopy) {
    Track* t = AddTrack(1, 0, 3);
    Layer* layer = Import(t, 0);
    // The command carries just a track id; these two fields tell it which layer was last and where
    // it sits.
    t->last_recorded_scene = 0;
    t->last_recorded_layer = layer->Id;
    TrackArmFollowState follow;
    // The second round finds rows 1 and 2 filled by the first. It must add neither layers nor a
    // history entry.
    for (int round = 0; round < 2; ++round) {
        UiCommand cmd;
        cmd.emplace<95>(ui_cmd::TrackIdPayload{1});
        ExecuteTrackMixerCommandCore(ctx, follow, cmd);
    }
    EXPECT_EQ(Used(t, 1).size(), 1u);
    EXPECT_EQ(Used(t, 2).size(), 1u);
    EXPECT_EQ(history.undoStack.size(), 1u);
}

}  // namespace

// A take that got material becomes one "Add Layer" step when its recording ends; an empty take, a
// layer that is gone or an earlier session's take records nothing, and undo takes the take away.
TEST_F(LayerStructure, ARecordedTakeBecomesOneAddLayerStep) {
    Track* t = AddTrack(1);
    // An imported layer takes the place of a recorded one; the import's own entry is already
    // cleared, so the stack starts empty.
    Layer* take = Import(t, 0);
    std::vector<Layer*> scheduled;
    ctx.schedule_layer_warp_render = [&scheduled](Layer* layer) { scheduled.push_back(layer); };
    const uint64_t session = s.song->projectSessionGeneration;
    auto ended = [&](int32_t layer_id, uint8_t recorded, uint64_t instance) {
        HandleLayerRecordedCommandCore(ctx, ui_cmd::LayerRecordingEndedPayload{1, 0, layer_id, recorded, instance});
    };
    // Three endings that must not be recorded: another session's generation, an id the cell does
    // not hold, and a take without material. Only the third reaches the render callback, hence one
    // scheduled layer.
    ended(take->Id, 1, session + 1);
    ended(take->Id + 1000, 1, session);
    ended(take->Id, 0, session);
    EXPECT_TRUE(history.undoStack.empty());
    EXPECT_EQ(scheduled.size(), 1u) << "an empty take is still rendered";

    ended(take->Id, 1, session);
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack.back(), false), "Add Layer");
    EXPECT_EQ(scheduled.size(), 2u);
    // Undoing the step removes the layer itself, although the handler only recorded a layer that
    // was already in the cell.
    ASSERT_TRUE(StepSessionHistory(ctx, true, nullptr));
    EXPECT_TRUE(Used(t, 0).empty());
}
