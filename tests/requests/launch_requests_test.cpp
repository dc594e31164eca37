/*
 * Runs the requests that launch, record and stop cells, tracks and scenes, and checks both results
 * of each: the reply to the page and the command queued for the core. Handlers are called directly
 * on a small song, then the fake view's messages and the drained command ring are compared. The
 * runtime context and the ring are shared by the calls within a test, so after clearing the one or
 * filling the other a test restores it before it expects a request to succeed.
 */
#include <gtest/gtest.h>

#include "../web_bridge/session_test_fixture.h"
#include "requests/session/session_requests.h"

using nlohmann::json;

namespace {

// Track 10 can be named as 10 or "t1" and track 11 as 11 or "t2". Scenes "sc1" to "sc3" stand for
// indexes 0 to 2, so the number in a scene id is one higher than the index in the command.
class LaunchRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(2, 3);  // ids 10 and 11, three cells each
    }
    json Run(void (*handler)(WebView*, const json&), json request) {
        view.messages.clear();
        handler(&view, request);
        EXPECT_EQ(view.messages.size(), 1u);
        json m = view.messages.empty() ? json() : view.messages.back();
        // The sequence number is dropped so that the rest of a reply can be compared as one
        // object.
        m.erase("uiStateSeq");
        return m;
    }
};

TEST_F(LaunchRequestsTest, FireCellQueuesTheCellWithTheRequestNumber) {
    json ack =
        Run(ExecuteFireCellRequest, {{"trackId", "t2"}, {"sceneId", "sc3"}, {"reqId", 42}, {"t0Ms", 17}});
    EXPECT_EQ(ack, json::parse(R"({"type":"ack","op":"fireCell","ok":true,"trackId":"t2","sceneId":"sc3",
                                   "reqId":42,"t0Ms":17.0})"));
    // JSON comparison treats 17 and 17.0 as equal, so the comparison above would not notice an
    // integer. The type needs a check of its own.
    EXPECT_TRUE(ack["t0Ms"].is_number_float());
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    // get_if gives null when the command is of another kind, hence the ASSERT before the fields
    // are read.
    const auto* p = cmds[0].get_if<61>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->trackId, 11);
    EXPECT_EQ(p->sceneIndex, 2);
    EXPECT_EQ(p->requestId, 42u);
    EXPECT_GT(p->timeMicros, 0);
}

// The checks run in this order: track id, scene id, song, track in the song, scene in the track.
// Rows with two faults show it: "t9" with scene "bad" and no song reports the track id, and 10
// with "bad" and no song reports the scene id. "t9" already fails as an id, while 99 is a valid id
// that fails at the lookup.
TEST_F(LaunchRequestsTest, RefusalsInTheirOrderOfPrecedence) {
    struct Case {
        void (*handler)(WebView*, const json&);
        json request;
        bool with_song;
        const char* error;
    } cases[] = {
        {ExecuteFireCellRequest, {{"trackId", "master"}, {"sceneId", "sc1"}}, true, "invalidTrackId"},
        {ExecuteFireCellRequest, {{"trackId", 10}}, true, "invalidSceneId"},
        {ExecuteFireCellRequest, {{"trackId", 10}, {"sceneId", "sc0"}}, true, "invalidSceneId"},
        {ExecuteFireCellRequest, {{"trackId", "t9"}, {"sceneId", "bad"}}, false, "invalidTrackId"},
        {ExecuteFireCellRequest, {{"trackId", 10}, {"sceneId", "bad"}}, false, "invalidSceneId"},
        {ExecuteFireCellRequest, {{"trackId", 10}, {"sceneId", "sc1"}}, false, "songNotAvailable"},
        {ExecuteFireCellRequest, {{"trackId", 99}, {"sceneId", "sc1"}}, true, "trackNotFound"},
        {ExecuteFireCellRequest, {{"trackId", 10}, {"sceneId", "sc4"}}, true, "sceneNotFound"},
        {ExecuteRecordCellRequest, {{"trackId", 10}, {"sceneId", "sc4"}}, true, "sceneNotFound"},
        {ExecuteSetCellStopButtonRequest, {{"sceneId", "sc1"}}, true, "invalidTrackId"},
        {ExecuteFireTrackRequest, {{"trackId", 1.5}}, true, "invalidTrackId"},
        {ExecuteFireTrackRequest, {{"trackId", 10}}, false, "songNotAvailable"},
        {ExecuteStopTrackRequest, {{"trackId", 98}}, true, "trackNotFound"},
    };
    for (const auto& c : cases) {
        // Each row sets up or clears the context itself, so its result does not depend on the row
        // before it.
        if (c.with_song) {
            SetUiRuntimeContext({song.get(), nullptr, nullptr, true, false});
        } else {
            ClearUiRuntimeContext();
        }
        json ack = Run(c.handler, c.request);
        EXPECT_EQ(ack["ok"], false) << c.request;
        EXPECT_EQ(ack["error"], c.error) << c.request;
        // The track id is echoed in the type it was sent in, number or text, and as an empty
        // string when the request had none.
        EXPECT_EQ(ack["trackId"], c.request.contains("trackId") ? c.request["trackId"] : json(""))
            << c.request;
        EXPECT_TRUE(DrainCommands().empty()) << c.request;
    }
}

