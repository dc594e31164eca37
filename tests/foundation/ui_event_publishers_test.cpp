// The UiEvent alternatives, the publisher family, the per-alternative pushes and the pooled
// PluginSlotsChanged record: what reaches the pump, what a refusal leaves behind, and that the large
// record never widens the ring cells.
#include "foundation/ui_event_publishers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/alloc_counter.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_pool.h"

namespace {

class UiEventTest : public ::testing::Test {
protected:
    UiEventTest() { CreateUiBusQueues(); }
    ~UiEventTest() override { DestroyUiBusQueues(); }

    // Pushes default events until one is refused. That last refusal counts as a drop itself, so a
    // test that compares drop counts has to read its baseline after this call.
    void FillRing() {
        UiEvent evt;
        while (TryPushUiEvent(evt)) evt = UiEvent{};
    }
    // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. On an empty ring the failure is recorded and a default event
    // comes back.
    UiEvent Pop() {
        UiEvent evt;
        EXPECT_TRUE(TryPopUiEvent(evt));
        return evt;
    }
};

// A record whose name is long enough to live on the heap, so a copy and a move can be told apart.
std::string LongText(const char* tag) { return std::string(tag) + " - a text long enough to need the heap"; }

// Sets values at scattered places in the record, up to index 31 of the compressor table, so a
// transfer that copies just part of it is noticed. The long name shows whether the record was
// moved or copied.
PluginSlotsChanged SlotsOfTrack(int track_id) {
    PluginSlotsChanged slots;
    slots.trackId = track_id;
    slots.occupied[3] = true;
    slots.names[3] = LongText("Reverb");
    slots.reverbInstanceIds[3] = 77;
    slots.reverbParams[3][8] = 0.25;
    slots.compressorParams[31][6] = -12.0;
    slots.changedSlot = 3;
    return slots;
}

// Folds over the listed numbers at compile time and is true when each of them maps to EmptyEvent.
// A payload given to a reserved number stops the build.
template <std::size_t... I>
constexpr bool ReservedCarryEmpty(std::index_sequence<I...>) {
    return (std::is_same_v<typename ui_evt::PayloadOf<static_cast<int>(I)>::type, ui_evt::EmptyEvent> && ...);
}

}  // namespace

TEST(UiEventRecord, NumberingAndCellSize) {
    // The reserved numbers keep empty placeholders; every named alternative has a payload type of its own.
    static_assert(
        ReservedCarryEmpty(std::index_sequence<4, 5, 7, 8, 9, 15, 16, 17, 27, 36, 37, 38, 41, 48, 49, 57>{}));
    static_assert(ui_evt::kAlternativeOf<TrackState> == 26);
    static_assert(ui_evt::kAlternativeOf<SceneLayersChanged> == 30);
    // Number 39 belongs to the handle, not to PluginSlotsChanged itself. The record waits in the
    // pool while the handle travels through the ring.
    static_assert(ui_evt::kAlternativeOf<PluginSlotsChangedRef> == 39);
    static_assert(ui_evt::kAlternativeOf<MidiMapListChanged> == 56);
    // Many reserved numbers share EmptyEvent, so no single number could be returned for it, and
    // the lookup gives -1.
    static_assert(ui_evt::kAlternativeOf<ui_evt::EmptyEvent> == -1);
    // The largest record is parked in the pool, so a cell stays a small fraction of it.
    EXPECT_GT(sizeof(PluginSlotsChanged), 17000u);
    // The cell size counts once per cell: 8192 cells of 512 bytes take 4 MiB, while cells wide
    // enough for 17000 bytes would take about 139 MB.
    EXPECT_LE(sizeof(UiEvent), 512u);

    UiEvent evt;
    EXPECT_EQ(evt.index(), 0);
    ASSERT_NE(evt.get_if<0>(), nullptr);
    EXPECT_EQ(evt.get_if<0>()->bpm, 0.0);
}

