#include "web_bridge/event_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "foundation/ui_event.h"
#include "foundation/ui_event_publishers.h"
#include "session_test_fixture.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

class EventPumpTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ResetEventPumpState();
        ClearCachedSpaSignals();
        ClearSentPluginSlotSnapshots();
        ResetSessionRefreshState();
        SetEventPumpClock([this] { return now_ms; });
    }
    void TearDown() override {
        SetEventPumpClock(nullptr);
        ResetSessionRefreshState();
        SessionFixture::TearDown();
    }
    std::vector<json> OfType(const std::string& type) const {
        std::vector<json> out;
        for (const auto& m : view.messages) {
            if (m.value("type", "") == type) out.push_back(m);
        }
        return out;
    }
    static void PushTempo(double bpm) { ASSERT_TRUE(PublishTempoEvent(bpm)); }

    int64_t now_ms = 1000;
};

TEST_F(EventPumpTest, TransportIsCoalescedToTheNewestStateAtMostEvery16Ms) {
    for (int bar : {1, 2, 3}) {
        TransportChanged t;
        t.bar = bar;
        ASSERT_TRUE(PublishTransportChangedEvent(std::move(t)));
    }
    PumpMainShellSpaEvents(&view);
    auto transport = OfType("stateChanged");
    ASSERT_EQ(transport.size(), 1u);
    EXPECT_EQ(transport[0]["bar"], 3);

    now_ms += 10;
    TransportChanged fourth;
    fourth.bar = 4;
    ASSERT_TRUE(PublishTransportChangedEvent(std::move(fourth)));
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(OfType("stateChanged").size(), 1u);
    // It is still cached for a new view.
    FakeWebView fresh;
    PostCachedTransportStateToSpa(&fresh);
    ASSERT_EQ(fresh.messages.size(), 1u);
    EXPECT_EQ(fresh.messages[0]["bar"], 4);
}

TEST_F(EventPumpTest, AStoppedSessionSendsItsTransportOnChangeAndItsStatusOnTheCadence) {
    Song& s = MakeSong(1, 1);
    s.tracks[0]->set_ready(true);
    // A track monitoring a steady input while the transport stands still.
    s.tracks[0]->set_monitor_style(1);
    s.tracks[0]->meters[2] = 0.25f;
    MasterState master;
    ASSERT_TRUE(PublishMasterStateEvent(std::move(master)));
    TransportChanged stopped;
    stopped.bar = 2;
    ASSERT_TRUE(PublishTransportChangedEvent(TransportChanged(stopped)));
    PumpMainShellSpaEvents(&view);
    ASSERT_EQ(OfType("stateChanged").size(), 1u);
    ASSERT_EQ(OfType("trackMeters").size(), 1u);
    ASSERT_EQ(OfType("enginePerf").size(), 1u);
    ASSERT_EQ(OfType("sessionRecordState").size(), 1u);

    // The engine repeats the same state and the levels stay where they are, for 1.2 s of 40 ms runs:
    // the transport is not sent again, the status messages keep their periods.
    for (int run = 0; run < 30; ++run) {
        now_ms += 40;
        TransportChanged again = stopped;
        again.outputFrame = run * 1764;  // not shown on the page
        ASSERT_TRUE(PublishTransportChangedEvent(std::move(again)));
        PumpMainShellSpaEvents(&view);
    }
    EXPECT_EQ(OfType("stateChanged").size(), 1u);
    const struct {
        const char* type;
        size_t count;  // the first, then one per period
    } cadence[] = {{"trackMeters", 1 + 1200 / 200},
                   {"sessionRecordState", 1 + 1200 / 200},
                   {"enginePerf", 1 + 1200 / 120}};
    for (const auto& c : cadence) EXPECT_EQ(OfType(c.type).size(), c.count) << c.type;
    const json meters = OfType("trackMeters").back()["levels"];
    EXPECT_FLOAT_EQ(meters[0]["peakL"].get<float>(), 0.25f) << "the monitored input's level";
    const json perf = OfType("enginePerf").back();
    ASSERT_NE(s.midi_server, nullptr);
    EXPECT_EQ(perf["midiInActivityCounter"], 0);
    EXPECT_EQ(perf["midiOutActivityCounter"], 0);

    // A change goes out at once; one held back by the 16 ms limit goes out with a later run, without
    // waiting for another event.
    now_ms += 100;
    TransportChanged moved = stopped;
    moved.bar = 3;
    ASSERT_TRUE(PublishTransportChangedEvent(TransportChanged(moved)));
    PumpMainShellSpaEvents(&view);
    ASSERT_EQ(OfType("stateChanged").size(), 2u);
    EXPECT_EQ(OfType("stateChanged").back()["bar"], 3);
    now_ms += 5;
    moved.bar = 4;
    ASSERT_TRUE(PublishTransportChangedEvent(TransportChanged(moved)));
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(OfType("stateChanged").size(), 2u);
    now_ms += 16;
    PumpMainShellSpaEvents(&view);
    ASSERT_EQ(OfType("stateChanged").size(), 3u);
    EXPECT_EQ(OfType("stateChanged").back()["bar"], 4);

    // A level that moves goes out at once, and so does its fall back to rest.
    const size_t before = OfType("trackMeters").size();
    s.tracks[0]->meters[2] = 0.5f;
    now_ms += 20;
    PumpMainShellSpaEvents(&view);
    ASSERT_EQ(OfType("trackMeters").size(), before + 1);
    s.tracks[0]->set_monitor_style(2);
    now_ms += 20;
    PumpMainShellSpaEvents(&view);
    ASSERT_EQ(OfType("trackMeters").size(), before + 2);
    EXPECT_EQ(OfType("trackMeters").back()["levels"][0]["peak"], 0.0);
}