TEST_F(LaunchRequestsTest, DefaultsAndEchoes) {
    // A request without reqId and t0Ms is accepted, and both count as 0 in the reply.
    json fire = Run(ExecuteFireCellRequest, {{"trackId", 10}, {"sceneId", "sc1"}});
    EXPECT_EQ(fire["reqId"], 0);
    EXPECT_EQ(fire["t0Ms"], 0.0);
    EXPECT_EQ(DrainCommands()[0].get_if<61>()->requestId, 0u);

    json record =
        Run(ExecuteRecordCellRequest, {{"trackId", 10}, {"sceneId", "sc2"}, {"reqId", 5}, {"t0Ms", 1.25}});
    EXPECT_EQ(record["reqId"], 5);
    EXPECT_EQ(record["t0Ms"], 1.25);
    auto cmds = DrainCommands();
    EXPECT_EQ(cmds[0].get_if<62>()->sceneIndex, 1);

    json stop_button = Run(ExecuteSetCellStopButtonRequest, {{"trackId", 11}, {"sceneId", "sc1"}});
    // Leaving out "enabled" means true, which the command carries as 1.
    EXPECT_EQ(stop_button["enabled"], true);
    EXPECT_EQ(DrainCommands()[0].get_if<63>()->enabled, 1);

    json fire_track = Run(ExecuteFireTrackRequest, {{"trackId", "t1"}, {"reqId", 3}});
    // The reply repeats the page's "t1" while the command carries the resolved id 10.
    EXPECT_EQ(fire_track, json::parse(R"({"type":"ack","op":"fireTrack","ok":true,"trackId":"t1","reqId":3,
                                          "t0Ms":0.0})"));
    EXPECT_EQ(DrainCommands()[0].get_if<60>()->trackId, 10);

    json stop = Run(ExecuteStopTrackRequest, {{"trackId", 11}});
    EXPECT_EQ(stop, json::parse(R"({"type":"ack","op":"stopTrack","ok":true,"trackId":11})"));
    EXPECT_EQ(DrainCommands()[0].get_if<65>()->trackId, 11);
}

TEST_F(LaunchRequestsTest, WrongTypesAreRefusedAndReturnTracksAccepted) {
    // A scene id of the wrong type gets a bare refusal without error or trackId, whereas a missing
    // or malformed one is answered with "invalidSceneId".
    json wrong = Run(ExecuteFireCellRequest, {{"trackId", 10}, {"sceneId", 1}});
    EXPECT_EQ(wrong, json::parse(R"({"type":"ack","op":"fireCell","ok":false})"));
    wrong = Run(ExecuteSetCellStopButtonRequest, {{"trackId", 10}, {"sceneId", "sc1"}, {"enabled", "yes"}});
    EXPECT_EQ(wrong["ok"], false);
    EXPECT_TRUE(DrainCommands().empty());

    Track* ret = AddTrack(1001, 3);
    ret->set_content_type(kTrackReturnFx);
    EXPECT_EQ(Run(ExecuteFireCellRequest, {{"trackId", 1001}, {"sceneId", "sc1"}})["ok"], true);
}

