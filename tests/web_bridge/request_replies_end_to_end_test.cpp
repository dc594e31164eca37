// Replies that tell the truth, against the real program: a request whose value
// the program refuses is answered with its error code and a clamped one with what was stored, and the
// state the program publishes afterwards, asked for again, shows the same (unchanged or clamped).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

std::vector<std::string> NoJackServer() {
    return {"JACK_DEFAULT_SERVER=quillvar-none-" + std::to_string(::getpid())};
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
};

TEST_F(RequestRepliesEndToEnd, RefusedValuesAreAnsweredWithTheirErrorAndClampedOnesWithWhatWasStored) {
    const json warp_target = {{"trackId", audio}, {"sceneId", "sc1"}, {"layerId", audio_layer}};
    struct Case {
        json request;
        bool with_id;
        json reply;                              // keys the answer carries
        json read;                               // the request that has the program publish the state
        const char* state;                       // the type of the message that shows it
        std::function<bool(const json&)> holds;  // on the first such message after the answer
    };
    auto session_track = [this](const std::string& id, const std::function<bool(const json&)>& holds) {
        return [id, holds](const json& session) {
            const json track = TrackOf(session, id);
            return track.is_object() && holds(track);
        };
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
    int n = 0;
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
        ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsType(m, "metronomeState"); }, 30.0).is_object())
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

}  // namespace
