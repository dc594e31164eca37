// Layer requests: the targets and error replies of "layer:setParam", the clamps and command kinds of
// every parameter, the replies that the core's acknowledgement replaces; the peaks, range and point
// limits of "requestLayerWaveform"; the beat and frame conversion of the MIDI clip requests and the
// preview note.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../web_bridge/session_test_fixture.h"
#include "audio/audio_server.h"
#include "requests/layers/layer_param_requests.h"
#include "requests/layers/layer_waveform_requests.h"
#include "requests/layers/midi_clip_requests.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "web_bridge/replies.h"

using nlohmann::json;

namespace {

// Track 10 ("t1") stays an audio track and track 11 ("t2") becomes a MIDI track, so a request
// picks the kind of layer by its track id. Layers are added by each test.
class LayerRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(2, 2);  // tracks 10 and 11
        song->tracks[1]->set_content_type(kTrackMidi);
    }
    void TearDown() override {
        // The request id is global and would show up in the replies of the next test, so it is
        // cleared even when a test stopped halfway.
        ClearCurrentHostBridgeRequestId();
        SessionFixture::TearDown();
    }
    // A used layer on a stereo clip of `frames` frames whose left channel is the frame index and whose
    // right channel is its negative.
    Layer* AddAudioLayer(int row, int32_t frames, const char* path = "/tmp/loops/Beat.FLAC") {
        // Samples are interleaved: frame f has its left value at 2f and its right value at 2f + 1.
        // As each value tells its frame, a wrong range or a swapped channel shows in the peaks.
        std::vector<float> samples(2 * static_cast<size_t>(frames));
        for (int32_t f = 0; f < frames; ++f) {
            samples[2 * static_cast<size_t>(f)] = static_cast<float>(f);
            samples[2 * static_cast<size_t>(f) + 1] = -static_cast<float>(f);
        }
        AudioClip* clip = song->create_audio_clip_from_buffer(std::move(samples), 2, frames, 44100, -1);
        clip->set_file_path(path);
        Layer* layer = song->tracks[0]->scenes[static_cast<size_t>(row)]->add_layer();
        layer->clip = clip;
        // The end point is the index of the last frame, not the count: 999 for 1000 frames.
        layer->set_end_point(static_cast<float>(frames - 1));
        return layer;
    }
    // Event offsets and the length are in frames. An empty list still gives a layer with a MIDI
    // clip, which is enough to make it count as one without audio.
    Layer* AddMidiLayer(int row, std::vector<MidiEvent> events, int32_t length) {
        Layer* layer = song->tracks[1]->scenes[static_cast<size_t>(row)]->add_layer();
        layer->midiClip = new MidiClip();
        layer->midiClip->set_notes(std::move(events), length);
        return layer;
    }
    // Fits handlers that send exactly one message. Tests that expect none or two call the handler
    // themselves.
    json Run(void (*handler)(WebView*, const json&), const json& request) {
        view.messages.clear();
        handler(&view, request);
        EXPECT_EQ(view.messages.size(), 1u) << request;
        return view.messages.empty() ? json() : view.messages.back();
    }
    static json SetParam(const char* param, json value, const char* layer = "Layer_0") {
        return json{
            {"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", layer}, {"param", param}, {"value", value}};
    }
};

