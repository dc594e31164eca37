// The audio/MIDI setup driven from the page against the real program: on the JACK server (dummy
// backend) the block size changes while a loop plays and the loop goes on; a rate the JACK server
// refuses rolls back to the running configuration and the page is told; on the built-in silent output
// the rate really changes, and an output device that is not there rolls back to the silent output.
// The legacy request is refused, the staged command count answers, and what runs is saved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

using namespace program_page;

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

json StoredAudioMidi(const TempAppData& app_data) {
    json prefs = json::parse(TempAppData::Read(app_data.preferences()), nullptr, false);
    return prefs.is_object() && prefs.contains("audioMidi") && prefs["audioMidi"].is_object()
               ? prefs["audioMidi"]
               : json::object();
}

// The stored audio settings once `pred` holds for them, or as they are after a few seconds: the
// preferences are written after the change runs, which the page may hear of first.
json StoredAudioMidiWhen(const TempAppData& app_data, const std::function<bool(const json&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    json stored = StoredAudioMidi(app_data);
    while (!pred(stored) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stored = StoredAudioMidi(app_data);
    }
    return stored;
}

// Sends one "setAudioMidiState" and checks the staged command count of its ack.
void SendSetup(PageClient& page, json request, int expected_count) {
    request["type"] = "setAudioMidiState";
    page.Send(request);
    json ack = page.WaitForAck("setAudioMidiState");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_EQ(ack["queuedCommandCount"], expected_count) << ack.dump();
}

json WaitForAudioConfig(PageClient& page, double rate, int frames) {
    return page.WaitFor([&](const json& m) {
        return IsType(m, "audioConfig") && m.value("sampleRate", 0.0) == rate &&
               m.value("framesPerBuffer", 0) == frames;
    });
}

// The transport moves on (a beat, half a second at 120 BPM) and the loop is heard after that, so no
// meter level from before is taken for the loop.
void ExpectTheLoopPlaysOn(PageClient& page, const std::function<void(const json&)>& observe,
                          const char* when) {
    SCOPED_TRACE(when);
    double first_beat = -1.0;
    json moving = page.WaitFor([&](const json& m) {
        observe(m);
        if (!IsType(m, "stateChanged") || !m.value("playing", false)) return false;
        const double beat = m.value("playheadBeat", 0.0);
        if (first_beat < 0.0) first_beat = beat;
        return beat > first_beat + 1.0;
    });
    ASSERT_TRUE(moving.is_object()) << "the transport stood still: " << page.Seen();
    json heard = page.WaitFor([&](const json& m) {
        observe(m);
        if (!IsType(m, "trackMeters")) return false;
        for (const json& level : m["levels"])
            if (level.value("trackId", "") == "t1" && level.value("peak", 0.0) > 0.05) return true;
        return false;
    });
    ASSERT_TRUE(heard.is_object()) << "the loop went silent: " << page.Seen();
}

TEST(AudioSetupEndToEnd, TheBlockSizeChangesWhileALoopPlaysAndARefusedRateRollsBack) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;

    // The legacy form is refused and changes nothing.
    page.Send({{"type", "setAudioConfig"}, {"sampleRate", 48000}, {"framesPerBuffer", 64}});
    json legacy = page.WaitForAck("setAudioConfig");
    ASSERT_TRUE(legacy.is_object()) << page.Seen();
    EXPECT_EQ(legacy["ok"], false);
    EXPECT_EQ(legacy["reason"], "LEGACY_IGNORED_USE_setAudioMidiState");

    // The device document lists the JACK host with the device in use.
    page.Send({{"type", "getAudioMidiState"}});
    json state = page.WaitFor([](const json& m) { return IsType(m, "audioMidiState"); });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["selectedHost"], "JACK Audio Connection Kit") << state.dump();
    EXPECT_EQ(state["selectedOutputDevice"], "system") << state.dump();
    ASSERT_TRUE(state["devicesByHost"].contains("JACK Audio Connection Kit")) << state.dump();
    EXPECT_NE(state["devicesByHost"]["JACK Audio Connection Kit"]["output"].dump().find("\"system\""),
              std::string::npos);
    EXPECT_TRUE(state["midiInputs"].is_array());
    EXPECT_TRUE(state["midiTrackInputs"].is_array());

    // A loop plays.
    page.Send({{"type", "rebuildSession"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "sessionInit"); }).is_object())
        << page.Seen();
    page.Send({{"type", "addAudioClipFromDrop"},
               {"trackId", "t1"},
               {"sceneId", "sc1"},
               {"fileName", "tone.wav"},
               {"where", "cell"},
               {"dataUrl", "data:audio/wav;base64," + Base64(ToneWav())}});
    ASSERT_TRUE(page.WaitFor([](const json& m) {
                        return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
                               !m["layers"].empty();
                    })
                    .is_object())
        << page.Seen();
    page.Send({{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    page.Send({{"type", "transportPlay"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) {
                        return IsType(m, "trackState") && m.value("trackId", "") == "t1" &&
                               m.value("isPlaying", false);
                    })
                    .is_object())
        << page.Seen();

    // Host, input and the running rate: three commands staged, nothing to change.
    SendSetup(page, {{"host", "JACK Audio Connection Kit"}, {"inputDevice", "system"}, {"sampleRate", 44100}},
              3);

    // Only the block size: one command, and the loop goes on at the new size.
    SendSetup(page, {{"audioConfig", {{"framesPerBuffer", 128}}}}, 1);
    bool stopped = false;
    auto track_stopped = [&](const json& m) {
        if (IsType(m, "trackState") && m.value("trackId", "") == "t1" && !m.value("isPlaying", true))
            stopped = true;
    };
    json config = page.WaitFor([&](const json& m) {
        track_stopped(m);
        return IsType(m, "audioConfig") && m.value("framesPerBuffer", 0) == 128;
    });
    ASSERT_TRUE(config.is_object()) << page.Seen();
    EXPECT_EQ(config["sampleRate"], 44100.0) << config.dump();
    json perf = page.WaitFor([&](const json& m) {
        track_stopped(m);
        return IsType(m, "enginePerf") && std::abs(m.value("bufferDurationUs", 0.0) - 128e6 / 44100) < 1.0 &&
               m.value("engineUs", 0.0) > 0.0;
    });
    ASSERT_TRUE(perf.is_object()) << "the engine did not run at the new block size: " << page.Seen();
    ExpectTheLoopPlaysOn(page, track_stopped, "after the block size change");
    EXPECT_FALSE(stopped) << "the track stopped across the block size change";
    // The choice that runs is saved.
    const json saved =
        StoredAudioMidiWhen(app_data, [](const json& a) { return a.value("AudioBufferSize", 0) == 128; });
    EXPECT_EQ(saved.value("AudioBufferSize", 0), 128) << saved.dump();

    // A rate the JACK server does not run at: rolled back, and the page is told.
    SendSetup(page, {{"sampleRate", 48000}}, 1);
    json told =
        page.WaitFor([](const json& m) { return IsType(m, "infoMessage") && m.value("code", 0) == 3001; });
    ASSERT_TRUE(told.is_object()) << page.Seen();
    ASSERT_TRUE(WaitForAudioConfig(page, 44100.0, 128).is_object()) << page.Seen();
    ExpectTheLoopPlaysOn(page, track_stopped, "after the rollback");
    EXPECT_FALSE(stopped) << "the track stopped across the rollback";
    const json stored = StoredAudioMidiWhen(app_data, [](const json& a) {
        return a.value("AudioSampleRate", 0.0) == 44100.0 && a.value("AudioOutputDeviceName", "") == "system";
    });
    EXPECT_EQ(stored.value("AudioSampleRate", 0.0), 44100.0) << stored.dump();
    EXPECT_EQ(stored.value("AudioOutputDeviceName", ""), "system") << stored.dump();

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

TEST(AudioSetupEndToEnd, TheSilentOutputChangesRateAndAMissingDeviceRollsBack) {
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), json{{"initSongMode", 2}, {"totalTracks", 1}}.dump());
    // No JACK server by that name: the program runs on its built-in silent output.
    Program program(app_data, {NoJackServerEnv()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;

    page.Send({{"type", "getAudioConfig"}});
    json before = page.WaitFor([](const json& m) { return IsType(m, "audioConfig"); });
    ASSERT_TRUE(before.is_object()) << page.Seen();
    const int frames = before["framesPerBuffer"];
    ASSERT_GT(frames, 0) << before.dump();

    SendSetup(page, {{"sampleRate", 48000}}, 1);
    ASSERT_TRUE(WaitForAudioConfig(page, 48000.0, frames).is_object()) << page.Seen();
    json perf = page.WaitFor([&](const json& m) {
        return IsType(m, "enginePerf") &&
               std::abs(m.value("bufferDurationUs", 0.0) - frames * 1e6 / 48000) < 1.0;
    });
    ASSERT_TRUE(perf.is_object()) << "the silent output did not run at the new rate: " << page.Seen();
    EXPECT_EQ(StoredAudioMidiWhen(app_data,
                                  [](const json& a) { return a.value("AudioSampleRate", 0.0) == 48000.0; })
                  .value("AudioSampleRate", 0.0),
              48000.0);

    // A device that is not there cannot open: back on the silent output at the rate it ran at.
    SendSetup(page, {{"outputDevice", "No Such Device"}, {"framesPerBuffer", 512}}, 2);
    json told =
        page.WaitFor([](const json& m) { return IsType(m, "infoMessage") && m.value("code", 0) == 3001; });
    ASSERT_TRUE(told.is_object()) << page.Seen();
    ASSERT_TRUE(WaitForAudioConfig(page, 48000.0, frames).is_object()) << page.Seen();
    page.Send({{"type", "getAudioMidiState"}});
    json state = page.WaitFor([](const json& m) { return IsType(m, "audioMidiState"); });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["selectedOutputDevice"], "None (no audio device)") << state.dump();

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
