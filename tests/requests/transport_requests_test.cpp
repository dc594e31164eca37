/*
 * Drives the transport, tempo, swing and metronome requests through their common dispatcher and
 * checks both ends: the reply in the fake view and the commands left in the ring. Most tests send
 * a request with Run and then drain the ring, since a leftover command would be counted against
 * the next request. The runtime context, the cached metronome state and a filled ring are shared
 * state that the tests change to reach the failure paths.
 */
#include <gtest/gtest.h>

#include "../web_bridge/session_test_fixture.h"
#include "requests/session/session_requests.h"
#include "tracks/metro.h"
#include "web_bridge/session_refresh.h"

using nlohmann::json;

namespace {

class TransportRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // The cached metronome state outlives a test, and the refusal of a volume is answered
        // differently once a state is cached.
        ClearCachedSpaSignals();
        MakeSong(1, 1);
    }
    // Runs one request; returns the ack (or null when nothing was sent).
    json Run(const std::string& type, json request = json::object()) {
        // Cleared so that a null result means this very request sent nothing. The dispatcher
        // returns true for a type it knows even if it refuses the request, so success has to be
        // read from the reply.
        view.messages.clear();
        EXPECT_TRUE(ExecuteTransportAndMetronomeWebRequest(&view, type, request)) << type;
        if (view.messages.empty()) return nullptr;
        json m = view.messages.back();
        m.erase("uiStateSeq");
        return m;
    }
};

// One command per request, with no publication after it. The rows also fix the defaults for
// missing fields: the metronome is disabled and its route goes to PFL.
TEST_F(TransportRequestsTest, EachTypeQueuesItsKindAndAnswers) {
    struct Case {
        const char* type;
        json request;
        int kind;
        json reply;  // besides "type", "op" and "ok": true; null: no reply
    } cases[] = {
        {"transportPlay", json::object(), 0, json::object()},
        {"transportPause", json::object(), 3, json::object()},
        {"transportToggle",
         json::object(),
         4,
         {{"accepted", true}, {"applied", false}, {"operation", "toggle"}}},
        {"transportStop", json::object(), 1, json::object()},
        {"transportFullStop", json::object(), 2, {{"accepted", true}, {"applied", false}}},
        {"midiPanic", json::object(), 5, nullptr},
        {"bpmNote:captureBase", json::object(), 6, nullptr},
        // A tempo the engine holds to 1..999 is answered with the one it keeps.
        {"tempo:set", {{"bpm", 98.5}}, 10, {{"bpm", 98.5}, {"corrected", false}}},
        {"tempo:set", {{"bpm", 5000}}, 10, {{"bpm", 999.0}, {"corrected", true}}},
        {"tempo:set", {{"bpm", 0}}, 10, {{"bpm", 1.0}, {"corrected", true}}},
        {"globalTimeStretch:set", {{"enabled", true}}, 11, {{"enabled", true}}},
        {"tempo:reset", json::object(), 13, json::object()},
        {"tempo:tap", json::object(), 14, json::object()},
        {"metronome:setEnabled", json::object(), 18, {{"enabled", false}}},
        {"metronome:setVolume", {{"volume", 0.5}}, 15, {{"volume", 0.5}}},
        // A level the click would not keep is answered with the one it keeps.
        {"metronome:setVolume", {{"volume", -1}}, 15, {{"volume", 0.0}}},
        {"metronome:setVolume", {{"volume", 40}}, 15, {{"volume", 16.0}}},
        {"metronome:setRoute", json::object(), 16, {{"toPfl", true}}},
    };
    for (const auto& c : cases) {
        json ack = Run(c.type, c.request);
        auto kinds = Kinds(DrainCommands());
        EXPECT_EQ(kinds, std::vector<int>{c.kind}) << c.type;
        // The panic and the base capture send nothing when they are queued; they answer only on
        // failure.
        if (c.reply.is_null()) {
            EXPECT_TRUE(ack.is_null()) << c.type;
            continue;
        }
        json expected = c.reply;
        expected["type"] = "ack";
        expected["op"] = c.type;
        expected["ok"] = true;
        EXPECT_EQ(ack, expected) << c.type;
    }
}

TEST_F(TransportRequestsTest, PayloadsCarryTheCheckedValues) {
    Run("tempo:set", {{"bpm", 133.5}});
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].get_if<10>()->bpm, 133.5);
    EXPECT_EQ(cmds[0].get_if<10>()->continuous, 0);

    Run("metronome:setEnabled", {{"enabled", true}});
    cmds = DrainCommands();
    // The request says enabled but the payload says muted, so the value is inverted on the way:
    // true becomes 0.
    EXPECT_EQ(cmds[0].get_if<18>()->muted, 0);
}

