// A Standard MIDI File dropped on a cell of the real program: on a MIDI track it becomes a MIDI layer
// holding the file's note, recorded as "Add Layer"; on an audio track the drop is answered but the
// cell stays empty (the core refuses a MIDI file for an audio track).
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

// Format 0, 96 ticks per quarter, tempo 120: middle C from tick 0 to 96, the track ending at 384.
std::vector<uint8_t> OneNoteSmf() {
    return {'M',  'T',  'h',  'd',  0,    0,    0,    6,  0, 0, 0, 1, 0, 96,  //
            'M',  'T',  'r',  'k',  0,    0,    0,    19,                     //
            0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,                         //
            0x00, 0x90, 60,   100,                                            //
            0x60, 60,   0,                                                    //
            0x82, 0x20, 0xFF, 0x2F, 0x00};
}

json DropMidi(PageClient& page, const std::string& track) {
    return Ask(page, {{"type", "addMidiClipFromDrop"},
                      {"trackId", track},
                      {"sceneId", "sc1"},
                      {"fileName", "riff.mid"},
                      {"where", "cell"},
                      {"dataUrl", "data:audio/midi;base64," + Base64(OneNoteSmf())}});
}

TEST(MidiDropEndToEnd, AFileDroppedOnAMidiTrackBecomesAnUndoableMidiLayer) {
    TempAppData app_data;
    TempAppData::Write(
        app_data.preferences(),
        json{{"initSongMode", 2}, {"totalTracks", 2}, {"totalScenes", 2}, {"customTrackTypes", {1, 0}}}
            .dump());
    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    ASSERT_EQ(DropMidi(page, "t1").value("ok", false), true) << page.Seen();
    // The cell's layers and the history may come in either order.
    json layers, history;
    WaitUntil(page, [&](const json& m) {
        if (IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" && !m["layers"].empty())
            layers = m;
        if (IsType(m, "sessionHistoryState") && m.value("undoText", "") == "Undo Add Layer") history = m;
        return layers.is_object() && history.is_object();
    });
    ASSERT_TRUE(layers.is_object()) << page.Seen();
    ASSERT_EQ(layers["layers"].size(), 1u) << layers;
    EXPECT_TRUE(history.is_object()) << page.Seen();
    // The notes come before the answer.
    page.Send({{"type", "midiClip:get"},
               {"requestId", "notes"},
               {"trackId", "t1"},
               {"sceneId", "sc1"},
               {"layerId", std::to_string(layers["layers"][0].value("id", 0))}});
    const json clip = WaitUntil(page, [](const json& m) { return IsType(m, "midiClipData"); });
    ASSERT_TRUE(clip.is_object()) << page.Seen();
    ASSERT_EQ(clip["notes"].size(), 1u) << clip;
    EXPECT_EQ(clip["notes"][0]["pitch"], 60);
    EXPECT_EQ(clip["notes"][0]["velocity"], 100);
    EXPECT_NEAR(clip["notes"][0].value("lengthBeat", 0.0), 1.0, 1e-3) << clip;
    EXPECT_NEAR(clip.value("clipLengthBeats", 0.0), 4.0, 1e-3) << clip;

    // The audio track's cell gets nothing; the drop itself is answered.
    ASSERT_EQ(DropMidi(page, "t2").value("ok", false), true) << page.Seen();
    EXPECT_FALSE(WaitUntil(
                     page,
                     [](const json& m) {
                         return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t2" &&
                                !m["layers"].empty();
                     },
                     1.0)
                     .is_object());
}

}  // namespace
