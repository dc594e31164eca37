// The structure requests through the request table against a live Song: what each queues and answers,
// the batch delete's resolution and its identities, the quantise clamp, the session bounds, the scene
// row checks and the scene chain replies.
#include "requests/session/session_structure_requests.h"

#include <gtest/gtest.h>

#include "../web_bridge/session_test_fixture.h"
#include "song/session_services.h"
#include "tracks/prepared_track.h"
#include "tracks/scene.h"
#include "web_bridge/request_type_table.h"

using nlohmann::json;

namespace {

// Requests go in by type name through a table that SetUp fills, so the routing is tested together
// with the handlers. Commands stay in the ring until a test drains them and are never applied to
// the song: after an accepted add or delete it still has its three tracks and four scenes, unless
// the test alters it directly.
class StructureRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        RegisterSessionStructureRequestHandlers(table);
        MakeSong(3, 4);  // ids 10, 11, 12
    }
    // Sends one request and returns its reply. Old messages are cleared first, so the count of one
    // proves that each request is answered exactly once.
    json Run(const std::string& type, const json& request) {
        view.messages.clear();
        WebRequest r{&view, &view, type, "", "", request};
        EXPECT_TRUE(table.Route(r)) << type;
        EXPECT_EQ(view.messages.size(), 1u) << type;
        json m = view.messages.empty() ? json() : view.messages.back();
        // These fields go so that a test can compare the whole remaining reply with a literal
        // object; an unexpected extra field then fails the comparison.
        m.erase("uiStateSeq");
        m.erase("type");
        m.erase("op");
        return m;
    }
    WebRequestTable table;
};

// Reads the queued command as well as the reply, because the clamped mode and the content type
// show only in the command.
TEST_F(StructureRequestsTest, AddTrackBuildsTheTrackOffCoreAndClampsTheQuantiseMode) {
    struct Case {
        json request;
        int32_t qmode;
        int32_t content;
        int32_t index;
        json echo;
    };
    // Mode 7 is clamped to 3 and -4 to 0. insertAfterIndex 2 becomes position 3, but insertIndex 0
    // wins when both are sent. With neither the index is -1, which means the end of the list.
    // isRecordMonitor turns content type 1 into 2, while a plain request for type 3 falls back to
    // 0. A request without a trackId is echoed as "t-1".
    const Case cases[] = {
        {{{"quantizeMode", 7}, {"insertAfterIndex", 2}}, 3, 0, 3, "t-1"},
        {{{"quantizeMode", -4}, {"insertIndex", 0}, {"insertAfterIndex", 2}, {"trackId", 5}}, 0, 0, 0, 5},
        {{{"isRecordMonitor", true}, {"contentType", 1}}, 0, 2, -1, "t-1"},
        {{{"contentType", 3}}, 0, 0, -1, "t-1"},
        {{{"contentType", 1}}, 0, 1, -1, "t-1"},
    };
    for (const Case& c : cases) {
        json ack = Run("addTrack", c.request);
        EXPECT_EQ(ack["ok"], true) << c.request;
        EXPECT_EQ(ack["publishPending"], true);
        // Ids follow list positions: the id of the place the track will take in the three tracks' list.
        EXPECT_EQ(ack["trackIdInt"], c.index < 0 ? 3 : c.index) << c.request;
        EXPECT_EQ(ack["trackId"], c.echo);
        EXPECT_EQ(ack["insertIndex"], c.index);
        auto cmds = DrainCommands();
        ASSERT_EQ(cmds.size(), 1u);
        const auto* p = cmds[0].get_if<59>();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->quantizeMode, c.qmode) << c.request;
        EXPECT_EQ(p->contentType, c.content) << c.request;
        EXPECT_EQ(p->insertIndex, c.index);
        // The command holds the track through a base pointer, so the cast proves that a prepared
        // track travels in it.
        const auto* holder = dynamic_cast<const PreparedTrackHolder*>(p->track.get());
        ASSERT_NE(holder, nullptr);
        ASSERT_NE(holder->peek(), nullptr);
        // The new track needs a scene for each of the song's four rows. It is still marked not
        // ready while it waits in the queue.
        EXPECT_EQ(holder->peek()->scenes.size(), 4u);
        EXPECT_FALSE(holder->peek()->ready.load());
        // The slots are sized by the clamped mode: a request for mode 7 must get the capacity of
        // mode 3.
        EXPECT_EQ(holder->peek()->scenes[0]->slot_count(), LayerSlotCapacityForQuantizeMode(c.qmode));
    }
    // A value of the wrong JSON type gives a bare refusal without an error text, unlike a number
    // out of range, which is clamped.
    json wrong = Run("addTrack", {{"quantizeMode", "two"}});
    EXPECT_EQ(wrong, json({{"ok", false}}));
    // With no room in the ring the request must report failure, and the reply then also carries
    // the "uiBus" details.
    FillCommandRing();
    json full = Run("addTrack", json::object());
    EXPECT_EQ(full["error"], "queueUnavailableOrFull");
    EXPECT_TRUE(full.contains("uiBus"));
}

