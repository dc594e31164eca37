// The whole road from the page to the engine and back, with the real program on a JACK server with
// the dummy backend (scripts/jack-dummy.sh start): a WebSocket client that logs in as a browser does
// rebuilds the session, drops a small WAV on a cell, fires the cell and starts the transport, and
// then receives the cell's layer, the track's playing state, the transport messages and a measured
// engine load; then each of a few more session requests (tempo, metronome, swing, time-stretch,
// track stop, scene launch, pause, stop) is answered and followed by the event that shows its effect.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

using namespace program_page;

TEST(EnginePageEndToEnd, ADroppedClipIsFiredAndPlaysOnTheJackEngine) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    const json prefs = JackSessionPreferences();
    TempAppData::Write(app_data.preferences(), prefs.dump());

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;

    // The session from the start-up preferences: one audio track with two cells.
    page.Send({{"type", "rebuildSession"}, {"requestId", "e1"}});
    json session = page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    EXPECT_EQ(session["fullReset"], true);
    ASSERT_FALSE(session["tracks"].empty());
    EXPECT_EQ(session["tracks"][0]["id"], "t1");
    EXPECT_EQ(session["tracks"][0]["contentType"], 0);
    EXPECT_EQ(session["scenes"].size(), 2u);

    page.Send({{"type", "addAudioClipFromDrop"},
               {"requestId", "e2"},
               {"trackId", "t1"},
               {"sceneId", "sc1"},
               {"fileName", "tone.wav"},
               {"where", "cell"},
               {"dataUrl", "data:audio/wav;base64," + Base64(ToneWav())}});
    json dropped = page.WaitForAck("addAudioClipFromDrop");
    ASSERT_TRUE(dropped.is_object()) << page.Seen();
    ASSERT_EQ(dropped["ok"], true) << dropped.dump();
    // Decoded off the user-interface thread, the reply still answers its request.
    EXPECT_EQ(dropped["_hostBridgeRequestId"], "e2") << dropped.dump();
    json layers = page.WaitFor([](const json& m) {
        return m.value("type", "") == "sceneLayersChanged" && m.value("trackId", "") == "t1" &&
               m.value("sceneId", "") == "sc1" && !m["layers"].empty();
    });
    ASSERT_TRUE(layers.is_object()) << "the dropped clip never became a layer of the cell: " << page.Seen();

    page.Send({{"type", "fireCell"}, {"requestId", "e3"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    json fired = page.WaitForAck("fireCell");
    ASSERT_TRUE(fired.is_object()) << page.Seen();
    EXPECT_EQ(fired["ok"], true) << fired.dump();
    page.Send({{"type", "transportPlay"}, {"requestId", "e4"}});

    json playing_track = page.WaitFor([](const json& m) {
        return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" &&
               m.value("isPlaying", false);
    });
    ASSERT_TRUE(playing_track.is_object()) << "the fired cell never played: " << page.Seen();
    json transport = page.WaitFor(
        [](const json& m) { return m.value("type", "") == "stateChanged" && m.value("playing", false); });
    ASSERT_TRUE(transport.is_object()) << page.Seen();
    EXPECT_GT(transport["bpm"].get<double>(), 0.0);
    json load = page.WaitFor(
        [](const json& m) { return m.value("type", "") == "enginePerf" && m.value("engineUs", 0.0) > 0.0; });
    ASSERT_TRUE(load.is_object()) << "no measured engine load: " << page.Seen();
    EXPECT_NEAR(load["bufferDurationUs"].get<double>(), 256 * 1e6 / 44100, 1.0)
        << "not the JACK device's block";
    EXPECT_GT(load["cpuLoad"].get<double>(), 0.0);
    // The device's own count of blocks it found nothing rendered for, whatever it is on this machine.
    EXPECT_TRUE(load["underruns"].is_number_unsigned()) << load.dump();

    // Further requests of the session: each is answered and followed by the event showing its effect.
    struct Step {
        json request;
        std::function<bool(const json&)> effect;
    };
    auto is = [](const char* type) {
        return [type](const json& m, const char* key, const json& value) {
            return m.value("type", "") == type && m.contains(key) && m[key] == value;
        };
    };
    const std::vector<Step> steps = {
        {{{"type", "tempo:set"}, {"bpm", 100.0}},
         [=](const json& m) { return is("tempo")(m, "bpm", 100.0); }},
        {{{"type", "metronome:setEnabled"}, {"enabled", true}},
         [=](const json& m) { return is("metronomeState")(m, "enabled", true); }},
        {{{"type", "globalTimeStretch:set"}, {"enabled", true}},
         [=](const json& m) { return is("globalTimeStretch")(m, "enabled", true); }},
        {{{"type", "globalMidiSwing:set"}, {"ratio", 0.6}},
         [](const json& m) { return m.value("type", "") == "globalMidiSwing"; }},
        {{{"type", "tempo:reset"}}, [](const json& m) { return m.value("type", "") == "tempo"; }},
        {{{"type", "stopTrack"}, {"trackId", "t1"}},
         [=](const json& m) { return is("trackState")(m, "isPlaying", false) && m["trackId"] == "t1"; }},
        {{{"type", "fireScene"}, {"sceneId", "sc2"}},
         [](const json& m) {
             const std::string type = m.value("type", "");
             return (type == "sceneChanged" || type == "sceneStateChanged") &&
                    (m.value("currentSceneId", "") == "sc2" || m.value("pendingSceneId", "") == "sc2");
         }},
        {{{"type", "transportPause"}}, [=](const json& m) { return is("stateChanged")(m, "paused", true); }},
        {{{"type", "transportStop"}}, [=](const json& m) { return is("stateChanged")(m, "playing", false); }},
    };
    for (const Step& step : steps) {
        const std::string type = step.request["type"];
        SCOPED_TRACE(type);
        json request = step.request;
        request["requestId"] = "s-" + type;
        page.Send(request);
        json ack = page.WaitForAck(type);
        ASSERT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack["ok"], true) << ack.dump();
        ASSERT_TRUE(page.WaitFor(step.effect).is_object()) << "no effect seen: " << page.Seen();
    }

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
