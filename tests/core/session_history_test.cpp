// Session history: entry defaults and release, merge and no-op rules, gesture and continuous merging,
// the 128-entry cap, and that a held payload is released exactly once however its entry ends.
#include "core/session_history.h"

#include <gtest/gtest.h>

#include <memory>

#include "audio/session_engine_impl.h"
#include "plugins/fake_plugin.h"
#include "song/song.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Counts the releases of a payload handed to the history as its `plugin` reference: the aliasing
// shared pointer owns the counter and points at nothing, so no plug-in has to be built.
struct ReleaseCounter {
    explicit ReleaseCounter(int* count) : released(count) {}
    // A copy would run the destructor a second time on the same counter, so copying is deleted;
    // otherwise a single payload could count as two releases.
    ReleaseCounter(const ReleaseCounter&) = delete;
    ~ReleaseCounter() { ++*released; }
    int* released;
};

// The returned pointer becomes the sole owner once the local `counter` goes out of scope, so the
// count rises when its last copy dies. Its stored pointer is null, so it compares equal to nullptr
// although it owns something. The int passed in must outlive every copy, because the destructor
// writes to it.
std::shared_ptr<IPlugin> CountingPayload(int& released) {
    auto counter = std::make_shared<ReleaseCounter>(&released);
    return std::shared_ptr<IPlugin>(counter, nullptr);
}

// Fills in the entry by hand instead of going through a record_* helper, so a test chooses both
// end values and the `continuous` flag itself.
SessionHistoryAction TrackFloat(Track* track, int param, float old_value, float new_value, bool continuous,
                                int index = -1) {
    SessionHistoryAction a;
    a.kind = TrackFloatParam;
    a.track = track;
    a.trackParam = param;
    a.index = index;
    a.oldFloat = old_value;
    a.newFloat = new_value;
    a.continuous = continuous;
    return a;
}

// Replaces real time with `now`, so merge windows are tested without sleeping, and counts state
// publications in `published`. `song` is declared before `history`, so it is destroyed after the
// history that holds a pointer to it.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        song.projectSessionGeneration = 77;
        history.set_song(&song);
        history.set_clock([this] { return now; });
        history.set_state_publisher([this](const SessionHistory&) { ++published; });
    }
    // The clock counts nanoseconds: advance_ms(351) adds 351,000,000.
    void advance_ms(uint64_t ms) { now += ms * 1'000'000; }

    Song song{ProcessSessionEngine()};
    SessionHistory history;
    // Starts above zero, so a recorded time differs from the 0 that lastContinuousTime must hold
    // once a drag has cancelled out.
    uint64_t now = 1'000'000'000;
    int published = 0;
    Track track_a{1, 2, 0};
    Track track_b{2, 2, 0};
};

TEST(SessionHistoryActionTest, DefaultsOwnNothingAndReleaseChangesNothing) {
    SessionHistoryAction a;
    // Ids and indices start at -1 rather than 0, since 0 is a usable value: the cap test records
    // an entry with slot 0.
    for (int32_t v :
         {a.trackIndex, a.trackId, a.trackIdB, a.sceneIndex, a.sceneIndexB, a.layerId, a.clipId,
          a.currentScene, a.currentSceneB, a.index, a.slot, a.slotB, a.newInputSource, a.oldInputSource})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(a.layerTempoParam, 1);
    EXPECT_EQ(a.gestureId, 0u);
    EXPECT_EQ(a.sceneSnapshot.index, -1);
    ReleaseSessionHistoryActionResources(a);
    EXPECT_EQ(a.trackId, -1);
    SessionHistoryStack one;
    one.push_back(std::move(a));
    EXPECT_FALSE(AnyHistoryActionHasPayload(one.begin(), one.end()));
}

