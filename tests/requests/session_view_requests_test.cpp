/*
 * Checks selection, undo, redo, session delivery and session rebuild against a live Song. Most
 * tests call a handler directly and compare its reply with the commands left in the ring; the last
 * two send message text through the dispatcher and check the order of everything the page
 * receives. Queued commands are not applied by a core thread, so tests set selection flags on the
 * tracks themselves. The refresh state, the restore probe, the published preferences and the audio
 * server's song are shared beyond one test and have to be put back.
 */
#include "requests/clips/session_view_requests.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../web_bridge/session_test_fixture.h"
#include "audio/audio_server.h"
#include "foundation/preferences_snapshot.h"
#include "requests/session/session_requests.h"
#include "web_bridge/message_dispatcher.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

class SessionViewRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(3, 12);  // ids 10, 11, 12
        ResetSessionRefreshState();
    }
    // The probe is cleared even for tests that never set it: a probe left behind would make a
    // later getSession wait for restores that do not exist.
    void TearDown() override {
        SetPendingPluginRestoreProbe(nullptr);
        ResetSessionRefreshState();
        SessionFixture::TearDown();
    }
    // Calls the handler without the request table and expects exactly one reply. Only the sequence
    // number is removed, so full comparisons here include "type" and "op".
    json Run(void (*handler)(WebView*, const json&), json request = json::object()) {
        view.messages.clear();
        handler(&view, request);
        EXPECT_EQ(view.messages.size(), 1u);
        json m = view.messages.empty() ? json() : view.messages.back();
        m.erase("uiStateSeq");
        return m;
    }
    // Takes a list position, not a track id, and clears the other flags first so that exactly one
    // track is selected.
    void Select(int position) {
        for (Track* t : song->tracks) t->selected = false;
        song->tracks[static_cast<size_t>(position)]->selected = true;
    }
};

// With the middle track made a return, a step from position 0 must land on position 2, which is id
// 12 in the command and "t3" in the reply.
TEST_F(SessionViewRequestsTest, StepsSkipReturnTracksAndStopAtTheEnds) {
    song->tracks[1]->set_content_type(kTrackReturnFx);
    Select(0);
    json next = Run(ExecuteSelectNextTrackRequest);
    EXPECT_EQ(next["ok"], true);
    EXPECT_EQ(next["selectedTrackId"], "t3");
    EXPECT_EQ(next["publishPending"], true);
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].get_if<72>()->trackId, 12);

    Select(2);
    // At the end there is no wrapping round: the reply is an error that still names the current
    // selection.
    json last = Run(ExecuteSelectNextTrackRequest);
    EXPECT_EQ(last["error"], "noNextTrack");
    EXPECT_EQ(last["selectedTrackId"], "t3");
    Select(0);
    EXPECT_EQ(Run(ExecuteSelectPrevTrackRequest)["error"], "noPreviousTrack");
    // With nothing selected there is no starting point, which is a different error from reaching
    // an end.
    for (Track* t : song->tracks) t->selected = false;
    EXPECT_EQ(Run(ExecuteSelectPrevTrackRequest)["error"], "noTrackSelection");
    EXPECT_TRUE(DrainCommands().empty());
}

TEST_F(SessionViewRequestsTest, SelectTrackByIdOrIndex) {
    // A failed lookup echoes the reference as it was sent, here the number 42; a success answers
    // with the track's text form, "t1" for position 0.
    json missing = Run(ExecuteSelectTrackRequest, {{"trackId", 42}});
    EXPECT_EQ(missing["error"], "trackNotFound");
    EXPECT_EQ(missing["selectedTrackId"], 42);
    json by_index = Run(ExecuteSelectTrackRequest, {{"trackIndex", 0}});
    EXPECT_EQ(by_index["selectedTrackId"], "t1");
    EXPECT_EQ(DrainCommands()[0].get_if<72>()->trackId, 10);
    Select(1);
    EXPECT_EQ(Run(ExecuteGetSelectedTrackRequest), json::parse(R"({"type":"ack","op":"getSelectedTrack",
                                                                    "selectedTrackId":"t2"})"));
}

// Scene ids count from one, so with twelve scenes "sc13" is the first one past the end. The reply
// carries the total beside the error.
TEST_F(SessionViewRequestsTest, SceneAndChildChecks) {
    EXPECT_EQ(Run(ExecuteSelectSceneRequest, {{"sceneId", "sc1"}})["ok"], true);
    json past = Run(ExecuteSelectSceneRequest, {{"sceneId", "sc13"}});
    EXPECT_EQ(past["error"], "invalidScene");
    EXPECT_EQ(past["totalScenes"], 12);
    EXPECT_EQ(Run(ExecuteSelectSceneRequest, {{"sceneId", ""}})["error"], "invalidScene");

    // A well-formed selection whose layer does not exist is told apart from one whose scene id
    // cannot be read, as "x" below.
    json child =
        Run(ExecuteSelectChildRequest, {{"trackId", 10}, {"sceneId", "sc1"}, {"childId", "Layer_999"}});
    EXPECT_EQ(child["layerId"], "Layer_999");
    EXPECT_EQ(child["error"], "layerNotFound");
    EXPECT_EQ(Run(ExecuteSelectChildRequest, {{"trackId", 10}, {"sceneId", "x"}})["error"],
              "invalidChildSelection");
}

