// Track strip requests: replies, error codes and echoed fields, the commands they queue with their
// clamps, the refusals of values that are not numbers the track can take, and the order of an
// exclusive arm.
#include "requests/session/track_mixer_requests.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>

#include "../audio/fake_midi_ports.h"
#include "../web_bridge/session_test_fixture.h"
#include "audio/audio_server.h"
#include "foundation/preferences_snapshot.h"

using nlohmann::json;

namespace {

// Each test sends requests through Run and then empties the command ring through Queued or
// DrainCommands. The order matters: a command left in the ring would be counted against the next
// request. Nothing here applies the commands, so the song keeps the state a test gave it by hand,
// however many requests were accepted.
class TrackMixerRequestsTest : public SessionFixture {
protected:
    // The base fixture comes first because the song is built on it. Preferences are published
    // through a free function rather than held by the fixture, so they are set to defaults before
    // each test; the arm test publishes its own and leaves them in place.
    void SetUp() override {
        SessionFixture::SetUp();
        PublishPreferencesSnapshot(SongSettings{});
        MakeSong(2, 3);  // ids 10 and 11
        // A device of 8 inputs and 8 outputs: the channel requests are checked against it.
        AudioServer::instance()->init(44100, 64, 8, 8);
    }
    // Clearing the messages first lets the count prove that this request sent exactly one reply.
    // The sequence number, the type and the op are taken out so that a test can compare the rest
    // of the reply as a whole.
    json Run(void (*handler)(WebView*, const json&), json request) {
        view.messages.clear();
        handler(&view, request);
        EXPECT_EQ(view.messages.size(), 1u) << request;
        json m = view.messages.empty() ? json() : view.messages.back();
        m.erase("uiStateSeq");
        m.erase("type");
        m.erase("op");
        return m;
    }
    // The commands queued, checked to end with the track's state publication.
    std::vector<UiCommand> Queued(int32_t track_id) {
        // Draining also leaves the ring empty for the next request. An accepted track edit is
        // expected to be exactly two commands, the edit at index 0 and then the publication (kind
        // 57), so callers read their payload from the first one.
        auto cmds = DrainCommands();
        EXPECT_EQ(cmds.size(), 2u);
        if (cmds.size() == 2) {
            // get_if gives null for a command of another kind, so a wrong kind and a wrong track
            // fail as two separate checks.
            const auto* publish = cmds[1].get_if<57>();
            EXPECT_NE(publish, nullptr);
            if (publish != nullptr) EXPECT_EQ(publish->trackId, track_id);
        }
        return cmds;
    }
};

// Runs the level handlers through one table. Each row checks three things that can differ: the
// number sent, the float queued and the number answered. Pan shows it best: -1..1 is queued as
// 0..1, so 0 becomes 0.5, but the reply stays in the units of the request.
TEST_F(TrackMixerRequestsTest, LevelValuesAreClampedQueuedAndEchoed) {
    // The handler is a plain function pointer, so setters with different fields can share a table.
    // The echoed value is JSON because it is compared with the reply, while the queued one is
    // compared with the payload.
    struct Case {
        void (*handler)(WebView*, const json&);
        json request;
        int kind;
        float queued;
        json echoed;
    };
    // Volume has no ceiling at 1: 2.5 passes unchanged. 1e30 still fits a float, so it is clamped
    // to kMaxTrackLevel and not refused. Pan is clamped before it is mapped: 7 becomes 1 and is
    // queued as 1.0, -3.5 becomes -1 and is queued as 0.0. An EQ request without a value is taken
    // as 0.5. The gain of 0.8 is answered as the float nearest to it, hence 0.8f in the echoed
    // column.
    const Case cases[] = {
        {ExecuteSetTrackVolumeRequest, {{"trackId", 10}, {"value", -0.5}}, 88, 0.0f, 0.0},
        {ExecuteSetTrackVolumeRequest, {{"trackId", 10}, {"value", 2.5}}, 88, 2.5f, 2.5},
        {ExecuteSetTrackVolumeRequest,
         {{"trackId", 10}, {"value", 1e30}},
         88,
         kMaxTrackLevel,
         kMaxTrackLevel},
        {ExecuteSetTrackGainRequest, {{"trackIndex", 1}, {"value", 0.8}}, 90, 0.8f, 0.8f},
        {ExecuteSetTrackPanRequest, {{"trackId", 10}, {"value", -1}}, 91, 0.0f, -1},
        {ExecuteSetTrackPanRequest, {{"trackId", 10}, {"value", 0}}, 91, 0.5f, 0},
        {ExecuteSetTrackPanRequest, {{"trackId", 10}, {"value", 1}}, 91, 1.0f, 1},
        {ExecuteSetTrackPanRequest, {{"trackId", 10}, {"value", 7}}, 91, 1.0f, 1},
        {ExecuteSetTrackPanRequest, {{"trackId", 10}, {"value", -3.5}}, 91, 0.0f, -1},
        {ExecuteSetTrackFeedbackRequest, {{"trackId", 10}, {"value", 7}}, 112, 1.0f, 1.0},
        {ExecuteSetTrackMonRequest, {{"trackId", 10}, {"mon", 2}}, 89, 1.0f, 1.0},
        {ExecuteSetTrackEqRequest, {{"trackId", 10}, {"band", 1}}, 115, 0.5f, 0.5},
        {ExecuteSetTrackEqRequest, {{"trackId", 10}, {"band", 2}, {"value", 1.7}}, 115, 1.0f, 1.0},
        {ExecuteSetTrackFxRequest, {{"trackId", 10}, {"slot", 0}, {"value", -2}}, 116, 0.0f, 0.0},
    };
    for (const Case& c : cases) {
        json ack = Run(c.handler, c.request);
        EXPECT_EQ(ack["ok"], true) << c.request;
        // The monitor request (kind 89) names its level "mon", both in the request and in the
        // reply.
        const char* key = c.kind == 89 ? "mon" : "value";
        // JSON numbers compare by value across integer and floating types, so an expected -1 also
        // matches an answer of -1.0.
        EXPECT_EQ(ack[key], c.echoed) << c.request;
        // The reply repeats the id only if one was sent. A track chosen by index is answered with
        // an empty string and not with the id it resolved to.
        EXPECT_EQ(ack["trackId"], c.request.contains("trackId") ? c.request["trackId"] : json(""))
            << c.request;
        // The one row that uses an index sends 1, which is the second track, id 11. The other rows
        // name track 10.
        auto cmds = Queued(c.request.contains("trackIndex") ? 11 : 10);
        // Ends the test before the first element of an empty vector is read.
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds[0].kind(), c.kind) << c.request;
        const ui_cmd::TrackParamPayload* p = nullptr;
        // The kind is a template argument of get_if and must be known at compile time, so the
        // row's number has to be mapped by hand. A row with a new kind needs its own case here, or
        // it falls to default and is read as 116.
        switch (c.kind) {
            case 88:
                p = cmds[0].get_if<88>();
                break;
            case 89:
                p = cmds[0].get_if<89>();
                break;
            case 90:
                p = cmds[0].get_if<90>();
                break;
            case 91:
                p = cmds[0].get_if<91>();
                break;
            case 112:
                p = cmds[0].get_if<112>();
                break;
            case 115:
                p = cmds[0].get_if<115>();
                break;
            default:
                p = cmds[0].get_if<116>();
                break;
        }
        // The pointer is null when the command is not of the kind asked for, and the lines below
        // dereference it.
        ASSERT_NE(p, nullptr);
        EXPECT_FLOAT_EQ(p->value, c.queued) << c.request;
        // No row asks for a continuous change, and the payload must then say 0.
        EXPECT_EQ(p->continuous, 0);
    }
}

