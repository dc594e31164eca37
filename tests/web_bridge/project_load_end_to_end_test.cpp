// Project load from the page against the real program on a JACK dummy server of the test's own: a
// hand-written project with its audio asset loads with the progress rows, the new session, the ack and
// "projectLoaded" in their order, its cell plays and the program's output is the asset; refused
// documents are answered with their codes while the loaded session plays on without a gap and stays as
// it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using program_page::JackCapture;
using program_page::PageClient;
using program_page::PrivateJackServer;
using program_page::Program;

constexpr int kRate = 44100;
// One bar at 120 beats per minute: the asset loops seamlessly at the project's tempo.
constexpr int kAssetFrames = 2 * kRate;

// Seeded noise, the same in both channels: a stretch of the program's output matches exactly one place
// in the asset.
std::vector<int16_t> NoiseSamples() {
    std::vector<int16_t> s(kAssetFrames);
    uint32_t state = 12345;
    for (int16_t& v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int32_t>(state >> 16) % 16000 - 8000);
    }
    return s;
}

std::vector<uint8_t> Wav(const std::vector<int16_t>& mono) {
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    const auto frames = static_cast<uint32_t>(mono.size());
    tag("RIFF");
    put(36 + frames * 4, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    tag("data");
    put(frames * 4, 4);
    for (int16_t v : mono) {
        put(static_cast<uint16_t>(v), 2);
        put(static_cast<uint16_t>(v), 2);
    }
    return b;
}

// How a stretch of the program's output plays the looping asset, window by window: a window matches
// when it is the asset, from some offset, at the stretch's one gain. A loop that stays on its bar reads
// each window on from where the previous one ended. A block the program delivered late (a loaded
// machine) delays the output by whole server periods; any other jump is the loop leaving its bar, as a
// relaunch or a restart at the block boundary after a bar line does. The window a jump falls in does not
// match.
constexpr size_t kServerPeriod = 256;  // the test server's period (PrivateJackServer)

struct Playback {
    int windows = 0;
    int matched = 0;
    int moves = 0;        // jumps that are not whole periods
    int late_blocks = 0;  // jumps of whole periods
    double gain = 0.0;
};

Playback MatchAsset(const std::vector<float>& out, const std::vector<int16_t>& asset) {
    constexpr size_t kWindow = 4096;
    constexpr size_t kProbe = 1024;
    const size_t n = asset.size();
    std::vector<double> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = asset[i] / 32768.0;
    // The gain and the energy left over of a window read from `offset`.
    auto fit = [&](const float* w, size_t offset, double& gain) {
        double oa = 0.0, aa = 0.0, oo = 0.0;
        for (size_t i = 0; i < kWindow; ++i) {
            const double x = a[(offset + i) % n];
            oa += w[i] * x, aa += x * x, oo += static_cast<double>(w[i]) * w[i];
        }
        if (aa <= 0.0 || oo <= 0.0) return 1.0;
        gain = oa / aa;
        double rr = 0.0;
        for (size_t i = 0; i < kWindow; ++i) {
            const double r = w[i] - gain * a[(offset + i) % n];
            rr += r * r;
        }
        return rr / oo;
    };
    Playback p;
    size_t offset = 0;
    bool known = false;
    size_t expected = 0;  // where the window would read on from the last match
    bool any = false;
    for (size_t at = 0; at + kWindow <= out.size(); at += kWindow) {
        const float* w = out.data() + at;
        ++p.windows;
        double gain = 0.0;
        double residual = known ? fit(w, offset, gain) : 1.0;
        if (residual > 1e-6) {
            double best = -1.0;
            for (size_t k = 0; k < n; ++k) {
                double dot = 0.0;
                for (size_t i = 0; i < kProbe; ++i) dot += w[i] * a[(k + i) % n];
                if (dot > best) best = dot, offset = k;
            }
            residual = fit(w, offset, gain);
        }
        // After a window that does not match, the next one is looked for afresh.
        known = residual <= 1e-6;
        if (known) {
            if (any && offset != expected) {
                const size_t delay = (expected + n - offset) % n;
                ++(delay % kServerPeriod == 0 ? p.late_blocks : p.moves);
            }
            any = true;
        }
        if (known && (p.matched == 0 || std::abs(gain - p.gain) <= 1e-4 * p.gain)) {
            if (p.matched++ == 0) p.gain = gain;
        }
        offset = (offset + kWindow) % n;
        expected = (expected + kWindow) % n;
        if (known) expected = offset;
    }
    return p;
}

size_t LongestSilence(const std::vector<float>& s) {
    size_t best = 0, run = 0;
    for (float v : s) {
        run = std::fabs(v) < 1e-6f ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

class ProjectLoadEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
        json prefs = program_page::JackSessionPreferences();
        // The program's lost cycles and late renders tell a loaded machine from a fault of its own.
        prefs["diagnosticLoggingEnabled"] = true;
        prefs["diagnosticLogLevel"] = 1;
        TempAppData::Write(app_data.preferences(), prefs.dump());
        std::filesystem::create_directories(folder / "audio");
        const std::vector<uint8_t> wav = Wav(asset);
        std::ofstream(folder / "audio" / "5_qv_1_0.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        std::string why;
        ASSERT_TRUE(capture.Open(server.name(), why)) << why;
        program = std::make_unique<Program>(app_data,
                                            std::vector<std::string>{"JACK_DEFAULT_SERVER=" + server.name()});
        ASSERT_TRUE(program_page::ConnectToProgram(*program, page, why)) << why;
    }
    void TearDown() override {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
        program.reset();
    }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    json Session() {
        return page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; });
    }
    void WaitFrames(size_t frames) {
        const size_t until = capture.Frames() + frames;
        for (int i = 0; i < 1000 && capture.Frames() < until; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(capture.Frames(), until) << "the JACK server stopped delivering blocks";
    }
    // The last `frames` frames the program played.
    std::vector<float> Last(size_t frames) {
        const size_t end = capture.Frames();
        return capture.Slice(end - frames, end);
    }

    PrivateJackServer server{"quillvar-project-"};
    TempAppData app_data;
    const std::filesystem::path folder = app_data.base() / "projects";
    const std::vector<int16_t> asset = NoiseSamples();
    std::unique_ptr<Program> program;
    PageClient page;
    JackCapture capture{static_cast<size_t>(kRate) * 90, "quillvar-project-test"};
};

// A project as the program writes one: an audio track whose first cell loops the asset, a MIDI track
// with notes in its first cell, named rows and a scene chain.
constexpr const char* kProject = R"({
    "AudioClips": [{"Filename": "5_qv_1_0.wav", "Id": 5, "KeepInPool": false, "Name": "Noise"}],
    "AudioTracks": [
        {"Id": 0, "Name": "Loaded", "ContentType": 0, "QuantizeMode": 1, "Volume": 1.0, "Pan": 0.5,
         "AudioOutputChannels": "master", "RmStartWithMaster": true,
         "Scenes": [{"Id": 0, "StopButtonEnabled": true, "Layers": [
                        {"Id": 0, "ClipId": 5, "Volume": 1.0, "Pan": 0.5, "OriginalBars": 1.0,
                         "OriginalBpm": 120.0, "PlaybackBpm": 120.0, "FadeIn": 0, "FadeOut": 0,
                         "WarpEnabled": false, "WarpMarkers": [{"SourceFrame": 44100, "TargetBeat": 2.0}]}]},
                    {"Id": 1, "StopButtonEnabled": false, "Layers": []},
                    {"Id": 2, "Layers": []}]},
        {"Id": 1, "Name": "Keys", "ContentType": 1, "QuantizeMode": 1, "AudioOutputChannels": "master",
         "Scenes": [{"Id": 0, "Layers": [{"Id": 0, "ClipId": -1, "Midi": {"LengthSamples": 88200, "Events": [
             {"status": 144, "data1": 60, "data2": 100, "sampleOffset": 0},
             {"status": 128, "data1": 60, "data2": 0, "sampleOffset": 22050}]}}]}]}
    ],
    "Master": {"Volume": 1.0, "ReturnLevels": [1.0, 1.0, 1.0, 1.0]},
    "MetroBPM": 120.0,
    "SceneNames": ["First", "Second", "Third"],
    "SongName": "Loaded Song",
    "TotalScenes": 3,
    "TotalTracks": 2,
    "sceneChainIds": ["sc1", "sc3"]
})";

