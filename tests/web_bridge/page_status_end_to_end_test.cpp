// What a page hears without asking, against the real program on a JACK dummy server of the test's own.
// A page that connects after edits (a reload, a second tab) is sent the undo list with those edits,
// the master and PFL states, the return levels and the audio setup, without an edit of its own, after
// the session document when it asks for that at once; one that rebuilds the session is sent the
// emptied list. With the transport stopped and a steady tone on
// the program's inputs, a monitoring track's input meter keeps arriving although its level does not
// change, and so does the engine load with the MIDI activity counters; armed tracks that are not
// recording show the tone on their record meters, stopped and playing. With nothing monitored, the
// stopped session rests: its core thread barely wakes while the page goes on hearing the engine load,
// and the transport wakes it; and the periodic messages come together, from one wake-up.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/jack_test_client.h"
#include "web_bridge/program_jack_ports.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

bool IsHistory(const json& m) { return IsType(m, "sessionHistoryState"); }

// Plays a square wave of a fixed amplitude (period 100 frames) into the program's first two inputs:
// every sample has the same magnitude, so the program's level meters hold one value while it plays.
class ToneFeeder {
public:
    static constexpr float kAmplitude = 0.25f;

    ~ToneFeeder() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool Open(const std::string& server, std::string& why) {
        client_ = program_page::OpenJackTestClient("quillvar-tone", server);
        if (client_ == nullptr) {
            why = "no JACK client on the test's server";
            return false;
        }
        out_[0] = jack_port_register(client_, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        out_[1] = jack_port_register(client_, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &ToneFeeder::Process, this);
        if (out_[0] == nullptr || out_[1] == nullptr || jack_activate(client_) != 0) {
            why = "the tone's ports could not be set up";
            return false;
        }
        return true;
    }
    // Our outputs into the program's first two inputs, once its stream has registered them.
    bool Connect(std::string& why) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            const std::vector<std::string> inputs = ProgramInputs();
            if (inputs.size() >= 2) {
                const bool ok = jack_connect(client_, jack_port_name(out_[0]), inputs[0].c_str()) == 0 &&
                                jack_connect(client_, jack_port_name(out_[1]), inputs[1].c_str()) == 0;
                if (!ok) why = "could not connect to " + inputs[0];
                return ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why = "the program has no JACK input ports";
        return false;
    }

private:
    std::vector<std::string> ProgramInputs() const { return ProgramJackPorts(client_, JackPortIsInput); }
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<ToneFeeder*>(arg);
        auto* l = static_cast<float*>(jack_port_get_buffer(self->out_[0], frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(self->out_[1], frames));
        for (jack_nframes_t i = 0; i < frames; ++i, ++self->frame_) {
            const float v = (self->frame_ % 100) < 50 ? kAmplitude : -kAmplitude;
            l[i] = v;
            r[i] = v;
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_[2] = {nullptr, nullptr};
    uint64_t frame_ = 0;
};

TEST(PageStatusEndToEnd, APageThatConnectsAfterEditsIsSentTheHistoryBusesAndAudioSetup) {
    PrivateJackServer server("quillvar-pagestatus-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient first;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, first, why)) << why;

    // The buses first, the tempo last: the history state that names the tempo edit holds them all.
    for (const json& edit : {json{{"type", "master:setParam"}, {"param", "volume"}, {"value", 0.5}},
                             json{{"type", "pfl:setParam"}, {"param", "volume"}, {"value", 0.25}},
                             json{{"type", "master:setParam"}, {"param", "return_FX2"}, {"value", 0.5}},
                             json{{"type", "tempo:set"}, {"bpm", 130}}}) {
        const json ack = Ask(first, edit);
        ASSERT_EQ(ack.value("ok", false), true) << edit << " " << ack;
    }
    const json edited = WaitUntil(
        first, [](const json& m) { return IsHistory(m) && m.value("undoText", "") == "Undo Set BPM"; });
    ASSERT_TRUE(edited.is_object()) << first.Seen();

    // A second page of the same browser becomes the view and asks for nothing.
    PageClient second;
    ASSERT_TRUE(second.ConnectAsAnotherPageOf(first, why)) << why;
    json history, master, pfl, returns, audio;
    WaitUntil(
        second,
        [&](const json& m) {
            if (IsHistory(m) && m["undoEntries"] == edited["undoEntries"]) history = m;
            if (IsType(m, "masterState") && m.value("volume", 0.0) == 0.5) master = m;
            if (IsType(m, "pflState") && m.value("volume", 0.0) == 0.25) pfl = m;
            if (IsType(m, "masterReturnLevels")) returns = m;
            if (IsType(m, "audioConfig")) audio = m;
            return history.is_object() && master.is_object() && pfl.is_object() && returns.is_object() &&
                   audio.is_object();
        },
        30.0);
    ASSERT_TRUE(history.is_object()) << "no history with the edits: " << second.Seen();
    EXPECT_EQ(history["canUndo"], true);
    EXPECT_EQ(history["sessionGeneration"], edited["sessionGeneration"]);
    EXPECT_TRUE(master.is_object()) << second.Seen();
    EXPECT_TRUE(pfl.is_object()) << second.Seen();
    ASSERT_TRUE(returns.is_object()) << second.Seen();
    ASSERT_EQ(returns["levels"].size(), 4u);
    EXPECT_NEAR(returns["levels"][0].get<double>(), 1.0, 1e-6);
    EXPECT_NEAR(returns["levels"][1].get<double>(), 0.5, 1e-6);
    ASSERT_TRUE(audio.is_object()) << second.Seen();
    EXPECT_EQ(audio["sampleRate"], 44100.0);
    EXPECT_EQ(audio["framesPerBuffer"], 256);

    // Undoing the tempo and then the return level tells every page the level it is back at.
    for (const char* id : {"u1", "u2"}) second.Send({{"type", "sessionUndo"}, {"requestId", id}});
    const json restored = WaitUntil(second, [](const json& m) {
        return IsType(m, "masterReturnLevels") && m["levels"].size() == 4u &&
               m["levels"][1].get<double>() > 0.99;
    });
    ASSERT_TRUE(restored.is_object()) << "undo left the page at the old return level: " << second.Seen();

    // A page that asks for the session as it connects, as the page does, is sent the document before
    // the state that follows it, so nothing queues between the page and its grid; the history still
    // comes, after the document.
    PageClient reloaded;
    ASSERT_TRUE(reloaded.ConnectAsAnotherPageOf(first, why)) << why;
    reloaded.Send({{"type", "getSession"}, {"requestId", "g1"}});
    bool history_first = false;
    const json session = WaitUntil(reloaded, [&](const json& m) {
        history_first = history_first || IsHistory(m);
        return IsType(m, "sessionInit");
    });
    ASSERT_TRUE(session.is_object()) << reloaded.Seen();
    EXPECT_FALSE(history_first) << "state queued ahead of the session: " << reloaded.Seen();
    ASSERT_TRUE(WaitUntil(reloaded, IsHistory).is_object()) << reloaded.Seen();

    // A page that rebuilds the session is sent the new session's empty list after the document.
    PageClient third;
    ASSERT_TRUE(third.ConnectAsAnotherPageOf(first, why)) << why;
    third.Send({{"type", "rebuildSession"}, {"requestId", "r1"}});
    ASSERT_TRUE(WaitUntil(third, [](const json& m) { return IsType(m, "sessionInit"); }).is_object())
        << third.Seen();
    const json emptied = WaitUntil(third, IsHistory);
    ASSERT_TRUE(emptied.is_object()) << third.Seen();
    EXPECT_EQ(emptied["canUndo"], false);
    EXPECT_TRUE(emptied["undoEntries"].empty()) << emptied;
}

TEST(PageStatusEndToEnd, AStoppedSessionKeepsSendingAMonitoredInputsMeterAndTheEngineLoad) {
    PrivateJackServer server("quillvar-pagemeters-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ToneFeeder tone;
    ASSERT_TRUE(tone.Open(server.name(), why)) << why;
    ASSERT_TRUE(tone.Connect(why)) << why;

    // Armed, listening to inputs 1 and 2, monitoring the input; the transport is never started.
    for (const json& request :
         {json{{"type", "toggleTrackArm"}, {"trackId", "t1"}},
          json{{"type", "setTrackInputChannels"}, {"trackId", "t1"}, {"channels", {0, 1}}},
          json{{"type", "setTrackMonitorStyle"}, {"trackId", "t1"}, {"mode", 1}}}) {
        const json ack = Ask(page, request);
        ASSERT_EQ(ack.value("ok", false), true) << request << " " << ack;
    }

    // The tone holds the level still: a meter message whose track level equals the one before is a
    // periodic one, which a page needs while a performer sets input levels before recording.
    json previous;
    int repeats = 0;
    int perf = 0;
    bool playing = false;
    json last_perf;
    WaitUntil(
        page,
        [&](const json& m) {
            if (IsType(m, "stateChanged") && m.value("playing", false)) playing = true;
            if (IsType(m, "enginePerf")) {
                ++perf;
                last_perf = m;
            }
            if (!IsType(m, "trackMeters")) return false;
            const json level = m["levels"][0];
            if (level.value("trackId", "") != "t1" ||
                level.value("peakL", 0.0) < 0.5 * ToneFeeder::kAmplitude)
                return false;
            if (previous.is_object() && previous == level) ++repeats;
            previous = level;
            return repeats >= 5 && perf >= 5;
        },
        30.0);
    EXPECT_FALSE(playing) << "the transport stayed stopped";
    EXPECT_GE(repeats, 5) << "unchanged input levels were not sent again: " << page.Seen();
    EXPECT_GE(perf, 5) << page.Seen();
    ASSERT_TRUE(last_perf.is_object()) << page.Seen();
    for (const char* key : {"cpuLoad", "bufferDurationUs", "midiInActivityCounter", "midiOutActivityCounter"})
        EXPECT_TRUE(last_perf.contains(key)) << key << " " << last_perf;
    EXPECT_NEAR(last_perf.value("bufferDurationUs", 0.0), 256 * 1e6 / 44100, 1.0);
}

// How often the program's core thread went to sleep and was woken, or was preempted, so far: the
// kernel's account of its context switches (the thread names itself "qv-core").
uint64_t CoreThreadSwitches(pid_t pid) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool core = false;
        uint64_t switches = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) core = line.find("qv-core") != std::string::npos;
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::stoull(line.substr(line.find(':') + 1));
        }
        if (core) total += switches;
    }
    return total;
}

TEST(PageStatusEndToEnd, AStoppedSessionThatNothingMonitorsRestsUntilTheTransportStarts) {
    PrivateJackServer server("quillvar-pagerest-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    // No track monitors its input unless armed, and none is.
    json prefs = JackSessionPreferences();
    prefs["monitorAutoIndependentOfArm"] = false;
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_GT(CoreThreadSwitches(program.pid()), 0u) << "no thread of the program is named qv-core";

    // At rest the core thread sleeps until a command: over ten engine-load messages in a row (more
    // than a second) it woke a handful of times at most, where rendering ahead of the device would
    // wake it a hundred times, and the device played no block short. The rest begins once the
    // session has stayed silent for a while, so the ten are looked for among the first hundred.
    struct Sample {
        uint64_t switches;
        uint64_t underruns;
    };
    std::vector<Sample> samples;
    bool rested = false;
    WaitUntil(
        page,
        [&](const json& m) {
            if (!IsType(m, "enginePerf")) return false;
            samples.push_back({CoreThreadSwitches(program.pid()), m.value("underruns", uint64_t{0})});
            if (samples.size() > 10) {
                const Sample& first = samples[samples.size() - 11];
                const Sample& last = samples.back();
                rested = last.switches - first.switches <= 5 && last.underruns == first.underruns;
            }
            return rested || samples.size() >= 100;
        },
        60.0);
    ASSERT_TRUE(rested) << "the stopped session's core thread kept waking: "
                        << (samples.size() > 10
                                ? samples.back().switches - samples[samples.size() - 11].switches
                                : 0)
                        << " context switches over the last ten engine-load messages, " << samples.size()
                        << " messages";

    // The transport ends the rest: the bar clock moves, which only rendered blocks do.
    const json ack = Ask(page, {{"type", "transportPlay"}});
    ASSERT_EQ(ack.value("ok", false), true) << ack;
    const json moved = WaitUntil(
        page,
        [](const json& m) {
            return IsType(m, "stateChanged") && m.value("playing", false) &&
                   (m.value("bar", 0) > 0 || m.value("beat", 0) > 1);
        },
        30.0);
    EXPECT_TRUE(moved.is_object()) << "the transport did not run after the rest: " << page.Seen();
}

// While the session stands still, the engine load, the meters and the record state go out from one
// run of the event pump, one stamp after the other, instead of each from a wake-up of its own. The
// first load sent beside the meters shows the pump has gone quiet; of the ten loads after it, nearly
// all must have the meters right before or after them (a run an event brings sooner may part them once).
TEST(PageStatusEndToEnd, AStoppedSessionsPeriodicMessagesComeTogether) {
    PrivateJackServer server("quillvar-pageperiodic-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    json prefs = JackSessionPreferences();
    prefs["monitorAutoIndependentOfArm"] = false;
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    int64_t meters_seq = -10;
    int64_t load_seq = -10;
    bool load_waits_for_meters = false;  // the last load has no meters before it: they may follow
    bool quiet = false;
    int loads = 0;
    int together = 0;
    WaitUntil(
        page,
        [&](const json& m) {
            const int64_t seq = m.value("uiStateSeq", int64_t{-100});
            if (IsType(m, "trackMeters")) {
                meters_seq = seq;
                if (load_waits_for_meters && seq == load_seq + 1) {
                    if (quiet) ++together;
                    quiet = true;
                }
                load_waits_for_meters = false;
            } else if (IsType(m, "enginePerf")) {
                if (quiet) ++loads;
                load_seq = seq;
                load_waits_for_meters = seq != meters_seq + 1;
                if (!load_waits_for_meters) {
                    if (quiet) ++together;
                    quiet = true;
                }
            }
            return loads >= 10 && !load_waits_for_meters;
        },
        60.0);
    ASSERT_TRUE(quiet) << "the load never came beside the meters: " << page.Seen();
    ASSERT_GE(loads, 10) << page.Seen();
    EXPECT_GE(together, 9) << "of " << loads << " engine loads, only " << together << " came with the meters";
}

// The record meters of the listed tracks in a meter message, by the tracks' page references; empty
// when the message is not one.
std::vector<double> RecordPeaks(const json& m, const std::vector<std::string>& refs) {
    std::vector<double> peaks;
    if (!IsType(m, "trackMeters")) return peaks;
    for (const std::string& ref : refs) {
        for (const json& level : m["levels"]) {
            if (level.value("trackId", "") == ref)
                peaks.push_back(std::min(level.value("recordPeakL", 0.0), level.value("recordPeakR", 0.0)));
        }
    }
    return peaks.size() == refs.size() ? peaks : std::vector<double>{};
}

TEST(PageStatusEndToEnd, ArmedTracksShowTheirInputLevelStoppedAndPlaying) {
    PrivateJackServer server("quillvar-armedmeters-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    json preferences = JackSessionPreferences();
    preferences["totalTracks"] = 4;
    TempAppData::Write(app_data.preferences(), preferences.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ToneFeeder tone;
    ASSERT_TRUE(tone.Open(server.name(), why)) << why;
    ASSERT_TRUE(tone.Connect(why)) << why;

    // The performer's four tracks, wherever the program keeps its returns; armed on inputs 1 and 2,
    // with the monitoring left as it comes.
    page.Send({{"type", "getSession"}, {"requestId", "s1"}});
    const json session = WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    std::vector<std::string> refs;
    for (const json& track : session["tracks"]) {
        if (track.value("contentType", -1) != 0) continue;
        refs.push_back(track.value("id", ""));
        for (const json& request : {json{{"type", "toggleTrackArm"}, {"trackId", track["internalTrackId"]}},
                                    json{{"type", "setTrackInputChannels"},
                                         {"trackId", track["internalTrackId"]},
                                         {"channels", {0, 1}}}}) {
            const json ack = Ask(page, request);
            ASSERT_EQ(ack.value("ok", false), true) << request << " " << ack;
        }
    }
    ASSERT_EQ(refs.size(), 4u) << session.dump();

    const auto all_show_the_tone = [&](const json& m) {
        const std::vector<double> peaks = RecordPeaks(m, refs);
        return !peaks.empty() && std::all_of(peaks.begin(), peaks.end(), [](double p) {
            return std::abs(p - ToneFeeder::kAmplitude) < 0.01;
        });
    };
    bool playing = false;
    const json stopped = WaitUntil(
        page,
        [&](const json& m) {
            if (IsType(m, "stateChanged") && m.value("playing", false)) playing = true;
            return all_show_the_tone(m);
        },
        30.0);
    ASSERT_TRUE(stopped.is_object()) << "armed tracks showed no input with the transport stopped: "
                                     << page.Seen();
    EXPECT_FALSE(playing);

    const json ack = Ask(page, {{"type", "transportPlay"}});
    ASSERT_EQ(ack.value("ok", false), true) << ack;
    playing = false;
    const json running = WaitUntil(
        page,
        [&](const json& m) {
            if (IsType(m, "stateChanged") && m.value("playing", false)) playing = true;
            return playing && all_show_the_tone(m);
        },
        30.0);
    EXPECT_TRUE(running.is_object()) << "armed tracks showed no input while playing: " << page.Seen();
}

}  // namespace
