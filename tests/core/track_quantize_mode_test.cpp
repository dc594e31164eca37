// The core thread's quantise-mode change: the mode applies with its history entry, larger layer pools
// are adopted from a track prepared off the core thread, a missing or stale preparation is rejected
// without touching the track, undo and redo move the mode back and forth, and a change for a busy track
// waits until the track is idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine_session.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "core/track_mixer_commands.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "tracks/prepared_track.h"
#include "tracks/scene.h"

namespace {

class TrackQuantizeMode : public ::testing::Test {
protected:
    TrackQuantizeMode() : s(true) {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        s.UseSilentShape(48000, 256);
        ctx.song = s.song.get();
        ctx.history = &history;
        ctx.audio_server = s.server;
        ctx.mark_track_state_dirty = [this](int32_t id) { dirty.push_back(id); };
        history.set_song(s.song.get());
    }
    ~TrackQuantizeMode() override {
        history.clear_all();
        DestroyUiBusQueues();
    }

    bool Apply(int32_t id, int32_t mode, std::shared_ptr<ui_cmd::PreparedTrack> growth = nullptr) {
        return ApplyTrackQuantizeModeChange(ctx, id, mode, growth);
    }
    static std::shared_ptr<ui_cmd::PreparedTrack> Prepare(int id, int cells, int mode) {
        std::string error;
        return PrepareTrackOffCore(id, cells, mode, error);
    }
    std::string TopLabel() const {
        return history.undoStack.empty() ? "" : SessionHistoryActionName(history.undoStack.back(), false);
    }

