// The MIDI-map requests against the real program on the JACK dummy server: mappings are added,
// listed, edited, moved and deleted, refusals carry their exact texts (conflicts name the owners),
// and the clears answer with their counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "web_bridge/program_page_client.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using program_page::JackServerRunning;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;
using program_page::StartPageSession;

// Runs one session from an empty map to an empty map. A table of requests is sent in order, each
// on top of what the earlier ones left, then the surviving list, the undo history, one undo and
// the clears are checked against the totals that table produces. Adding, removing or reordering a
// step therefore changes the numbers expected further down: three listed entries, seven undo
// entries and the deleted counts 1, 0 and 3.
TEST(MidiMapEndToEnd, EditRequestsChangeTheListAndRefusalsCarryTheirTexts) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    json prefs = JackSessionPreferences();
    // Three tracks are needed because a later step moves FIRE to visible track number 3.
    prefs["totalTracks"] = 3;
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    // One request and its expected outcome. The error text is compared only when ok is false, so
    // an accepted step leaves it blank.
    struct Step {
        json request;
        bool ok;
        std::string error;  // exact text of a refusal
    };
    // The order matters, since conflicts depend on mappings accepted earlier. PLAY_SONG takes note
    // 60 on channel 0, so FIRE is refused there. FIRE (double) and STOP (single) then share note
    // 62, which leaves no room for CLEAR and puts both owners in its refusal. parentTrackIndex
    // counts from 0 while the texts and visibleTrackNumber count from 1: index 1 reads as "Track
    // 2".
    const Step steps[] = {
        {{{"type", "midiMap:add"},
          {"controlName", "PLAY_SONG"},
          {"parentTrackIndex", -1},
          {"note", 60},
          {"channel", 0}},
         true,
         ""},
        {{{"type", "midiMap:add"},
          {"controlName", "PLAY_SONG"},
          {"parentTrackIndex", -1},
          {"note", 61},
          {"channel", 0}},
         false,
         "mapping already exists"},
        {{{"type", "midiMap:add"}, {"controlName", "FIRE"}, {"parentTrackIndex", 0}, {"channel", 0}},
         false,
         "invalid note/channel or Pitch Bend direction"},
        {{{"type", "midiMap:add"},
          {"controlName", "NEXT_TRACK"},
          {"parentTrackIndex", 0},
          {"note", 1},
          {"channel", 0}},
         false,
         "track navigation mappings require GLOBAL scope"},
        {{{"type", "midiMap:add"},
          {"controlName", "FIRE"},
          {"parentTrackIndex", 1},
          {"note", 60},
          {"channel", 0},
          {"gesture", "single"}},
         false,
         "MIDI input already mapped to GLOBAL PLAY_SONG"},
        {{{"type", "midiMap:add"},
          {"controlName", "FIRE"},
          {"parentTrackIndex", 1},
          {"note", 62},
          {"channel", 0},
          {"gesture", "double"}},
         true,
         ""},
        {{{"type", "midiMap:add"},
          {"controlName", "STOP"},
          {"parentTrackIndex", 1},
          {"note", 62},
          {"channel", 0},
          {"gesture", "single"}},
         true,
         ""},
        {{{"type", "midiMap:add"},
          {"controlName", "CLEAR"},
          {"parentTrackIndex", 1},
          {"note", 62},
          {"channel", 0},
          {"gesture", "single"}},
         false,
         "Two actions cannot use the same gesture on one MIDI button: Track 2 FIRE (double) | Track 2 STOP "
         "(single)"},
        {{{"type", "midiMap:add"},
          {"controlName", "MUTE"},
          {"parentTrackIndex", -1},
          {"note", 2},
          {"channel", 0},
          {"messageKind", "pitchbend"}},
         false,
         "invalid note/channel or Pitch Bend direction"},
        {{{"type", "midiMap:add"},
          {"controlName", "GAIN"},
          {"parentTrackIndex", 0},
          {"note", 7},
          {"channel", 3},
          {"messageKind", "cc"},
          {"gesture", "long"}},
         false,
         "gesture requires a Note/CC button control"},
        {{{"type", "midiMap:add"},
          {"controlName", "GAIN"},
          {"parentTrackIndex", 0},
          {"note", 7},
          {"channel", 3},
          {"messageKind", "cc"}},
         true,
         ""},
        {{{"type", "midiMap:update"}, {"controlName", "GAIN"}, {"parentTrackIndex", 0}, {"note", 8}},
         true,
         ""},
        {{{"type", "midiMap:update"}, {"controlName", "GAIN"}, {"parentTrackIndex", 0}, {"note", 200}},
         false,
         "note/channel or Pitch Bend direction out of range"},
        {{{"type", "midiMap:updateGesture"},
          {"controlName", "GAIN"},
          {"parentTrackIndex", 0},
          {"gesture", "double"}},
         false,
         "control type does not support gestures"},
        {{{"type", "midiMap:updateGesture"},
          {"controlName", "PLAY_SONG"},
          {"parentTrackIndex", -1},
          {"gesture", "press_hold"}},
         false,
         "Press & Hold is supported only by INC_BPM and DEC_BPM"},
        {{{"type", "midiMap:updateInput"},
          {"controlName", "PLAY_SONG"},
          {"parentTrackIndex", -1},
          {"messageKind", "pitchbend"},
          {"ctrlType", "momentary"}},
         false,
         "invalid mapping or message kind"},
        {{{"type", "midiMap:updateCcValues"},
          {"controlName", "GAIN"},
          {"parentTrackIndex", 0},
          {"press", 100},
          {"release", 0}},
         false,
         "mapping is not an explicit CC button gesture"},
        {{{"type", "midiMap:updateTrack"},
          {"controlName", "FIRE"},
          {"parentTrackIndex", 1},
          {"visibleTrackNumber", 3}},
         true,
         ""},
        {{{"type", "midiMap:add"}, {"controlName", "PLAY_SONG"}, {"parentTrackIndex", "x"}},
         false,
         "exception"},
        {{{"type", "midiMap:delete"}, {"controlName", "PLAY_SONG"}, {"scope", "selected"}}, true, ""},
        {{{"type", "midiMap:delete"}, {"controlName", "PLAY_SONG"}, {"scope", "selected"}},
         false,
         "mapping not found"},
    };
    // The history states arrive between the answers; the last one is kept.
    json history;
    // Waits for the ack of one operation and, as a side effect of the predicate, stores each
    // history state it passes on the way. Acks are matched by operation name alone, and several
    // steps share a name, so a request must be answered before the next one is sent.
    auto answer = [&](const std::string& op) {
        return page.WaitFor([&](const json& m) {
            if (m.value("type", "") == "sessionHistoryState") history = m;
            return m.value("type", "") == "ack" && m.value("op", "") == op;
        });
    };
    for (const Step& s : steps) {
        // Adds the request to any failure message of this pass, since all steps fail at the same
        // source lines.
        SCOPED_TRACE(s.request.dump());
        page.Send(s.request);
        const json reply = answer(s.request["type"].get<std::string>());
        ASSERT_TRUE(reply.is_object()) << page.Seen();
        // The default is the opposite of the expected value, so a reply without an "ok" field
        // fails the check instead of passing by accident.
        EXPECT_EQ(reply.value("ok", !s.ok), s.ok) << reply.dump();
        if (!s.ok) {
            EXPECT_EQ(reply.value("error", ""), s.error) << reply.dump();
        }
    }

    page.Send({{"type", "midiMap:getAll"}});
    // Accepts only a list that already shows the end state: PLAY_SONG deleted, leaving three
    // entries, and GAIN at note 8 after its update from 7. The type and size are tested first
    // because indexing a missing key or element of a const json is undefined behaviour.
    const json list = page.WaitFor([&](const json& m) {
        if (m.value("type", "") == "sessionHistoryState") history = m;
        return m.value("type", "") == "midiMapAllList" && m["entries"].size() == 3 &&
               m["entries"][2].value("note", 0) == 8;
    });
    ASSERT_TRUE(list.is_object()) << page.Seen();
    const json& gain = list["entries"][2];
    EXPECT_EQ(gain["controlName"], "GAIN");
    EXPECT_EQ(gain["messageKind"], "cc");
    // The add request named no ctrlType, so this value was filled in by the program. The channel
    // is still the 3 given at the add, as the update sent only a note.
    EXPECT_EQ(gain["ctrlType"], "expression");
    EXPECT_EQ(gain["channel"], 3);
    EXPECT_EQ(list["entries"][0]["displayTrackLabel"], "3");  // FIRE moved to the third track
    // The gesture set when FIRE was added survives its move to another track.
    EXPECT_EQ(list["entries"][0]["gesture"], "double");

    // Each edit is one undo step with its label; undoing the delete brings the mapping back.
    if (history.value("undoText", "") != "Undo Delete MIDI Mapping") {
        // Reached only when the state after the delete was not among the messages already
        // examined; otherwise the stored one is used and there is nothing left to wait for.
        history = page.WaitFor([](const json& m) {
            return m.value("type", "") == "sessionHistoryState" &&
                   m.value("undoText", "") == "Undo Delete MIDI Mapping";
        });
    }
    ASSERT_EQ(history.value("undoText", ""), "Undo Delete MIDI Mapping") << page.Seen();
    // Seven steps of the table are accepted: four adds (PLAY_SONG, FIRE, STOP, GAIN), the GAIN
    // note update, the FIRE track move and the first PLAY_SONG delete.
    EXPECT_EQ(history["undoEntries"].size(), 7u) << history.dump();  // refusals record nothing
    page.Send({{"type", "sessionUndo"}, {"requestId", "u1"}});
    // The redo label shows that the undo has taken effect, so the global list is requested only
    // after this point.
    ASSERT_TRUE(page.WaitFor([](const json& m) {
                        return m.value("type", "") == "sessionHistoryState" &&
                               m.value("redoText", "") == "Redo Delete MIDI Mapping";
                    })
                    .is_object())
        << page.Seen();
    page.Send({{"type", "midiMap:getGlobal"}});
    const json global =
        page.WaitFor([](const json& m) { return m.value("type", "") == "midiMapGlobalList"; });
    ASSERT_TRUE(global.is_object()) << page.Seen();
    // PLAY_SONG is the only mapping accepted with parentTrackIndex -1, so it stands alone in the
    // global list, with its original note.
    ASSERT_EQ(global["entries"].size(), 1u) << global.dump();
    EXPECT_EQ(global["entries"][0]["controlName"], "PLAY_SONG");
    EXPECT_EQ(global["entries"][0]["note"], 60);

    page.Send({{"type", "midiMap:clearGlobal"}});
    json cleared = page.WaitForAck("midiMap:clearGlobal");
    // The one deleted mapping is the PLAY_SONG that the undo restored. The default of -1 keeps a
    // missing count distinct from a real 0.
    EXPECT_EQ(cleared.value("deletedCount", -1), 1);
    page.Send({{"type", "midiMap:clearGlobal"}});
    cleared = page.WaitForAck("midiMap:clearGlobal");
    // Clearing an already empty global scope is still answered, with a count of zero.
    EXPECT_EQ(cleared.value("deletedCount", -1), 0);
    page.Send({{"type", "midiMap:clearAll"}});
    cleared = page.WaitForAck("midiMap:clearAll");
    // FIRE, STOP and GAIN belong to tracks, so the global clears left them for this one to remove.
    EXPECT_EQ(cleared.value("deletedCount", -1), 3);
}

}  // namespace