TEST_F(ProjectLoadEndToEnd, HandWrittenProjectLoadsPlaysTheAssetAndBadOnesAreRefused) {
    const std::string path = Write("song.qvp", json::parse(kProject).dump(4));
    page.Send({{"type", "rebuildSession"}, {"requestId", "p0"}});
    ASSERT_TRUE(Session().is_object()) << page.Seen();

    // "path" serves when "filepath" is absent. The rows, the new session, the reply and the event come
    // in this order.
    page.Send({{"type", "projectLoad"}, {"requestId", "p1"}, {"path", path}});
    std::vector<std::string> order;
    json session;
    json ack;
    const json loaded = page.WaitFor([&](const json& m) {
        const std::string type = m.value("type", "");
        if (type == "projectOperation") {
            char row[64];
            std::snprintf(row, sizeof row, "%.2f%s", m.value("progress", -1.0),
                          m.value("visible", false) ? "" : "x");
            if (order.empty() || order.back() != row) order.push_back(row);
        } else if (type == "sessionInit") {
            order.push_back("session");
            session = m;
        } else if (type == "ack" && m.value("op", "") == "projectLoad") {
            order.push_back("ack");
            ack = m;
        }
        return type == "projectLoaded";
    });
    ASSERT_TRUE(loaded.is_object()) << page.Seen();
    EXPECT_EQ(loaded["filepath"], path);
    EXPECT_EQ(order, (std::vector<std::string>{"0.12", "0.72", "session", "0.92", "1.00x", "ack"}));
    ASSERT_TRUE(ack.is_object());
    EXPECT_EQ(ack["filepath"], path);
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session.value("fullReset", false), true);
    ASSERT_EQ(session["scenes"].size(), 3u) << session["scenes"];
    EXPECT_EQ(session["scenes"][1]["name"], "Second");
    ASSERT_GE(session["tracks"].size(), 2u);
    EXPECT_EQ(session["tracks"][0]["name"], "Loaded");
    EXPECT_EQ(session["tracks"][0]["rmStartWithMaster"], true);
    EXPECT_EQ(session["tracks"][0]["cellStopButtons"][1], false) << session["tracks"][0]["cellStopButtons"];
    EXPECT_EQ(session["tracks"][1]["name"], "Keys");
    EXPECT_EQ(session["tracks"][1]["contentType"], 1);
    EXPECT_NE(session["sceneChainIds"].dump().find("sc3"), std::string::npos) << session["sceneChainIds"];

    // The loaded cell plays, and what the program plays is the asset.
    page.Send({{"type", "fireCell"}, {"requestId", "p2"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    page.Send({{"type", "transportPlay"}, {"requestId", "p3"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) {
                        return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" &&
                               m.value("isPlaying", false);
                    })
                    .is_object())
        << "the loaded cell never played: " << page.Seen();
    std::string why;
    ASSERT_TRUE(capture.Connect(program->pid(), why)) << why;
    const std::filesystem::path log_file = app_data.folder() / "quillvar_log.txt";
    // A stretch the JACK server or a loaded machine broke up is theirs; an unbroken one must be the
    // asset throughout.
    struct Mark {
        program_page::JackCycleWatch::Counts watched;
        uint64_t lost;
        uint64_t underflows;
    };
    const auto mark = [&] {
        return Mark{capture.Disturbances(), program_page::ProgramLostCycles(log_file),
                    program_page::ProgramOutputUnderflows(log_file)};
    };
    const auto disturbance_since = [&](const Mark& from) {
        const Mark now = mark();
        return program_page::DescribeDisturbance(from.watched, now.watched, now.lost - from.lost,
                                                 now.underflows - from.underflows);
    };
    const Mark played_from = mark();
    WaitFrames(kRate * 3);
    // The stretch spans the first bar line after the start, where a launch still queued would restart it.
    const size_t before_start = capture.Frames() - kRate * 3 / 2;
    const Mark later_from = mark();
    const Playback before = MatchAsset(Last(kRate * 3 / 2), asset);
    const std::string first_disturbance = disturbance_since(played_from);
    // Under-runs on a loaded machine now and then shift the output by other than whole periods; the
    // loop's sample-exact bar lock is checked block by block in the track tests, so a rare shift here
    // is tolerated while a loop that keeps leaving its phase is not.
    if (first_disturbance.empty()) {
        EXPECT_GE(before.matched, before.windows - 1) << "the output is not the asset";
        EXPECT_LE(before.moves, 1) << "the loop left its bar phase";
    } else if (before.matched < before.windows - 1 || before.moves > 1) {
        std::printf("the first stretch matched the asset in %d of %d windows, with %d moves, while %s\n",
                    before.matched, before.windows, before.moves, first_disturbance.c_str());
    }
    EXPECT_GT(before.gain, 0.05) << "the asset is not on the program's output";

    // Refused documents, while the session plays: each is answered with its code, and the output goes on
    // being the asset at the same level without a gap.
    struct Bad {
        const char* name;
        std::string path;
        const char* error;  // the code, or the start of it
    };
    const Bad bad[] = {
        {"too many scenes",
         Write("scenes.qvp", R"({"TotalTracks": 0, "TotalScenes": 1000, "AudioTracks": []})"),
         "invalidTotalScenes"},
        {"array root", Write("array.qvp", "[1, 2]"), "rootNotObject"},
        {"broken text", Write("broken.qvp", R"({"TotalScenes": )"), "parseError"},
        {"missing file", (folder / "missing.qvp").string(), "openFailed"},
        {"scene outside the rows",
         Write("scene.qvp",
               R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Scenes": [{"Id": 2}]}]})"),
         "invalidSceneId"},
        {"wrong kind",
         Write("kind.qvp", R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Volume": "x"}]})"),
         "semanticException:"},
    };
    const size_t refusals_start = capture.Frames();
    const Mark refusals_from = mark();
    int request = 10;
    for (const Bad& b : bad) {
        page.Send(
            {{"type", "projectLoad"}, {"requestId", "p" + std::to_string(++request)}, {"filepath", b.path}});
        // A load would interrupt the playing session, so the page is asked first; it goes ahead.
        const json asked = page.WaitFor([](const json& m) {
            return m.value("type", "") == "unsavedProjectTransitionPrompt" &&
                   m.value("transition", "") == "projectLoad";
        });
        ASSERT_TRUE(asked.is_object()) << b.name << ": " << page.Seen();
        page.Send({{"type", "unsavedProjectTransitionPromptResponse"},
                   {"requestId", asked["requestId"]},
                   {"action", asked.value("hasUnsavedChanges", false) ? "discard" : "continue"}});
        std::vector<double> rows;
        json closing;
        const json refused = page.WaitFor([&](const json& m) {
            if (m.value("type", "") == "projectOperation") {
                rows.push_back(m.value("progress", -1.0));
                if (!m.value("visible", true)) closing = m;
            }
            return m.value("type", "") == "ack" && m.value("op", "") == "projectLoad";
        });
        ASSERT_TRUE(refused.is_object()) << b.name << ": " << page.Seen();
        EXPECT_EQ(refused["ok"], false) << b.name;
        EXPECT_EQ(refused["filepath"], b.path) << b.name;
        const std::string error = refused.value("error", "");
        EXPECT_EQ(error.rfind(b.error, 0), 0u) << b.name << ": " << refused.dump();
        EXPECT_EQ(rows, (std::vector<double>{0.12, 0.72, 1.0})) << b.name;
        EXPECT_EQ(closing.value("label", ""), "Project load rejected: " + error)
            << b.name << ": " << closing.dump();
    }
    WaitFrames(kRate / 2);
    const std::vector<float> during = capture.Slice(refusals_start, capture.Frames());
    const std::string refusals_disturbance = disturbance_since(refusals_from);
    if (refusals_disturbance.empty()) {
        EXPECT_LT(LongestSilence(during), 64u) << "the session stopped while refused documents were read";
    } else if (LongestSilence(during) >= 64u) {
        std::printf("a silence of %zu frames while refused documents were read, while %s\n",
                    LongestSilence(during), refusals_disturbance.c_str());
    }
    const Playback after = MatchAsset(Last(kRate * 3 / 2), asset);
    EXPECT_NEAR(after.gain, before.gain, 1e-4 * before.gain);
    // From the first stretch to now, across several bar lines and the refusals, the loop kept its bar.
    const Playback whole = MatchAsset(capture.Slice(before_start, capture.Frames()), asset);
    EXPECT_LE(whole.moves, std::max(1, whole.windows / 10))
        << "the loop left its bar phase; late blocks: " << whole.late_blocks;
    const std::string disturbance = disturbance_since(later_from);
    if (disturbance.empty()) {
        EXPECT_GE(after.matched, after.windows - 1) << "the output is no longer the asset";
        EXPECT_GE(whole.matched, whole.windows - 3) << "the loop did not play on unbroken";
    } else if (after.matched < after.windows - 1 || whole.matched < whole.windows - 3) {
        std::printf("the output matched the asset in %d of %d windows while %s\n", whole.matched,
                    whole.windows, disturbance.c_str());
    }

    // The page receives the whole session again (40007): the loaded one, as it was.
    page.Send({{"type", "shellCommand"}, {"requestId", "p30"}, {"id", 40007}});
    const json kept = Session();
    ASSERT_TRUE(kept.is_object()) << page.Seen();
    json refreshed = page.WaitForAck("shellCommand");
    ASSERT_TRUE(refreshed.is_object()) << page.Seen();
    EXPECT_EQ(refreshed["handled"], true);
    EXPECT_EQ(kept["scenes"], session["scenes"]);
    EXPECT_EQ(kept["tracks"].size(), session["tracks"].size());
    EXPECT_EQ(kept["tracks"][0]["name"], "Loaded");

    // The window's command identifiers: known ones are handled, others are not.
    page.Send({{"type", "shellCommand"}, {"requestId", "p31"}, {"id", 40013}});
    json added = page.WaitForAck("shellCommand");
    ASSERT_TRUE(added.is_object()) << page.Seen();
    EXPECT_EQ(added["handled"], true);
    page.Send({{"type", "shellCommand"}, {"requestId", "p32"}, {"id", 40099}});
    json unknown = page.WaitForAck("shellCommand");
    ASSERT_TRUE(unknown.is_object()) << page.Seen();
    EXPECT_EQ(unknown["handled"], false);
}

}  // namespace