TEST_F(LayerRequestsTest, SetParamConvertsEachValueIntoItsCommand) {
    AddAudioLayer(0, 1000);
    // The queued numbers are what the command must hold after conversion. queued2 matters just for
    // the view state, which carries two values; the other rows expect 0 there.
    struct Case {
        const char* param;
        json value;
        int kind;
        double queued;
        double queued2 = 0.0;
    };
    // Pan goes from -1..1 to 0..1, so 0 becomes 0.5. Out-of-range numbers are clamped: volume 3 to
    // 2, gain 20 to 18, tempo 0 to 1 and 2000 to 999. Tuning keeps two decimals, 1.234 becoming
    // 1.23. The text "0.5" is not read as a number and queues 1.0. For mute the integer 1 is true
    // but 1.0 is not, while startPoint -5 and startMode 7 pass unchanged. A view state without a
    // centre gets 0.5, and a centre of 40 is cut to 16.
    const Case cases[] = {
        {"volume", 3, 189, 2.0},
        {"volume", "0.5", 189, 1.0},
        {"gain", -1, 191, 0.0},
        {"gain", 20, 191, 18.0},
        {"pan", -1, 190, 0.0},
        {"pan", 0, 190, 0.5},
        {"pan", 1, 190, 1.0},
        {"fadeIn", 100.5, 210, 100.0},
        {"fadeOut", 50000, 211, 44100.0},
        {"tuneSemitones", 1.234, 193, 1.23},
        {"tuneSemitones", 30, 193, 24.0},
        {"speed", 0, 207, 1.0},
        {"playbackBpm", 2000, 207, 999.0},
        {"bars", 0.1, 208, 1.0},  // an audio layer: at least one bar
        {"originalBars", 5000, 209, 1024.0},
        {"mute", 1, 203, 1.0},
        {"mute", 1.0, 203, 0.0},
        {"solo", true, 204, 1.0},
        {"reverseSyncMode", 1.0, 206, 1.0},
        {"startPoint", -5, 212, -5.0},
        {"startMode", 7, 215, 7.0},
        {"playMode", true, 197, 1.0},
        {"midiTailOverlapMode", 3, 196, 3.0},
        {"waveformViewState", json{{"zoomX", 500}}, 199, 128.0, 0.5},
        {"waveformViewState", json{{"zoomX", 2}, {"viewCenter", 40}}, 199, 2.0, 16.0},
    };
    for (const Case& c : cases) {
        json reply = Run(ExecuteLayerSetParamRequest, SetParam(c.param, c.value));
        EXPECT_EQ(reply["ok"], true) << c.param << " " << reply;
        EXPECT_EQ(reply["param"], c.param);
        EXPECT_EQ(reply["publishPending"], true);
        // Draining per row both fetches the command and leaves the ring empty, so the count of one
        // holds for the next row as well.
        auto cmds = DrainCommands();
        ASSERT_EQ(cmds.size(), 1u) << c.param;
        EXPECT_EQ(cmds[0].kind(), c.kind) << c.param;
        const ui_cmd::LayerParamPayload* p = nullptr;
        // get_if takes the kind as a template argument, so a kind known only at run time needs one
        // case for each value. A new row with another kind also needs its QV_CASE line; without it
        // p stays null and the ASSERT below stops the test.
        switch (c.kind) {
#define QV_CASE(K)               \
    case K:                      \
        p = cmds[0].get_if<K>(); \
        break;
            QV_CASE(189)
            QV_CASE(190)
            QV_CASE(191)
            QV_CASE(193)
            QV_CASE(196)
            QV_CASE(197)
            QV_CASE(199)
            QV_CASE(203)
            QV_CASE(204)
            QV_CASE(206)
            QV_CASE(207)
            QV_CASE(208)
            QV_CASE(209)
            QV_CASE(210)
            QV_CASE(211)
            QV_CASE(212)
            QV_CASE(215)
#undef QV_CASE
            default:
                break;
        }
        ASSERT_NE(p, nullptr) << c.param;
        EXPECT_NEAR(p->value, c.queued, 1e-6) << c.param << " " << c.value;
        EXPECT_NEAR(p->value2, c.queued2, 1e-6) << c.param;
        EXPECT_EQ(p->trackId, 10);
        // The command holds scene and layer as numbers: "sc1" is index 0 and "Layer_0" is 0.
        EXPECT_EQ(p->sceneId, 0);
        EXPECT_EQ(p->layerId, 0);
    }
}

TEST_F(LayerRequestsTest, BarsOfALayerWithoutAudioGoDownToAQuarter) {
    // The same 0.1 that an audio layer raises to one bar is raised just to 0.25 here. The request
    // also names the layer by a plain "0", which is accepted like "Layer_0".
    AddMidiLayer(0, {}, 1000);
    json reply =
        Run(ExecuteLayerSetParamRequest,
            json{{"trackId", "t2"}, {"sceneId", "sc1"}, {"layerId", "0"}, {"param", "bars"}, {"value", 0.1}});
    EXPECT_EQ(reply["ok"], true) << reply;
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_NE(cmds[0].get_if<208>(), nullptr);
    EXPECT_DOUBLE_EQ(cmds[0].get_if<208>()->value, 0.25);
}