// The periodic messages of a quiet chain share one wake-up: it comes once all of them are due, and
// the run sends them together, so they stay together; a run that comes sooner (an event) sends each
// on its own period, and the next quiet wake-up gathers them again.
TEST_F(EventPumpTest, AQuietChainWakesOnceForAllPeriodicMessages) {
    MakeSong(1, 1);
    const auto periodic = [&] {
        return std::vector<size_t>{OfType("trackMeters").size(), OfType("enginePerf").size()};
    };
    PumpMainShellSpaEvents(&view);  // meters and load at 1000
    ASSERT_EQ(periodic(), (std::vector<size_t>{1, 1}));
    EXPECT_EQ(MainShellSpaEventPumpQuietDelayMs(), 200) << "the meters, due last, set the wake-up";
    now_ms += 200;
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(periodic(), (std::vector<size_t>{2, 2})) << "one run sent both";
    EXPECT_EQ(MainShellSpaEventPumpQuietDelayMs(), 200);

    // A run in between (an event woke the chain) sends the load on its own period only.
    now_ms += 130;
    PumpMainShellSpaEvents(&view);  // load at 1330
    EXPECT_EQ(periodic(), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(MainShellSpaEventPumpQuietDelayMs(), 120) << "the load, due again at 1450, is due last";
    now_ms += 120;
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(periodic(), (std::vector<size_t>{3, 4})) << "the meters came along with the load";
    EXPECT_EQ(MainShellSpaEventPumpQuietDelayMs(), 200);
    now_ms += 250;
    EXPECT_EQ(MainShellSpaEventPumpQuietDelayMs(), kPumpPeriodMs)
        << "an overdue message is tried at the usual period";
    ClearUiRuntimeContext();
    EXPECT_EQ(MainShellSpaEventPumpQuietDelayMs(), 200) << "without a Song nothing is periodic";
}

TEST_F(EventPumpTest, AtMost128EventsPerRunAndNoneWithoutAView) {
    for (int i = 0; i < 200; ++i) PushTempo(100.0 + i);
    PumpMainShellSpaEvents(nullptr);
    EXPECT_TRUE(view.messages.empty());
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(OfType("tempo").size(), 128u);
    PumpMainShellSpaEvents(&view);
    auto tempos = OfType("tempo");
    ASSERT_EQ(tempos.size(), 200u);
    EXPECT_EQ(tempos.back()["bpm"], 299.0);
    // Every message is stamped, in order.
    for (size_t i = 1; i < view.messages.size(); ++i) {
        EXPECT_GT(view.messages[i]["uiStateSeq"].get<uint64_t>(),
                  view.messages[i - 1]["uiStateSeq"].get<uint64_t>());
    }
}

TEST_F(EventPumpTest, CompletionEventsAnswerTheirRequests) {
    ASSERT_TRUE(PublishMidiPanicAckEvent());
    ASSERT_TRUE(PublishBpmNoteCaptureBaseEvent(97.5));
    PumpMainShellSpaEvents(&view);
    auto acks = OfType("ack");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["op"], "midiPanic");
    EXPECT_EQ(acks[1]["op"], "bpmNote:captureBase");
    EXPECT_EQ(acks[1]["baseBpm"], 97.5);
}

