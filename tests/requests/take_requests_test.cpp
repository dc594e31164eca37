// Take requests: "requestRmTakeWaveform" with a take's peaks over the range asked for, the point
// limits and the one "rmTakeWaveform" message every refusal is answered with; "clearTrackRmCaptureIssue"
// with the commands it queues and its refusals.
#include <gtest/gtest.h>

#include "../web_bridge/session_test_fixture.h"
#include "audio/audio_server.h"
#include "foundation/ui_command_track_payloads.h"
#include "requests/clips/take_pool_requests.h"
#include "tracks/audio_clip.h"
#include "tracks/track.h"

using nlohmann::json;

namespace {

// Take requests find their song through the audio server, so this fixture publishes its song there
// in addition to the base setup.
class TakeRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(2, 1);  // tracks 10 and 11, "t1" and "t2"
        // The deleter does nothing because the fixture keeps ownership of the song. The server's
        // pointer therefore does not keep it alive.
        AudioServer::instance()->setSong(std::shared_ptr<Song>(song.get(), [](Song*) {}));
    }
    void TearDown() override {
        // Withdrawn before the base teardown, so that the server is not left pointing at a song
        // that the fixture may release.
        AudioServer::instance()->setSong(nullptr);
        SessionFixture::TearDown();
    }
    // A take of track 10 whose first channel is the frame index and whose second is its negative.
    int32_t AddTake(int32_t channels, int32_t frames, int track = 0) {
        // Samples are interleaved: in a stereo take, frame 3 occupies indexes 6 and 7 and holds 3
        // and -3. Any peak can thus be traced back to its frame.
        std::vector<float> samples(static_cast<size_t>(channels) * static_cast<size_t>(frames));
        for (int32_t f = 0; f < frames; ++f) {
            samples[static_cast<size_t>(channels * f)] = static_cast<float>(f);
            if (channels > 1) samples[static_cast<size_t>(channels * f + 1)] = -static_cast<float>(f);
        }
        AudioClip* clip =
            song->create_audio_clip_from_buffer(std::move(samples), channels, frames, 48000, -1);
        clip->set_file_path("/tmp/takes/t1_take_7.wav");
        // The clip is now both in the song's pool and in the track's take list. A waveform request
        // needs both, and the refusal test breaks each link separately.
        song->tracks[static_cast<size_t>(track)]->rm_take_clip_ids.push_back(clip->id);
        return clip->id;
    }
    json Ask(json request) {
        view.messages.clear();
        ExecuteRequestRmTakeWaveformRequest(&view, request);
        EXPECT_EQ(view.messages.size(), 1u) << request;
        return view.messages.empty() ? json() : view.messages.back();
    }
};

// Each bucket gives two values, its minimum and then its maximum. A maxPoints of 10 is raised to
// 256, so each channel has 512 values. Index 511 is the last bucket's maximum, 999 on the left,
// and index 510 its minimum, -999 on the right.
TEST_F(TakeRequestsTest, PeaksCoverTheRangeAskedForWithinThePointLimits) {
    const int32_t stereo = AddTake(2, 1000);
    json whole = Ask({{"trackId", "t1"}, {"clipId", stereo}, {"maxPoints", 10}});
    EXPECT_EQ(whole["type"], "rmTakeWaveform");
    EXPECT_FALSE(whole.contains("error")) << whole;
    EXPECT_EQ(whole["maxPoints"], 256);
    EXPECT_EQ(whole["totalFrames"], 1000);
    EXPECT_EQ(whole["channels"], 2);
    EXPECT_EQ(whole["sampleRate"], 48000.0);
    EXPECT_EQ(whole["codec"], "WAV");
    // The overall level is reported as 1.0 although the samples reach 999; the peak lists keep the
    // raw values.
    EXPECT_EQ(whole["clipPeakAbs"], 1.0);
    EXPECT_EQ(whole["sourceFileName"], "t1_take_7") << "a take's file name carries no extension";
    EXPECT_EQ(whole["rangeEndFrame"], 1000);
    ASSERT_EQ(whole["peaksL"].size(), 512u);
    ASSERT_EQ(whole["peaksR"].size(), 512u);
    EXPECT_EQ(whole["peaksL"][511], 999.0);
    EXPECT_EQ(whole["peaksR"][510], -999.0);

    // The end frame is exclusive: 10 to 13 covers three frames. With fewer frames than points each
    // frame is its own bucket, so minimum and maximum are equal.
    json few = Ask({{"trackId", "t1"}, {"clipId", stereo}, {"startFrame", 10}, {"endFrame", 13}});
    EXPECT_EQ(few["peaksL"], json({10.0, 10.0, 11.0, 11.0, 12.0, 12.0})) << few;
    EXPECT_EQ(Ask({{"trackId", "t1"}, {"clipId", stereo}, {"maxPoints", 100000}})["maxPoints"], 8192);
    // The end is cut to 1000, which leaves ten frames from 990 and so twenty values.
    json beyond_end = Ask({{"trackId", "t1"}, {"clipId", stereo}, {"startFrame", 990}, {"endFrame", 5000}});
    EXPECT_EQ(beyond_end["rangeEndFrame"], 1000) << "an end beyond the take means its end";
    EXPECT_EQ(beyond_end["peaksL"].size(), 20u);

    const int32_t mono = AddTake(1, 100);
    json one = Ask({{"trackId", "t1"}, {"clipId", mono}});
    EXPECT_EQ(one["peaksL"].size(), 200u) << "100 frames give 100 buckets of one frame";
    EXPECT_FALSE(one.contains("peaksR"));
    // A request must not leave the clip counted as in use once its answer has been sent.
    EXPECT_EQ(song->audio_clip_pool.front()->use_counter.load(), 0);
}