TEST_F(LayerRequestsTest, SetParamErrorsComeBeforeAnythingIsQueued) {
    AddAudioLayer(0, 1000);
    struct Case {
        json request;
        const char* error;
    };
    // The target is checked before the parameter: layer "999" with "nonsense" reports the target.
    // Ids are stricter than in the launch requests, as the number 10 is refused for a track. Where
    // most numbers above are clamped, reverseSyncMode 2 is refused, and a view state must be an
    // object.
    const Case cases[] = {
        {json{{"trackId", "master"}, {"sceneId", "sc1"}, {"layerId", "0"}, {"param", "volume"}},
         "invalidLayerTarget"},
        {json{{"trackId", "t1"}, {"sceneId", "sc0"}, {"layerId", "0"}, {"param", "volume"}},
         "invalidLayerTarget"},
        {json{{"trackId", "t1"}, {"sceneId", "s1"}, {"layerId", "0"}, {"param", "volume"}},
         "invalidLayerTarget"},
        {json{{"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", "-3"}, {"param", "volume"}},
         "invalidLayerTarget"},
        {json{{"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", "999"}, {"param", "nonsense"}},
         "invalidLayerTarget"},
        {json{{"trackId", "t1"}, {"sceneId", 1}, {"layerId", "0"}, {"param", "volume"}},
         "invalidLayerTarget"},
        {json{{"trackId", 10}, {"sceneId", "sc1"}, {"layerId", "0"}, {"param", "volume"}},
         "invalidLayerTarget"},
        {SetParam("nonsense", 1), "unknownParam"},
        {SetParam("", 1), "unknownParam"},
        {SetParam("reverseSyncMode", 2), "invalidLayerParam"},
        {SetParam("reverseSyncMode", nullptr), "invalidLayerParam"},
        {SetParam("waveformViewState", 3), "invalidLayerParam"},
    };
    for (const Case& c : cases) {
        json reply = Run(ExecuteLayerSetParamRequest, c.request);
        EXPECT_EQ(reply["ok"], false) << c.request;
        EXPECT_EQ(reply["error"], c.error) << c.request;
        EXPECT_EQ(reply["trackId"], c.request["trackId"]);
        EXPECT_TRUE(DrainCommands().empty()) << c.request;
    }
    // This request is valid, so it gets as far as the queue and fails there, the last step that
    // can refuse it.
    FillCommandRing();
    json full = Run(ExecuteLayerSetParamRequest, SetParam("volume", 1));
    EXPECT_EQ(full["error"], "queueUnavailableOrFull");
    EXPECT_TRUE(full.contains("uiBus"));
}

TEST_F(LayerRequestsTest, ConfirmedParametersWithAnIdAreAnsweredByTheCoreOnly) {
    AddAudioLayer(0, 1000);
    SetCurrentHostBridgeRequestId("r7");
    // Run would fail here because it expects one message, so the handler is called directly and
    // silence is the result to check.
    view.messages.clear();
    ExecuteLayerSetParamRequest(&view, SetParam("reverse", true));
    EXPECT_TRUE(view.messages.empty()) << "the core's acknowledgement answers";
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto* p = cmds[0].get_if<205>();
    ASSERT_NE(p, nullptr);
    // The command takes the page's id and the parameter name along, so the core has what it needs
    // to answer the waiting request.
    EXPECT_EQ(p->requestId, "r7");
    EXPECT_STREQ(p->param, "reverse");
    // A setting the core does not confirm is answered at once, with or without an id.
    json volume = Run(ExecuteLayerSetParamRequest, SetParam("volume", 1));
    EXPECT_EQ(volume["ok"], true);
    EXPECT_EQ(volume["_hostBridgeRequestId"], "r7");
    DrainCommands();
    ClearCurrentHostBridgeRequestId();
    json reverse = Run(ExecuteLayerSetParamRequest, SetParam("speed", 90));
    // Without an id nobody waits for the core, so the reply comes at once. The command names the
    // parameter "playbackBpm", although the page sent "speed".
    EXPECT_EQ(reverse["ok"], true);
    cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(cmds[0].get_if<207>()->requestId.empty());
    EXPECT_STREQ(cmds[0].get_if<207>()->param, "playbackBpm");
}