    EngineSession s;
    SessionHistory history;
    CoreCommandContext ctx;
    std::vector<int32_t> dirty;
};

TEST_F(TrackQuantizeMode, SmallerPoolAppliesWithoutGrowthAndIsUndoneAndRedone) {
    Track* t = s.AddTrack(1, 2);
    ASSERT_EQ(t->layer_slot_capacity, 256u);
    EXPECT_TRUE(Apply(1, 1));
    EXPECT_EQ(t->quantize_mode, 1);
    EXPECT_EQ(t->layer_slot_capacity, 256u);
    EXPECT_EQ(TopLabel(), "Set Track Quantize Mode");
    EXPECT_EQ(dirty, std::vector<int32_t>{1});
    EXPECT_TRUE(s.song->has_unsaved_changes());

    // The same mode again records nothing but is republished.
    const size_t entries = history.undoStack.size();
    EXPECT_TRUE(Apply(1, 1));
    EXPECT_EQ(history.undoStack.size(), entries);
    EXPECT_EQ(dirty.size(), 2u);

    ASSERT_TRUE(StepSessionHistory(ctx, true, nullptr));
    EXPECT_EQ(t->quantize_mode, 0);
    ASSERT_TRUE(StepSessionHistory(ctx, false, nullptr));
    EXPECT_EQ(t->quantize_mode, 1);
}

TEST_F(TrackQuantizeMode, LargerPoolIsAdoptedFromThePreparedTrackKeepingTheLayers) {
    Track* t = s.AddTrack(1, 2);
    std::vector<Layer*> first;
    for (Scene* cell : t->scenes) first.push_back(cell->layers.front());
    const size_t parked = s.song->prepared_tracks.size();

    // Out-of-range modes clamp to 3, whose pool is 512 slots.
    EXPECT_TRUE(Apply(1, 7, Prepare(1, 2, 3)));
    EXPECT_EQ(t->quantize_mode, 3);
    EXPECT_EQ(t->layer_slot_capacity, 512u);
    for (size_t i = 0; i < t->scenes.size(); ++i) {
        EXPECT_EQ(t->scenes[i]->slot_count(), 512u);
        EXPECT_EQ(t->scenes[i]->layers.front(), first[i]) << "the cell's own slots stay first";
        EXPECT_EQ(t->scenes[i]->layers.back()->track, t);
    }
    // The prepared track, now holding the smaller pools, waits for disposal off the core thread.
    EXPECT_EQ(s.song->prepared_tracks.size(), parked + 1);

    // Back and forth through the history keeps the larger pool, which suits every mode.
    ASSERT_TRUE(StepSessionHistory(ctx, true, nullptr));
    EXPECT_EQ(t->quantize_mode, 0);
    ASSERT_TRUE(StepSessionHistory(ctx, false, nullptr));
    EXPECT_EQ(t->quantize_mode, 3);
    EXPECT_EQ(t->scenes[0]->slot_count(), 512u);
}

TEST_F(TrackQuantizeMode, MissingStaleOrMisshapedPreparationsAreRejected) {
    Track* t = s.AddTrack(1, 2);
    struct Case {
        const char* what;
        std::shared_ptr<ui_cmd::PreparedTrack> growth;
    };
    std::vector<Case> cases;
    cases.push_back({"missing", nullptr});
    cases.push_back({"another mode", Prepare(1, 2, 1)});
    cases.push_back({"another row count", Prepare(1, 3, 3)});
    for (Case& c : cases) {
        dirty.clear();
        EXPECT_FALSE(Apply(1, 3, std::move(c.growth))) << c.what;
        EXPECT_EQ(t->quantize_mode, 0) << c.what;
        EXPECT_EQ(t->layer_slot_capacity, 256u) << c.what;
        EXPECT_EQ(t->scenes[0]->slot_count(), 256u) << c.what;
        EXPECT_TRUE(history.undoStack.empty()) << c.what;
        EXPECT_EQ(dirty, std::vector<int32_t>{1}) << c.what << ": the page gets the old mode back";
    }
}

TEST_F(TrackQuantizeMode, ReturnMissingAndBusyTracksKeepTheirMode) {
    Track* ret = s.AddTrack(2);
    ret->set_content_type(kTrackReturnFx);
    Track* busy = s.AddTrack(3);
    busy->recording_triggered = true;
    const size_t parked = s.song->prepared_tracks.size();
    EXPECT_FALSE(Apply(2, 1));
    EXPECT_FALSE(Apply(9, 3, Prepare(9, 1, 3)));
    EXPECT_FALSE(Apply(3, 3, Prepare(3, 1, 3)));
    EXPECT_EQ(busy->quantize_mode, 0);
    EXPECT_EQ(busy->scenes[0]->slot_count(), 256u);
    EXPECT_TRUE(history.undoStack.empty());
    // Every unused preparation is parked rather than freed on the core thread.
    EXPECT_EQ(s.song->prepared_tracks.size(), parked + 2);
}

// With the core thread's deferral list a busy track's change waits (a later one for the same track
// replaces it), is applied by the cycle's upkeep once the track is idle, oldest idle track first, and
// hands its preparation back when its track is gone or the cycle ends.
TEST_F(TrackQuantizeMode, ChangesForBusyTracksWaitUntilTheTrackIsIdle) {
    DeferredQuantizeModeChanges deferred;
    ctx.deferred_quantize_modes = &deferred;
    Track* recording = s.AddTrack(1);
    recording->recording = true;
    Track* launching = s.AddTrack(2);
    launching->playback_triggered = true;
    Track* gone = s.AddTrack(3);
    gone->pending_cell_scene = 0;
    const size_t parked = s.song->prepared_tracks.size();

    EXPECT_FALSE(Apply(1, 2, Prepare(1, 1, 2)));
    EXPECT_FALSE(Apply(1, 3, Prepare(1, 1, 3)));  // replaces the change above
    EXPECT_FALSE(Apply(2, 1));
    EXPECT_FALSE(Apply(3, 3, Prepare(3, 1, 3)));
    ASSERT_EQ(deferred.waiting.size(), 3u);
    EXPECT_EQ(deferred.waiting[0].mode, 3);
    EXPECT_EQ(s.song->prepared_tracks.size(), parked + 1) << "the replaced preparation is parked";
    EXPECT_EQ(recording->quantize_mode, 0);
    EXPECT_EQ(recording->scenes[0]->slot_count(), 256u);
    EXPECT_TRUE(history.undoStack.empty());

    // Nothing is idle yet.
    EXPECT_FALSE(ApplyNextDeferredQuantizeModeChange(ctx));
    EXPECT_EQ(deferred.waiting.size(), 3u);

    // Track 2 becomes idle first: its change applies, one per call, while track 1 keeps waiting.
    launching->playback_triggered = false;
    EXPECT_TRUE(ApplyNextDeferredQuantizeModeChange(ctx));
    EXPECT_EQ(launching->quantize_mode, 1);
    EXPECT_EQ(TopLabel(), "Set Track Quantize Mode");
    EXPECT_FALSE(ApplyNextDeferredQuantizeModeChange(ctx));
    ASSERT_EQ(deferred.waiting.size(), 2u);

    // The take ends: the held larger pool is adopted with the mode.
    recording->recording = false;
    dirty.clear();
    EXPECT_TRUE(ApplyNextDeferredQuantizeModeChange(ctx));
    EXPECT_EQ(recording->quantize_mode, 3);
    EXPECT_EQ(recording->scenes[0]->slot_count(), 512u);
    EXPECT_EQ(dirty, std::vector<int32_t>{1});

    // A track deleted meanwhile only hands its preparation back.
    {
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        s.song->tracks.erase(std::find(s.song->tracks.begin(), s.song->tracks.end(), gone));
        s.song->rebuild_audio_track_snapshot();
    }
    const size_t before_gone = s.song->prepared_tracks.size();
    EXPECT_TRUE(ApplyNextDeferredQuantizeModeChange(ctx));
    EXPECT_TRUE(deferred.waiting.empty());
    EXPECT_EQ(s.song->prepared_tracks.size(), before_gone + 1);
    delete gone;

    // The end of the cycle hands back what still waits.
    recording->recording = true;
    EXPECT_FALSE(Apply(1, 2, Prepare(1, 1, 2)));
    ASSERT_EQ(deferred.waiting.size(), 1u);
    const size_t before_drop = s.song->prepared_tracks.size();
    DropDeferredQuantizeModeChanges(ctx);
    EXPECT_TRUE(deferred.waiting.empty());
    EXPECT_EQ(s.song->prepared_tracks.size(), before_drop + 1);
    EXPECT_EQ(recording->quantize_mode, 3);
}

}  // namespace