TEST_F(UiEventTest, EachPublisherDeliversItsAlternative) {
    // One row per publisher: publish builds the record and returns the push result, index is the
    // alternative expected in the ring, and check looks at a value that had to survive the trip.
    struct Case {
        const char* name;
        std::function<bool()> publish;
        int index;
        std::function<void(const UiEvent&)> check;
    };
    // Each row is published and popped before the next one runs, so the ring holds one event at a
    // time and the rows do not depend on their order.
    const std::vector<Case> cases = {
        {"transport",
         [] {
             return PublishTransportChangedEvent(TransportChanged{true, false, false, 4410});
         },
         0, [](const UiEvent& e) { EXPECT_EQ(e.get_if<0>()->outputFrame, 4410); }},
        {"tempo", [] { return PublishTempoEvent(97.5); }, 1,
         [](const UiEvent& e) { EXPECT_EQ(e.get_if<1>()->bpm, 97.5); }},
        {"metronome",
         [] {
             return PublishMetronomeStateEvent(MetronomeState{true, 0.5f, true});
         },
         6, [](const UiEvent& e) { EXPECT_TRUE(e.get_if<6>()->toPfl); }},
        {"bpm base", [] { return PublishBpmNoteCaptureBaseEvent(80.0); }, 10,
         [](const UiEvent& e) { EXPECT_EQ(e.get_if<10>()->baseBpm, 80.0); }},
        {"panic", [] { return PublishMidiPanicAckEvent(); }, 11, [](const UiEvent&) {}},
        {"io config",
         [] {
             return PublishAudioIoConfigEvent(AudioIoConfig{48000.0, 256});
         },
         14, [](const UiEvent& e) { EXPECT_EQ(e.get_if<14>()->framesPerBuffer, 256); }},
        {"master",
         [] {
             return PublishMasterStateEvent(MasterState{0.5, {2, 3}});
         },
         21,
         [](const UiEvent& e) {
             EXPECT_EQ(e.get_if<21>()->outChannels, (std::vector<int32_t>{2, 3}));
         }},
        {"pfl",
         [] {
             return PublishPflStateEvent(PflState{0.25, {4}});
         },
         22, [](const UiEvent& e) { EXPECT_EQ(e.get_if<22>()->volume, 0.25); }},
        {"track state",
         [] {
             TrackState s;
             s.trackId = 4;
             s.name = LongText("Bass");
             return PublishTrackStateEvent(std::move(s));
         },
         26, [](const UiEvent& e) { EXPECT_EQ(e.get_if<26>()->name, LongText("Bass")); }},
        {"scene layers",
         [] {
             SceneLayersChanged c{1, 2, {SceneLayerEntry{}}};
             return PublishSceneLayersChangedEvent(std::move(c));
         },
         30, [](const UiEvent& e) { EXPECT_EQ(e.get_if<30>()->layers.size(), 1u); }},
        {"warp",
         [] {
             // The inner braces make a single warp marker, source frame 10, which the check reads
             // back through at(0).
             return PublishLayerWarpStateChangedEvent(LayerWarpStateChanged{1, 0, 5, true, {{10, 1.0}}});
         },
         31, [](const UiEvent& e) { EXPECT_EQ(e.get_if<31>()->markers.at(0).sourceFrame, 10u); }},
        {"core ack",
         [] {
             CoreRequestAck a;
             a.requestId = "r-9";
             return PublishCoreRequestAckEvent(std::move(a));
         },
         33, [](const UiEvent& e) { EXPECT_EQ(e.get_if<33>()->requestId, "r-9"); }},
        {"peaks",
         [] {
             // Only the first three fields are given. The 44100 in the check therefore has to come
             // from the record's own default for the sample rate.
             return PublishUiEvent34(LayerWaveformPeaks{1, 2, 3});
         },
         34, [](const UiEvent& e) { EXPECT_EQ(e.get_if<34>()->sampleRate, 44100); }},
        {"name suggestion",
         [] {
             return PublishUiEvent35(LayerNameSuggestion{1, 2, 7});
         },
         35, [](const UiEvent& e) { EXPECT_EQ(e.get_if<35>()->nextLayerNumber, 7); }},
        {"plugin window",
         [] {
             return PublishPluginWindowEvent(PluginWindowState{1, 4, 1});
         },
         40, [](const UiEvent& e) { EXPECT_EQ(e.get_if<40>()->slot, 4); }},
        {"take delete",
         [] {
             RmTakeDeleteResult r;
             r.quiet = true;
             return PublishRmTakeDeleteResultEvent(std::move(r));
         },
         42, [](const UiEvent& e) { EXPECT_TRUE(e.get_if<42>()->quiet); }},
        {"take promote",
         [] {
             RmTakePromoteResult r;
             r.layerId = 6;
             return PublishRmTakePromoteResultEvent(std::move(r));
         },
         43, [](const UiEvent& e) { EXPECT_EQ(e.get_if<43>()->layerId, 6); }},
        {"undo done", [] { return PublishTrackUndoDoneEvent(3); }, 44,
         [](const UiEvent& e) { EXPECT_EQ(e.get_if<44>()->trackId, 3); }},
        {"redo done", [] { return PublishTrackRedoDoneEvent(3); }, 45,
         [](const UiEvent& e) { EXPECT_EQ(e.get_if<45>()->trackId, 3); }},
        {"clear done", [] { return PublishTrackClearDoneEvent(3); }, 46,
         [](const UiEvent& e) { EXPECT_EQ(e.get_if<46>()->trackId, 3); }},
        {"clip pool",
         [] {
             ClipsPoolState p;
             p.items.push_back({2, "Take", 1, true});
             return PublishClipsPoolStateEvent(std::move(p));
         },
         47, [](const UiEvent& e) { EXPECT_TRUE(e.get_if<47>()->items.at(0).keepInPool); }},
        {"master clip", [] { return PublishUiEvent50(-1); }, 50,
         [](const UiEvent& e) { EXPECT_EQ(e.get_if<50>()->masterClipId, -1); }},
        {"existing",
         [] {
             // Here the caller has already built the whole event, and the publisher pushes it as
             // it is. The other rows hand over a payload or plain values and leave the wrapping to
             // the publisher.
             UiEvent e;
             EmplaceInfoMessageEvent(e, -2, 7, "saved");
             return PublishExistingUiEvent(std::move(e));
         },
         51, [](const UiEvent& e) { EXPECT_EQ(e.get_if<51>()->text, "saved"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.publish());
        UiEvent evt = Pop();
        // Has to hold before check runs, because get_if returns null for any other alternative and
        // the checks dereference it unguarded.
        ASSERT_EQ(evt.index(), c.index);
        c.check(evt);
    }
}

// Compares the two ways of passing a record. The track state is handed over and comes back hollow,
// while the audio status is passed as an lvalue and must stay whole for its owner.
TEST_F(UiEventTest, PublisherMovesTheRecordAndAudioStatusCopiesIt) {
    TrackState state;
    state.name = LongText("Drums");
    state.inChannels = {0, 1};
    state.volume = 0.5f;
    ASSERT_TRUE(PublishTrackStateEvent(std::move(state)));
    // Reading the record after the move is deliberate: the string and the vector have given up
    // their contents, which shows that neither was copied on the way.
    EXPECT_TRUE(state.name.empty());
    EXPECT_TRUE(state.inChannels.empty());
    EXPECT_EQ(state.volume, 0.5f) << "plain fields are copied";

    AudioStatusChanged status;
    status.hostApiName = LongText("ALSA");
    ASSERT_TRUE(PublishAudioStatusEvent(status));
    EXPECT_EQ(status.hostApiName, LongText("ALSA"));
    // Events come out in push order, so the track state has to be taken off first to reach the
    // audio status.
    Pop();
    // The popped event is a temporary that lives to the end of this statement. The pointer from
    // get_if is valid within it but must not be stored.
    EXPECT_EQ(Pop().get_if<20>()->hostApiName, LongText("ALSA"));
}

// A publisher takes its record whether or not the push succeeds. On a full ring the record is
// therefore gone for the caller, and what it owned must be released, not leaked.
TEST_F(UiEventTest, FullRingRefusesCountsAndDestroysTheHandedOverRecord) {
    FillRing();
    const uint64_t drops = GetUiEventRingDropCount();
    auto peaks = std::make_shared<LayerWaveformPeakData>();
    // Passing peaks into the record raises its use count to 2. It can fall back to 1 only when the
    // refused event lets go of its copy.
    LayerWaveformPeaks record{1, 0, 2, 0, peaks};
    EXPECT_FALSE(PublishUiEvent34(std::move(record)));
    EXPECT_EQ(GetUiEventRingDropCount(), drops + 1);
    EXPECT_EQ(record.peaks, nullptr);
    EXPECT_EQ(peaks.use_count(), 1) << "the refused event released its reference";
}

// Pushing on the ring directly follows the opposite rule from the publishers: a refusal leaves the
// payload untouched, so the caller can retry or keep it.
TEST_F(UiEventTest, PerAlternativePushOnAFullRingLeavesThePayloadWithTheCaller) {
    CoreRequestAck ack;
    ack.error = LongText("late");
    ASSERT_TRUE(GetUiEventRing()->try_push(ack));
    EXPECT_EQ(Pop().get_if<33>()->error, LongText("late"));

    FillRing();
    // The successful push above moved the first text out, so the field is filled again before the
    // refusal is tested.
    ack.error = LongText("refused");
    EXPECT_FALSE(GetUiEventRing()->try_push(ack));
    EXPECT_EQ(ack.error, LongText("refused"));

    PluginSlotsChanged slots = SlotsOfTrack(2);
    EXPECT_FALSE(GetUiEventRing()->try_push(slots));
    EXPECT_EQ(slots.names[3], LongText("Reverb"));
    EXPECT_EQ(slots.reverbParams[3][8], 0.25);
    // No pool slot may stay taken after the refusal. A slot lost on each one would drain the pool
    // bit by bit.
    EXPECT_EQ(GetPluginSlotsChangedPool().slots_in_use(), 0u);
}

TEST_F(UiEventTest, PluginSlotsTravelThroughThePoolAndComeBack) {
    PluginSlotsChangedPool& pool = GetPluginSlotsChangedPool();
    // The counts below are absolute, so the test needs a pool that no earlier event still
    // occupies.
    ASSERT_EQ(pool.slots_in_use(), 0u);
    PluginSlotsChanged slots = SlotsOfTrack(-2);
    ASSERT_TRUE(PublishPluginSlotsChangedEvent(std::move(slots)));
    EXPECT_TRUE(slots.names[3].empty());
    EXPECT_EQ(pool.slots_in_use(), 1u);

    UiEvent evt = Pop();
    const PluginSlotsChangedRef* ref = evt.get_if<39>();
    // Two things can be missing: the event may hold another alternative, which gives a null
    // pointer, or the handle may be empty, which converts to false.
    ASSERT_TRUE(ref != nullptr && *ref);
    EXPECT_EQ((*ref)->trackId, -2);
    EXPECT_EQ((*ref)->names[3], LongText("Reverb"));
    EXPECT_EQ((*ref)->reverbInstanceIds[3], 77u);
    EXPECT_EQ((*ref)->compressorParams[31][6], -12.0);
    EXPECT_EQ((*ref)->changedSlot, 3);
    // Popping does not free the slot, since the handle moved into evt along with the event. The
    // slot comes back when the event is reset.
    evt.reset();
    EXPECT_EQ(pool.slots_in_use(), 0u);

    // Events still queued when the rings are destroyed give their slots back too.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PublishPluginSlotsChangedEvent(SlotsOfTrack(i)));
    EXPECT_EQ(pool.slots_in_use(), 3u);
    DestroyUiBusQueues();
    EXPECT_EQ(pool.slots_in_use(), 0u);
    // With no ring the publish fails. The next check makes sure that a slot taken for the record,
    // if any, was given back.
    EXPECT_FALSE(PublishPluginSlotsChangedEvent(SlotsOfTrack(9))) << "no ring";
    EXPECT_EQ(pool.slots_in_use(), 0u);
    // Puts the rings back so the test ends in the state the fixture set up.
    CreateUiBusQueues();
}

TEST_F(UiEventTest, AnExhaustedPoolRefusesLikeAFullRing) {
    PluginSlotsChangedPool& pool = GetPluginSlotsChangedPool();
    // Each queued event holds one slot, so capacity() publishes without a pop leave none free.
    // This relies on the ring having room for that many events.
    for (uint32_t i = 0; i < pool.capacity(); ++i)
        ASSERT_TRUE(PublishPluginSlotsChangedEvent(SlotsOfTrack(1)));
    const uint64_t drops = GetUiEventRingDropCount();
    PluginSlotsChanged extra = SlotsOfTrack(1);
    EXPECT_FALSE(PublishPluginSlotsChangedEvent(std::move(extra)));
    EXPECT_TRUE(extra.names[3].empty()) << "handed over even when refused";
    PluginSlotsChanged kept = SlotsOfTrack(1);
    // The same shortage seen through the direct push: the record stays with the caller, name
    // included, while the publisher above had taken it.
    EXPECT_FALSE(GetUiEventRing()->try_push(kept));
    EXPECT_EQ(kept.names[3], LongText("Reverb"));
    // Both refusals count as ring drops although it was the pool that had run out, so the count
    // covers either cause.
    EXPECT_EQ(GetUiEventRingDropCount(), drops + 2);

    // The returned event is discarded and destroyed at the end of this statement. That frees its
    // slot, and the next publish can succeed.
    Pop();
    EXPECT_TRUE(PublishPluginSlotsChangedEvent(SlotsOfTrack(1))) << "a slot came back with the popped event";
}

TEST(UiEventRecord, InPlaceBuildersMoveTheirText) {
    UiEvent evt;
    std::string reason = LongText("scene-rename");
    // Replaces the default alternative 0 with 18 in place. The second builder then replaces 18
    // with 51 in the same event, releasing the reason text on the way.
    EmplaceStructureChangedEvent(evt, std::move(reason));
    ASSERT_EQ(evt.index(), 18);
    EXPECT_EQ(evt.get_if<18>()->reason, LongText("scene-rename"));
    EmplaceInfoMessageEvent(evt, 3, 12, LongText("clip missing"));
    ASSERT_EQ(evt.index(), 51);
    EXPECT_EQ(evt.get_if<51>()->trackId, 3);
    EXPECT_EQ(evt.get_if<51>()->text, LongText("clip missing"));
}

// Publishers run on the core thread: building, pushing and popping an event moves what the record owns
// and allocates nothing, the pooled PluginSlotsChanged included.
TEST_F(UiEventTest, PublishingAndPoppingAllocateNothing) {
    // Everything that needs the heap is built before the counting scope opens: long names, channel
    // lists and three scene layers. Inside the scope these buffers should only change owner.
    TrackState state;
    state.name = LongText("Lead");
    state.outChannels = {0, 1};
    PluginSlotsChanged slots = SlotsOfTrack(5);
    SceneLayersChanged layers{5, 1, std::vector<SceneLayerEntry>(3)};
    UiEvent out;

    // Counting starts here. A hidden copy of a name or a vector in a publisher, or a pool that
    // allocated its slots on demand, would show up in the count.
    AllocationScope scope;
    EXPECT_TRUE(PublishTrackStateEvent(std::move(state)));
    EXPECT_TRUE(PublishPluginSlotsChangedEvent(std::move(slots)));
    EXPECT_TRUE(PublishSceneLayersChangedEvent(std::move(layers)));
    EXPECT_TRUE(PublishTempoEvent(133.0));
    // Four pops match the four publishes. All go into the same variable, so each pop also has to
    // release the payload of the one before without allocating.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(TryPopUiEvent(out));
    out.reset();
    EXPECT_EQ(scope.count(), 0u);
}