TEST_F(LaunchRequestsTest, FullQueue) {
    // The ring is filled once for all five handlers: a refused command takes no place and nothing
    // is drained in between. The track handlers ignore the extra sceneId.
    FillCommandRing();
    for (auto handler : {ExecuteFireCellRequest, ExecuteRecordCellRequest, ExecuteSetCellStopButtonRequest,
                         ExecuteFireTrackRequest, ExecuteStopTrackRequest}) {
        json ack = Run(handler, {{"trackId", 10}, {"sceneId", "sc1"}});
        EXPECT_EQ(ack["ok"], false);
        EXPECT_EQ(ack["error"], "queueUnavailableOrFull");
        EXPECT_TRUE(ack.contains("uiBus"));
        EXPECT_EQ(ack["trackId"], 10);
    }
}

TEST_F(LaunchRequestsTest, SceneRequestsReportUnderTheirKeys) {
    // A scene is not looked up in the song: "sc40" is queued as index 39 although the tracks have
    // three cells. The same kind of id in a cell request would give "sceneNotFound".
    json fire = Run(ExecuteFireSceneRequest, {{"sceneId", "sc40"}});
    EXPECT_EQ(fire, json::parse(R"({"type":"ack","op":"fireScene","ok":true,"sceneId":"sc40"})"));
    auto cmds = DrainCommands();
    const auto* p = cmds[0].get_if<155>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sceneIndex, 39);
    EXPECT_EQ((std::vector<int>{p->disableSceneChain, p->fromSceneChain, p->applyStartRecordingPrefs}),
              (std::vector<int>{1, 0, 1}));

    EXPECT_EQ(
        Run(ExecuteFireSceneRequest, json::object()),
        json::parse(R"({"type":"ack","op":"fireScene","ok":false,"sceneId":"","reason":"invalid-scene"})"));
    // The scene id is judged before the song, so "bad" is reported even without one. Stop names a
    // bad scene under "reason" but a missing song under "error"; record uses "reason" for both,
    // and for the full ring too.
    ClearUiRuntimeContext();
    EXPECT_EQ(Run(ExecuteStopSceneRequest, {{"sceneId", "bad"}})["reason"], "invalid-scene");
    EXPECT_EQ(Run(ExecuteStopSceneRequest, {{"sceneId", "sc1"}})["error"], "songNotAvailable");
    EXPECT_EQ(Run(ExecuteRecordSceneRequest, {{"sceneId", "sc1"}})["reason"], "no-song");
    SetUiRuntimeContext({song.get(), nullptr, nullptr, true, false});
    FillCommandRing();
    json record = Run(ExecuteRecordSceneRequest, {{"sceneId", "sc2"}});
    EXPECT_EQ(record["reason"], "queueUnavailableOrFull");
    EXPECT_FALSE(record.contains("error"));
    EXPECT_TRUE(record.contains("uiBus"));
    json stop = Run(ExecuteStopSceneRequest, {{"sceneId", "sc2"}});
    EXPECT_EQ(stop["error"], "queueUnavailableOrFull");
    EXPECT_TRUE(stop.contains("uiBus"));
    // Empties the ring so that the next two requests find room. They must come out in the order
    // they were sent.
    DrainCommands();
    Run(ExecuteStopSceneRequest, {{"sceneId", "sc2"}});
    Run(ExecuteRecordSceneRequest, {{"sceneId", "sc3"}});
    cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].get_if<156>()->sceneIndex, 1);
    EXPECT_EQ(cmds[1].get_if<157>()->sceneIndex, 2);
}

}  // namespace
