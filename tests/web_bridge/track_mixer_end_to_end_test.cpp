// The track strip's requests against the real program on the JACK dummy server: each is answered at
// once and the track state that follows shows its effect (levels, pan, sends, EQ, flags, monitoring,
// routing, arm, name); a cleared cell is published empty; the global continuous-overdub toggle turns
// it on for every track, armed or not, as one undo step.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using program_page::JackServerRunning;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;
using program_page::StartPageSession;

// Compares with an absolute tolerance of 1e-6. A value that is not a number gives false, where
// get<double>() would throw, so a predicate built on this just goes on waiting for a later
// message.
bool Near(const json& v, double expected) {
    return v.is_number() && std::fabs(v.get<double>() - expected) < 1e-6;
}

TEST(TrackMixerEndToEnd, EachRequestIsAnsweredAndShowsInTheTrackState) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    const json prefs = JackSessionPreferences();
    // The preferences are on disk before the session is started, so the program comes up with the
    // JACK settings this test needs.
    TempAppData::Write(app_data.preferences(), prefs.dump());

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    // One request and the proof of its effect. The request is stored without a requestId; the loop
    // below adds one.
    struct Step {
        json request;
        std::function<bool(const json&)> shows;  // on the track's state; null: the answer is enough
    };
    // The steps run in this order on one track of one program, so each builds on the state left by
    // those before it. The toggles expect true and therefore need a flag that starts out false;
    // the output routing is moved off the master and then back. Sent and shown values can differ
    // in scale: pan -1 shows as 0.0, EQ 1.0 as 18.0, and slot 3 set to pre shows as mask 8, which
    // is 1 << 3.
    const Step steps[] = {
        {{{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 0.5}},
         [](const json& s) { return Near(s["volume"], 0.5); }},
        {{{"type", "setTrackGain"}, {"trackId", "t1"}, {"value", 2.0}},
         [](const json& s) { return Near(s["gain"], 2.0); }},
        {{{"type", "setTrackPan"}, {"trackId", "t1"}, {"value", -1}},
         [](const json& s) { return Near(s["pan"], 0.0); }},
        {{{"type", "setTrackFx"}, {"trackId", "t1"}, {"slot", 1}, {"value", 0.25}},
         [](const json& s) { return Near(s["fx"][1], 0.25); }},
        {{{"type", "setTrackFxPre"}, {"trackId", "t1"}, {"slot", 3}, {"isPre", true}},
         [](const json& s) { return s["fxPreMask"] == 8; }},
        {{{"type", "setTrackEq"}, {"trackId", "t1"}, {"band", 0}, {"value", 1.0}},
         [](const json& s) { return Near(s["eq"][0], 18.0); }},
        {{{"type", "toggleTrackMute"}, {"trackId", "t1"}}, [](const json& s) { return s["muted"] == true; }},
        {{{"type", "toggleTrackSolo"}, {"trackId", "t1"}}, [](const json& s) { return s["solo"] == true; }},
        {{{"type", "toggleTrackPfl"}, {"trackId", "t1"}}, [](const json& s) { return s["pfl"] == true; }},
        {{{"type", "setTrackMon"}, {"trackId", "t1"}, {"mon", 0.75}},
         [](const json& s) { return Near(s["mon"], 0.75); }},
        {{{"type", "setTrackMonitorStyle"}, {"trackId", "t1"}, {"mode", 1}, {"autoBehavior", 1}},
         [](const json& s) { return s["monitorStyle"] == 1 && s["monitorAutoBehavior"] == 1; }},
        {{{"type", "setTrackInputChannels"}, {"trackId", "t1"}, {"channels", {1}}},
         [](const json& s) { return s["inChannels"] == json::array({1}); }},
        {{{"type", "setTrackOutputChannels"}, {"trackId", "t1"}, {"channels", {-2, -2}}},
         [](const json& s) { return s["outToMaster"] == false; }},
        {{{"type", "setTrackOutputChannels"}, {"trackId", "t1"}, {"channels", {-1, -1}}},
         [](const json& s) { return s["outToMaster"] == true; }},
        {{{"type", "toggleTrackArm"}, {"trackId", "t1"}}, [](const json& s) { return s["armed"] == true; }},
        {{{"type", "toggleTrackReverse"}, {"trackId", "t1"}, {"reverse", true}},
         [](const json& s) { return s["reverse"] == true; }},
        {{{"type", "track:setReverseMode"}, {"trackId", "t1"}, {"mode", 1}},
         [](const json& s) { return s["reverseSyncMode"] == 1; }},
        {{{"type", "setTrackName"}, {"trackId", "t1"}, {"name", "Bass"}},
         [](const json& s) { return s["name"] == "Bass"; }},
        {{{"type", "setTrackMidiOutputMode"}, {"trackId", "t1"}, {"mode", 2}}, nullptr},
        {{{"type", "setTrackMidiInputDevice"}, {"trackId", "t1"}, {"deviceName", "none here"}}, nullptr},
        {{{"type", "track:setInternalInputRouting"}, {"trackId", "t1"}, {"sourceTrackId", nullptr}}, nullptr},
        {{{"type", "trackUndo"}, {"trackId", "t1"}}, nullptr},
    };
    int n = 0;
    for (const Step& step : steps) {
        // A copy, because the table is const and the requestId has to be added.
        json request = step.request;
        const std::string type = request["type"];
        request["requestId"] = "m" + std::to_string(++n);
        page.Send(request);
        const json ack = page.WaitForAck(type);
        // Fatal on purpose: indexing a const json that is null with a key throws, so the checks on
        // the answer may only run once there is an object.
        ASSERT_TRUE(ack.is_object()) << type << ": " << page.Seen();
        EXPECT_EQ(ack["ok"], true) << ack;
        // An empty std::function converts to false. Calling it would throw std::bad_function_call,
        // so steps without a predicate must leave the loop round here.
        if (!step.shows) continue;
        // States that still show the old value are passed over until one matches. The type and
        // track tests come first because the predicates index keys directly, which is only valid
        // on a message that has them.
        const json state = page.WaitFor([&](const json& m) {
            return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" && step.shows(m);
        });
        ASSERT_TRUE(state.is_object()) << type << ": " << page.Seen();
    }

    // A spread is queued for a track (with nothing recorded yet it changes nothing); one for a track
    // that does not exist is refused and says it was not queued.
    page.Send({{"type", "spreadLastLayer"}, {"requestId", "s1"}, {"trackId", "t1"}});
    // The first answer is read before the second spread is sent. Both answers carry the same type,
    // so sending the two together would leave it open which one is being checked.
    const json spread = page.WaitForAck("spreadLastLayer");
    EXPECT_EQ(spread["ok"], true) << spread;
    EXPECT_EQ(spread["queued"], true) << spread;
    EXPECT_EQ(spread["trackId"], "t1") << spread;
    page.Send({{"type", "spreadLastLayer"}, {"requestId", "s2"}, {"trackId", "t99"}});
    const json missing = page.WaitForAck("spreadLastLayer");
    EXPECT_EQ(missing["ok"], false) << missing;
    EXPECT_EQ(missing["error"], "invalidTrackId") << missing;
    EXPECT_EQ(missing["queued"], false) << missing;

    page.Send({{"type", "cellClear"}, {"requestId", "c1"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    const json cleared = page.WaitForAck("cellClear");
    EXPECT_EQ(cleared["accepted"], true) << cleared;
    // The predicate looks only at the track and the scene, not at the layers. A list for this cell
    // that still holds layers therefore ends the wait and fails the check below, instead of being
    // skipped.
    const json layers = page.WaitFor([](const json& m) {
        return m.value("type", "") == "sceneLayersChanged" && m.value("trackId", "") == "t1" &&
               m.value("sceneId", "") == "sc1";
    });
    ASSERT_TRUE(layers.is_object()) << page.Seen();
    EXPECT_TRUE(layers["layers"].empty()) << layers;

    // The exit status is part of the test: the program has to end with 0 after SIGTERM. A failed
    // ASSERT above returns early and never gets here.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

TEST(TrackMixerEndToEnd, GlobalContinuousOverdubTurnsEveryTrackOnAsOneUndoStep) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    json prefs = JackSessionPreferences();
    // Two tracks, of which only t1 gets armed, cover both the armed and the unarmed case. The
    // history entry's "steps" of 2 depends on this number.
    prefs["totalTracks"] = 2;
    TempAppData::Write(app_data.preferences(), prefs.dump());

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    // Waits until every one of `wanted` has matched some message, in whatever order they come.
    const auto all_seen = [&](std::vector<std::function<bool(const json&)>> wanted) {
        // One flag for each predicate, so that a second message matching the same one does not
        // lower the count again.
        std::vector<bool> seen(wanted.size(), false);
        size_t left = wanted.size();
        page.WaitFor([&](const json& m) {
            for (size_t i = 0; i < wanted.size(); ++i) {
                // The loop goes on after a match, so one message may satisfy several predicates.
                if (seen[i] || !wanted[i](m)) continue;
                seen[i] = true;
                --left;
            }
            return left == 0;
        });
        // The result of the wait is not used: if it ends early, some predicates are still open and
        // the count is above zero.
        return left == 0;
    };
    // The default for a missing key is the opposite of the wanted value, so a state without the
    // key never matches: for on = true the default is false, and false == true fails.
    const auto overdub_of = [](const char* track, bool on) {
        // Captured by value, since the returned predicate outlives this call. The track pointer
        // must stay valid as long; the callers pass string literals.
        return [track, on](const json& m) {
            return m.value("type", "") == "trackState" && m.value("trackId", "") == track &&
                   m.value("continuousOverdub", !on) == on;
        };
    };
    // The newest history entry: the overdub of both tracks as one step.
    const auto history_top = [](const char* side, const char* text) {
        return [side, text](const json& m) {
            // The key and a non-empty list are checked before the first entry is read below.
            if (m.value("type", "") != "sessionHistoryState" || !m.contains(side) || m[side].empty())
                return false;
            // The whole entry is compared, so one with another step count, or with an extra key,
            // does not match. Making one side a std::string compares the characters of the name
            // and not two pointers.
            return m[side][0] == json{{"steps", 2}, {"text", "Set Track Continuous Overdub"}} &&
                   m.value(side == std::string("undoEntries") ? "undoText" : "redoText", "") == text;
        };
    };

    page.Send({{"type", "toggleTrackArm"}, {"requestId", "g1"}, {"trackId", "t1"}});
    // Both the answer and the armed state are awaited before the global toggle goes out, so the
    // toggle is certain to meet one armed and one unarmed track.
    ASSERT_TRUE(all_seen({[](const json& m) {
                              return m.value("type", "") == "ack" && m.value("op", "") == "toggleTrackArm" &&
                                     m.value("ok", false);
                          },
                          [](const json& m) {
                              return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" &&
                                     m.value("armed", false);
                          }}))
        << page.Seen();

    page.Send({{"type", "toggleGlobalContinuousOverdub"}, {"requestId", "g2"}});
    // All four are collected in a single wait because their order is not fixed; waiting for them
    // one after the other could read past a message that a later wait needs.
    ASSERT_TRUE(all_seen({[](const json& m) {
                              return m.value("type", "") == "ack" &&
                                     m.value("op", "") == "toggleGlobalContinuousOverdub" &&
                                     m.value("ok", false);
                          },
                          overdub_of("t1", true), overdub_of("t2", true),
                          history_top("undoEntries", "Undo Set Track Continuous Overdub")}))
        << page.Seen();

    // One undo puts both tracks back; the redo brings both on again.
    page.Send({{"type", "sessionUndo"}, {"requestId", "g3"}});
    // Besides both states, the entry must now head the redo list, still as one step of two.
    ASSERT_TRUE(all_seen({overdub_of("t1", false), overdub_of("t2", false),
                          history_top("redoEntries", "Redo Set Track Continuous Overdub")}))
        << page.Seen();
    page.Send({{"type", "sessionRedo"}, {"requestId", "g4"}});
    ASSERT_TRUE(all_seen({overdub_of("t1", true), overdub_of("t2", true)})) << page.Seen();

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