// Starts at 3 because SetUp already made three tracks; the loop fills the list exactly to its
// limit, so one more must be refused.
TEST_F(StructureRequestsTest, AddingStopsAtTheSessionBounds) {
    for (int i = 3; i < kMaxSessionTracks; ++i) AddTrack(10 + i, 0);
    EXPECT_EQ(Run("addTrack", json::object())["error"], "trackLimitReached");
    EXPECT_EQ(Run("duplicateTrack", {{"trackId", 10}})["error"], "trackLimitReached");
    // Only the count is raised, which is enough for the limit check. A copy that overwrites adds
    // no row, so it still passes at the limit where an inserting copy is refused.
    song->TotalScenes = kMaxSessionScenes;
    EXPECT_EQ(Run("addScene", json::object())["error"], "sceneLimitReached");
    EXPECT_EQ(Run("copyScene", {{"fromIndex", 0}, {"toIndex", 1}})["error"], "sceneLimitReached");
    EXPECT_EQ(Run("copyScene", {{"fromIndex", 0}, {"toIndex", 1}, {"overwrite", true}})["ok"], true);
    // The single command belongs to the overwriting copy: none of the four refusals queued
    // anything.
    EXPECT_EQ(Kinds(DrainCommands()), std::vector<int>{150});
}

// When a request names both an id and a position, they must agree. Id 12 sits at position 2, so
// position 2 is accepted, while position 1 holds id 11 and gives a mismatch that reports both
// resolved ids. Absent targets are echoed as "" and -1.
TEST_F(StructureRequestsTest, SingleDeleteResolvesByIdAndPosition) {
    struct Case {
        json request;
        json expected;
    };
    const Case cases[] = {
        {{{"trackId", 12}, {"trackIndex", 2}},
         {{"ok", true}, {"trackId", 12}, {"trackIndex", 2}, {"resolvedTrackId", 12}}},
        {{{"trackId", 12}, {"trackIndex", 1}},
         {{"ok", false},
          {"error", "trackTargetMismatch"},
          {"trackId", 12},
          {"trackIndex", 1},
          {"resolvedTrackIdFromTrackId", 12},
          {"resolvedTrackIdFromTrackIndex", 11}}},
        {{{"trackId", 40}},
         {{"ok", false},
          {"error", "trackNotFound"},
          {"trackId", 40},
          {"trackIndex", -1},
          {"resolvedTrackIdFromTrackId", -1}}},
        {json::object(),
         {{"ok", false}, {"error", "missingTrackTarget"}, {"trackId", ""}, {"trackIndex", -1}}},
        {{{"trackId", "master"}},
         {{"ok", false},
          {"error", "trackNotFound"},
          {"trackId", "master"},
          {"trackIndex", -1},
          {"resolvedTrackIdFromTrackId", -1}}},
        // The core thread never deletes a return track: refused, not answered for nothing.
        {{{"trackId", 1000}},
         {{"ok", false},
          {"error", "returnTrackCannotBeDeleted"},
          {"trackId", 1000},
          {"trackIndex", -1},
          {"resolvedTrackId", 1000}}},
    };
    // Added before the loop so that id 1000 resolves to a real track; its refusal then comes from
    // its content type and not from a failed lookup.
    AddTrack(1000, 4)->set_content_type(kTrackReturnFx);
    for (const Case& c : cases) {
        EXPECT_EQ(Run("deleteTrack", c.request), c.expected) << c.request;
        auto cmds = DrainCommands();
        if (c.expected["ok"] == true) {
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].get_if<129>()->trackId, 12);
            // The single form names its track by id alone; the target list is filled only by the
            // batch form.
            EXPECT_TRUE(cmds[0].get_if<129>()->targets.empty());
        } else {
            EXPECT_TRUE(cmds.empty());
        }
    }
}

