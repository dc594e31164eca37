/*
 * Checks how single UiEvent alternatives become the JSON messages the page reads. Convert places a
 * payload in the alternative with a given index, runs UiEventToJson and hands back the message
 * and, if asked, whether there was one. The fixture's song gives the numeric track ids something
 * to resolve to, so 11 comes out as "t2", while ids outside it, such as 99, show what happens to
 * an unknown track.
 */
#include "web_bridge/ui_event_to_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/ui_event.h"
#include "session_test_fixture.h"

using nlohmann::json;

namespace {

// The alternative is picked by index, not by payload type, so K must be the event's position in
// the variant. A refused event comes back as null json; pass `ok` to check the refusal itself.
template <int K, typename P>
json Convert(P payload, bool* ok = nullptr) {
    UiEvent event;
    event.emplace<K>(std::move(payload));
    json out;
    bool converted = UiEventToJson(event, out);
    if (ok != nullptr) *ok = converted;
    return out;
}

class UiEventToJsonTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(3, 4);  // ids 10, 11, 12 at t1, t2, t3
    }
};

TEST_F(UiEventToJsonTest, AlternativesWithoutJsonFormLeaveTheOutputAlone) {
    // emplace needs its index at compile time, so the loop variable has to be matched against
    // constants.
    for (int k : {12, 14, 39}) {
        UiEvent event;
        if (k == 12) event.emplace<12>();
        if (k == 14) event.emplace<14>();
        if (k == 39) event.emplace<39>();
        json out;
        EXPECT_FALSE(UiEventToJson(event, out)) << k;
        EXPECT_TRUE(out.is_null()) << k;
    }
}

TEST_F(UiEventToJsonTest, TransportStateCarriesBothKeysOfEachFlagThePlayheadBeatAndTheBarsBeats) {
    TransportChanged t;
    t.playing = true;
    t.paused = false;
    t.recording = true;
    t.bar = 3;
    t.phase = 0.25;
    t.bpm = 128.0;
    t.transportEpoch = 7;
    json a = Convert<0>(t);
    EXPECT_EQ(a["type"], "stateChanged");
    EXPECT_EQ(a["what"], "transport");
    // Bar 3 of four beats is 12, and phase 0.25 of a bar adds 1, giving 13.
    EXPECT_EQ(a["playheadBeat"].get<double>(), 13.0);
    EXPECT_EQ(a["beatsPerBar"], 4);
    EXPECT_EQ(a["isPlaying"], a["playing"]);
    EXPECT_EQ(a["isPaused"], a["paused"]);
    EXPECT_EQ(a["isRecording"], a["recording"]);
    EXPECT_EQ(a["transportEpoch"].get<uint64_t>(), 7u);
    json b = Convert<0>(t);
    EXPECT_GE(b["sentAtMs"].get<int64_t>(), a["sentAtMs"].get<int64_t>());
    // The send time may differ between two conversions of the same state, so it is removed before
    // the rest is compared.
    a.erase("sentAtMs");
    b.erase("sentAtMs");
    EXPECT_EQ(a, b);
    // The playhead counts the bar's own beats.
    t.beatsPerBar = 3;
    json waltz = Convert<0>(t);
    EXPECT_EQ(waltz["beatsPerBar"], 3);
    // With three beats to the bar: 3 * 3 + 0.25 * 3 = 9.75.
    EXPECT_EQ(waltz["playheadBeat"].get<double>(), 9.75);
}

TEST_F(UiEventToJsonTest, SwingAmountFollowsTheRatio) {
    // The expected values follow (ratio - 0.5) * 6 held to 0..1: 0.6 gives 0.6, 0.75 would give
    // 1.5 and is held at 1, 0.4 would give -0.6 and is held at 0.
    struct Case {
        float ratio;
        double swing;
    } cases[] = {{0.5f, 0.0}, {0.6f, 0.6}, {2.0f / 3.0f, 1.0}, {0.75f, 1.0}, {0.4f, 0.0}};
    for (const auto& c : cases) {
        json m = Convert<3>(GlobalMidiSwingChanged{c.ratio, 2});
        EXPECT_EQ(m["type"], "globalMidiSwing");
        EXPECT_NEAR(m["swing"].get<double>(), c.swing, 1e-5) << c.ratio;
        EXPECT_EQ(m["resolution"], 2);
    }
    // Checked in the dumped text, because the library writes a NaN number as null.
    json nan = Convert<3>(GlobalMidiSwingChanged{std::numeric_limits<float>::quiet_NaN(), 0});
    EXPECT_EQ(nan.dump().find("\"swing\":null") != std::string::npos, true);
}

TEST_F(UiEventToJsonTest, FloatsAreWidenedNotRounded) {
    json m = Convert<6>(MetronomeState{true, 0.8f, false});
    EXPECT_EQ(m["type"], "metronomeState");
    EXPECT_EQ(m["volume"].get<double>(), static_cast<double>(0.8f));
    EXPECT_NE(m["volume"].get<double>(), 0.8);
}

TEST_F(UiEventToJsonTest, ReturnLevelsGoOutInOrder) {
    json m = Convert<23>(MasterFilterState{{1.0f, 0.5f, 0.0f, 0.8f}});
    EXPECT_EQ(m["type"], "masterReturnLevels");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(m["levels"], (json{1.0, 0.5, 0.0, static_cast<double>(0.8f)}));
}

