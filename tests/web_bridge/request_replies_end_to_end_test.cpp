// Replies that tell the truth, against the real program: a request whose value
// the program refuses is answered with its error code and a clamped one with what was stored, and the
// state the program publishes afterwards, asked for again, shows the same (unchanged or clamped).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

std::vector<std::string> NoJackServer() {
    return {NoJackServerEnv()};
}

class RequestRepliesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // An audio track and a MIDI track; the session adds its return tracks after them.
        json prefs = JackSessionPreferences();
        prefs["totalTracks"] = 2;
        prefs["customTrackTypes"] = {0, 1};
        TempAppData::Write(app_data.preferences(), prefs.dump());
        // No audio is listened to: the program plays into its silent output when no JACK server answers.
        program = std::make_unique<Program>(app_data, NoJackServer());
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "s0"}});
        const json session = WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); });
        ASSERT_TRUE(session.is_object()) << page.Seen();
        // The ids the program gave its tracks, by kind.
        for (const json& track : session["tracks"]) {
            std::string& id = track["contentType"] == 0   ? audio
                              : track["contentType"] == 1 ? midi
                              : track["contentType"] == 3 ? ret
                                                          : other;
            if (id.empty()) id = track["id"];
        }
        ASSERT_FALSE(audio.empty() || midi.empty() || ret.empty()) << session["tracks"];
        tracks = session["tracks"].size();

        // A tone in the audio track's first cell and a one-note loop in the MIDI track's.
        const json layers = DropAudioClip(page, audio, "sc1", ToneWav(), why);
        ASSERT_TRUE(layers.is_object()) << why;
        audio_layer = "Layer_" + std::to_string(layers["layers"][0].value("id", 0));
        ASSERT_EQ(
            Ask(page, {{"type", "cellAddEmptyMidiLayer"}, {"trackId", midi}, {"sceneId", "sc1"}, {"bars", 1}})
                .value("ok", false),
            true)
            << page.Seen();
        const json midi_layers = WaitUntil(page, [&](const json& m) {
            return IsType(m, "sceneLayersChanged") && m["trackId"] == midi && !m["layers"].empty();
        });
        ASSERT_TRUE(midi_layers.is_object()) << page.Seen();
        midi_layer = std::to_string(midi_layers["layers"][0].value("id", 0));
        const json set = Ask(page, {{"type", "midiClip:setNotes"},
                                    {"trackId", midi},
                                    {"sceneId", "sc1"},
                                    {"layerId", midi_layer},
                                    {"notes", kNotes},
                                    {"cc1", json::array()}});
        ASSERT_EQ(set.value("ok", false), true) << set;
    }
    void TearDown() override {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    struct Case {
        json request;
        bool with_id;
        json reply;                              // keys the answer carries
        json read;                               // the request that has the program publish the state
        const char* state;                       // the type of the message that shows it
        std::function<bool(const json&)> holds;  // on the first such message after the answer
    };

    // Sends each request, checks its answer, then has the program publish the state it changed (once
    // the edit is in) and checks that.
    void CheckCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request.dump());
            json request = c.request;
            if (c.with_id) request["requestId"] = "c" + std::to_string(++n);
            page.Send(request);
            const json ack = page.WaitForAck(request["type"]);
            ASSERT_TRUE(ack.is_object()) << page.Seen();
            for (const auto& [key, value] : c.reply.items()) EXPECT_EQ(ack[key], value) << ack;
            // The edit reaches the session on the core thread after its answer; the metronome's state is
            // answered by that thread in the order of its commands, so once it arrives the edit is in.
            page.Send({{"type", "getMetronomeState"}, {"requestId", "barrier" + std::to_string(n)}});
            ASSERT_TRUE(WaitUntil(
                            page, [](const json& m) { return IsType(m, "metronomeState"); }, 30.0)
                            .is_object())
                << page.Seen();
            json read = c.read;
            read["requestId"] = "read" + std::to_string(n);
            page.Send(read);
            const json state = WaitUntil(
                page, [&](const json& m) { return IsType(m, c.state); }, 30.0);
            ASSERT_TRUE(state.is_object()) << page.Seen();
            EXPECT_TRUE(c.holds(state)) << state.dump().substr(0, 4000);
        }
    }
    std::function<bool(const json&)> SessionTrack(const std::string& id,
                                                  const std::function<bool(const json&)>& holds) {
        return [id, holds](const json& session) {
            const json track = TrackOf(session, id);
            return track.is_object() && holds(track);
        };
    }

    // The track of the session message with the id.
    static json TrackOf(const json& session, const std::string& id) {
        for (const json& track : session["tracks"])
            if (track["id"] == id) return track;
        return nullptr;
    }

    const json kNotes = json::array(
        {{{"pitch", 69}, {"channel", 0}, {"velocity", 100}, {"startBeat", 0}, {"lengthBeat", 1}}});
    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
    std::string audio, midi, ret, other;
    size_t tracks = 0;
    std::string audio_layer, midi_layer;
    int n = 0;
};

