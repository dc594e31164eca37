// The waveforms of a record/monitor track's takes through the page's WebSocket against the real
// program on the JACK dummy server: a project whose first track holds one take loads, the take list
// names it, and "requestRmTakeWaveform" answers with its peaks or, for every refusal, with one
// "rmTakeWaveform" message carrying the error and no peaks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using namespace program_page;

// Loads a two-track project into the running program and checks what a page gets when it asks for
// a take's waveform. The fixture writes the preferences, the audio files and the project before it
// starts the program, then connects the page and waits for the load. The test takes the clip id
// from the take list and sends its requests one after another through a helper that pairs each
// with the next waveform message. Accepted requests come first, for the whole take and for a few
// frames, then the refused ones.
constexpr int kTakeFrames = 22050;

// Track 1 is a record/monitor track whose one take is clip 5; clip 6 is a pool clip of track 2's
// cell, no take.
constexpr const char* kProject = R"({
    "AudioClips": [{"Filename": "5_qv_1_0.wav", "Id": 5, "KeepInPool": true, "Name": "Take"},
                   {"Filename": "6_qv_1_0.wav", "Id": 6, "KeepInPool": false, "Name": "Loop"}],
    "AudioTracks": [
        {"Id": 0, "Name": "Takes", "ContentType": 0, "IsRecordMonitor": true, "RmTakeClipIds": [5],
         "RmTakeCounter": 1, "AudioOutputChannels": "master", "Scenes": [{"Id": 0, "Layers": []}]},
        {"Id": 1, "Name": "Loops", "ContentType": 0, "AudioOutputChannels": "master",
         "Scenes": [{"Id": 0, "Layers": [{"Id": 0, "ClipId": 6, "OriginalBars": 1.0, "OriginalBpm": 120.0,
                                           "PlaybackBpm": 120.0}]}]}
    ],
    "MetroBPM": 120.0,
    "TotalScenes": 1,
    "TotalTracks": 2
})";