TEST(SessionHistoryActionTest, PayloadReleasedOnceThroughMovesAndAssignment) {
    // Declared outside the inner block, so it is still alive when the entries in that block are
    // destroyed and the final count is read.
    int released = 0;
    {
        SessionHistoryAction a;
        a.kind = PluginEjected;
        a.plugin = CountingPayload(released);
        SessionHistoryAction b(std::move(a));
        SessionHistoryAction c;
        c = std::move(b);
        EXPECT_EQ(released, 0);
        int released_other = 0;
        SessionHistoryAction d;
        d.plugin = CountingPayload(released_other);
        // Two payloads are in play here: d drops its own, which takes released_other to 1, and
        // takes over the one that came from a through b and c. That one has changed hands three
        // times without being released, and goes only when d is destroyed at the end of the block.
        d = std::move(c);  // the target's own payload goes first
        EXPECT_EQ(released_other, 1);
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(SessionHistoryActionTest, OwnedCellsAndTracksAreReleasedWithTheEntry) {
    // AddressSanitizer reports a leak or a double delete should any of these be released twice or never.
    SessionHistoryAction cell;
    cell.kind = CellsSwapped;
    cell.sceneA = std::make_unique<Scene>();
    cell.sceneB = std::make_unique<Scene>();
    SessionHistoryAction cleared;
    cleared.kind = TrackCleared;
    cleared.detachedScenes.push_back(std::make_unique<Scene>());
    SessionHistoryAction removed;
    removed.kind = TrackRemoved;
    removed.detachedTrack = std::make_unique<Track>(9, 1, 0);
    SessionHistoryAction row;
    row.kind = SceneRemoved;
    row.sceneSnapshot.scenes.push_back(std::make_unique<Scene>());

    SessionHistoryStack stack;
    stack.push_back(std::move(cell));
    stack.push_back(std::move(cleared));
    EXPECT_TRUE(AnyHistoryActionHasPayload(stack.begin(), stack.end()));
    // Release empties the owning fields but leaves the description: the detached track is gone
    // while `kind` still says TrackRemoved.
    ReleaseSessionHistoryActionResources(removed);
    EXPECT_FALSE(removed.detachedTrack);
    EXPECT_EQ(removed.kind, TrackRemoved);
    ReleaseSessionHistoryActionResources(removed);  // a second release finds nothing to release
    stack.push_back(std::move(row));
    DestroySessionHistoryActions(stack);
    EXPECT_TRUE(stack.empty());
}

TEST(SessionHistoryActionTest, NoOpAndMergeRules) {
    Track t1(1, 1, 0), t2(2, 1, 0);
    struct Case {
        const char* name;
        SessionHistoryAction older, newer;
        bool merge;
    };
    // Writes `param` to the track, master and session fields alike, so one helper serves every
    // kind in the table whichever of the three its merge rule reads.
    auto make = [](int kind, Track* track, int param, int index) {
        SessionHistoryAction a;
        a.kind = kind;
        a.track = track;
        a.trackParam = param;
        a.masterParam = param;
        a.sessionParam = param;
        a.index = index;
        return a;
    };
    // Each false row changes one aspect of a pair that would otherwise merge: the track, the
    // parameter, the index or the kind. The toggle row is the exception: its two entries are
    // identical and must still stay separate steps.
    Case cases[] = {
        {"same track and param", make(TrackFloatParam, &t1, 0, -1), make(TrackFloatParam, &t1, 0, -1), true},
        {"other track", make(TrackFloatParam, &t1, 0, -1), make(TrackFloatParam, &t2, 0, -1), false},
        {"other param", make(TrackFloatParam, &t1, 0, -1), make(TrackFloatParam, &t1, 1, -1), false},
        {"other index", make(TrackFloatParam, &t1, 7, 0), make(TrackFloatParam, &t1, 7, 1), false},
        {"master same", make(MasterFloatParam, nullptr, 2, 1), make(MasterFloatParam, nullptr, 2, 1), true},
        {"session tempo", make(SessionTempoParam, nullptr, 0, -1), make(SessionTempoParam, nullptr, 0, -1),
         true},
        {"toggle never", make(TrackToggleParam, &t1, 0, -1), make(TrackToggleParam, &t1, 0, -1), false},
        {"kinds differ", make(TrackFloatParam, &t1, 0, -1), make(MasterFloatParam, nullptr, 0, -1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(CanMergeHistoryActions(c.older, c.newer), c.merge) << c.name;

    SessionHistoryAction f = make(TrackFloatParam, &t1, 0, -1);
    f.oldFloat = 0.5f;
    // Floats near 0.5 are about 0.00000006 apart, so this value really differs from 0.5. It passes
    // as a no-op because the comparison has a tolerance, while the 0.01 step below counts as an
    // edit.
    f.newFloat = 0.5000005f;
    EXPECT_TRUE(IsNoOpHistoryAction(f));
    f.newFloat = 0.51f;
    EXPECT_FALSE(IsNoOpHistoryAction(f));
    SessionHistoryAction d = make(SessionTempoParam, nullptr, 0, -1);
    // Tempo is compared through the double fields, so these are the ones to set for this kind.
    d.oldDouble = d.newDouble = 120.0;
    EXPECT_TRUE(IsNoOpHistoryAction(d));
    SessionHistoryAction t = make(TrackToggleParam, &t1, 0, -1);
    EXPECT_FALSE(IsNoOpHistoryAction(t));  // only value kinds are ever no-ops
}

TEST(SessionHistoryActionTest, Names) {
    SessionHistoryAction a;
    a.kind = TrackCleared;
    EXPECT_EQ(SessionHistoryActionName(a, false), "Clear Track");
    // With differing content types and the flag set to true, the same TrackCleared kind is named
    // as a conversion.
    a.newContentType = 0;
    a.oldContentType = 1;
    EXPECT_EQ(SessionHistoryActionName(a, true), "Convert Track To Audio");
    // Starts from a fresh entry so the content types set above can't influence the names that
    // follow.
    a = SessionHistoryAction();
    a.kind = MetronomeLevel;
    a.metronomeLevelParam = 3;
    EXPECT_EQ(SessionHistoryActionName(a, false), "Edit Session");
    a.kind = MidiMapEdited;
    EXPECT_EQ(SessionHistoryActionName(a, false), "Edit MIDI Mapping");
    // With true the name describes the opposite change, so a removal reads as an addition.
    a.kind = TrackRemoved;
    EXPECT_EQ(SessionHistoryActionName(a, true), "Add Track");
    // A kind outside the known set gets a generic name instead of failing.
    a.kind = 99;
    EXPECT_EQ(SessionHistoryActionName(a, false), "Session Action");
}

TEST_F(HistoryTest, ContinuousDragMergesWithinTheWindowAndSplitsAfterAPause) {
    history.record(TrackFloat(&track_a, 0, 0.2f, 0.3f, true));
    // The edits run 0.3 to 0.4, 0.4 to 0.5 and 0.5 to 0.6, each 100 ms after the last. Merging
    // keeps the first old value and the latest new one, leaving a single entry from 0.2 to 0.6.
    for (float v : {0.4f, 0.5f, 0.6f}) {
        advance_ms(100);
        history.record(TrackFloat(&track_a, 0, v - 0.1f, v, true));
    }
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_FLOAT_EQ(history.undoStack[0].oldFloat, 0.2f);
    EXPECT_FLOAT_EQ(history.undoStack[0].newFloat, 0.6f);
    // The pause alone causes the split: track and parameter stay the same, and the new edit begins
    // at the value where the previous one ended.
    advance_ms(351);
    history.record(TrackFloat(&track_a, 0, 0.6f, 0.7f, true));
    EXPECT_EQ(history.undoStack.size(), 2u);
    // Another track or another parameter never merges, however close in time.
    advance_ms(10);
    history.record(TrackFloat(&track_b, 0, 0.6f, 0.7f, true));
    advance_ms(10);
    history.record(TrackFloat(&track_b, 1, 0.6f, 0.7f, true));
    EXPECT_EQ(history.undoStack.size(), 4u);
}

TEST_F(HistoryTest, ContinuousDragBackToStartLeavesNoEntryAndRepublishes) {
    history.record(TrackFloat(&track_a, 0, 0.2f, 0.3f, true));
    advance_ms(50);
    // Read after the first record, so only publications caused by the second one can satisfy the
    // check below.
    const int before = published;
    // Merging gives 0.2 to 0.2, which is a no-op, so the entry is removed at once. The removal has
    // to be published too, because the undo stack has changed.
    history.record(TrackFloat(&track_a, 0, 0.3f, 0.2f, true));
    EXPECT_TRUE(history.undoStack.empty());
    EXPECT_GT(published, before);
    EXPECT_EQ(history.lastContinuousTime, 0u);
}

TEST_F(HistoryTest, NoMergeAcrossASessionReplacement) {
    history.record(TrackFloat(&track_a, 0, 0.2f, 0.3f, true));
    // Everything else here would allow a merge: same track, same parameter, 10 ms apart. The
    // changed generation is what keeps the entries separate.
    song.projectSessionGeneration = 78;
    advance_ms(10);
    history.record(TrackFloat(&track_a, 0, 0.3f, 0.4f, true));
    EXPECT_EQ(history.undoStack.size(), 2u);
}

TEST_F(HistoryTest, GestureMergesValueEditsAndDropsNoOpsAtItsEnd) {
    Layer* layer = reinterpret_cast<Layer*>(&track_b);  // only its address is compared
    history.begin_gesture(5);
    // Sets no gesture id and leaves `continuous` at its default, and the clock stands still. The
    // id 5 checked below is therefore stamped by the history from the open gesture.
    auto layer_edit = [&](int param, float old_value, float new_value) {
        SessionHistoryAction a;
        a.kind = LayerFloatParam;
        a.track = &track_a;
        a.layer = layer;
        a.layerParam = param;
        a.oldFloat = old_value;
        a.newFloat = new_value;
        history.record(std::move(a));
    };
    for (int i = 0; i < 10; ++i) layer_edit(0, 0.1f * i, 0.1f * (i + 1));
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_FLOAT_EQ(history.undoStack[0].oldFloat, 0.0f);
    EXPECT_FLOAT_EQ(history.undoStack[0].newFloat, 1.0f);
    layer_edit(1, 0.5f, 0.6f);
    // Unlike a continuous drag, this entry stays on the stack while the gesture is open, which is
    // why three entries are counted below; no-ops are dropped in end_gesture.
    layer_edit(1, 0.6f, 0.5f);  // pan comes back to where it started
    history.record_track_toggle_edit(&track_a, 0, 0, 1, -1, 0);
    ASSERT_EQ(history.undoStack.size(), 3u);
    EXPECT_EQ(history.undoStack[0].gestureId, 5u);
    EXPECT_EQ(history.undoStack[1].gestureId, 5u);
    EXPECT_EQ(history.undoStack[2].gestureId, 0u);  // not a value kind: its own step
    history.end_gesture(5);
    // The pan entry came back to its start and goes, even below the toggle.
    ASSERT_EQ(history.undoStack.size(), 2u);
    EXPECT_EQ(history.undoStack[1].kind, TrackToggleParam);

    // Parameter 2 returns to 0.5 and is dropped at the end, while parameter 3 moved and stays. Two
    // earlier entries plus this one make three.
    history.begin_gesture(6);
    layer_edit(2, 0.5f, 0.6f);
    layer_edit(2, 0.6f, 0.5f);
    layer_edit(3, 0.0f, 0.25f);
    history.end_gesture(6);
    ASSERT_EQ(history.undoStack.size(), 3u);
    EXPECT_EQ(history.undoStack[2].layerParam, 3);
    EXPECT_EQ(history.currentGestureId, 0u);
}

TEST_F(HistoryTest, CapKeepsTheNewest128AndReleasesEachEvictedPayloadOnce) {
    int released[130] = {};
    for (int i = 0; i < 130; ++i) {
        SessionHistoryAction a;
        a.kind = PluginEjected;
        // Numbers the entries so the checks can tell which ones were evicted: 130 records against
        // a cap of 128 push out slots 0 and 1, leaving 2 to 129.
        a.slot = i;
        a.plugin = CountingPayload(released[i]);
        history.record(std::move(a));
    }
    ASSERT_EQ(history.undoStack.size(), SessionHistory::kMaxEntries);
    EXPECT_EQ(history.undoStack.front().slot, 2);
    EXPECT_EQ(history.undoStack.back().slot, 129);
    EXPECT_EQ(released[0], 1);
    EXPECT_EQ(released[1], 1);
    EXPECT_EQ(released[2], 0);
    // Must run before `released` goes out of scope: the history belongs to the fixture and
    // outlives this function, and payloads still held would then write to counters that no longer
    // exist.
    history.clear_all();
    for (int count : released) EXPECT_EQ(count, 1);
}

TEST_F(HistoryTest, RedoIsClearedOnlyByARecordedChange) {
    int released = 0;
    SessionHistoryAction inverse;
    inverse.kind = PluginEjected;
    inverse.plugin = CountingPayload(released);
    // Pushed straight onto the redo stack, so there is something to lose without performing an
    // undo first.
    history.push(history.redoStack, std::move(inverse));
    struct Case {
        const char* name;
        std::function<bool()> record;
        bool recorded;
    };
    // Two rows are refused because nothing changes, the tempo one despite a difference of
    // 0.0000001, and two because the track or layer is null. None may touch the redo stack or the
    // modification counter.
    Case cases[] = {
        {"equal tempo", [&] { return history.record_session_tempo_edit(0, 120.0, 120.0000001, false); },
         false},
        {"equal toggle", [&] { return history.record_metronome_toggle_edit(0, 1, 1); }, false},
        {"missing track", [&] { return history.record_track_float_edit(nullptr, 0, 0.f, 1.f, -1, false); },
         false},
        {"missing layer", [&] { return history.record_layer_mode_edit(&track_a, 0, nullptr, 0, 0, 1); },
         false},
    };
    const uint64_t modified = song.modification_counter.load();
    for (Case& c : cases) {
        EXPECT_EQ(c.record(), c.recorded) << c.name;
        EXPECT_EQ(history.redoStack.size(), 1u) << c.name;
    }
    EXPECT_EQ(song.modification_counter.load(), modified);
    // A real change does all three things at once: it empties the redo stack, releases the payload
    // held there and advances the song's modification counter.
    EXPECT_TRUE(history.record_metronome_level_edit(0, 1.0f, 0.5f));
    EXPECT_TRUE(history.redoStack.empty());
    EXPECT_EQ(released, 1);
    EXPECT_GT(song.modification_counter.load(), modified);
}

TEST_F(HistoryTest, MultiTrackToggleCarriesOneInternalGesture) {
    const uint64_t gesture = NextInternalGestureId();
    // Internal ids start at 2 to the power 62, far above small ids such as the 5 and 6 passed to
    // begin_gesture elsewhere, so the two ranges don't collide.
    EXPECT_GE(gesture, uint64_t{1} << 62);
    // The id is passed in directly, with no begin_gesture. The two entries share it but remain
    // separate, since toggles don't merge.
    history.record_track_toggle_edit(&track_a, 9, 0, 1, -1, gesture);
    history.record_track_toggle_edit(&track_b, 9, 0, 1, -1, gesture);
    history.record_track_toggle_edit(&track_b, 4, 0, 1, -1, gesture);  // only kind 9 keeps the id
    ASSERT_EQ(history.undoStack.size(), 3u);
    EXPECT_EQ(history.undoStack[0].gestureId, gesture);
    EXPECT_EQ(history.undoStack[1].gestureId, gesture);
    EXPECT_EQ(history.undoStack[2].gestureId, 0u);
}

}  // namespace

// A dropped history entry keeps a plug-in alive for the rest of the process when tearing it down while
// the engine runs is unsafe: every VST 3 instance, and a VST 2 one whose file name says "massive".
TEST(SessionHistoryActionTest, DroppedVst2PluginsAreRetiredOnlyWhenNamedMassive) {
    // The two "massive" spellings show that the name match ignores case and accepts extra text
    // around the word. The VST 3 row has an unrelated name, so its type alone decides.
    struct Case {
        PluginType type;
        const wchar_t* path;
        bool retired;
    } cases[] = {
        {PluginType::VST2, L"/usr/lib/vst/MVerb-vst.so", false},
        {PluginType::VST2, L"/usr/lib/vst/MASSIVE.so", true},
        {PluginType::VST2, L"/usr/lib/vst/Massive X.so", true},
        {PluginType::VST3, L"/usr/lib/vst3/Gain.vst3", true},
    };
    for (const Case& c : cases) {
        auto plugin = std::make_shared<FakePlugin>();
        plugin->type = c.type;
        plugin->setPath(c.path);
        EXPECT_EQ(IsProblematicHistoryPlugin(plugin), c.retired) << static_cast<int>(c.type);
    }
}