// Each row compares the whole reply, so a missing or an extra field fails as well as a wrong error
// code. Tracks 20 (MIDI) and 21 (return) are added because many refusals depend on the content
// type; 10 and 11 stay as the fixture made them.
TEST_F(TrackMixerRequestsTest, RefusalsAndTheirFields) {
    Track* midi = AddTrack(20, 3);
    midi->set_content_type(kTrackMidi);
    Track* ret = AddTrack(21, 3);
    ret->set_content_type(kTrackReturnFx);
    // Rows with with_song false also pin the order of the checks. An EQ request without a band and
    // without a song is answered with invalidBand, so the band is looked at before the song.
    struct Case {
        void (*handler)(WebView*, const json&);
        json request;
        bool with_song;
        json expected;  // the whole reply but "type" and "op"
    };
    // 1e39 is above the largest float, about 3.4e38, but fits a double, so it can be refused and
    // still be echoed exactly. Defaults and clamps show in refusals too: absent seconds are
    // answered as 120, and 0 as 1. Some handlers do not take an index: record seconds with only
    // trackIndex 0 gives invalidTrackId. Arm takes one, but not when trackId is present and names
    // no track, as "master" with trackIndex 0 shows. With 8 channels the valid numbers end at 7,
    // so 8 is the first one refused.
    const Case cases[] = {
        {ExecuteSetTrackVolumeRequest,
         {{"value", -0.5}},
         false,
         {{"ok", false}, {"error", "songNotAvailable"}, {"trackId", ""}, {"value", -0.5}}},
        {ExecuteSetTrackVolumeRequest,
         {{"trackId", 99}, {"value", 3}},
         true,
         {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 99}, {"value", 3.0}}},
        // Pan, EQ and send values the float cannot hold are refused, not turned into a hard setting.
        {ExecuteSetTrackPanRequest,
         {{"trackId", 10}, {"value", 1e39}},
         true,
         {{"ok", false}, {"error", "invalidValue"}, {"trackId", 10}, {"value", 1e39}}},
        {ExecuteSetTrackEqRequest,
         {{"trackId", 10}, {"band", 0}, {"value", -1e300}},
         true,
         {{"ok", false}, {"error", "invalidValue"}, {"trackId", 10}, {"band", 0}, {"value", -1e300}}},
        {ExecuteSetTrackFxRequest,
         {{"trackId", 10}, {"slot", 1}, {"value", 1e39}},
         true,
         {{"ok", false}, {"error", "invalidValue"}, {"trackId", 10}, {"slot", 1}, {"value", 1e39}}},
        {ExecuteSetTrackEqRequest,
         {{"trackId", 10}},
         false,
         {{"ok", false}, {"error", "invalidBand"}, {"trackId", 10}, {"band", -1}, {"value", 0.5}}},
        {ExecuteSetTrackFxRequest,
         {{"trackId", 10}, {"slot", 4}},
         true,
         {{"ok", false}, {"error", "invalidSlot"}, {"trackId", 10}, {"slot", 4}, {"value", 0.0}}},
        {ExecuteSetTrackMonRequest,
         {{"trackId", 20}, {"mon", 0.5}},
         true,
         {{"ok", false},
          {"error", "midiTrackDoesNotSupportLiveMonitorLevel"},
          {"trackId", 20},
          {"mon", 0.5},
          {"corrected", false}}},
        {ExecuteSetTrackMonRequest,
         {{"trackId", 21}, {"mon", 0.5}},
         true,
         {{"ok", false},
          {"error", "returnTrackDoesNotSupportLiveMonitorLevel"},
          {"trackId", 21},
          {"mon", 0.5},
          {"corrected", false}}},
        // A monitor level without its level, or beyond the float range, is refused, not taken as 0.5.
        {ExecuteSetTrackMonRequest,
         {{"trackId", 10}},
         true,
         {{"ok", false}, {"error", "missingValue"}, {"trackId", 10}}},
        {ExecuteSetTrackMonRequest,
         {{"trackId", 10}, {"mon", 1e39}},
         true,
         {{"ok", false}, {"error", "invalidValue"}, {"trackId", 10}, {"mon", 1e39}}},
        {ExecuteSetTrackMonitorStyleRequest,
         {{"trackId", 10}},
         true,
         {{"ok", false}, {"error", "invalidMonitorStyle"}, {"trackId", 10}, {"mode", -1}}},
        // A level request without its level, or with one beyond the float range, would silence the track.
        {ExecuteSetTrackVolumeRequest,
         {{"trackId", 10}},
         true,
         {{"ok", false}, {"error", "missingValue"}, {"trackId", 10}}},
        {ExecuteSetTrackVolumeRequest,
         {{"trackId", 10}, {"value", 1e39}},
         true,
         {{"ok", false}, {"error", "invalidValue"}, {"trackId", 10}, {"value", 1e39}}},
        {ExecuteSetTrackFeedbackRequest,
         {{"trackId", 10}},
         true,
         {{"ok", false}, {"error", "missingValue"}, {"trackId", 10}}},
        {ExecuteSetTrackMonitorStyleRequest,
         {{"trackId", 21}, {"mode", 1}},
         true,
         {{"ok", false}, {"error", "returnTrackDoesNotExposeMonitorStyle"}, {"trackId", 21}, {"mode", 1}}},
        {ExecuteSetTrackRmMaxRecordSecondsRequest,
         {{"trackId", "master"}},
         true,
         {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}, {"seconds", 120}}},
        {ExecuteSetTrackRmMaxRecordSecondsRequest,
         {{"trackIndex", 0}, {"seconds", 0}},
         true,
         {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", ""}, {"seconds", 1}}},
        {ExecuteToggleTrackMuteRequest,
         json::object(),
         false,
         {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", ""}, {"muted", false}}},
        {ExecuteToggleTrackSoloRequest,
         {{"trackId", 98}},
         true,
         {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 98}, {"solo", false}}},
        {ExecuteToggleTrackRecordMonitorRequest,
         {{"trackId", 10}},
         false,
         {{"ok", false},
          {"error", "Record/Monitor is not toggleable anymore. Create an RM track instead."},
          {"trackId", 10}}},
        {ExecuteToggleTrackArmRequest,
         {{"trackId", "master"}, {"trackIndex", 0}},
         true,
         {{"ok", false}, {"error", "trackNotFound"}, {"trackId", "master"}}},
        {ExecuteToggleTrackArmRequest,
         json::object(),
         true,
         {{"ok", false}, {"error", "trackNotFound"}, {"trackId", ""}}},
        {ExecuteToggleTrackArmRequest,
         {{"trackId", 21}},
         true,
         {{"ok", false}, {"error", "returnTrackCannotBeArmed"}, {"trackId", 21}}},
        {ExecuteToggleTrackLayersRandomPanningRequest,
         {{"trackId", 20}},
         true,
         {{"ok", false},
          {"error", "notSupportedForMidiTrack"},
          {"trackId", 20},
          {"layersRandomPanning", true}}},
        {ExecuteSetTrackInputChannelsRequest,
         {{"trackId", 20}, {"channels", {0}}},
         true,
         {{"ok", false},
          {"error", "midiTrackDoesNotAcceptAudioInputRouting"},
          {"trackId", 20},
          {"channels", {0}}}},
        {ExecuteSetTrackInputChannelsRequest,
         {{"trackId", 21}},
         true,
         {{"ok", false},
          {"error", "returnTrackDoesNotAcceptInputRouting"},
          {"trackId", 21},
          {"channels", json::array()}}},
        // A channel the device does not have (it has 8 of each) is refused, not moved elsewhere.
        {ExecuteSetTrackInputChannelsRequest,
         {{"trackId", 10}, {"channels", {0, -1}}},
         true,
         {{"ok", false}, {"error", "invalidChannels"}, {"trackId", 10}, {"channels", {0, -1}}}},
        {ExecuteSetTrackInputChannelsRequest,
         {{"trackId", 10}, {"channels", {8}}},
         true,
         {{"ok", false}, {"error", "invalidChannels"}, {"trackId", 10}, {"channels", {8}}}},
        {ExecuteSetTrackOutputChannelsRequest,
         {{"trackId", 10}, {"channels", {-5, 7}}},
         true,
         {{"ok", false}, {"error", "invalidChannels"}, {"trackId", 10}, {"channels", {-5, 7}}}},
        {ExecuteSetTrackOutputChannelsRequest,
         {{"trackId", 10}, {"channels", {-1, -2}}},
         true,
         {{"ok", false}, {"error", "invalidChannels"}, {"trackId", 10}, {"channels", {-1, -2}}}},
        // The options of record/monitor tracks on another track, answered with what it keeps.
        {ExecuteSetTrackRmMaxRecordSecondsRequest,
         {{"trackId", 10}, {"seconds", 60}},
         true,
         {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"trackId", 10}, {"seconds", 120}}},
        {ExecuteToggleTrackRmLinkStartRequest,
         {{"trackId", 10}},
         true,
         {{"ok", false}, {"error", "trackNotRecordMonitor"}, {"trackId", 10}, {"enabled", false}}},
        {ExecuteToggleTrackPlayLockRequest,
         {{"trackId", 21}},
         true,
         {{"ok", false}, {"error", "returnTrackHasNoLayers"}, {"trackId", 21}, {"playLock", false}}},
        {ExecuteTrackSetInternalInputRoutingRequest,
         {{"trackId", "t9"}},
         true,
         {{"ok", false}, {"error", "invalidTrackId"}}},
        {ExecuteSetTrackMidiInputDeviceRequest,
         {{"trackId", 99}},
         true,
         {{"ok", false}, {"error", "trackNotFound"}}},
        // Without a Song the MIDI requests are answered too.
        {ExecuteSetTrackMidiOutputModeRequest,
         {{"trackId", 10}},
         false,
         {{"ok", false}, {"error", "songNotAvailable"}}},
        {ExecuteTrackSetReverseModeRequest,
         {{"trackId", 10}, {"mode", 2}},
         true,
         {{"ok", false}, {"error", "invalidTrackOrMode"}}},
        {ExecuteTrackSetReverseModeRequest,
         {{"trackId", 10}, {"mode", "1"}},
         true,
         {{"ok", false}, {"error", "invalidTrackOrMode"}}},
        {ExecuteTrackSetReverseModeRequest,
         {{"trackId", "master"}, {"mode", 1}},
         true,
         {{"ok", false}, {"error", "invalidTrackOrMode"}}},
        {ExecuteCellClearRequest,
         {{"trackId", 99}, {"sceneId", "sc1"}},
         true,
         {{"ok", false}, {"error", "sceneNotFound"}, {"trackId", 99}, {"sceneId", "sc1"}}},
        {ExecuteCellClearRequest,
         {{"trackId", 10}, {"sceneId", "bad"}},
         false,
         {{"ok", false}, {"error", "invalidSceneId"}, {"trackId", 10}, {"sceneId", "bad"}}},
        {ExecuteCellClearRequest,
         {{"trackId", 10}, {"sceneId", "sc1"}},
         false,
         {{"ok", false}, {"error", "songNotAvailable"}, {"trackId", 10}, {"sceneId", "sc1"}}},
        {ExecuteCellAddEmptyMidiLayerRequest,
         {{"trackId", 10}, {"sceneId", "sc1"}, {"bars", "x"}},
         true,
         {{"ok", false}, {"error", "trackNotMidi"}, {"trackId", 10}, {"sceneId", "sc1"}}},
        {ExecuteTrackUndoRequest,
         {{"trackId", "master"}},
         true,
         {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", "master"}}},
        {ExecuteTrackClearRequest,
         {{"trackId", 97}},
         true,
         {{"ok", false}, {"error", "trackNotFound"}, {"trackId", 97}}},
        // Wrongly typed fields.
        {ExecuteSetTrackVolumeRequest, {{"trackId", 10}, {"value", true}}, true, {{"ok", false}}},
        {ExecuteSetTrackFxPreRequest, {{"trackId", 10}, {"slot", 1}, {"isPre", 1}}, true, {{"ok", false}}},
        {ExecuteSetTrackInputChannelsRequest, {{"trackId", 10}, {"channels", {0.5}}}, true, {{"ok", false}}},
        {ExecuteToggleTrackArmRequest,
         {{"trackId", nullptr}, {"trackIndex", nullptr}},
         true,
         {{"ok", false}}},
    };
    // The context is set anew for each row, since a row without a song clears it and the next one
    // may need it again.
    for (const Case& c : cases) {
        if (c.with_song) {
            SetUiRuntimeContext({song.get(), nullptr, nullptr, true, false});
        } else {
            ClearUiRuntimeContext();
        }
        json ack = Run(c.handler, c.request);
        // The comparison below covers all the remaining fields, so this one is removed to keep the
        // expected replies free of it.
        ack.erase("_hostBridgeRequestId");
        EXPECT_EQ(ack, c.expected) << c.request;
        // A refusal must leave the ring untouched. The drain also keeps one failing row from
        // spoiling the rows after it.
        EXPECT_TRUE(DrainCommands().empty()) << c.request;
    }
}

// Toggles read the current state in the song and queue its opposite as an absolute value. Here the
// second track is soloed by hand and addressed as "t2", which resolves to id 11, while the reply
// keeps the spelling that was sent.
TEST_F(TrackMixerRequestsTest, TogglesQueueTheNegationOfTheStateRead) {
    song->tracks[1]->solo = true;
    json ack = Run(ExecuteToggleTrackSoloRequest, {{"trackId", "t2"}});
    EXPECT_EQ(ack["ok"], true);
    EXPECT_EQ(ack["solo"], false);
    EXPECT_EQ(ack["trackId"], "t2");
    auto cmds = Queued(11);
    // The payload holds the wanted state, 0 for not soloed, and is no order to flip.
    EXPECT_EQ(cmds[0].get_if<78>()->value, 0);

    // An option of record/monitor tracks is queued for such a track (another is refused, above).
    song->tracks[0]->set_content_type(kTrackRecordMonitor);
    ack = Run(ExecuteToggleTrackRmStartWithMasterRequest, {{"trackId", 10}});
    EXPECT_EQ(ack["enabled"], true);
    EXPECT_EQ(Queued(10)[0].get_if<67>()->value, 1);
    song->tracks[0]->set_content_type(kTrackAudio);

    // With the ring full the handler passes its checks but cannot queue. The ring is filled last
    // because the checks above need room in it.
    FillCommandRing();
    ack = Run(ExecuteToggleTrackSoloRequest, {{"trackId", 10}});
    EXPECT_EQ(ack["error"], "queueUnavailableOrFull");
    // Nothing in this test solos track 10, so the failed request answers with the state the track
    // is in and not with the negation that could not be queued.
    EXPECT_EQ(ack["solo"], false);
    EXPECT_TRUE(ack.contains("uiBus"));
}

// Tracks 10 and 12 are armed and 11, which lies between them, is the target. Its arm must come
// last even so, because the disarms of all others go first and not in plain track order.
TEST_F(TrackMixerRequestsTest, ExclusiveArmQueuesTheDisarmsBeforeTheTarget) {
    AddTrack(12, 3)->set_armed(true);
    song->tracks[0]->set_armed(true);
    SongSettings prefs;
    // The value 1 selects the exclusive behaviour; the end of the test switches to 2, under which
    // arming leaves other tracks alone.
    prefs.armBehavior = 1;
    PublishPreferencesSnapshot(prefs);
    // A null trackId counts as absent, so the index 1 picks track 11, and the reply still repeats
    // the null.
    json ack = Run(ExecuteToggleTrackArmRequest, {{"trackId", nullptr}, {"trackIndex", 1}});
    EXPECT_EQ(ack, json::parse(R"({"ok":true,"trackId":null,"armed":true})"));
    auto cmds = DrainCommands();
    // Three pairs of arm command and publication: 10 off, 12 off, 11 on. Each change is followed
    // by its own publication, so this test drains by itself, as Queued expects a single pair.
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{74, 57, 74, 57, 74, 57}));
    EXPECT_EQ(cmds[0].get_if<74>()->trackId, 10);
    EXPECT_EQ(cmds[0].get_if<74>()->value, 0);
    EXPECT_EQ(cmds[2].get_if<74>()->trackId, 12);
    EXPECT_EQ(cmds[4].get_if<74>()->trackId, 11);
    EXPECT_EQ(cmds[4].get_if<74>()->value, 1);

    // Disarming under "EXCLUSIVE" touches no other track, and other behaviours never disarm.
    song->tracks[1]->set_armed(true);
    // Tracks 10 and 12 are still armed in the song, because the earlier disarms were only queued.
    // The single pair therefore shows that disarming the target leaves them as they are.
    Run(ExecuteToggleTrackArmRequest, {{"trackId", 11}});
    EXPECT_EQ(Kinds(DrainCommands()), (std::vector<int>{74, 57}));
    prefs.armBehavior = 2;
    PublishPreferencesSnapshot(prefs);
    song->tracks[1]->set_armed(false);
    // Again 10 and 12 are armed, so an exclusive arm would give three pairs here instead of one.
    Run(ExecuteToggleTrackArmRequest, {{"trackId", 11}});
    EXPECT_EQ(Kinds(DrainCommands()), (std::vector<int>{74, 57}));
}

