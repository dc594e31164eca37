// The track quantise-mode change against the real program on the JACK dummy server: both request names
// are answered under their own name, a mode needing larger layer pools is prepared and applied, the
// track state shows the new mode, and unreadable or unknown tracks are refused; a change for a track that
// records waits until the take has ended.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(TrackQuantizeModeEndToEnd, TheModeIsAppliedShownAndBadTracksRefused) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    struct Step {
        const char* type;
        int mode;  // as sent
        int applied;
        bool growth;  // larger pools than the track holds
    };
    // From mode 0 (256 slots): 3 needs 512, then 1 fits in what the track holds, then 7 clamps to 3.
    const Step steps[] = {{"setTrackQuantizeMode", 3, 3, true},
                          {"convertTrackToQModeMulti", 1, 1, false},
                          {"setTrackQuantizeMode", 7, 3, false}};
    int previous = 0;
    for (const Step& step : steps) {
        page.Send({{"type", step.type}, {"trackId", "t1"}, {"qMode", step.mode}});
        const json ack = page.WaitForAck(step.type);
        ASSERT_TRUE(ack.is_object()) << step.type << ": " << page.Seen();
        EXPECT_EQ(ack.value("ok", false), true) << ack.dump();
        EXPECT_EQ(ack.value("accepted", false), true) << ack.dump();
        EXPECT_EQ(ack["trackId"], "t1") << ack.dump();
        EXPECT_EQ(ack.value("qMode", -1), step.applied) << ack.dump();
        EXPECT_EQ(ack.value("previousQMode", -1), previous) << ack.dump();
        EXPECT_EQ(ack.value("poolGrowthPrepared", !step.growth), step.growth) << ack.dump();
        const json state = page.WaitFor([&](const json& m) {
            return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" &&
                   m.value("quantizeMode", -1) == step.applied;
        });
        EXPECT_TRUE(state.is_object()) << step.type << " " << step.mode << ": " << page.Seen();
        previous = step.applied;
    }

    page.Send({{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", 3}});
    const json same = page.WaitForAck("setTrackQuantizeMode");
    EXPECT_EQ(same.value("unchanged", false), true) << same.dump();

    struct Refusal {
        json trackId;
        const char* error;
    };
    const Refusal refusals[] = {
        {"nonsense", "invalidTrackId"}, {"master", "invalidTrackId"}, {99, "trackNotFound"}};
    for (const Refusal& r : refusals) {
        page.Send({{"type", "convertTrackToQModeMulti"}, {"trackId", r.trackId}, {"qMode", 2}});
        const json ack = page.WaitForAck("convertTrackToQModeMulti");
        ASSERT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack.value("ok", true), false) << ack.dump();
        EXPECT_EQ(ack.value("error", ""), r.error) << ack.dump();
        EXPECT_EQ(ack["trackId"], r.trackId) << ack.dump();
    }

    // A wrongly typed mode is refused, nothing queued.
    page.Send({{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", "three"}});
    const json typed = page.WaitForAck("setTrackQuantizeMode");
    EXPECT_EQ(typed.value("ok", true), false) << typed.dump();
}

TEST(TrackQuantizeModeEndToEnd, AChangeWhileTheTrackRecordsAppliesOnceTheTakeEnds) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    auto is_track = [](const json& m) {
        return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1";
    };
    int sent = 0;
    auto request = [&](json r) {
        const std::string type = r["type"];
        r["requestId"] = "r" + std::to_string(++sent);
        page.Send(r);
        const json ack = page.WaitForAck(type);
        EXPECT_EQ(ack.value("ok", false), true) << type << ": " << ack << " " << page.Seen();
        return ack;
    };

    request({{"type", "toggleTrackArm"}, {"trackId", "t1"}});
    request({{"type", "transportPlay"}});
    request({{"type", "fireTrack"}, {"trackId", "t1"}});
    const json recording =
        page.WaitFor([&](const json& m) { return is_track(m) && m["isRecording"] == true; });
    ASSERT_TRUE(recording.is_object()) << page.Seen();
    const int before = recording.value("quantizeMode", -1);
    const int wanted = before == 1 ? 2 : 1;

    const json ack = request({{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", wanted}});
    EXPECT_EQ(ack.value("qMode", -1), wanted) << ack.dump();
    // The take goes on in the old mode: no state shows the new one while it records.
    json early;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    page.WaitFor([&](const json& m) {
        if (is_track(m) && m.value("quantizeMode", -1) == wanted && m["isRecording"] == true) early = m;
        return std::chrono::steady_clock::now() >= until;
    });
    EXPECT_TRUE(early.is_null()) << "applied while recording: " << early.dump();

    request({{"type", "fireTrack"}, {"trackId", "t1"}});
    const json applied = page.WaitFor([&](const json& m) {
        return is_track(m) && m["isRecording"] == false && m.value("quantizeMode", -1) == wanted;
    });
    EXPECT_TRUE(applied.is_object()) << "the held change never applied: " << page.Seen();
}

}  // namespace

// What the page sends for R or the record button on a cell that records ("fireCell" on that cell) ends
// the take in every quantise mode: at once in mode 0, at the first bar line after the press in modes 1
// and 2, at the next bar line or its own end in mode 3. The loop then plays on and no new take starts
// at the following bars. Where the take's start, the press and its end fell is read from the transport
// messages the program sends beside the track's states, so a slow machine moves them but fails nothing.
TEST(TrackQuantizeModeEndToEnd, OnePressOnTheRecordingCellEndsTheTakeInEveryMode) {
    program_page::PrivateJackServer server("quillvar-one-press-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    struct Case {
        const char* track;
        int mode;
        bool at_bar_line;  // ends at the first bar line after the press
    };
    // The first take sets the session's loop and tempo: a bar-quantised one keeps 120 BPM, where a take
    // ended at once would make the bar a few blocks long.
    const Case cases[] = {{"t2", 1, true}, {"t3", 2, true}, {"t1", 0, false}, {"t4", 3, false}};
    TempAppData app_data;
    json prefs = JackSessionPreferences();
    prefs["totalTracks"] = 4;
    prefs["quantize_modes"] = {0, 1, 2, 3};
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    // The latest layer list of the first cell of the track under test, from every message read, answers
    // included: it may come while a request waits for its answer.
    json cell;
    std::string current;
    // The playhead of the latest transport message, in beats.
    double beat = -1.0;
    double beats_per_bar = 4.0;
    auto note = [&](const json& m) {
        if (m.value("type", "") == "sceneLayersChanged" && m.value("trackId", "") == current &&
            m.value("sceneId", "") == "sc1")
            cell = m;
        if (m.value("type", "") == "stateChanged" && m.value("what", "") == "transport" &&
            m.contains("playheadBeat")) {
            beat = m["playheadBeat"].get<double>();
            beats_per_bar = m.value("beatsPerBar", 4.0);
        }
    };
    // The bar line nearest the playhead, when the playhead is within a beat of one: a state that comes
    // at a bar line is read beside a transport message sent shortly before or after it. -1 when the
    // playhead is far from every bar line (the state came late), which says nothing.
    auto bar_line = [&]() -> long {
        const long nearest = std::lround(beat / beats_per_bar);
        return std::fabs(beat - static_cast<double>(nearest) * beats_per_bar) <= 1.0 ? nearest : -1;
    };
    int sent = 0;
    auto request = [&](json r) {
        const std::string type = r["type"];
        r["requestId"] = "r" + std::to_string(++sent);
        page.Send(r);
        const json ack = page.WaitFor([&](const json& m) {
            note(m);
            return m.value("type", "") == "ack" && m.value("op", "") == type;
        });
        EXPECT_EQ(ack.value("ok", false), true) << type << ": " << ack << " " << page.Seen();
    };
    // Reads the page's messages for `seconds` or until `stop` holds; every track state of `track` goes to
    // `seen`.
    auto watch = [&page, &note](const std::string& track, double seconds, std::vector<json>& seen,
                                const std::function<bool(const json&)>& stop) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        json found;
        page.WaitFor([&](const json& m) {
            note(m);
            if (m.value("trackId", "") == track && m.value("type", "") == "trackState") seen.push_back(m);
            if (stop(m)) found = m;
            return found.is_object() || std::chrono::steady_clock::now() >= until;
        });
        return found;
    };
    // 120 BPM: a bar lasts two seconds, time enough for the press to land in the take's first bar.
    request({{"type", "tempo:set"}, {"bpm", 120}});
    request({{"type", "transportPlay"}});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.track) + " in quantise mode " + std::to_string(c.mode));
        const std::string track = c.track;
        current = track;
        auto is_track = [&](const json& m) {
            return m.value("type", "") == "trackState" && m.value("trackId", "") == track;
        };
        request({{"type", "toggleTrackArm"}, {"trackId", track}});
        request({{"type", "recordCell"}, {"trackId", track}, {"sceneId", "sc1"}});
        std::vector<json> states;
        const json recording =
            watch(track, 8.0, states, [&](const json& m) { return is_track(m) && m["isRecording"] == true; });
        ASSERT_TRUE(recording.is_object()) << "the take never started: " << page.Seen();
        ASSERT_EQ(recording.value("quantizeMode", -1), c.mode);
        const long started = bar_line();
        // The press goes in the middle of a bar, so that where it lands is plain from the transport.
        if (c.at_bar_line) {
            states.clear();
            watch(track, 8.0, states, [&](const json& m) {
                const double into = std::fmod(beat, beats_per_bar);
                return m.value("what", "") == "transport" && into >= 1.5 && into <= 2.0;
            });
        }

        request({{"type", "fireCell"}, {"trackId", track}, {"sceneId", "sc1"}});
        states.clear();
        double pressed = -1.0;  // the playhead when the press showed as pending
        const json ended = watch(track, 8.0, states, [&](const json& m) {
                if (is_track(m) && m["isRecording"] == true && pressed < 0 &&
                (m["isTriggeredForPlaying"] == true || m["isTriggeredForRecording"] == true))
                pressed = beat;
            return is_track(m) && m["isRecording"] == false && m["isPlaying"] == true;
        });
        ASSERT_TRUE(ended.is_object()) << "one press did not end the take; last state: "
                                       << (states.empty() ? json() : states.back()).dump();
        const long ended_at = bar_line();
        // Two more bar lines pass: the take stays ended and its loop plays.
        states.clear();
        watch(track, 4.5, states, [](const json&) { return false; });
        for (const json& s : states) {
            EXPECT_EQ(s["isRecording"], false) << "recording again: " << s.dump();
            EXPECT_EQ(s["isTriggeredForRecording"], false) << s.dump();
        }
        if (!states.empty()) {
            EXPECT_EQ(states.back()["isPlaying"], true) << states.back().dump();
        }
        ASSERT_TRUE(cell.is_object() && cell.value("trackId", "") == track) << page.Seen();
        ASSERT_EQ(cell["layers"].size(), 1u) << cell.dump();
        const json& layer = cell["layers"][0];
        EXPECT_EQ(layer["isRecording"], false) << layer.dump();
        if (c.at_bar_line) {
            const double bars = layer.value("originalBars", 0.0);
            EXPECT_GE(bars, 1.0) << layer.dump();
            EXPECT_EQ(bars, std::round(bars)) << "not whole bars: " << layer.dump();
            if (started >= 0 && ended_at >= 0) {
                EXPECT_EQ(bars, static_cast<double>(ended_at - started)) << layer.dump();
            }
            // Pending at least a beat clear of both bar lines: the take ends at the next one.
            const double into = std::fmod(pressed, beats_per_bar);
            if (pressed >= 0 && ended_at >= 0 && into >= 1.0 && into <= beats_per_bar - 1.0) {
                EXPECT_EQ(ended_at, static_cast<long>(std::floor(pressed / beats_per_bar)) + 1)
                    << "pressed at beat " << pressed << ", ended at bar " << ended_at;
            }
        }
    }
}