TEST_F(EventPumpTest, StructureChangesAreDebouncedIntoOneDocument) {
    MakeSong(2, 2);
    UiEvent a, b;
    EmplaceStructureChangedEvent(a, "first");
    ASSERT_TRUE(TryPushUiEvent(a));
    PumpMainShellSpaEvents(&view);
    now_ms += 10;
    EmplaceStructureChangedEvent(b, "second");
    ASSERT_TRUE(TryPushUiEvent(b));
    PumpMainShellSpaEvents(&view);
    now_ms += 15;
    PumpMainShellSpaEvents(&view);
    EXPECT_TRUE(OfType("sessionInit").empty());
    now_ms += 1;
    PumpMainShellSpaEvents(&view);
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(OfType("sessionInit").size(), 1u);
    EXPECT_FALSE(OfType("sessionInit")[0].contains("fullReset"));
}

// After a whole refresh, a burst of changes that only added tracks asks the core thread for the new
// tracks' cells and states alone and names them in the document; any other change in the burst, a
// moved track or another number of scene rows asks for every track again.
TEST_F(EventPumpTest, ARefreshAfterAddedTracksAsksOnlyForTheNewTracks) {
    MakeSong(3, 2);
    SendMainShellSessionInitAndRefreshSpa(&view, song.get());
    DrainCommands();
    struct Case {
        const char* what;
        std::vector<const char*> reasons;
        std::function<void()> edit;
        bool only_added;
    };
    int next_id = 13;
    const Case cases[] = {
        {"one track added", {"track-add"}, [&] { AddTrack(next_id++, 2); }, true},
        {"two added by the menu and the page",
         {"track-create", "track-add"},
         [&] {
             AddTrack(next_id++, 2);
             AddTrack(next_id++, 2);
         },
         true},
        {"a track added and one deleted",
         {"track-add", "track-delete"},
         [&] { AddTrack(next_id++, 2); },
         false},
        {"a track added, the others moved",
         {"track-add"},
         [&] {
             AddTrack(next_id++, 2);
             std::swap(song->tracks[0], song->tracks[1]);
         },
         false},
        {"a track added and a scene row",
         {"track-add"},
         [&] {
             AddTrack(next_id++, 2);
             song->TotalScenes = 3;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t tracks_before = song->tracks.size();
        c.edit();
        view.messages.clear();
        for (const char* reason : c.reasons) {
            UiEvent e;
            EmplaceStructureChangedEvent(e, reason);
            ASSERT_TRUE(TryPushUiEvent(e));
        }
        PumpMainShellSpaEvents(&view);
        now_ms += 20;
        PumpMainShellSpaEvents(&view);
        ASSERT_EQ(OfType("sessionInit").size(), 1u);
        const json doc = OfType("sessionInit")[0];
        std::vector<int> cells;
        std::vector<int> states;
        for (UiCommand& cmd : DrainCommands()) {
            if (auto* p = cmd.get_if<185>()) cells.push_back(p->trackId);
            if (auto* p = cmd.get_if<57>()) states.push_back(p->trackId);
        }
        if (c.only_added) {
            std::vector<int> added;
            for (size_t i = tracks_before; i < song->tracks.size(); ++i) added.push_back(song->tracks[i]->id);
            EXPECT_EQ(doc["refreshedTrackIds"], json(added));
            EXPECT_EQ(states, added);
            EXPECT_EQ(cells.size(), added.size() * 2);
        } else {
            EXPECT_FALSE(doc.contains("refreshedTrackIds"));
            EXPECT_EQ(states.size(), song->tracks.size());
            EXPECT_EQ(cells.size(), song->tracks.size() * 2);
        }
    }
}

TEST_F(EventPumpTest, CachedStatesAreWrittenAndResentToANewView) {
    MasterState master;
    master.volume = 0.5;
    ASSERT_TRUE(PublishMasterStateEvent(std::move(master)));
    ASSERT_TRUE(PublishMetronomeStateEvent(MetronomeState{true, 0.25f, true}));
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(OfType("masterState").size(), 1u);
    EXPECT_EQ(OfType("metronomeState").size(), 1u);

    MakeSong(1, 1);
    song->set_song_path("/sets/gig.qvp");
    song->mark_modified();
    DrainCommands();
    FakeWebView fresh;
    SendMainShellSessionInitAndRefreshSpa(&fresh, song.get());
    std::vector<std::string> types;
    for (const auto& m : fresh.messages) types.push_back(m["type"]);
    EXPECT_EQ(types,
              (std::vector<std::string>{"sessionInit", "projectState", "metronomeState", "masterState"}));
    // The project's file and unsaved changes, which the program announces only when they change.
    EXPECT_EQ(fresh.messages[1]["filepath"], "/sets/gig.qvp");
    EXPECT_EQ(fresh.messages[1]["modified"], true);
    // The PFL state was never published, so the core thread is asked for it.
    EXPECT_EQ(Kinds(DrainCommands()), (std::vector<int>{185, 57, 55}));
}

TEST_F(EventPumpTest, FullResetEmptiesTheCachesAndAsksTheCoreThread) {
    ASSERT_TRUE(PublishMetronomeStateEvent(MetronomeState{true, 1.0f, false}));
    PumpMainShellSpaEvents(&view);
    TransportChanged t;
    CacheTransportSnapshotForSpa(t);
    MakeSong(0, 1);
    FakeWebView fresh;
    SendMainShellSessionInitAndRefreshSpa(&fresh, song.get(), true);
    ASSERT_EQ(fresh.messages.size(), 2u);
    EXPECT_EQ(fresh.messages[0]["fullReset"], true);
    EXPECT_EQ(fresh.messages[1]["type"], "projectState");
    EXPECT_EQ(Kinds(DrainCommands()), (std::vector<int>{56, 37, 55}));
}

TEST_F(EventPumpTest, RefreshQueuesOneRequestPerCellAndPerTrack) {
    MakeSong(4, 8);
    SendMainShellSessionInitAndRefreshSpa(&view, song.get());
    auto kinds = Kinds(DrainCommands());
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 185), 32);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 57), 4);

    SendMainShellSessionInitAndRefreshSpa(&view, nullptr);
    EXPECT_EQ(Kinds(DrainCommands()), (std::vector<int>{56, 37, 55}));
}