// Checks how ids, channel lists and modes are turned into payloads. The requests differ in how
// strict they are about the track and in which form of the id they answer with, so each reply is
// checked on its own terms.
TEST_F(TrackMixerRequestsTest, RoutingRequestsQueueWhatTheyRead) {
    Track* midi = AddTrack(20, 3);
    midi->set_content_type(kTrackMidi);
    // The list is queued as sent, with its order and the repeated 5 kept.
    json ack = Run(ExecuteSetTrackInputChannelsRequest, {{"trackIndex", 0}, {"channels", {5, 5, 2}}});
    EXPECT_EQ(ack["trackId"], "");
    EXPECT_EQ(Queued(10)[0].get_if<109>()->channels, (std::vector<int32_t>{5, 5, 2}));
    // For outputs the pair -2, -2 is accepted, although -1 with -2 is refused. A MIDI track may
    // have its outputs set, but not its audio inputs.
    ack = Run(ExecuteSetTrackOutputChannelsRequest, {{"trackId", 20}, {"channels", {-2, -2}}});
    EXPECT_EQ(ack["ok"], true);
    EXPECT_EQ(Queued(20)[0].get_if<110>()->channels, (std::vector<int32_t>{-2, -2}));

    // Pairs a source as a client may write it with the number that must reach the payload.
    struct Source {
        json value;
        int32_t queued;
    };
    // "master" in either case and -2 all give -2, null gives -1 for no source track, and "t2"
    // gives the track's own id, 11.
    for (const Source& s : {Source{"master", -2}, Source{-2, -2}, Source{"MASTER", -2}, Source{nullptr, -1},
                            Source{"t2", 11}}) {
        // No track has the id 4242, yet the request is accepted and queued: this handler checks
        // only the form of the target id, which is why "t9" is refused elsewhere.
        ack = Run(ExecuteTrackSetInternalInputRoutingRequest,
                  {{"trackId", 4242}, {"sourceTrackId", s.value}, {"tapPoint", 1.0}});
        EXPECT_EQ(ack, json::parse(R"({"ok":true,"trackId":4242})"));
        auto cmds = Queued(4242);
        EXPECT_EQ(cmds[0].get_if<106>()->sourceTrackId, s.queued) << s.value;
        // The tap point was sent as 1.0 and is queued as 0.
        EXPECT_EQ(cmds[0].get_if<106>()->tapPoint, 0);
    }

    // A mode above the range is held to 3, and a missing one is taken as 0. The reply names the
    // track "t2" although 11 was sent, so a client cannot count on its own spelling coming back
    // here.
    ack = Run(ExecuteSetTrackMidiOutputModeRequest, {{"trackId", 11}, {"mode", 7}});
    EXPECT_EQ(ack["mode"], 3);
    EXPECT_EQ(ack["trackId"], "t2");
    EXPECT_EQ(Queued(11)[0].get_if<87>()->value, 3);
    Run(ExecuteSetTrackMidiOutputModeRequest, {{"trackId", 11}});
    EXPECT_EQ(Queued(11)[0].get_if<87>()->value, 0);

    ack = Run(ExecuteTrackSetReverseModeRequest, {{"trackId", "t1"}, {"mode", 1}});
    EXPECT_EQ(ack, json::parse(R"({"ok":true,"trackId":"t1","mode":1,"error":""})"));
    auto cmds = DrainCommands();
    // The reverse mode is queued alone, without the publication that follows the other track
    // edits, so Queued would fail on it.
    ASSERT_EQ(Kinds(cmds), std::vector<int>{82});
    EXPECT_EQ(cmds[0].get_if<82>()->mode, 1);
}

