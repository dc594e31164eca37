// Track::publish_state: the TrackState record it fills, and the hand-over to the core thread (command
// kind 57) when another thread holds the Song's lock.
#include "tracks/track_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/session_engine_impl.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Each test gets its own queues and a Song with one track, id 4 with two scenes. The track points
// back to the Song, because publishing reads the scene fields through the session and its lock.
class TrackStateTest : public ::testing::Test {
protected:
    TrackStateTest() {
        CreateUiBusQueues();
        track = new Track(4, 2, 0);
        track->song = &song;
        song.tracks.push_back(track);
    }
    ~TrackStateTest() override { DestroyUiBusQueues(); }

    // Publishes and pops the one event that must result (setters may have published before).
    TrackState Published() {
        UiEvent evt;
        // Emptying the queue first means that the event popped next comes from the publish_state()
        // call below and not from an earlier setter.
        while (TryPopUiEvent(evt)) {
        }
        track->publish_state();
        // EXPECT is used because gtest's fatal ASSERT macros cannot be used in a function that
        // returns a value; the null case is therefore handled by returning a default record.
        EXPECT_TRUE(TryPopUiEvent(evt));
        const TrackState* state = evt.get_if<26>();
        EXPECT_NE(state, nullptr);
        return state != nullptr ? *state : TrackState{};
    }

    Song song{ProcessSessionEngine()};
    Track* track = nullptr;
};

}  // namespace

TEST_F(TrackStateTest, FillsTheRecordFromTheTrack) {
    track->set_name("Keys");
    track->set_output_target("pfl");
    track->input_channels = {2, 3};
    // Writing the array directly bypasses the setter's limits, so the clamping has to happen while
    // the record is filled: 2.0 becomes 1, NaN and -1.0 become 0.
    track->fx_send = {2.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f, -1.0f};
    track->set_is_record_monitor(true);
    // Input mode 2 is published as the source id -2, so the record has no need of the track's own
    // source id in this mode.
    track->set_internal_input_enabled(2);
    track->meters[0] = 0.5f;
    track->meters[1] = 0.25f;
    const TrackState s = Published();
    EXPECT_EQ(s.trackId, 4);
    EXPECT_EQ(s.name, "Keys");
    EXPECT_EQ(s.outChannels, (std::vector<int32_t>{-2, -2})) << "routed to the PFL bus";
    EXPECT_FALSE(s.outToMaster);
    EXPECT_EQ(s.inChannels, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(s.fx[0], 1.0f);
    EXPECT_EQ(s.fx[1], 0.0f);
    EXPECT_EQ(s.fx[2], 0.25f);
    EXPECT_EQ(s.fx[3], 0.0f);
    EXPECT_TRUE(s.isRecordMonitor);
    EXPECT_EQ(s.internalInputSourceTrackId, -2) << "input from the master bus";
    EXPECT_EQ(s.rmsVolL, 0.5f);
    EXPECT_EQ(s.rmsVolR, 0.25f);
    EXPECT_FALSE(s.canUndoLayer);
    EXPECT_FALSE(s.canRedoLayer);
}

TEST_F(TrackStateTest, CountsTheUsedLayersOfTheCurrentScene) {
    Scene* cell = track->scenes[1];
    while (cell->layers.size() < 8) ASSERT_NE(cell->build_free_slot(), nullptr);
    // Clearing free marks a slot as used. The ids run against the slot order, 8 in slot 3 and 2 in
    // slot 7, so the expected 2 shows that position decides and not the highest id.
    cell->layers[3]->free = 0;
    cell->layers[3]->Id = 8;
    cell->layers[7]->free = 0;
    cell->layers[7]->Id = 2;
    track->current_scene = 1;
    TrackState s = Published();
    EXPECT_EQ(s.currentScene, 1);
    EXPECT_EQ(s.numLayers, 2);
    EXPECT_EQ(s.currentLayerId, 2) << "the last used slot in pool order";

    // The track has two scenes, so index 9 has no cell. The number is published as it stands,
    // while the layer fields fall back to 0 and -1.
    track->current_scene = 9;
    s = Published();
    EXPECT_EQ(s.currentScene, 9);
    EXPECT_EQ(s.numLayers, 0);
    EXPECT_EQ(s.currentLayerId, -1);
}

TEST_F(TrackStateTest, WithoutASessionTheSceneFieldsKeepTheirDefaults) {
    Track loose(6, 1, 0);
    loose.current_scene = 0;
    // One layer is marked as used, so a count of 0 shows that the cells are not read without a
    // session.
    loose.scenes[0]->layers[0]->free = 0;
    loose.publish_state();
    UiEvent evt;
    ASSERT_TRUE(TryPopUiEvent(evt));
    const TrackState* s = evt.get_if<26>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->trackId, 6);
    EXPECT_EQ(s->numLayers, 0);
    EXPECT_EQ(s->currentLayerId, -1);
}

TEST_F(TrackStateTest, ABusySessionHandsThePublicationToTheCoreThread) {
    std::promise<void> locked;
    std::promise<void> release;
    // The lock is recursive, so it has to be held by another thread; from this one publish_state()
    // would simply get it. The two promises fix the order: locked before publishing, released
    // afterwards.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    // The call has to return while the lock is held. If it waited for the lock, the release below
    // would never be reached and the test would hang.
    track->publish_state();
    release.set_value();
    holder.join();

    UiEvent evt;
    EXPECT_FALSE(TryPopUiEvent(evt)) << "no event while the lock was held elsewhere";
    UiCommand cmd;
    ASSERT_TRUE(TryPopUiCommand(cmd));
    ASSERT_NE(cmd.get_if<57>(), nullptr);
    EXPECT_EQ(cmd.get_if<57>()->trackId, 4);

    // A caller that holds the lock itself publishes directly (the lock is recursive).
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    EXPECT_EQ(Published().trackId, 4);
}
