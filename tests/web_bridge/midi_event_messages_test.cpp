// The MIDI routing and MIDI map messages of the event pump: every field of the payload under its key,
// the scope of a map entry from its parent track index, and an empty input list as an empty array.
#include <gtest/gtest.h>

#include "foundation/ui_event.h"
#include "web_bridge/ui_event_to_json.h"

using nlohmann::json;

namespace {

template <int K, typename P>
json Convert(P payload) {
    UiEvent event;
    event.emplace<K>(std::move(payload));
    json out;
    EXPECT_TRUE(UiEventToJson(event, out, nullptr)) << K;
    return out;
}

TEST(MidiEventMessages, RoutingAndMapMessages) {
    MidiRoutingChanged routing;
    routing.selectedMidiInput = "Keys";
    routing.outputOk = true;
    EXPECT_EQ(Convert<13>(routing), json::parse(R"({"type":"midiRoutingChanged","midiTrackInputs":[],
        "selectedMidiInput":"Keys","selectedMidiOutput":"","inputOk":false,"outputOk":true,"changed":false})"));
    routing.midiTrackInputs = {{3, "Pads"}};
    EXPECT_EQ(Convert<13>(routing)["midiTrackInputs"], json::parse(R"([{"deviceId":3,"name":"Pads"}])"));

    MidiMapCreated created{"VOLUME", "CC", "continuous", 7, 1, -1, 12, 4, 9};
    EXPECT_EQ(Convert<52>(created), json::parse(R"({"type":"midiMapCreated","controlName":"VOLUME",
        "msgType":"CC","messageKind":"continuous","note":7,"channel":1,"parentTrackIndex":-1,"trackId":12,
        "projectSessionGeneration":4,"captureId":9,"scope":"selected"})"));
    created.parentTrackIndex = 0;
    EXPECT_EQ(Convert<52>(created)["scope"], "track");
    EXPECT_EQ(
        Convert<53>(MidiLearnRejected{"busy", 4, 9}),
        json::parse(
            R"({"type":"midiLearnRejected","text":"busy","projectSessionGeneration":4,"captureId":9})"));
    EXPECT_EQ(Convert<54>(MidiMapDeleted{"MUTE", 2, 12, 4}),
              json::parse(R"({"type":"midiMapDeleted","controlName":"MUTE","parentTrackIndex":2,"trackId":12,
                  "projectSessionGeneration":4,"scope":"track"})"));
    EXPECT_EQ(
        Convert<55>(MidiMapGlobalCleared{3, 4}),
        json::parse(R"({"type":"midiMapGlobalCleared","deletedCount":3,"projectSessionGeneration":4})"));
}

}  // namespace