// The device can be named by index, by name or by both, and the reply and the command must agree
// on the pair that results. The ports are a fake list of three, where index 0 has no input.
TEST_F(TrackMixerRequestsTest, MidiInputDeviceByIndexOrName) {
    SetProcessMidiPorts(std::make_shared<FakeMidiPorts>(
        std::vector<MidiDeviceInfo>{{"Out Only", false, true}, {"Keys", true, false}, {"Pads", true, true}}));
    struct Case {
        json request;
        std::string name;
        int32_t index;
    };
    // A usable index wins and supplies the name: 2 gives "Pads". Otherwise the name is looked up,
    // so -1 with "Keys" gives index 1. A name that matches no port is kept with index -1 and the
    // request still succeeds, while 999 without a name leaves an empty name and -1.
    const Case cases[] = {
        {{{"trackId", 10}, {"deviceId", 999}}, "", -1},
        {{{"trackId", 10}, {"deviceId", -1}, {"deviceName", "Keys"}}, "Keys", 1},
        {{{"trackId", 10}, {"deviceId", 0}, {"deviceName", "Pads"}},
         "Pads",
         2},  // output-only index: by name
        {{{"trackId", 10}, {"deviceId", 2}}, "Pads", 2},
        {{{"trackId", 10}, {"deviceName", "Nothing"}}, "Nothing", -1},
    };
    for (const Case& c : cases) {
        json ack = Run(ExecuteSetTrackMidiInputDeviceRequest, c.request);
        EXPECT_EQ(ack["ok"], true) << c.request;
        // The request sent 10, but the reply uses the track's "t1" form.
        EXPECT_EQ(ack["trackId"], "t1");
        EXPECT_EQ(ack["deviceName"], c.name) << c.request;
        EXPECT_EQ(ack["deviceId"], c.index) << c.request;
        auto cmds = Queued(10);
        EXPECT_EQ(cmds[0].get_if<86>()->device, c.name);
        EXPECT_EQ(cmds[0].get_if<86>()->deviceId, c.index);
    }
    // The ports belong to the process and not to the fixture, so the fake list is taken out again
    // before other tests run.
    SetProcessMidiPorts(nullptr);
}