TEST_F(RequestRepliesEndToEnd, RefusedValuesAreAnsweredWithTheirErrorAndClampedOnesWithWhatWasStored) {
    const json warp_target = {{"trackId", audio}, {"sceneId", "sc1"}, {"layerId", audio_layer}};
    auto session_track = [this](const std::string& id, const std::function<bool(const json&)>& holds) {
        return SessionTrack(id, holds);
    };
    const json get_session = {{"type", "getSession"}};
    const std::vector<Case> cases = {
        // A level beyond the float range is no level: refused, the click keeps its volume.
        {{{"type", "metronome:setVolume"}, {"volume", 1e39}},
         true,
         {{"ok", false}, {"error", "invalidValue"}, {"volume", 0.5}},
         {{"type", "getMetronomeState"}},
         "metronomeState",
         [](const json& s) { return s["volume"] == 0.5; }},
        // Below the range: stored as silence, and the answer says so.
        {{{"type", "metronome:setVolume"}, {"volume", -1}},
         true,
         {{"ok", true}, {"volume", 0.0}},
         {{"type", "getMetronomeState"}},
         "metronomeState",
         [](const json& s) { return s["volume"] == 0.0; }},
        // Outputs the device does not have would leave the master silent.
        {{{"type", "master:setOutputChannels"}, {"channels", {-4, 99}}},
         true,
         {{"ok", false}, {"error", "invalidChannels"}},
         get_session,
         "masterState",
         [](const json& s) {
             return s["outChannels"] == json::array({0, 1});
         }},
        {{{"type", "setTrackOutputChannels"}, {"trackId", audio}, {"channels", {-5, 7}}},
         true,
         {{"ok", false}, {"error", "invalidChannels"}},
         get_session,
         "sessionInit",
         session_track(audio,
                       [](const json& t) {
                           return t["outputChannels"] == json::array({0, 1});
                       })},
        // The return tracks belong to the sends: never deleted.
        {{{"type", "deleteTrack"}, {"trackId", ret}},
         true,
         {{"ok", false}, {"error", "returnTrackCannotBeDeleted"}},
         get_session,
         "sessionInit",
         [this](const json& s) { return s["tracks"].size() == tracks && TrackOf(s, ret).is_object(); }},
        // The record/monitor options on an ordinary audio track: refused, answered with what it keeps.
        {{{"type", "setTrackRmMaxRecordSeconds"}, {"trackId", audio}, {"seconds", 60}},
         true,
         {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"seconds", 120}},
         get_session,
         "sessionInit",
         session_track(audio, [](const json& t) { return t["rmMaxRecordSeconds"] == 120; })},
        {{{"type", "toggleTrackRmStartWithMaster"}, {"trackId", audio}},
         true,
         {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"enabled", false}},
         get_session,
         "sessionInit",
         session_track(audio, [](const json& t) { return t["rmStartWithMaster"] == false; })},
        {{{"type", "toggleTrackRmStartWithTransport"}, {"trackId", audio}},
         true,
         {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"enabled", false}},
         get_session,
         "sessionInit",
         session_track(audio, [](const json& t) { return t["rmStartWithTransport"] == false; })},
        {{{"type", "toggleTrackRmLinkStart"}, {"trackId", audio}},
         true,
         {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"enabled", false}},
         get_session,
         "sessionInit",
         session_track(audio, [](const json& t) { return t["rmLinkStart"] == false; })},
        // One note out of range refuses the whole edit: the clip keeps its notes.
        {{{"type", "midiClip:setNotes"},
          {"trackId", midi},
          {"sceneId", "sc1"},
          {"layerId", midi_layer},
          {"notes", {kNotes[0], {{"pitch", 200}, {"startBeat", 1}, {"lengthBeat", 1}}}},
          {"cc1", json::array()}},
         true,
         {{"ok", false}, {"error", "invalidValue"}, {"field", "notes"}, {"index", 1}},
         {{"type", "midiClip:get"}, {"trackId", midi}, {"sceneId", "sc1"}, {"layerId", midi_layer}},
         "midiClipData",
         [this](const json& d) { return d["notes"] == kNotes; }},
        // A marker past the clip's end, sent without a request id: refused at once, not answered as
        // accepted before the layer drops it.
        {[&] {
             json r = warp_target;
             r.update({{"type", "layer:setWarpState"},
                       {"enabled", true},
                       {"markers", {{{"sourceFrame", 40000}, {"targetBeat", 1.0}}}}});
             return r;
         }(),
         false,
         {{"ok", false}, {"error", "invalidWarpMarkers"}},
         [&] {
             json r = warp_target;
             r["type"] = "requestLayerWarpState";
             return r;
         }(),
         "layerWarpStateChanged",
         [](const json& w) { return w["enabled"] == false && w["markers"].empty(); }},
        // The chain keeps only the ids that name a row, in their plain form; the answer lists those.
        {{{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc2", "sc9", "sc01"}}},
         true,
         {{"ok", true}, {"sceneChainIds", {"sc2", "sc1"}}},
         get_session,
         "sessionInit",
         [](const json& s) {
             return s["sceneChainIds"] == json::array({"sc2", "sc1"});
         }},
    };
    CheckCases(cases);
}