// A refresh of a large session used to push every request at once and fill the command ring, so
// that the page's own requests were refused until the core thread caught up.
TEST_F(EventPumpTest, ALargeRefreshLeavesRoomForRequestsAndCompletesOverLaterRuns) {
    MakeSong(64, 160, true);  // 10240 cells: more than the ring holds
    SendMainShellSessionInitAndRefreshSpa(&view, song.get());
    EXPECT_GT(PendingSessionRefreshCount(), 0u);
    UiCommand request;
    request.emplace<1>();
    EXPECT_TRUE(TryPushUiCommand(request));
    const uint64_t drops_before = GetUiCommandRingDropCount();

    size_t cells = 0, tracks = 0;
    for (int run = 0; run < 200 && (PendingSessionRefreshCount() > 0 || run == 0); ++run) {
        for (const UiCommand& c : DrainCommands()) {
            cells += c.kind() == 185;
            tracks += c.kind() == 57;
        }
        PumpMainShellSpaEvents(&view);
    }
    for (const UiCommand& c : DrainCommands()) {
        cells += c.kind() == 185;
        tracks += c.kind() == 57;
    }
    EXPECT_EQ(cells, 64u * 160u);
    EXPECT_EQ(tracks, 64u);
    EXPECT_EQ(GetUiCommandRingDropCount(), drops_before);
}