// Both id lists are merged. "t1" and internal id 10 are the same track, which is queued once and
// not reported as skipped. The result runs from the highest position down, 12 at position 2 and
// then 10 at position 0, so that removing one does not shift the next. Unusable internal ids are
// listed as skipped ahead of "t2", the return track.
TEST_F(StructureRequestsTest, BatchDeleteCarriesIdentityIdAndSessionInDeletionOrder) {
    song->tracks[1]->set_content_type(3);  // a return track is never deleted from here
    json ack =
        Run("deleteTrack", {{"trackIds", {"t1", "t3", "t2"}}, {"internalTrackIds", {10, 1.5, "x", -4}}});
    EXPECT_EQ(ack["ok"], true);
    EXPECT_EQ(ack["batch"], true);
    EXPECT_EQ(ack["resolvedTrackIds"], json({12, 10}));
    EXPECT_EQ(ack["queuedCount"], 2);
    EXPECT_EQ(ack["skippedTrackIds"], json({1.5, "x", -4, "t2"}));
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto* p = cmds[0].get_if<129>();
    ASSERT_EQ(p->targets.size(), 2u);
    // Each target carries the track's pointer beside its id. Ids follow list positions, so after
    // another structural change an id alone could name a different track.
    EXPECT_EQ(p->targets[0].track, song->tracks[2]);
    EXPECT_EQ(p->targets[0].trackId, 12);
    EXPECT_EQ(p->targets[1].track, song->tracks[0]);
    // The generation ties the command to the session it was made for.
    EXPECT_EQ(p->sessionInstanceId, song->projectSessionGeneration);

    // A batch in which nothing resolves is an error, not an empty success, and it still lists what
    // was skipped.
    json none = Run("deleteTrack", {{"internalTrackIds", {77}}});
    EXPECT_EQ(none["error"], "noValidBatchTargets");
    EXPECT_EQ(none["skippedTrackIds"], json({77}));
    // "trackIds" that is not an array: the single form.
    EXPECT_EQ(Run("deleteTrack", {{"trackIds", "t1"}})["error"], "missingTrackTarget");
}

TEST_F(StructureRequestsTest, DuplicateAndReorderChecks) {
    EXPECT_EQ(Run("duplicateTrack", json::object()),
              json({{"ok", false}, {"error", "invalidTrackId"}, {"trackId", ""}}));
    EXPECT_EQ(Run("duplicateTrack", {{"trackId", 44}})["error"], "trackNotFound");
    EXPECT_EQ(Run("duplicateTrack", {{"trackId", 11}}),
              json({{"ok", true}, {"trackId", 11}, {"insertIndex", -1}}));
    // The refused pairs are a move onto itself, a target one past the last position (2) and a
    // negative source.
    for (const auto& [from, to] : {std::pair{1, 1}, {0, 3}, {-1, 0}})
        EXPECT_EQ(Run("reorderTracks", {{"fromIndex", from}, {"toIndex", to}})["error"],
                  "invalidTrackIndexes");
    EXPECT_EQ(Run("reorderTracks", {{"fromIndex", 2}, {"toIndex", 0}}),
              json({{"ok", true}, {"fromIndex", 2}, {"toIndex", 0}}));
    auto cmds = DrainCommands();
    // Only the two accepted requests reached the queue, in the order they were sent.
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{130, 131}));
    EXPECT_EQ(cmds[0].get_if<130>()->sourceTrackId, 11);
    EXPECT_EQ(cmds[1].get_if<131>()->fromIndex, 2);
    // A return track belongs to its send: a copy would be a fifth return that nothing feeds.
    AddTrack(1000, 4)->set_content_type(kTrackReturnFx);
    EXPECT_EQ(Run("duplicateTrack", {{"trackId", 1000}}),
              json({{"ok", false}, {"error", "returnTrackCannotBeDuplicated"}, {"trackId", 1000}}));
    EXPECT_TRUE(DrainCommands().empty());
}