// Covers edits of cells, track history, names and options that end in one command and its
// publication. Scene ids count from 1 and payloads from 0, so "sc2" is queued as index 1.
TEST_F(TrackMixerRequestsTest, ContentRequestsAndNames) {
    Track* midi = AddTrack(20, 3);
    midi->set_content_type(kTrackMidi);
    // Without a length the new layer gets 4 bars.
    json ack = Run(ExecuteCellAddEmptyMidiLayerRequest, {{"trackId", 20}, {"sceneId", "sc2"}});
    EXPECT_EQ(ack["bars"], 4.0);
    EXPECT_EQ(ack["accepted"], true);
    EXPECT_EQ(Queued(20)[0].get_if<128>()->sceneIndex, 1);
    // The length is held to 1..128 bars, and fractions inside that range are kept, as 2.5 shows.
    for (const auto& [sent, kept] : {std::pair{300.0, 128.0}, {0.25, 1.0}, {2.5, 2.5}}) {
        ack = Run(ExecuteCellAddEmptyMidiLayerRequest, {{"trackId", 20}, {"sceneId", "sc1"}, {"bars", sent}});
        EXPECT_EQ(ack["bars"], kept);
        EXPECT_EQ(Queued(20)[0].get_if<128>()->bars, kept);
    }
    ack = Run(ExecuteCellClearRequest, {{"trackId", "t1"}, {"sceneId", "sc3"}});
    // Acceptance only means the command was queued. The reply says applied false and
    // publishPending true, because the change and the state that shows it come later.
    EXPECT_EQ(ack, json::parse(R"({"ok":true,"trackId":"t1","sceneId":"sc3","accepted":true,"applied":false,
                                   "publishPending":true})"));
    EXPECT_EQ(Queued(10)[0].get_if<127>()->sceneIndex, 2);
    ack = Run(ExecuteTrackClearRequest, {{"trackId", 11}});
    EXPECT_EQ(Queued(11)[0].kind(), 126);
    Run(ExecuteTrackUndoRequest, {{"trackId", 11}});
    EXPECT_EQ(Queued(11)[0].kind(), 118);
    Run(ExecuteTrackRedoRequest, {{"trackId", 11}});
    EXPECT_EQ(Queued(11)[0].kind(), 119);

    // An empty name is no error: ok is true, but accepted is false and nothing is queued. A client
    // has to read accepted to know whether the name will change.
    ack = Run(ExecuteSetTrackNameRequest, {{"trackId", 10}, {"name", ""}});
    EXPECT_EQ(ack["ok"], true);
    EXPECT_EQ(ack["accepted"], false);
    EXPECT_TRUE(DrainCommands().empty());
    // The spaces around the name are kept, in the command as well.
    ack = Run(ExecuteSetTrackNameRequest, {{"trackId", 10}, {"name", " Bass "}});
    EXPECT_EQ(ack["accepted"], true);
    EXPECT_EQ(ack["publishPending"], true);
    EXPECT_EQ(ack["applied"], false);
    EXPECT_EQ(Queued(10)[0].get_if<85>()->name, " Bass ");

    // The record limit is refused on other kinds of track, so track 10 is changed for this request
    // and set back to audio afterwards.
    song->tracks[0]->set_content_type(kTrackRecordMonitor);
    // 7200 seconds is above the upper limit and is both answered and queued as 3600.
    ack = Run(ExecuteSetTrackRmMaxRecordSecondsRequest, {{"trackId", 10}, {"seconds", 7200}});
    EXPECT_EQ(ack["seconds"], 3600);
    EXPECT_EQ(Queued(10)[0].get_if<70>()->seconds, 3600);
    song->tracks[0]->set_content_type(kTrackAudio);
    ack = Run(ExecuteSetTrackMonitorStyleRequest, {{"trackId", 10}, {"mode", 1}});
    EXPECT_EQ(ack["ok"], true);
    auto cmds = Queued(10);
    EXPECT_EQ(cmds[0].get_if<111>()->style, 1);
    // The request says nothing about the automatic behaviour, and the payload marks that with -2.
    EXPECT_EQ(cmds[0].get_if<111>()->autoBehavior, -2);
    // applyUniformToLayers wins over applyToAllLayers: with true and false sent, the reply says
    // true and setLayers is 1. A reverse that is not a boolean does not get this request refused.
    ack = Run(
        ExecuteToggleTrackReverseRequest,
        {{"trackId", 10}, {"reverse", "yes"}, {"applyToAllLayers", false}, {"applyUniformToLayers", true}});
    EXPECT_EQ(ack["reverse"], true);
    EXPECT_EQ(ack["applyToAllLayers"], true);
    EXPECT_EQ(Queued(10)[0].get_if<81>()->setLayers, 1);
    // A missing isPre is taken as false, whereas one of the wrong type, such as 1, is refused.
    ack = Run(ExecuteSetTrackFxPreRequest, {{"trackId", 10}, {"slot", 2}});
    EXPECT_EQ(ack["isPre"], false);
    EXPECT_EQ(Queued(10)[0].get_if<117>()->send, 2);
}

}  // namespace
