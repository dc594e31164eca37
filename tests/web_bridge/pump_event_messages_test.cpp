// The engine events that the pump answers itself: one table of published events and the messages
// (or the silence) each must produce.
#include "web_bridge/pump_event_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/ui_event.h"
#include "foundation/ui_event_pool.h"
#include "session_test_fixture.h"
#include "tracks/audio_clip.h"
#include "web_bridge/event_pump.h"
#include "web_bridge/session_refresh.h"

using nlohmann::json;

namespace {

// Each test gets a fresh song and cleared pump state, queues events through the Publish helpers,
// then calls Run() to pump once and inspect the messages that reached the test's view.
class PumpEventMessagesTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // The pump state, the sent slot snapshots and the refresh state are reset through free
        // functions, not through the fixture, so what an earlier test left there could otherwise
        // change which messages this one sees.
        ResetEventPumpState();
        ClearSentPluginSlotSnapshots();
        ResetSessionRefreshState();
        // A clock fixed at 1000 keeps anything the pump times from depending on how fast the test
        // runs.
        SetEventPumpClock([] { return int64_t{1000}; });
        MakeSong(3, 2);  // track ids 10, 11, 12 at t1, t2, t3
    }
    void TearDown() override {
        // The sender installed by a test captures that test's locals and the fixture, so it must
        // be gone before either is destroyed.
        SetMidiMapListSender(nullptr);
        SetEventPumpClock(nullptr);
        SessionFixture::TearDown();
    }
    // K is the position of the payload's type among the alternatives of UiEvent, so reordering
    // those alternatives means renumbering the calls here. A failed push ends only this helper:
    // the test is marked failed but carries on.
    template <int K, typename P>
    static void Publish(P payload) {
        UiEvent event;
        event.emplace<K>(std::move(payload));
        ASSERT_TRUE(TryPushUiEvent(event));
    }
    // The record is taken by value and adopted into the pool, and the event carries only a
    // reference to the pooled one. A caller can therefore change its own record and publish it
    // again without touching what is already queued.
    static void PublishSlots(PluginSlotsChanged record) {
        PluginSlotsChanged* slot = GetPluginSlotsChangedPool().adopt(record);
        ASSERT_NE(slot, nullptr);
        Publish<39>(PluginSlotsChangedRef(slot));
    }
    // The messages of one pump run, without the periodic status messages.
    std::vector<json> Run() {
        // Clearing first limits the result to this run, so a case can assert exact message counts.
        view.messages.clear();
        PumpMainShellSpaEvents(&view);
        std::vector<json> out;
        for (const json& m : view.messages) {
            // A message without a type reads as an empty string here and is kept, so it would show
            // up as a wrong count.
            const std::string type = m.value("type", "");
            if (type != "trackMeters" && type != "enginePerf" && type != "sessionRecordState")
                out.push_back(m);
        }
        return out;
    }
    uint64_t Generation() const { return song->projectSessionGeneration; }
};

// One row of the table: publish queues the events, and check receives what a single pump run made
// of them.
struct Case {
    const char* name;
    std::function<void()> publish;
    std::function<void(const std::vector<json>&)> check;
};