// An answer says what the session now holds: a value the program holds to its range is answered with
// the value kept and "corrected"; a request without its value, or with a number beyond the range of
// the value's type, is refused with its error and changes nothing.
TEST_F(RequestRepliesEndToEnd, AnswersCarryTheValueInForceAndSayWhenItWasCorrected) {
    const json get_session = {{"type", "getSession"}};
    const json range_target = {
        {"type", "layer:setRange"}, {"trackId", audio}, {"sceneId", "sc1"}, {"layerId", audio_layer}};
    auto range = [&](double start, double end) {
        json r = range_target;
        r["start"] = start;
        r["end"] = end;
        return r;
    };
    auto tempo_is = [](double bpm) { return [bpm](const json& t) { return t["bpm"] == bpm; }; };
    auto audio_layer_is = [this](double start, double end) {
        return [this, start, end](const json& cell) {
            if (cell["trackId"] != audio || cell["layers"].empty()) return false;
            const json& layer = cell["layers"][0];
            return layer["startPoint"] == start && layer["endPoint"] == end;
        };
    };
    auto volume = [&](json value) {
        json r{{"type", "setTrackVolume"}, {"trackId", audio}};
        if (!value.is_null()) r["value"] = value;
        return r;
    };
    auto mon = [&](json value) {
        json r{{"type", "setTrackMon"}, {"trackId", audio}};
        if (!value.is_null()) r["mon"] = value;
        return r;
    };
    auto monitor = [&](int behavior) {
        return json{
            {"type", "setTrackMonitorStyle"}, {"trackId", audio}, {"mode", 1}, {"autoBehavior", behavior}};
    };
    const std::vector<Case> cases = {
        // The tempo is held to 1..999: the answer says which tempo the session has.
        {{{"type", "tempo:set"}, {"bpm", 0}},
         true,
         {{"ok", true}, {"bpm", 1.0}, {"corrected", true}},
         get_session,
         "tempo",
         tempo_is(1.0)},
        {{{"type", "tempo:set"}, {"bpm", 1e9}},
         true,
         {{"ok", true}, {"bpm", 999.0}, {"corrected", true}},
         get_session,
         "tempo",
         tempo_is(999.0)},
        {{{"type", "tempo:set"}, {"bpm", -5}},
         true,
         {{"ok", true}, {"bpm", 1.0}, {"corrected", true}},
         get_session,
         "tempo",
         tempo_is(1.0)},
        {{{"type", "tempo:set"}, {"bpm", 1e39}},
         true,
         {{"ok", true}, {"bpm", 999.0}, {"corrected", true}},
         get_session,
         "tempo",
         tempo_is(999.0)},
        {{{"type", "tempo:set"}, {"bpm", 96.5}},
         true,
         {{"ok", true}, {"bpm", 96.5}, {"corrected", false}},
         get_session,
         "tempo",
         tempo_is(96.5)},
        {{{"type", "tempo:set"}},
         true,
         {{"ok", false}, {"error", "missingValue"}},
         get_session,
         "tempo",
         tempo_is(96.5)},
        // A level beyond the float range, or none at all, would silence the track: refused.
        {volume(0.5),
         true,
         {{"ok", true}, {"value", 0.5}, {"corrected", false}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["volume"] == 0.5; })},
        {volume(1e39),
         true,
         {{"ok", false}, {"error", "invalidValue"}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["volume"] == 0.5; })},
        {volume(nullptr),
         true,
         {{"ok", false}, {"error", "missingValue"}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["volume"] == 0.5; })},
        {volume(40),
         true,
         {{"ok", true}, {"value", 16.0}, {"corrected", true}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["volume"] == 16.0; })},
        // The automatic monitoring is one of three behaviours; a number beyond them takes the nearest.
        {monitor(7),
         true,
         {{"ok", true}, {"autoBehavior", 1}, {"corrected", true}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["monitorAutoBehavior"] == 1; })},
        {monitor(-5),
         true,
         {{"ok", true}, {"autoBehavior", -1}, {"corrected", true}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["monitorAutoBehavior"] == -1; })},
        {monitor(0),
         true,
         {{"ok", true}, {"autoBehavior", 0}, {"corrected", false}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["monitorAutoBehavior"] == 0; })},
        // The live monitor level likewise: held to 0..1 and said so, refused without a value.
        {mon(2.0),
         true,
         {{"ok", true}, {"mon", 1.0}, {"corrected", true}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["mon"] == 1.0; })},
        {mon(nullptr),
         true,
         {{"ok", false}, {"error", "missingValue"}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["mon"] == 1.0; })},
        {mon(1e39),
         true,
         {{"ok", false}, {"error", "invalidValue"}},
         get_session,
         "sessionInit",
         SessionTrack(audio, [](const json& t) { return t["mon"] == 1.0; })},
        // A region that ends before it starts, or starts before the clip: the layer's answer says it kept
        // another region, which the cell's layers show.
        {range(0.5, 0.25),
         true,
         {{"ok", true}, {"corrected", true}},
         get_session,
         "sceneLayersChanged",
         audio_layer_is(0.5, 0.5)},
        {range(-5, 7),
         true,
         {{"ok", true}, {"corrected", true}},
         get_session,
         "sceneLayersChanged",
         audio_layer_is(0.0, 7.0)},
        {range(2, 6),
         true,
         {{"ok", true}, {"corrected", false}},
         get_session,
         "sceneLayersChanged",
         audio_layer_is(2.0, 6.0)},
        // A block size the engine does not run at is refused, not queued and dropped.
        {{{"type", "setAudioMidiState"}, {"framesPerBuffer", 100000}},
         true,
         {{"ok", false}, {"error", "invalidFramesPerBuffer"}, {"queuedCommandCount", 0}},
         {{"type", "getAudioConfig"}},
         "audioConfig",
         [](const json& c) { return c["framesPerBuffer"] != 100000; }},
    };
    CheckCases(cases);
}

