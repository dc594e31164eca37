/*
 * Checks the session document field by field, without running the program. Each test has the
 * fixture make a song, alters it, passes it to BuildSessionInitJson and reads the filled JSON
 * back. The page's references are one-based positions, such as "t1" or "sc1", while internal track
 * ids are separate numbers. The optional third argument decides "fullReset", which is absent when
 * the argument is omitted.
 */
#include "web_bridge/session_documents.h"

#include <gtest/gtest.h>

#include "session_test_fixture.h"

using nlohmann::json;

namespace {

class SessionDocumentsTest : public SessionFixture {};

TEST_F(SessionDocumentsTest, EmptyListEntriesKeepThePositionsOfTheOthers) {
    Song& s = MakeSong(0, 2);
    AddTrack(5, 2);
    // The null takes list position 1, so the next track keeps index 2 and id "t3" although it is
    // the second element of the document's array.
    s.tracks.push_back(nullptr);
    AddTrack(6, 2);
    json doc;
    BuildSessionInitJson(doc, &s);
    ASSERT_EQ(doc["tracks"].size(), 2u);
    EXPECT_EQ(doc["tracks"][0]["index"], 0);
    EXPECT_EQ(doc["tracks"][0]["id"], "t1");
    EXPECT_EQ(doc["tracks"][1]["index"], 2);
    EXPECT_EQ(doc["tracks"][1]["id"], "t3");
    EXPECT_EQ(doc["tracks"][1]["internalTrackId"], 6);
    // An exact member count: adding or removing a track field means changing this number too.
    EXPECT_EQ(doc["tracks"][1].size(), 49u);
    EXPECT_EQ(doc["scenes"],
              json::parse(R"([{"id":"sc1","index":0,"name":""},{"id":"sc2","index":1,"name":""}])"));
    EXPECT_FALSE(doc.contains("fullReset"));
    EXPECT_TRUE(doc.contains("uiBus"));
    s.tracks.erase(s.tracks.begin() + 1);  // the Song deletes only real tracks
}

TEST_F(SessionDocumentsTest, GlobalSwingAmountFromTheRatio) {
    Song& s = MakeSong(0, 1);
    for (auto [ratio, swing] : {std::pair{0.75f, 1.0}, std::pair{0.6f, 0.6}, std::pair{0.5f, 0.0}}) {
        s.GlobalMidiSwingRatio = ratio;
        json doc;
        // The ratios are floats, so the result is compared within 1e-5 rather than exactly.
        EXPECT_NEAR(BuildSessionInitJson(doc, &s)["globalMidiSwing"].get<double>(), swing, 1e-5);
    }
}

TEST_F(SessionDocumentsTest, RoutingToThePflBusAndAMissingPlugin) {
    Song& s = MakeSong(2, 1);
    s.tracks[0]->set_output_target("pfl");
    s.tracks[1]->set_plugin_slot_path(3, "/plugins/Gone.vst3");
    s.tracks[1]->internal_input_mode = 1;
    // The source is set by internal id 10 and comes out as the position reference "t1"; the first
    // track, with no such input, gets null.
    s.tracks[1]->internal_input_source_track_id = 10;
    json doc;
    BuildSessionInitJson(doc, &s, false);
    const json& a = doc["tracks"][0];
    EXPECT_EQ(a["outputChannels"], json::array({-2, -2}));
    EXPECT_EQ(a["outToMaster"], false);
    EXPECT_TRUE(a["internalInputSourceTrackId"].is_null());
    const json& b = doc["tracks"][1];
    EXPECT_EQ(b["devices"][3], "/plugins/Gone.vst3");
    EXPECT_EQ(b["pluginMissing"][3], true);
    EXPECT_EQ(b["pluginBypassed"][3], false);
    EXPECT_EQ(b["devices"].size(), 32u);
    EXPECT_EQ(b["internalInputSourceTrackId"], "t1");
    EXPECT_EQ(doc["fullReset"], false);
}

TEST_F(SessionDocumentsTest, NoPendingLaunchAndNoSong) {
    Song& s = MakeSong(1, 3);
    json doc;
    BuildSessionInitJson(doc, &s);
    EXPECT_EQ(doc["pendingSceneIndex"], -1);
    EXPECT_EQ(doc["pendingSceneId"], "");
    EXPECT_EQ(doc["hasPendingSceneLaunch"], false);
    EXPECT_EQ(doc["hasPendingSceneChange"], false);
    EXPECT_EQ(doc["pendingSceneChainAuto"], false);
    EXPECT_EQ(doc["currentSceneId"], "sc1");
    // One entry for each of the three scenes.
    EXPECT_EQ(doc["tracks"][0]["cellStopButtons"], json::array({true, true, true}));

    json none;
    // A null song still gives a usable document, with empty lists and defaults; the ratio 0.5 is
    // the one that means zero swing above.
    BuildSessionInitJson(none, nullptr, true);
    EXPECT_FALSE(none.contains("projectSessionGeneration"));
    EXPECT_EQ(none["tracks"], json::array());
    EXPECT_EQ(none["scenes"], json::array());
    EXPECT_EQ(none["sceneChainAutoMode"], "SceneCycleBar");
    EXPECT_EQ(none["sceneChainActiveStep"], -1);
    EXPECT_EQ(none["globalMidiSwingRatio"], 0.5);
    EXPECT_EQ(none["fullReset"], true);
    EXPECT_EQ(BuildSceneChainStepArrayJson(nullptr), json::array());
}

}  // namespace