TEST_F(SessionViewRequestsTest, UndoAndRedoAreQueued) {
    // No core thread runs the step here: the answer says only that it was queued.
    EXPECT_EQ(Run(ExecuteSessionUndoRequest),
              json::parse(R"({"type":"ack","op":"sessionUndo","ok":true,"accepted":true,"applied":false})"));
    EXPECT_EQ(Run(ExecuteSessionRedoRequest)["ok"], true);
    EXPECT_EQ(Kinds(DrainCommands()), (std::vector<int>{120, 121}));
    // Without a song the request is refused outright instead of being reported as accepted.
    ClearUiRuntimeContext();
    EXPECT_EQ(Run(ExecuteSessionUndoRequest)["error"], "songNotAvailable");
}

// The handler is given a callback in place of the real sender, which shows when it answers and
// with which arguments. The flag must be an explicit false, not an empty optional.
TEST_F(SessionViewRequestsTest, GetSessionAnswersAtOnceWhenNothingIsRestoring) {
    int calls = 0;
    std::optional<bool> flag;
    ExecuteGetSessionRequest(&view, [&](WebView* v, Song* s, std::optional<bool> full_reset) {
        ++calls;
        flag = full_reset;
        EXPECT_EQ(v, &view);
        EXPECT_EQ(s, song.get());
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(flag, std::optional<bool>(false));

    // While restores are pending the answer waits for later polls (scheduled on the UI thread).
    SetPendingPluginRestoreProbe([] { return 2; });
    calls = 0;
    ExecuteGetSessionRequest(&view, [&](WebView*, Song*, std::optional<bool>) { ++calls; });
    // Two restores are reported as pending, so nothing may be sent before the call returns.
    EXPECT_EQ(calls, 0);
}

// The page's own path: text in, receipt and answers out, through the program's table.
TEST_F(SessionViewRequestsTest, RequestsArriveThroughTheDispatcher) {
    WebRequestTable table;
    RegisterSessionLaunchRequestHandlers(table);
    RegisterSessionViewRequestHandlers(table);
    view.messages.clear();
    DispatchWebMessage(table, &view, &view,
                       R"({"type":"globalMidiSwing:set","ratio":0.6,"_hostBridgeRequestId":"r1"})");
    DispatchWebMessage(table, &view, &view,
                       R"({"type":"fireCell","trackId":"t1","sceneId":"sc1","requestId":"r2"})");
    DispatchWebMessage(table, &view, &view, R"({"type":"getSession","requestId":"r3"})");
    std::vector<std::string> types;
    for (const auto& m : view.messages) types.push_back(m["type"]);
    // Each request gets its receipt first. The swing and cell requests are followed by an ack,
    // while getSession is answered by the session document and the project state instead.
    EXPECT_EQ(types, (std::vector<std::string>{"commandAck", "ack", "commandAck", "ack", "commandAck",
                                               "sessionInit", "projectState"}));
    // The id comes back under the same key the page used for it, here "_hostBridgeRequestId".
    EXPECT_EQ(view.messages[1]["_hostBridgeRequestId"], "r1");
    EXPECT_EQ(view.messages[3]["op"], "fireCell");
    EXPECT_EQ(view.messages[5]["fullReset"], false);
    auto kinds = Kinds(DrainCommands());
    // Only the first two commands are fixed, one for the swing and one for the cell, in the order
    // the messages arrived.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], 12);
    EXPECT_EQ(kinds[1], 61);
}

TEST_F(SessionViewRequestsTest, RebuildSessionPublishesAFullResetFromThePreferences) {
    SongSettings prefs;
    prefs.initSongMode = 2;
    prefs.totalTracks = 2;
    prefs.totalScenes = 3;
    // Published before the rebuild, which takes its track and scene counts from this snapshot and
    // not from the running song.
    PublishPreferencesSnapshot(prefs);
    WebRequestTable table;
    RegisterSessionViewRequestHandlers(table);
    view.messages.clear();
    // Before any page generation exists (a fresh process) nobody gets the document; the rebuild itself
    // still happens. Earlier tests in the same process may already have advanced the generation.
    const bool no_page_yet = GetMainShellWebViewGeneration() == 0;
    DispatchWebMessage(table, &view, &view, R"({"type":"rebuildSession"})");
    if (no_page_yet) EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(song->TotalScenes, 3);
    // Empties the ring after the first rebuild, so that the counts at the end belong to the second
    // one alone.
    DrainCommands();

    // From here a page generation surely exists, so the document must be delivered.
    AdvanceMainShellWebViewGeneration();
    view.messages.clear();
    DispatchWebMessage(table, &view, &view, R"({"type":"rebuildSession","requestId":"r9"})");

    ASSERT_EQ(view.messages.size(), 3u);  // the receipt, the document and the project's file; no ack
    EXPECT_EQ(view.messages[0]["type"], "commandAck");
    EXPECT_EQ(view.messages[2]["type"], "projectState");
    const json& doc = view.messages[1];
    EXPECT_EQ(doc["type"], "sessionInit");
    EXPECT_EQ(doc["fullReset"], true);
    EXPECT_EQ(doc["tracks"].size(), 6u);  // two audio tracks and the four return tracks
    EXPECT_EQ(doc["scenes"].size(), 3u);
    EXPECT_EQ(doc["projectSessionGeneration"], song->projectSessionGeneration);
    // The reset drains what was queued before it (the transport stop included: it stops playback
    // itself); what is left are the republish requests of the refresh: the whole UI state once, which
    // carries every track's state, and no request per track besides.
    auto kinds = Kinds(DrainCommands());
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 32), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 57), 0);
    // The rebuild also hands the song to the audio server. That reference and the preferences
    // outlive this test, so both are reset below.
    EXPECT_EQ(AudioServer::instance()->getSong().get(), song.get());
    AudioServer::instance()->setSong(nullptr);
    PublishPreferencesSnapshot(SongSettings{});
}

}  // namespace
