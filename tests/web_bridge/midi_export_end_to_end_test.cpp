// The MIDI exports driven from the page against the real program on the JACK dummy server
// (scripts/jack-dummy.sh start): every export request answers with its reply or error text, the reply
// leaves after the message was handled and carries no request id, and an export that finds a MIDI
// layer asks the page for a file through the page's dialog (which this page cancels: "cancelled").
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_page_client.h"

using nlohmann::json;
using namespace program_page;

namespace {

class MidiExportEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!JackServerRunning())
            GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
        TempAppData::Write(app_data_.preferences(), JackSessionPreferences().dump());
        program_ = std::make_unique<Program>(app_data_);
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program_, page_, why)) << why;
        page_.Send({{"type", "rebuildSession"}, {"requestId", "s0"}});
        ASSERT_TRUE(
            page_.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
            << page_.Seen();
    }

    // Sends the request with a request id and returns its answer; a picker the request opens on the
    // page is cancelled and a message box closed with its default button (each counted by its kind).
    json Ask(json request) {
        const std::string op = request["type"];
        request["requestId"] = "x" + std::to_string(++sent_);
        page_.Send(request);
        for (;;) {
            json m = page_.WaitFor([&op](const json& m) {
                const std::string type = m.value("type", "");
                return (type == "ack" && m.value("op", "") == op) || type == "dialog:show";
            });
            if (!m.is_object() || m.value("type", "") == "ack") return m;
            dialogs_.push_back(m.value("kind", "") + ":" + m.value("title", ""));
            json answer{{"type", "dialog:answer"},
                        {"requestId", "d" + std::to_string(++sent_)},
                        {"dialogId", m["dialogId"]}};
            if (m.value("kind", "") == "messageBox") {
                answer["button"] = m["defaultButton"];
            } else {
                answer["cancelled"] = true;
            }
            page_.Send(answer);
        }
    }
    void ExpectError(const json& request, const std::string& error) {
        const json reply = Ask(request);
        ASSERT_TRUE(reply.is_object()) << page_.Seen();
        EXPECT_EQ(reply["ok"], false) << request.dump() << " -> " << reply.dump();
        EXPECT_EQ(reply.value("error", ""), error) << request.dump() << " -> " << reply.dump();
        EXPECT_FALSE(reply.contains("_hostBridgeRequestId")) << reply.dump();
    }

    TempAppData app_data_;
    std::unique_ptr<Program> program_;
    PageClient page_;
    int sent_ = 0;
    std::vector<std::string> dialogs_;
};