// A request right after another sees the session as the first left it: each step below is sent at
// once after the one before, without waiting for its answer, and is answered as applied in turn.
TEST_F(RequestRepliesEndToEnd, RequestsTakeEffectInTheOrderTheyWereSent) {
    struct Step {
        json request;
        json reply;  // keys its answer carries
    };
    const std::vector<std::vector<Step>> sequences = {
        // The chain's steps are the ones just set.
        {{{{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc2", "sc1"}}}, {{"ok", true}}},
         {{{"type", "fireSceneChainStep"}, {"stepIndex", 1}},
          {{"ok", true}, {"sceneId", "sc1"}, {"stepIndex", 1}}},
         {{{"type", "setSceneChainIds"}, {"sceneChainIds", json::array()}}, {{"ok", true}}},
         {{{"type", "fireSceneChainStep"}, {"stepIndex", 0}}, {{"ok", false}, {"reason", "invalid-step"}}}},
        // A row just added can be renamed and deleted.
        {{{{"type", "addScene"}}, {{"ok", true}}},
         {{{"type", "setSceneName"}, {"sceneId", "sc3"}, {"name", "Third"}}, {{"ok", true}}},
         {{{"type", "deleteScene"}, {"sceneIndex", 2}}, {{"ok", true}}}},
    };
    for (const std::vector<Step>& steps : sequences) {
        std::vector<std::string> ids;
        for (const Step& step : steps) {
            json request = step.request;
            ids.push_back("order" + std::to_string(++n));
            request["requestId"] = ids.back();
            page.Send(request);
        }
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(steps[i].request.dump());
            const json ack = page.WaitFor([&](const json& m) {
                return IsType(m, "ack") &&
                       m.value("requestId", m.value("_hostBridgeRequestId", "")) == ids[i];
            });
            ASSERT_TRUE(ack.is_object()) << page.Seen();
            for (const auto& [key, value] : steps[i].reply.items()) EXPECT_EQ(ack[key], value) << ack;
        }
    }
}

// A refresh asked for by the page sends each track's state once.
TEST_F(RequestRepliesEndToEnd, ASessionRefreshSendsEachTrackStateOnce) {
    // What the set-up's edits publish is taken first.
    page.Send({{"type", "getMetronomeState"}, {"requestId", "before"}});
    ASSERT_TRUE(WaitUntil(
                    page, [](const json& m) { return IsType(m, "metronomeState"); }, 30.0)
                    .is_object());
    page.Send({{"type", "getSession"}, {"requestId", "once"}});
    ASSERT_TRUE(WaitUntil(
                    page, [](const json& m) { return IsType(m, "sessionInit"); }, 30.0)
                    .is_object())
        << page.Seen();
    // The republish is queued before this; the metronome's state that answers it comes after everything
    // the republish sent (the refresh also posts the cached state, without an id).
    page.Send({{"type", "getMetronomeState"}, {"requestId", "after"}});
    std::map<std::string, int> states;
    const json barrier = WaitUntil(
        page,
        [&](const json& m) {
            if (IsType(m, "trackState")) ++states[m.value("trackId", "")];
            return IsType(m, "metronomeState") && m.value("_hostBridgeRequestId", "") == "after";
        },
        30.0);
    ASSERT_TRUE(barrier.is_object()) << page.Seen();
    EXPECT_EQ(states.size(), tracks);
    for (const auto& [track, count] : states) EXPECT_EQ(count, 1) << track;
}

// A track moved onto the return tracks goes after them; undo puts it back and redo moves it again,
// each answered as applied, and every track keeps its id through the moves and through the undo and
// redo of a track added after the return tracks.
TEST_F(RequestRepliesEndToEnd, TrackMovesAroundTheReturnTracksUndoAndRedo) {
    auto session = [this]() {
        page.Send({{"type", "getSession"}, {"requestId", "moves" + std::to_string(++n)}});
        return WaitUntil(
            page, [](const json& m) { return IsType(m, "sessionInit"); }, 30.0);
    };
    // Names and ids in list order.
    auto order = [](const json& s) {
        json out = json::array();
        for (const json& t : s["tracks"]) out.push_back({t["name"], t["internalTrackId"], t["contentType"]});
        return out;
    };
    // Whether a session document came while the last request waited for its answer.
    bool document_seen = false;
    auto ask = [this, &document_seen](json request) {
        request["requestId"] = "moves" + std::to_string(++n);
        page.Send(request);
        document_seen = false;
        return page.WaitFor([&](const json& m) {
            if (IsType(m, "sessionInit")) document_seen = true;
            return IsType(m, "ack") &&
                   m.value("requestId", m.value("_hostBridgeRequestId", "")) == request["requestId"];
        });
    };
    // An edit of the track list, answered once its step has run: the session document the program
    // sends once the engine has applied it is read (unless it came before the answer) before the next
    // request, so that the next "getSession" is never handled while a loaded machine still applies it.
    auto edit = [&](json request) {
        const json ack = ask(std::move(request));
        if (ack.value("ok", false) && !document_seen) {
            EXPECT_TRUE(WaitUntil(
                            page, [](const json& m) { return IsType(m, "sessionInit"); }, 30.0)
                            .is_object())
                << "no session document after " << ack;
        }
        return ack;
    };
    // A name of its own, which the renumbering of moved tracks leaves as it is.
    ASSERT_EQ(ask({{"type", "setTrackName"}, {"trackId", midi}, {"name", "Keys"}}).value("ok", false), true);
    const json added = edit({{"type", "addTrack"}, {"contentType", 1}});
    ASSERT_EQ(added.value("ok", false), true) << added;
    const json start = session();
    ASSERT_TRUE(start.is_object()) << page.Seen();
    const size_t count = start["tracks"].size();
    ASSERT_EQ(count, tracks + 1);
    // The track added at the end is the last and has the id the answer gave it.
    EXPECT_EQ(start["tracks"][count - 1]["contentType"], 1);
    EXPECT_EQ(start["tracks"][count - 1]["internalTrackId"], added["trackIdInt"]);

    // Undo and redo of the add give back the same session, ids included.
    EXPECT_EQ(edit({{"type", "sessionUndo"}}).value("ok", false), true);
    EXPECT_EQ(session()["tracks"].size(), tracks);
    EXPECT_EQ(edit({{"type", "sessionRedo"}}).value("ok", false), true);
    EXPECT_EQ(order(session()), order(start));

    // The MIDI track (second) moved onto the first return track lands after the returns.
    const json moved = edit({{"type", "reorderTracks"}, {"fromIndex", 1}, {"toIndex", 2}});
    ASSERT_EQ(moved.value("ok", false), true) << moved;
    const json after = session();
    EXPECT_EQ(after["tracks"][count - 1]["contentType"], 1) << order(after);
    EXPECT_EQ(after["tracks"][count - 1]["name"], "Keys") << order(after);
    EXPECT_EQ(edit({{"type", "sessionUndo"}}).value("ok", false), true);
    EXPECT_EQ(order(session()), order(start));
    EXPECT_EQ(edit({{"type", "sessionRedo"}}).value("ok", false), true);
    EXPECT_EQ(order(session()), order(after));
    EXPECT_EQ(edit({{"type", "sessionUndo"}}).value("ok", false), true);
    EXPECT_EQ(order(session()), order(start));
    // A move that moves nothing files no step: the next undo is the add's.
    EXPECT_EQ(ask({{"type", "reorderTracks"}, {"fromIndex", 2}, {"toIndex", 3}}).value("ok", false), true);
    EXPECT_EQ(order(session()), order(start));
    EXPECT_EQ(edit({{"type", "sessionUndo"}}).value("ok", false), true);
    EXPECT_EQ(session()["tracks"].size(), tracks);
    // With nothing left to undo, the answer says so.
    json last = json::object();
    for (int i = 0; i < 200 && last.value("error", "") != "nothingToUndo"; ++i)
        last = ask({{"type", "sessionUndo"}});
    EXPECT_EQ(last.value("ok", true), false) << last;
    EXPECT_EQ(last.value("error", ""), "nothingToUndo") << last;
}

}  // namespace