TEST_F(LayerRequestsTest, AStaleLayerIdNeverReachesTheLayerNowInItsSlot) {
    Layer* first = AddAudioLayer(0, 1000);   // id 0 in slot 0
    Layer* second = AddAudioLayer(0, 1000);  // id 1 in slot 1
    // The rest of the test relies on ids and slots starting out equal, so that is checked first.
    ASSERT_EQ(second->Id, 1);
    // Layer 0 is deleted and its slot taken by a new layer with id 2.
    song->tracks[0]->scenes[0]->discard_layer(first, false);
    // Marks the slot as used again and gives it a new id by hand, the state a reused slot would be
    // in.
    first->free = 0;
    first->Id = 2;
    // "0" was the id of the deleted layer and is also the number of the slot. Since the layer now
    // in that slot has id 2, falling back to the slot would change the wrong layer.
    json reply = Run(ExecuteLayerSetParamRequest, SetParam("volume", 1, "0"));
    EXPECT_EQ(reply["error"], "invalidLayerTarget") << reply;
    EXPECT_TRUE(DrainCommands().empty());
    // A layer without an id of its own is still named by its slot.
    first->Id = -1;
    reply = Run(ExecuteLayerSetParamRequest, SetParam("volume", 1, "0"));
    EXPECT_EQ(reply["ok"], true) << reply;
    // The same rule seen directly: 0 finds the layer by its slot while its id is -1, and finds
    // nothing once it has the id 2.
    EXPECT_EQ(song->tracks[0]->scenes[0]->find_layer_or_slot(0), first);
    first->Id = 2;
    EXPECT_EQ(song->tracks[0]->scenes[0]->find_layer_or_slot(0), nullptr);
}

TEST_F(LayerRequestsTest, WaveformPeaksCoverTheRangeAskedFor) {
    AddAudioLayer(0, 1000);
    // Keys in extra replace the defaults, which lets a call below ask for another layer.
    auto ask = [&](json extra) {
        json request{{"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", "Layer_0"}};
        request.update(extra);
        return Run(ExecuteRequestLayerWaveformRequest, request);
    };
    json whole = ask({{"maxPoints", 10}});
    EXPECT_EQ(whole["type"], "layerWaveform");
    EXPECT_FALSE(whole.contains("error")) << whole;
    // A request for 10 points is raised to 256, and 100000 is later lowered to 16384. Each point
    // is a minimum and a maximum, hence 512 values a channel.
    EXPECT_EQ(whole["maxPoints"], 256);
    EXPECT_EQ(whole["totalFrames"], 1000);
    EXPECT_EQ(whole["channels"], 2);
    EXPECT_EQ(whole["codec"], "FLAC");
    EXPECT_EQ(whole["sourceFileName"], "Beat.FLAC");
    EXPECT_EQ(whole["rangeEndFrame"], 1000);
    ASSERT_EQ(whole["peaksL"].size(), 512u);
    ASSERT_EQ(whole["peaksR"].size(), 512u);
    EXPECT_EQ(whole["peaksL"][0], 0.0);
    // The last value is the maximum of the last point, which is frame 999 on the left. The right
    // channel falls, so there the extreme is the minimum, one place earlier at 510.
    EXPECT_EQ(whole["peaksL"][511], 999.0);
    EXPECT_EQ(whole["peaksR"][510], -999.0);

    // The end is exclusive, so 10 to 13 covers three frames. That is fewer than the points
    // allowed, so each frame gets one point whose minimum and maximum are equal, and nothing is
    // padded.
    json few = ask({{"startFrame", 10}, {"endFrame", 13}});
    ASSERT_EQ(few["peaksL"].size(), 6u) << few;
    EXPECT_EQ(few["peaksL"], json({10.0, 10.0, 11.0, 11.0, 12.0, 12.0}));
    EXPECT_EQ(ask({{"maxPoints", 100000}})["maxPoints"], 16384);

    // A start beyond the clip is moved to its end, 1000. Start and end then meet and the range is
    // reported as empty.
    json beyond = ask({{"startFrame", 5000}});
    EXPECT_EQ(beyond["error"], "emptyRange");
    EXPECT_EQ(beyond["rangeStartFrame"], 1000);
    EXPECT_EQ(beyond["rangeEndFrame"], 1000);
    EXPECT_EQ(ask({{"layerId", "Layer_999"}})["error"], "invalidLayerTarget");
    // A pool slot never used is a layer without material.
    EXPECT_EQ(ask({{"layerId", "Layer_5"}})["error"], "audioClipNotAvailable");
    AddMidiLayer(0, {}, 100);
    json midi =
        Run(ExecuteRequestLayerWaveformRequest, {{"trackId", "t2"}, {"sceneId", "sc1"}, {"layerId", "0"}});
    EXPECT_EQ(midi["error"], "audioClipNotAvailable");
    // An error reply still has the peaks key, with an empty list.
    EXPECT_TRUE(midi["peaksL"].empty());
}