// All rows share one fixture, with no reset between them, so song changes and pump state carry
// over to later rows. An ASSERT inside a check leaves only that lambda, and the remaining rows
// still run.
TEST_F(PumpEventMessagesTest, EachEventBecomesItsMessageOrIsDropped) {
    const std::vector<Case> cases = {
        {"clip pool of the current session",
         [this] {
             ClipsPoolState s;
             s.items.push_back({4, "loop", 2, true});
             s.projectSessionGeneration = Generation();
             Publish<47>(std::move(s));
         },
         [](const std::vector<json>& m) {
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(m[0]["type"], "clipsPoolState");
             // The whole array is compared, so an additional key in an item fails too; the order
             // of keys does not matter.
             EXPECT_EQ(m[0]["items"],
                       json::parse(R"([{"clipId":4,"keepInPool":true,"name":"loop","uses":2}])"));
         }},
        {"clip pool of an older session",
         [this] {
             ClipsPoolState s;
             // The generation is one off the song's, and the event must vanish without any
             // message.
             s.projectSessionGeneration = Generation() + 1;
             Publish<47>(std::move(s));
         },
         [](const std::vector<json>& m) { EXPECT_TRUE(m.empty()); }},
        {"session history",
         [this] {
             SessionHistoryState s;
             s.canUndo = true;
             s.undoText = "Volume";
             s.revision = 7;
             s.sessionGeneration = Generation();
             s.undoEntries = {{"Volume", 1}, {"Pan", 2}};
             Publish<19>(std::move(s));
         },
         [](const std::vector<json>& m) {
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(m[0]["type"], "sessionHistoryState");
             EXPECT_EQ(m[0]["canUndo"], true);
             EXPECT_EQ(m[0]["canRedo"], false);
             EXPECT_EQ(m[0]["revision"], 7);
             // Entry 1 is the second one published, {"Pan", 2}: its text and the number of steps.
             EXPECT_EQ(m[0]["undoEntries"][1], json::parse(R"({"steps":2,"text":"Pan"})"));
             EXPECT_TRUE(m[0]["redoEntries"].empty());
         }},
        {"stale session history",
         [this] {
             SessionHistoryState s;
             s.sessionGeneration = Generation() + 5;
             Publish<19>(std::move(s));
         },
         [](const std::vector<json>& m) { EXPECT_TRUE(m.empty()); }},
        {"info messages name tracks only when they can",
         [this] {
             // Four ids, four messages: -1 gives no trackId, -2 gives "master", 11 is the second
             // track and gives "t2", and 999 matches no track, so the text is still sent but
             // without a trackId.
             for (int32_t id : {-1, -2, 11, 999}) Publish<51>(InfoMessage{id, 3, "hello"});
         },
         [](const std::vector<json>& m) {
             ASSERT_EQ(m.size(), 4u);
             EXPECT_FALSE(m[0].contains("trackId"));
             EXPECT_EQ(m[1]["trackId"], "master");
             EXPECT_EQ(m[2]["trackId"], "t2");
             EXPECT_FALSE(m[3].contains("trackId"));
             EXPECT_EQ(m[0]["code"], 3);
             EXPECT_EQ(m[0]["text"], "hello");
         }},
        {"take promoted",
         [this] {
             // Track ids 12 and 10 become "t3" and "t1", scene index 0 becomes "sc1" and layer 5
             // the string "5". The failed result has layer -1, which must leave layerId out.
             Publish<43>(RmTakePromoteResult{true, 12, 3, 10, 0, 5, ""});
             Publish<43>(RmTakePromoteResult{false, 12, 3, 10, 1, -1, "noFreeLayer"});
         },
         [](const std::vector<json>& m) {
             ASSERT_EQ(m.size(), 2u);
             EXPECT_EQ(m[0]["op"], "rmTakePromoteToCell");
             EXPECT_EQ(m[0]["trackId"], "t3");
             EXPECT_EQ(m[0]["targetTrackId"], "t1");
             EXPECT_EQ(m[0]["targetSceneId"], "sc1");
             EXPECT_EQ(m[0]["layerId"], "5");
             EXPECT_FALSE(m[0].contains("error"));
             EXPECT_FALSE(m[1].contains("layerId"));
             EXPECT_EQ(m[1]["error"], "noFreeLayer");
         }},
        {"take deleted: list refreshed, then the reply unless it is suppressed",
         [this] {
             Track* rm = song->tracks[2];
             // Two takes are listed but only clip 21 is created below, so the list sent to the
             // page must skip 22.
             rm->rm_take_clip_ids = {21, 22};
             // 600 samples in two channels make the 300 frames that the check expects as
             // totalFrames.
             AudioClip* clip =
                 song->create_audio_clip_from_buffer(std::vector<float>(600, 0.25f), 2, 300, 48000, 21);
             ASSERT_NE(clip, nullptr);
             // The two events differ only in the sixth field, which suppresses the reply. The
             // first yields a list and a reply, the second a list alone, hence three messages in
             // the order list, reply, list.
             Publish<42>(RmTakeDeleteResult{true, 12, 22, true, false, false, ""});
             Publish<42>(RmTakeDeleteResult{true, 12, 22, true, false, true, ""});
         },
         [](const std::vector<json>& m) {
             ASSERT_EQ(m.size(), 3u);
             EXPECT_EQ(m[0]["type"], "rmTakesList");
             EXPECT_EQ(m[0]["trackId"], "t3");
             ASSERT_EQ(m[0]["takes"].size(), 1u);  // clip 22 names no clip
             const json& take = m[0]["takes"][0];
             EXPECT_EQ(take["clipId"], 21);
             EXPECT_EQ(take["totalFrames"], 300);
             EXPECT_EQ(take["hasFileOnDisk"], false);
             EXPECT_EQ(take["peaksL"].size(), take["peaksR"].size());
             EXPECT_FALSE(take["peaksL"].empty());
             EXPECT_EQ(m[1]["op"], "rmTakeDelete");
             EXPECT_EQ(m[1]["deletedFromPool"], true);
             EXPECT_EQ(m[2]["type"], "rmTakesList");
         }},
        {"plug-in slots: full arrays once, then only on a change",
         [this] {
             PluginSlotsChanged s;
             s.trackId = 10;
             s.occupied[1] = true;
             s.names[1] = "EQ";
             s.eqInstanceIds[1] = 77;
             s.eqParams[1][7] = 0.5;
             // Of four publishes two get through: the first, and the third with its changed
             // parameter. The second equals what was already sent, and the last names an unknown
             // track.
             PublishSlots(s);
             PublishSlots(s);
             s.eqParams[1][7] = 0.25;
             PublishSlots(s);
             s.trackId = 4242;  // no such track: not sent
             PublishSlots(s);
         },
         [](const std::vector<json>& m) {
             ASSERT_EQ(m.size(), 2u);
             EXPECT_EQ(m[0]["type"], "pluginSlotsChanged");
             EXPECT_EQ(m[0]["trackId"], "t1");
             for (const char* key : {"occupied", "missing", "bypassed", "names", "nativeEqInstanceIds",
                                     "nativeEqParameters", "nativeGainParameters"}) {
                 EXPECT_EQ(m[0][key].size(), 32u) << key;
             }
             // The parameter arrays are nested, one inner array per slot: 8 values for the EQ and
             // 7 for the compressor, even for slot 0, which is unoccupied.
             EXPECT_EQ(m[0]["nativeEqParameters"][0].size(), 8u);
             EXPECT_EQ(m[0]["nativeCompressorParameters"][0].size(), 7u);
             EXPECT_EQ(m[0]["nativeEqInstanceIds"][1], 77);
             EXPECT_EQ(m[0]["names"][1], "EQ");
             // 0.25 has an exact binary form, so comparing for equality is sound.
             EXPECT_EQ(m[1]["nativeEqParameters"][1][7], 0.25);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Publishing and pumping alternate, so each check sees the messages of its own row's
        // events.
        c.publish();
        c.check(Run());
    }
}

TEST_F(PumpEventMessagesTest, MidiMapListRefreshGoesToTheInstalledSenderForTheCurrentSessionOnly) {
    // The generation matches here, so the missing sender is the sole reason for the drop. The
    // event is not held back either: a late delivery would raise the count below to 2.
    Publish<56>(MidiMapListChanged{Generation()});
    EXPECT_TRUE(Run().empty());  // no sender installed: dropped

    int sent = 0;
    SetMidiMapListSender([&sent, this](WebView* v, Song* s) {
        EXPECT_EQ(v, &view);
        EXPECT_EQ(s, song.get());
        ++sent;
    });
    // Both events are handled in one run, and only the one whose generation equals the song's may
    // reach the sender, so the count ends at 1.
    Publish<56>(MidiMapListChanged{Generation() + 1});
    Publish<56>(MidiMapListChanged{Generation()});
    Run();
    EXPECT_EQ(sent, 1);
}

}  // namespace