// The track reference must be text and the clip id a number. One clip belongs to another track's
// list, one is in the pool but in no list, and 4242 is in the list but not in the pool; only the
// last gets past the ownership check and fails on the clip itself.
TEST_F(TakeRequestsTest, EveryRefusalIsOneMessageWithEmptyPeaks) {
    const int32_t take = AddTake(2, 1000);
    const int32_t other = AddTake(1, 50, 1);  // a take of track 11 only
    AudioClip* loose = song->create_audio_clip_from_buffer(std::vector<float>(10), 1, 10, 48000, -1);
    song->tracks[0]->rm_take_clip_ids.push_back(4242);  // names no pool clip
    struct Case {
        json request;
        const char* error;
    } cases[] = {
        {{{"trackId", "t1"}}, "invalidPayload"},
        {{{"clipId", take}}, "invalidPayload"},
        {{{"trackId", 5}, {"clipId", take}}, "invalidPayload"},
        {{{"trackId", "t1"}, {"clipId", "7"}}, "invalidPayload"},
        {{{"trackId", "t1"}, {"clipId", take}, {"maxPoints", "many"}}, "invalidPayload"},
        {{{"trackId", "t9"}, {"clipId", take}}, "invalidPayload"},
        {{{"trackId", "t1"}, {"clipId", other}}, "rmTakeNotAvailable"},
        {{{"trackId", "t1"}, {"clipId", loose->id}}, "rmTakeNotAvailable"},
        {{{"trackId", "t1"}, {"clipId", 4242}}, "audioClipNotAvailable"},
        {{{"trackId", "t1"}, {"clipId", take}, {"startFrame", 5000}}, "emptyRange"},
    };
    for (const Case& c : cases) {
        json reply = Ask(c.request);
        EXPECT_EQ(reply.value("error", ""), c.error) << c.request << reply;
        EXPECT_EQ(reply["type"], "rmTakeWaveform");
        EXPECT_EQ(reply["codec"], "WAV");
        EXPECT_TRUE(reply["peaksL"].empty()) << reply;
    }
    // A start beyond the take is moved to its end, so both range fields read 1000 and no frame is
    // left.
    json beyond = Ask({{"trackId", "t1"}, {"clipId", take}, {"startFrame", 5000}});
    EXPECT_EQ(beyond["rangeStartFrame"], 1000);
    EXPECT_EQ(beyond["rangeEndFrame"], 1000);
    // With no clip to describe, the reply falls back to one channel and zero frames and omits the
    // file name.
    json missing = Ask({{"trackId", "t1"}, {"clipId", 4242}});
    EXPECT_EQ(missing["channels"], 1);
    EXPECT_EQ(missing["totalFrames"], 0);
    EXPECT_FALSE(missing.contains("sourceFileName"));

    // The same request finds no song once the server has none, even though the fixture's song
    // still exists.
    AudioServer::instance()->setSong(nullptr);
    EXPECT_EQ(Ask({{"trackId", "t1"}, {"clipId", take}}).value("error", ""), "songNotAvailable");
}

TEST_F(TakeRequestsTest, ClearingACaptureIssueQueuesTheClearAndTheTrackState) {
    view.messages.clear();
    ExecuteClearTrackRmCaptureIssueRequest(&view, {{"trackId", "t2"}});
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0]["op"], "clearTrackRmCaptureIssue");
    EXPECT_EQ(view.messages[0]["ok"], true) << view.messages[0];
    EXPECT_EQ(view.messages[0]["trackId"], "t2");
    const std::vector<UiCommand> cmds = DrainCommands();
    // The clear comes before the request for the track's state, so that the state is built after
    // the issue is gone.
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{71, 57}));
    EXPECT_EQ(cmds[0].get_if<71>()->trackId, 11);

    // A text that names no track is an invalid id, while a number is taken as an id and then not
    // found. The reply echoes the reference as sent, or "" when there was none.
    struct Case {
        json request;
        const char* error;
        json track_ref;
    } cases[] = {
        {json::object(), "invalidTrackId", ""},
        {{{"trackId", "t9"}}, "invalidTrackId", "t9"},
        {{{"trackId", 99}}, "trackNotFound", 99},
    };
    for (const Case& c : cases) {
        view.messages.clear();
        ExecuteClearTrackRmCaptureIssueRequest(&view, c.request);
        ASSERT_EQ(view.messages.size(), 1u) << c.request;
        EXPECT_EQ(view.messages[0].value("error", ""), c.error) << c.request << view.messages[0];
        EXPECT_EQ(view.messages[0]["trackId"], c.track_ref) << view.messages[0];
    }
    EXPECT_TRUE(DrainCommands().empty()) << "a refused clear queues nothing";

    // The song and track are valid here, so only the lack of room in the ring can cause the
    // refusal.
    FillCommandRing();
    view.messages.clear();
    ExecuteClearTrackRmCaptureIssueRequest(&view, {{"trackId", 10}});
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].value("error", ""), "queueUnavailableOrFull");
    EXPECT_TRUE(view.messages[0].contains("uiBus"));
    DrainCommands();

    // This request takes its song from the UI runtime context: the audio server still holds one
    // here, yet the reply is that no song is available.
    ClearUiRuntimeContext();
    view.messages.clear();
    ExecuteClearTrackRmCaptureIssueRequest(&view, {{"trackId", 10}});
    EXPECT_EQ(view.messages.at(0).value("error", ""), "songNotAvailable");
}

}  // namespace