TEST_F(LayerRequestsTest, ClipPeaksComeInBucketsOfTheFramesBetweenTheirBounds) {
    AddAudioLayer(0, 1000);
    std::vector<float> left, right;
    const int32_t clip_id = song->audio_clip_pool.front()->id;
    // Bucket i runs from i * 10 / 4 to (i + 1) * 10 / 4 in whole numbers: the bounds are 0, 2, 5,
    // 7 and 10. The second bucket holds frames 2 to 4, which gives the pair 2, 4 in the expected
    // list.
    ASSERT_TRUE(ExtractClipPeaks(song.get(), clip_id, 2, 4, 0, 10, left, right));
    // Buckets of 2, 3, 2 and 3 frames.
    EXPECT_EQ(left, (std::vector<float>{0, 1, 2, 4, 5, 6, 7, 9}));
    EXPECT_FALSE(ExtractClipPeaks(song.get(), clip_id, 1, 4, 0, 10, left, right)) << "channel count differs";
    // A failed call empties the output, so a caller cannot take the peaks of an earlier call for
    // new ones.
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(ExtractClipPeaks(song.get(), clip_id + 7, 2, 4, 0, 10, left, right));
    // The clip must not stay counted as in use after the calls, whether they succeeded or failed.
    EXPECT_EQ(song->audio_clip_pool.front()->use_counter.load(), 0);
}

TEST_F(LayerRequestsTest, MidiClipGetReportsNotesInBeats) {
    // Takes the server's own sample rate, so the expected beats hold at whatever rate it runs.
    const double fpb = MidiClipFramesPerBeat(AudioServer::instance()->getSampleRate(), 120.0, 0.0, 0.0);
    // Cuts to a whole frame, which is why the beats read back are compared with a tolerance.
    auto f = [fpb](double beats) { return static_cast<uint32_t>(beats * fpb); };
    Layer* layer = AddMidiLayer(0,
                                {{0x90, 60, 100, f(0)},
                                 {0x90, 60, 90, f(1)},  // overlaps the first: pairs newest first
                                 {0x80, 60, 0, f(1.5)},
                                 {0x80, 60, 0, f(2)},
                                 {0x80, 61, 0, f(2)},  // no note-on: not reported
                                 {0xB1, 1, 64, f(3)},
                                 {0xB0, 7, 64, f(3)},    // another controller: not reported
                                 {0x92, 72, 80, f(3)}},  // never ends: runs to the clip end
                                f(4));
    // Must be the tempo used for the offsets above, or the reply would count the same frames as
    // other beats.
    layer->PlaybackBpm = 120.0;
    view.messages.clear();
    ExecuteMidiClipGetRequest(&view, {{"trackId", "t2"}, {"sceneId", "sc1"}, {"layerId", "Layer_0"}});
    // A successful get sends the data first and then the acknowledgement; its errors are a single
    // message, so Run serves for those below.
    ASSERT_EQ(view.messages.size(), 2u);
    const json data = view.messages[0];
    EXPECT_EQ(data["type"], "midiClipData");
    ASSERT_EQ(data["notes"].size(), 3u) << data;
    // Notes are listed in the order in which they end. The note-off at 1.5 closes the newer note,
    // started at 1 with velocity 90, so that one comes first with length 0.5. The note-off at 2
    // closes the one from beat 0, and the unended note runs from 3 to 4.
    EXPECT_EQ(data["notes"][0]["velocity"], 90);
    EXPECT_NEAR(data["notes"][0]["startBeat"].get<double>(), 1.0, 1e-3);
    EXPECT_NEAR(data["notes"][0]["lengthBeat"].get<double>(), 0.5, 1e-3);
    EXPECT_NEAR(data["notes"][1]["lengthBeat"].get<double>(), 2.0, 1e-3);
    // The channel is the low half of the status byte: 0x92 gives 2, and 0xB1 below gives 1.
    EXPECT_EQ(data["notes"][2]["channel"], 2);
    EXPECT_NEAR(data["notes"][2]["lengthBeat"].get<double>(), 1.0, 1e-3);
    ASSERT_EQ(data["cc1"].size(), 1u);
    EXPECT_EQ(data["cc1"][0]["channel"], 1);
    EXPECT_NEAR(data["clipLengthBeats"].get<double>(), 4.0, 1e-3);
    EXPECT_EQ(view.messages[1]["ok"], true);

    // "sc2" is a valid scene in which no layer was added, while "x" is not a scene id at all. The
    // two get different errors.
    json inactive = Run(ExecuteMidiClipGetRequest, {{"trackId", "t2"}, {"sceneId", "sc2"}, {"layerId", "0"}});
    EXPECT_EQ(inactive["error"], "layer inactive");
    json ids = Run(ExecuteMidiClipGetRequest, {{"trackId", "t2"}, {"sceneId", "x"}, {"layerId", "0"}});
    EXPECT_EQ(ids["error"], "invalid ids");
}