TEST_F(MidiExportEndToEnd, EveryExportAnswersItsErrorsAndAsksForAPlaceOnceThereIsAMidiLayer) {
    // One audio track and no MIDI anywhere.
    ExpectError({{"type", "exportMidi:pool"}}, "no MIDI content");
    ExpectError({{"type", "exportMidi:tracks"}, {"trackIds", {"t1"}}}, "no MIDI content");
    ExpectError({{"type", "exportMidi:scenes"}, {"sceneIds", {"sc1", "sc2"}}}, "no MIDI content");
    ExpectError({{"type", "exportMidi:clip"}, {"trackId", "t1"}, {"sceneId", "sc1"}}, "no MIDI layers");

    // A MIDI track with a dropped MIDI file in its first cell.
    const json added = Ask({{"type", "addTrack"}, {"contentType", 1}, {"insertIndex", 1}});
    ASSERT_TRUE(added.is_object()) << page_.Seen();
    ASSERT_EQ(added["ok"], true) << added.dump();
    const int midi_track = added.value("trackIdInt", -1);
    ASSERT_GE(midi_track, 0) << added.dump();
    // MIDI notes cannot reach a running session from the page yet; a take recording on the armed
    // MIDI track is a layer with a MIDI clip all the same (one without notes), which the cell's
    // exports write, while the collection exports, which leave empty clips out, still find nothing.
    json armed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        armed = Ask({{"type", "toggleTrackArm"}, {"trackId", midi_track}});
        ASSERT_TRUE(armed.is_object()) << page_.Seen();
        if (armed.value("ok", false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(armed["ok"], true) << armed.dump();
    const json recording = Ask({{"type", "recordCell"}, {"trackId", midi_track}, {"sceneId", "sc1"}});
    ASSERT_EQ(recording["ok"], true) << recording.dump();
    json first;
    for (int attempt = 0; attempt < 100; ++attempt) {
        first = Ask({{"type", "exportMidi:clip"}, {"trackId", midi_track}, {"sceneId", "sc1"}});
        ASSERT_TRUE(first.is_object()) << page_.Seen();
        if (first.value("error", "") != "no MIDI layers") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(first.value("error", ""), "cancelled") << first.dump();

    // With a MIDI layer, each export of the cell reaches its dialog, which the page cancels.
    const json asks[] = {
        {{"type", "exportMidi:clip"}, {"trackId", midi_track}, {"sceneId", "sc1"}},
        {{"type", "exportMidi:clip"}, {"trackId", midi_track}, {"sceneId", "sc1"}, {"mergeLayers", false}},
        {{"type", "exportMidi:layer"}, {"trackId", midi_track}, {"sceneId", "sc1"}, {"layerId", "0"}},
    };
    for (const json& request : asks) ExpectError(request, "cancelled");
    // The page was asked each time: the save dialog of a cell, the folder picker of a cell with its
    // layers apart, the save dialog of a layer; and the boxes of the exports that found nothing (how
    // many depends on how often the first export was tried before the take became a layer).
    std::vector<std::string> pickers;
    for (const std::string& d : dialogs_) {
        if (d.rfind("messageBox:", 0) == 0) {
            EXPECT_EQ(d, "messageBox:MIDI Export");
        } else {
            pickers.push_back(d);
        }
    }
    EXPECT_EQ(pickers,
              (std::vector<std::string>{"saveFile:Export MIDI", "saveFile:Export MIDI",
                                        "pickFolder:Export MIDI layers to folder", "saveFile:Export MIDI"}));
    ExpectError({{"type", "exportMidi:pool"}}, "no MIDI content");
    ExpectError({{"type", "exportMidi:scenes"}, {"sceneIds", {"sc1", "sc2"}}}, "no MIDI content");
    ExpectError({{"type", "exportMidi:tracks"}, {"trackIds", {midi_track}}}, "no MIDI content");

    // The refusals.
    const std::pair<json, std::string> refusals[] = {
        {{{"type", "exportMidi:clip"}, {"trackId", "master"}, {"sceneId", "sc1"}}, "invalid ids"},
        {{{"type", "exportMidi:clip"}, {"trackId", midi_track}, {"sceneId", "sc0"}}, "invalid ids"},
        {{{"type", "exportMidi:clip"}, {"trackId", 9999}, {"sceneId", "sc1"}}, "track/scene not found"},
        {{{"type", "exportMidi:clip"}, {"trackId", midi_track}, {"sceneId", "sc9"}}, "track/scene not found"},
        {{{"type", "exportMidi:clip"}, {"trackId", midi_track}, {"sceneId", 1}}, "requestFailed"},
        {{{"type", "exportMidi:layer"}, {"trackId", "master"}, {"sceneId", "sc1"}, {"layerId", "0"}},
         "invalid ids"},
        {{{"type", "exportMidi:layer"}, {"trackId", midi_track}, {"sceneId", "sc1"}}, "invalid ids"},
        {{{"type", "exportMidi:layer"}, {"trackId", 9999}, {"sceneId", "sc1"}, {"layerId", "0"}},
         "track not found"},
        {{{"type", "exportMidi:layer"}, {"trackId", midi_track}, {"sceneId", "sc9"}, {"layerId", "0"}},
         "scene out of range"},
        {{{"type", "exportMidi:layer"}, {"trackId", midi_track}, {"sceneId", "sc1"}, {"layerId", "999"}},
         "layer out of range"},
        {{{"type", "exportMidi:scenes"}}, "missing sceneIds"},
        {{{"type", "exportMidi:scenes"}, {"sceneIds", json::array()}}, "no valid scene ids"},
        {{{"type", "exportMidi:scenes"}, {"sceneIds", {"sc2"}}}, "no MIDI content"},
        {{{"type", "exportMidi:tracks"}}, "missing trackIds"},
        {{{"type", "exportMidi:tracks"}, {"trackIds", {"master"}}}, "no valid track ids"},
        {{{"type", "exportMidi:tracks"}, {"trackIds", {"t1"}}}, "no MIDI content"},
    };
    for (const auto& [request, error] : refusals) ExpectError(request, error);

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(), 0);
}

}  // namespace