TEST_F(EventPumpTest, AFullRingKeepsTheRefreshWaitingInsteadOfLosingIt) {
    MakeSong(2, 2);
    FillCommandRing();
    SendMainShellSessionInitAndRefreshSpa(&view, song.get());
    EXPECT_EQ(PendingSessionRefreshCount(), 6u);
    DrainCommands();
    PumpMainShellSpaEvents(&view);
    EXPECT_EQ(PendingSessionRefreshCount(), 0u);
    auto kinds = Kinds(DrainCommands());
    // The master and PFL requests were lost with the ring full, so the coarse fallback repeated the
    // whole refresh in the same run: every cell and track is asked for at least once.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 185), 8);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 57), 4);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 37), 1);
    EXPECT_EQ(OfType("sessionInit").size(), 2u);
}

TEST_F(EventPumpTest, CoarseFallbackIsRateLimited) {
    MarkCoarseRefreshNeeded();
    EXPECT_TRUE(TakeCoarseRefreshDue(5000));
    MarkCoarseRefreshNeeded();
    EXPECT_FALSE(TakeCoarseRefreshDue(5000 + kCoarseRefreshMinIntervalMs - 1));
    EXPECT_TRUE(TakeCoarseRefreshDue(5000 + kCoarseRefreshMinIntervalMs));
}

TEST_F(EventPumpTest, PluginSlotListsAreSentOnlyWhenChanged) {
    PluginSlotsChanged slots;
    slots.trackId = 3;
    slots.names[0] = "Reverb";
    EXPECT_TRUE(PluginSlotsSnapshotChanged(slots));
    EXPECT_FALSE(PluginSlotsSnapshotChanged(slots));
    slots.eqParams[1][2] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(PluginSlotsSnapshotChanged(slots));
    EXPECT_TRUE(PluginSlotsSnapshotChanged(slots));
    slots.eqParams[1][2] = 0.0;
    PluginSlotsSnapshotChanged(slots);
    ClearSentPluginSlotSnapshots();
    EXPECT_TRUE(PluginSlotsSnapshotChanged(slots));
}

TEST_F(EventPumpTest, MetersSendOnChangeAboveTheThresholdOrEvery200Ms) {
    Song& s = MakeSong(1, 1);
    Track* t = s.tracks[0];
    t->set_ready(true);
    t->playing = true;
    t->meters[2] = 0.5f;  // peak L
    PumpMainShellSpaEvents(&view);
    ASSERT_EQ(OfType("trackMeters").size(), 1u);
    json first = OfType("trackMeters")[0]["levels"];
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]["trackId"], "t1");
    EXPECT_EQ(first[1]["trackId"], "master");
    EXPECT_EQ(first[2]["trackId"], "pfl");

    struct Step {
        int64_t advance;
        float peak;
        size_t expected;
    } steps[] = {{20, 0.5005f, 1}, {20, 0.0f, 2}, {20, 0.0f, 2}, {200, 0.0f, 3}};
    for (const auto& step : steps) {
        now_ms += step.advance;
        t->meters[2] = step.peak;
        PumpMainShellSpaEvents(&view);
        EXPECT_EQ(OfType("trackMeters").size(), step.expected) << step.advance << " " << step.peak;
    }
}

}  // namespace