TEST_F(LayerRequestsTest, EditedNotesBecomeSortedEventsInsideTheClip) {
    // 44.1 kHz at 120 BPM: 22,050 frames a beat.
    const double fpb = MidiClipFramesPerBeat(44100.0, 120.0, 0.0, 0.0);
    ASSERT_DOUBLE_EQ(fpb, 22050.0);
    const double inf = std::numeric_limits<double>::infinity();
    // The first three notes are kept and the other six entries are dropped: a pitch above 127, a
    // velocity of 0, a start too large for a frame offset, an endless length, a pitch given as
    // text and an entry that is no object. Of the controller values, 70 stays and 200 is dropped.
    const json notes = json::array({
        {{"pitch", 60}, {"startBeat", 0}, {"lengthBeat", 0.0001}},
        {{"pitch", 61}, {"startBeat", 0}, {"lengthBeat", 0.00001}},
        {{"pitch", 62}, {"startBeat", -2}, {"lengthBeat", 1}},
        {{"pitch", 128}, {"startBeat", 0}},
        {{"pitch", 63}, {"velocity", 0}},
        {{"pitch", 64}, {"startBeat", 1e300}},
        {{"pitch", 65}, {"startBeat", 0}, {"lengthBeat", inf}},
        {{"pitch", "66"}},
        3,
    });
    const json cc1 = json::array({{{"value", 70}, {"beat", 2}}, {{"value", 200}}});
    DroppedPageEntry dropped;
    std::vector<MidiEvent> events = MidiEventsFromPageNotes(notes, cc1, fpb, &dropped);
    // Three notes give an on and an off each, and one controller value makes seven. They stand in
    // the order of the entries, so 2n + 1 is the end of note n and the controller is last.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_STREQ(dropped.list, "notes");
    EXPECT_EQ(dropped.index, 3u) << "the first entry dropped is named";
    // 0.0001 beats are 2.205 frames, rounded to 2. The next note's 0.00001 beats are 0.22 frames,
    // which would round to 0 and end the note where it starts.
    EXPECT_EQ(events[1].sampleOffset, 2u);
    EXPECT_EQ(events[3].sampleOffset, 1u) << "a note rounded onto its start keeps one frame";
    EXPECT_EQ(events[4].sampleOffset, 0u) << "a negative start moves to 0 and keeps its length";
    EXPECT_EQ(events[5].sampleOffset, 22050u);
    EXPECT_EQ(events[6].status, 0xB0);
    EXPECT_EQ(events[6].sampleOffset, 44100u);

    Layer* layer = AddMidiLayer(0, {}, 0);
    // One bar of four beats, so a note from beat 6 to 7 lies wholly outside it and the clip has to
    // grow.
    layer->OriginalBars = 1.0;
    layer->PlaybackBpm = 120.0;
    json reply = Run(ExecuteMidiClipSetNotesRequest,
                     {{"trackId", "t2"},
                      {"sceneId", "sc1"},
                      {"layerId", "Layer_0"},
                      {"notes", {{{"pitch", 60}, {"startBeat", 6}, {"lengthBeat", 1}}}}});
    EXPECT_EQ(reply["ok"], true) << reply;
    // The reply gives the layer's plain id, whichever form the request used.
    EXPECT_EQ(reply["layerResolvedId"], "0");
    EXPECT_EQ(reply["events"], 2);
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto* p = cmds[0].get_if<202>();
    ASSERT_NE(p, nullptr);
    const double beat = MidiClipFramesPerBeat(AudioServer::instance()->getSampleRate(), 120.0, 0.0, 0.0);
    const auto bar = static_cast<uint32_t>(std::round(beat * 4.0));
    // The note ends beyond the bar: the clip grows to one frame past it.
    EXPECT_EQ(p->lengthSamples, static_cast<uint32_t>(7 * beat + 0.5) + 1);
    EXPECT_GT(p->lengthSamples, bar);
    EXPECT_EQ(p->songStopped, 1);
    ASSERT_EQ(p->events.size(), 2u);
    EXPECT_EQ(p->events[0].status, 0x90);

    // One entry the clip cannot hold refuses the edit, which would otherwise replace the notes.
    json refused = Run(ExecuteMidiClipSetNotesRequest,
                       {{"trackId", "t2"},
                        {"sceneId", "sc1"},
                        {"layerId", "0"},
                        {"notes", {{{"pitch", 60}}}},
                        {"cc1", {{{"value", 64}}, {{"value", 300}}}}});
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_EQ(refused["error"], "invalidValue");
    // The refusal names the list and the position in it: 300 is above 127 and is the second cc1
    // entry. The note with nothing but a pitch is not the one refused.
    EXPECT_EQ(refused["field"], "cc1");
    EXPECT_EQ(refused["index"], 1);
    EXPECT_TRUE(DrainCommands().empty());
    EXPECT_EQ(Run(ExecuteMidiClipSetNotesRequest,
                  {{"trackId", "t2"}, {"sceneId", "sc1"}, {"layerId", "0"}, {"notes", 3}})["error"],
              "notes not array");
    EXPECT_EQ(Run(ExecuteMidiClipSetNotesRequest,
                  {{"trackId", "t2"}, {"sceneId", "sc1"}, {"layerId", "0"}, {"cc1", "x"}})["error"],
              "cc1 not array");
    AddAudioLayer(1, 100);
    EXPECT_EQ(Run(ExecuteMidiClipSetNotesRequest,
                  {{"trackId", "t1"}, {"sceneId", "sc2"}, {"layerId", "0"}})["error"],
              "audio layer");
    // Track 10 is recording but the edit is for track 11, so recording on one track blocks note
    // edits on another.
    song->tracks[0]->recording = true;
    EXPECT_EQ(Run(ExecuteMidiClipSetNotesRequest,
                  {{"trackId", "t2"}, {"sceneId", "sc1"}, {"layerId", "0"}})["error"],
              "recording");
    EXPECT_TRUE(DrainCommands().empty());
}