class TakeWaveformEndToEnd : public ::testing::Test {
protected:
    // Without a JACK server the skip here also keeps the test body from running. Preferences and
    // files must be on disk before the program starts and is told to load them.
    void SetUp() override {
        if (!JackServerRunning())
            GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        std::filesystem::create_directories(folder / "audio");
        // Both clips hold the same tone, so only their place in the project tells the take from
        // the pool clip.
        for (const char* name : {"5_qv_1_0.wav", "6_qv_1_0.wav"}) {
            const std::vector<uint8_t> wav = ToneWav(kTakeFrames);
            std::ofstream(folder / "audio" / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        }
        const std::string path = (folder / "takes.qvp").string();
        // Parsing the literal first makes a typo in it throw here instead of showing up as a
        // refused load.
        std::ofstream(path, std::ios::binary) << json::parse(kProject).dump(4);
        program = std::make_unique<Program>(app_data);
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        page.Send({{"type", "projectLoad"}, {"requestId", "p1"}, {"filepath", path}});
        // A refused load ends the wait too, so it fails at the check below without waiting for a
        // message that will not come.
        const json loaded = page.WaitFor([](const json& m) {
            return m.value("type", "") == "projectLoaded" ||
                   (m.value("type", "") == "ack" && m.value("op", "") == "projectLoad" &&
                    !m.value("ok", true));
        });
        ASSERT_EQ(loaded.value("type", ""), "projectLoaded") << page.Seen();
    }

    // Sends one request and returns the next waveform message, whatever id it carries. The reply
    // is matched by type alone, so a second request must not go out before the first is answered.
    json Waveform(json request) {
        static int sent = 0;
        request["type"] = "requestRmTakeWaveform";
        request["requestId"] = "w" + std::to_string(++sent);
        page.Send(request);
        return page.WaitFor([](const json& m) { return m.value("type", "") == "rmTakeWaveform"; });
    }

    // Declared first because folder is initialised from it; members are destroyed in reverse, so
    // the page and the program go before it does.
    TempAppData app_data;
    const std::filesystem::path folder = app_data.base() / "projects";
    std::unique_ptr<Program> program;
    PageClient page;
};

TEST_F(TakeWaveformEndToEnd, TheTakeListsItsPeaksAndRefusalsComeAsOneMessage) {
    page.Send({{"type", "requestRmTakes"}, {"trackId", "t1"}, {"requestId", "k1"}});
    const json list = page.WaitFor([](const json& m) { return m.value("type", "") == "rmTakesList"; });
    ASSERT_TRUE(list.is_object()) << page.Seen();
    ASSERT_EQ(list["takes"].size(), 1u) << list;
    const int take = list["takes"][0].value("clipId", -1);
    EXPECT_EQ(take, 5) << list;

    const json whole = Waveform({{"trackId", "t1"}, {"clipId", take}, {"maxPoints", 10}});
    ASSERT_TRUE(whole.is_object()) << page.Seen();
    EXPECT_FALSE(whole.contains("error")) << whole;
    EXPECT_EQ(whole["trackId"], "t1");
    EXPECT_EQ(whole["clipId"], take);
    // The 10 points asked for are raised to the lower limit of 256.
    EXPECT_EQ(whole["maxPoints"], 256);
    EXPECT_EQ(whole["channels"], 2);
    EXPECT_EQ(whole["totalFrames"], kTakeFrames);
    EXPECT_EQ(whole["codec"], "WAV");
    EXPECT_EQ(whole["sourceFileName"], "5_qv_1_0");
    // With no endFrame in the request, the range runs to the end of the take.
    EXPECT_EQ(whole["rangeEndFrame"], kTakeFrames);
    // Each point is a minimum followed by a maximum, so 256 points give 512 values per channel.
    ASSERT_EQ(whole["peaksL"].size(), 512u);
    EXPECT_EQ(whole["peaksR"].size(), 512u);
    // A full-scale-ish tone: every bucket of 86 frames spans a good part of a 440 Hz period.
    EXPECT_LT(whole["peaksL"][0].get<double>(), 0.0);
    EXPECT_GT(whole["peaksL"][1].get<double>(), 0.1);

    // The end frame is exclusive: 100 to 103 is three frames. With fewer frames than points, each
    // frame gets its own pair, hence 6 values.
    const json part = Waveform({{"trackId", "t1"}, {"clipId", take}, {"startFrame", 100}, {"endFrame", 103}});
    EXPECT_EQ(part["peaksL"].size(), 6u) << part;
    EXPECT_EQ(Waveform({{"trackId", "t1"}, {"clipId", take}, {"maxPoints", 100000}})["maxPoints"], 8192);

    // In order: no clip id, an id of the wrong type, a clip that is no take, a take asked for
    // through another track, and a start past the last of the 22050 frames.
    struct Case {
        json request;
        const char* error;
    } cases[] = {
        {{{"trackId", "t1"}}, "invalidPayload"},
        {{{"trackId", "t1"}, {"clipId", "five"}}, "invalidPayload"},
        {{{"trackId", "t1"}, {"clipId", 6}}, "rmTakeNotAvailable"},
        {{{"trackId", "t2"}, {"clipId", take}}, "rmTakeNotAvailable"},
        {{{"trackId", "t1"}, {"clipId", take}, {"startFrame", 99999}}, "emptyRange"},
    };
    for (const Case& c : cases) {
        const json reply = Waveform(c.request);
        ASSERT_TRUE(reply.is_object()) << c.request << page.Seen();
        EXPECT_EQ(reply.value("error", ""), c.error) << c.request << reply;
        EXPECT_TRUE(reply["peaksL"].empty()) << reply;
        // A refusal still fills in the codec, so it alone does not show that peaks came.
        EXPECT_EQ(reply["codec"], "WAV");
    }
}

}  // namespace