// Every accepted conversion queues 146 and then 57, so the state request is handled after the
// change it has to show. A track named by position is echoed with an empty trackId, though the
// command carries the resolved id 10.
TEST_F(StructureRequestsTest, ConvertMidiTrackResolvesByIdOrPositionAndAsksForAFreshState) {
    EXPECT_EQ(Run("convertMidiTrackToAudio", {{"trackId", 44}}),
              json({{"ok", false}, {"error", "trackNotFound"}, {"trackId", 44}}));
    EXPECT_EQ(Run("convertMidiTrackToAudio", {{"trackIndex", 0}}), json({{"ok", true}, {"trackId", ""}}));
    EXPECT_EQ(Run("convertMidiTrackToAudio", {{"trackId", 12}}), json({{"ok", true}, {"trackId", 12}}));
    auto cmds = DrainCommands();
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{146, 57, 146, 57}));
    EXPECT_EQ(cmds[0].get_if<146>()->trackId, 10);
    EXPECT_EQ(cmds[2].get_if<146>()->trackId, 12);
}

// Without overwrite a copy inserts a row, so toIndex may equal the row count of 4 and may also
// equal fromIndex. With overwrite it needs an existing row other than the source. Scene ids count
// from one: "sc2" is row 1 and "sc0" is refused. The scene is checked before the name, so "x1"
// with an empty name reports the index.
TEST_F(StructureRequestsTest, SceneRowChecks) {
    struct Case {
        std::string type;
        json request;
        json error;  // null: queued
    };
    const Case cases[] = {
        {"deleteScene", {{"sceneIndex", -1}}, "invalidSceneIndex"},
        {"deleteScene", {{"sceneIndex", 3}}, nullptr},
        {"copyScene", {{"fromIndex", 2}, {"toIndex", 4}}, nullptr},
        {"copyScene", {{"fromIndex", 2}, {"toIndex", 4}, {"overwrite", true}}, "invalidSceneIndexes"},
        {"copyScene", {{"fromIndex", 2}, {"toIndex", 2}}, nullptr},
        {"copyScene", {{"fromIndex", 2}, {"toIndex", 2}, {"overwrite", true}}, "invalidSceneIndexes"},
        {"reorderScenes", {{"fromIndex", 3}, {"toIndex", 3}}, "invalidSceneIndexes"},
        {"reorderScenes", {{"fromIndex", 3}, {"toIndex", 0}}, nullptr},
        {"setSceneName", {{"sceneId", "sc2"}, {"name", " "}}, nullptr},
        {"setSceneName", {{"sceneId", "sc0"}, {"name", "A"}}, "invalidSceneIndex"},
        {"setSceneName", {{"sceneId", "x1"}, {"name", ""}}, "invalidSceneIndex"},
        {"setSceneName", {{"sceneId", "sc1"}, {"name", ""}}, "emptyName"},
    };
    for (const Case& c : cases) {
        json ack = Run(c.type, c.request);
        EXPECT_EQ(ack["ok"], c.error.is_null()) << c.type << c.request;
        if (!c.error.is_null()) {
            EXPECT_EQ(ack["error"], c.error) << c.type << c.request;
        }
    }
    auto cmds = DrainCommands();
    // Five of the twelve cases are accepted, and these are their commands in case order.
    EXPECT_EQ(Kinds(cmds), (std::vector<int>{148, 150, 150, 149, 151}));
    EXPECT_EQ(cmds[4].get_if<151>()->sceneIndex, 1);
    // A single space counts as a name and is passed on untrimmed; only the empty text is refused.
    EXPECT_EQ(cmds[4].get_if<151>()->name, " ");
    // The reply gives the count the song will have, 4 + 1, since the command has not been applied
    // yet.
    EXPECT_EQ(Run("addScene", json::object()), json({{"ok", true}, {"totalScenes", 5}}));
    // The overwrite flag must be a JSON boolean; the number 1 is refused as a bad payload.
    EXPECT_EQ(Run("copyScene", {{"fromIndex", 0}, {"toIndex", 1}, {"overwrite", 1}}), json({{"ok", false}}));
    song->TotalScenes = 1;
    EXPECT_EQ(Run("deleteScene", {{"sceneIndex", 0}})["error"], "cannotDeleteLastScene");
    // A full ring is reported differently here than for addTrack: another error text and no
    // "uiBus" details.
    FillCommandRing();
    json full = Run("setSceneName", {{"sceneId", "sc1"}, {"name", "A"}});
    EXPECT_EQ(full["error"], "queueFull");
    EXPECT_FALSE(full.contains("uiBus"));
}