TEST_F(LayerRequestsTest, PreviewNotesAreQueuedForKnownTracks) {
    // The request leaves out velocity and noteOn, so the command shows their defaults, 100 and 1.
    json reply = Run(ExecuteMidiPreviewNoteRequest, {{"trackId", "t2"}, {"pitch", 60}, {"channel", 20}});
    EXPECT_EQ(reply["ok"], true) << reply;
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto* p = cmds[0].get_if<224>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->trackId, 11);
    EXPECT_EQ(p->channel, 20) << "masked by the core";
    EXPECT_EQ(p->velocity, 100);
    EXPECT_EQ(p->noteOn, 1);
    // "t9" fails while the id is read, so it counts as a bad payload like pitch 128. "99" is a
    // valid id and fails only when the track is looked up.
    EXPECT_EQ(Run(ExecuteMidiPreviewNoteRequest, {{"trackId", "t2"}, {"pitch", 128}})["error"],
              "invalid payload");
    EXPECT_EQ(Run(ExecuteMidiPreviewNoteRequest, {{"trackId", "t9"}, {"pitch", 1}})["error"],
              "invalid payload");
    EXPECT_EQ(Run(ExecuteMidiPreviewNoteRequest, {{"trackId", "99"}, {"pitch", 1}})["error"],
              "track not found");
    // Text for noteOn is refused instead of being replaced by the default that applies when the
    // key is missing.
    EXPECT_EQ(
        Run(ExecuteMidiPreviewNoteRequest, {{"trackId", "t2"}, {"pitch", 1}, {"noteOn", "yes"}})["error"],
        "invalid payload");
}

}  // namespace