TEST_F(UiEventToJsonTest, TrackStateResolvesReferencesAndDropsUnknownTracks) {
    TrackState s;
    s.trackId = 11;
    s.internalInputSourceTrackId = 11;
    json m = Convert<26>(s);
    EXPECT_EQ(m["trackId"], "t2");
    EXPECT_EQ(m["internalInputSourceTrackId"], "t2");
    EXPECT_EQ(m["inChannels"], json::array());
    EXPECT_EQ(m["outChannels"], json::array());
    // Every key the page reads is present.
    EXPECT_EQ(m.size(), 51u);

    // -2 is the master as the track itself, but as an input source it stays the plain number. As a
    // source, -1 means none and becomes null.
    s.trackId = -2;
    s.internalInputSourceTrackId = -2;
    m = Convert<26>(s);
    EXPECT_EQ(m["trackId"], "master");
    EXPECT_EQ(m["internalInputSourceTrackId"], -2);

    s.internalInputSourceTrackId = -1;
    EXPECT_TRUE(Convert<26>(s)["internalInputSourceTrackId"].is_null());

    s.trackId = 99;
    bool ok = true;
    json dropped = Convert<26>(s, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(dropped.is_null());
}

TEST_F(UiEventToJsonTest, SceneMessagesUseScIdsAndThePendingRules) {
    SceneStateChanged s;
    // Scene ids count from one, so index -1 gives "sc0". Without the pending flag the index 4 is
    // ignored and sent as -1 with an empty id; with the flag a negative index is sent as it is,
    // still without an id.
    s.currentSceneIndex = -1;
    s.pendingSceneIndex = 4;
    s.hasPendingSceneLaunch = false;
    json m = Convert<29>(s);
    EXPECT_EQ(m["currentSceneId"], "sc0");
    EXPECT_EQ(m["pendingSceneIndex"], -1);
    EXPECT_EQ(m["pendingSceneId"], "");

    s.hasPendingSceneLaunch = true;
    s.pendingSceneIndex = -3;
    m = Convert<29>(s);
    EXPECT_EQ(m["pendingSceneIndex"], -3);
    EXPECT_EQ(m["pendingSceneId"], "");

    SceneChanged c;
    c.sceneIndex = 0;
    c.hasPendingSceneLaunch = true;
    c.pendingSceneIndex = 1;
    m = Convert<28>(c);
    EXPECT_EQ(m["sceneId"], "sc1");
    EXPECT_EQ(m["currentSceneId"], "sc1");
    EXPECT_EQ(m["pendingSceneId"], "sc2");
}

TEST_F(UiEventToJsonTest, SceneLayersCarryBothKeysOfEachPair) {
    SceneLayersChanged e;
    e.trackId = 10;
    e.sceneIndex = 2;
    bool ok = false;
    json empty = Convert<30>(e, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(empty["layers"], json::array());
    EXPECT_EQ(empty["mode"], "Multi");
    EXPECT_EQ(empty["sceneId"], "sc3");

    SceneLayerEntry layer;
    layer.id = 4;
    layer.isPlaying = true;
    layer.fadeIn = 12;
    layer.fadeOut = 34;
    e.layers.push_back(layer);
    json l = Convert<30>(e)["layers"][0];
    EXPECT_EQ(l["isPlaying"], true);
    EXPECT_EQ(l["playing"], true);
    EXPECT_EQ(l["isRecording"], l["recording"]);
    EXPECT_EQ(l["fadeIn"], 12);
    EXPECT_EQ(l["fadeInDur"], 12);
    EXPECT_EQ(l["fadeOutDur"], 34);

    // `ok` is still true from the first conversion, so the check proves that a refusal writes
    // false.
    e.trackId = 77;
    Convert<30>(e, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(UiEventToJsonTest, WarpAndStopButtonMessagesNeedAResolvedTarget) {
    LayerWarpStateChanged w;
    w.trackId = 12;
    w.sceneIndex = 0;
    w.layerId = 0;
    w.markers.push_back({1000, 2.5});
    bool ok = false;
    json m = Convert<31>(w, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m["layerId"], "0");
    EXPECT_EQ(m["markers"][0]["sourceFrame"], 1000);
    // Each pair makes one index negative and leaves the other valid, so either alone must be
    // enough for a refusal.
    for (auto [scene, layer] : {std::pair{-1, 0}, std::pair{0, -1}}) {
        w.sceneIndex = scene;
        w.layerId = layer;
        Convert<31>(w, &ok);
        EXPECT_FALSE(ok);
    }
    // Unlike a warp message, a stop-button message accepts scene -1 and names it "sc0"; only the
    // unknown track 55 is refused.
    m = Convert<32>(CellStopButtonChanged{10, -1, false}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m["sceneId"], "sc0");
    Convert<32>(CellStopButtonChanged{55, 0, false}, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(UiEventToJsonTest, CoreAckIsSentEvenWithoutATrack) {
    CoreRequestAck a;
    a.requestId = "r9";
    a.op = "layer:setParam";
    // Neither the unknown track nor the negative scene stops the answer: their keys are left out,
    // and the request id still goes out under both names.
    a.trackId = 404;
    a.sceneIndex = -1;
    a.applied = true;
    json m = Convert<33>(a);
    EXPECT_EQ(m["type"], "ack");
    EXPECT_EQ(m["_hostBridgeRequestId"], "r9");
    EXPECT_EQ(m["requestId"], "r9");
    EXPECT_EQ(m["ok"], true);
    EXPECT_FALSE(m.contains("trackId"));
    EXPECT_FALSE(m.contains("sceneId"));
    EXPECT_FALSE(m.contains("error"));
}

}  // namespace