TEST_F(StructureRequestsTest, SceneChainRequests) {
    // The answer lists the steps the chain will keep: ids naming no scene of the four drop out and
    // the rest take their plain form; the command carries the texts as sent.
    json ids = Run("setSceneChainIds", {{"sceneChainIds", {"sc2", 3, "sc9", "sc01"}}});
    EXPECT_EQ(ids["ok"], true);
    EXPECT_EQ(ids["sceneChainIds"], json({"sc2", "sc1"}));
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    // "sc9" and "sc01" travel as written, but the number 3 is missing even here, because only
    // texts are carried.
    EXPECT_EQ(cmds[0].get_if<158>()->sceneChainIds, (std::vector<std::string>{"sc2", "sc9", "sc01"}));
    // A value that is not an array is still accepted. The drain keeps its command out of the kinds
    // checked further down.
    EXPECT_EQ(Run("setSceneChainIds", {{"sceneChainIds", "sc1"}})["ok"], true);
    DrainCommands();

    json state = Run("setSceneChainState", {{"sceneChainAutoMode", "SceneCycle"}});
    EXPECT_EQ(state["sceneChainAutoMode"], "SceneCycle");
    // The request did not mention this field, so the reply fills it from the song's current state.
    EXPECT_EQ(state["sceneChainEnabled"], song->is_scene_chain_enabled());
    EXPECT_EQ(Run("setSceneChainState", {{"sceneChainCursor", "one"}}), json({{"ok", false}}));

    EXPECT_EQ(Run("rewindSceneChain", json::object())["reason"], "empty");
    EXPECT_EQ(Run("fireSceneChain", json::object())["reason"], "empty");
    EXPECT_EQ(Run("fireSceneChainStep", {{"stepIndex", 2}})["reason"], "invalid-step");
    // Set on the song directly, because the ids queued above were never applied and the chain is
    // still empty.
    song->set_scene_chain_ids({"sc2", "sc3", "sc1"});
    // Step 99 is clamped to the last of three, index 2, which is "sc1". The command checked below
    // still carries 99.
    json step = Run("fireSceneChainStep", {{"stepIndex", 99}});
    EXPECT_EQ(step["stepIndex"], 2);
    EXPECT_EQ(step["sceneChainCursor"], 2);
    EXPECT_EQ(step["sceneId"], "sc1");
    // Without a stepIndex the first step is fired.
    EXPECT_EQ(Run("fireSceneChainStep", json::object())["stepIndex"], 0);
    EXPECT_EQ(Run("setSceneChainPaused", {{"paused", true}})["sceneChainPaused"], true);
    cmds = DrainCommands();
    // One state change, two fired steps and one pause; the refused requests between them queued
    // nothing.
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{159, 163, 163, 160}));
    EXPECT_EQ(cmds[1].get_if<163>()->stepIndex, 99);

    // With the song gone, a state request still answers with default values, and firing the chain
    // gives its own reason instead of "empty".
    ClearUiRuntimeContext();
    json no_song = Run("setSceneChainState", json::object());
    EXPECT_EQ(no_song["sceneChainActiveStep"], -1);
    EXPECT_EQ(no_song["sceneChainAutoMode"], "SceneCycleBar");
    EXPECT_EQ(Run("fireSceneChain", json::object())["reason"], "no-song");
}

}  // namespace