// A ratio takes precedence over an amount and is held to 0.5..0.75. An amount is held to 0..1 and
// mapped by amount / 6 + 0.5, so 0.5 gives about 0.5833 and 2 counts as 1, about 0.6667. The
// resolution is held to 0..2.
TEST_F(TransportRequestsTest, SwingIsClampedFromRatioOrAmount) {
    struct Case {
        json request;
        float ratio;
        int resolution;
    } cases[] = {
        {{{"ratio", 0.6}, {"swing", 1.0}}, 0.6f, 0},
        {{{"swing", 0.5}}, static_cast<float>(0.5 / 6.0 + 0.5), 0},
        {{{"swing", 2}}, static_cast<float>(1.0 / 6.0 + 0.5), 0},
        {{{"swing", -1}}, 0.5f, 0},
        {{{"ratio", 0.9}, {"resolution", 7}}, 0.75f, 2},
        {{{"ratio", 0.1}, {"resolution", -3}}, 0.5f, 0},
        {json::object(), 0.5f, 0},
    };
    for (const auto& c : cases) {
        json ack = Run("globalMidiSwing:set", c.request);
        auto cmds = DrainCommands();
        ASSERT_EQ(cmds.size(), 1u) << c.request;
        // The floats are compared exactly, so the table computes its values in double and narrows
        // them at the end.
        EXPECT_EQ(cmds[0].get_if<12>()->ratio, c.ratio) << c.request;
        EXPECT_EQ(cmds[0].get_if<12>()->resolution, c.resolution) << c.request;
        EXPECT_EQ(ack["ratio"].get<double>(), static_cast<double>(c.ratio));
        EXPECT_EQ(ack["resolution"], c.resolution);
    }
    EXPECT_NEAR(static_cast<double>(static_cast<float>(0.5 / 6.0 + 0.5)), 0.5833, 1e-4);
}

TEST_F(TransportRequestsTest, RefusalsQueueNothing) {
    struct Case {
        const char* type;
        json request;
        json reply;
    } cases[] = {
        {"globalTimeStretch:set", {{"enabled", 1}}, {{"ok", false}, {"error", "invalidEnabled"}}},
        {"globalTimeStretch:set", json::object(), {{"ok", false}, {"error", "invalidEnabled"}}},
        {"tempo:set", {{"bpm", "fast"}}, {{"ok", false}}},
        {"tempo:set", json::object(), {{"ok", false}, {"error", "missingValue"}}},
        {"metronome:setEnabled", {{"enabled", 1}}, {{"ok", false}}},
        {"globalMidiSwing:set", {{"swing", "lots"}}, {{"ok", false}}},
        // Beyond the float range: no level at all (no state cached here, so none is named).
        {"metronome:setVolume", {{"volume", 1e39}}, {{"ok", false}, {"error", "invalidValue"}}},
    };
    for (const auto& c : cases) {
        json ack = Run(c.type, c.request);
        json expected = c.reply;
        expected["type"] = "ack";
        expected["op"] = c.type;
        EXPECT_EQ(ack, expected) << c.type << " " << c.request;
        EXPECT_TRUE(DrainCommands().empty());
    }
    // The calls below bypass Run, so the last refusal must be cleared by hand. Type names are case
    // sensitive, and an unknown one returns false without a reply, which leaves it open for
    // another handler.
    view.messages.clear();
    EXPECT_FALSE(ExecuteTransportAndMetronomeWebRequest(&view, "TransportPlay", json::object()));
    EXPECT_FALSE(ExecuteTransportAndMetronomeWebRequest(&view, "fireCell", json::object()));
    EXPECT_TRUE(view.messages.empty());
    EXPECT_TRUE(DrainCommands().empty());
}

TEST_F(TransportRequestsTest, NoSongOrNoMetronome) {
    delete song->metro;
    // The pointer is set to null after the delete because the handlers test it, and the song must
    // not keep the address of a freed object.
    song->metro = nullptr;
    EXPECT_EQ(Run("metronome:setVolume")["error"], "metronomeNotAvailable");
    // The route only needs the Song.
    EXPECT_EQ(Run("metronome:setRoute")["ok"], true);
    // Removes the command of the accepted route change, so that the final check covers only the
    // requests made without a song.
    DrainCommands();
    ClearUiRuntimeContext();
    EXPECT_EQ(Run("transportPlay")["error"], "songNotAvailable");
    EXPECT_EQ(Run("metronome:setEnabled")["error"], "metronomeNotAvailable");
    json capture = Run("bpmNote:captureBase");
    EXPECT_EQ(capture["error"], "songNotAvailable");
    EXPECT_EQ(capture["baseBpm"], 0.0);
    EXPECT_TRUE(DrainCommands().empty());
}

TEST_F(TransportRequestsTest, AFullQueueIsReportedWithTheBusStatistics) {
    FillCommandRing();
    json ack = Run("tempo:set", {{"bpm", 90}});
    EXPECT_EQ(ack["ok"], false);
    EXPECT_EQ(ack["error"], "queueUnavailableOrFull");
    // The reply still names the tempo asked for, although nothing was queued.
    EXPECT_EQ(ack["bpm"], 90.0);
    EXPECT_TRUE(ack.contains("uiBus"));
    // Normally silent, so without this reply a client would not learn that the panic was never
    // queued.
    json panic = Run("midiPanic");
    EXPECT_EQ(panic["error"], "queueUnavailableOrFull");
    EXPECT_EQ(Run("bpmNote:captureBase")["baseBpm"], 0.0);
    EXPECT_EQ(Run("transportToggle")["operation"], "toggle");
}

TEST_F(TransportRequestsTest, MetronomeStateFromTheCoreThreadOrFromTheCacheWhenTheRingIsFull) {
    // Asked of the core thread even with a state cached, so the answer follows earlier edits.
    CacheMetronomeStateForSpa(MetronomeState{true, 0.8f, false});
    // No reply yet: the request only queues kind 56.
    EXPECT_TRUE(Run("getMetronomeState").is_null());
    EXPECT_EQ(Kinds(DrainCommands()), std::vector<int>{56});

    // With no room for that command the cached state is sent instead, so a client still gets an
    // answer.
    FillCommandRing();
    json state = Run("getMetronomeState");
    EXPECT_EQ(state["type"], "metronomeState");
    EXPECT_EQ(state["volume"].get<double>(), static_cast<double>(0.8f));
    // Keeps the cached state from reaching tests that do not clear it themselves.
    ClearCachedSpaSignals();
}

}  // namespace
