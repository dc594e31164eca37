// MIDI Learn, map files and the project's map against the real program on its silent output,
// with a scripted controller (QUILLVAR_TEST_MIDI_SCRIPT) in place of a device: a capture binds the
// next message and the learned mapping drives the transport, a conflicting capture is rejected with
// its reason, cancels answer by capture id; an exported map imports back into an emptied map; a
// mapping edited after a load is in the saved project and comes back with the next load.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;

// A message with no "type" key reads as the empty type and so matches none of the names asked for
// here. `m` must be a JSON object, because value() throws on anything else.
bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

// GoogleTest builds a new fixture for each test, so each one starts its own program on its own
// data folder, and no mapping carries over from one test to the next.
class MidiMapLearnFilesEndToEnd : public ::testing::Test {
protected:
    // The script file and the preferences are written before the program is constructed, since it
    // is handed both at its start. A failed ASSERT in here keeps the test body from running.
    void SetUp() override {
        script_ = app_data_.base() / "midi-script.txt";
        // Creates the script empty, so its path exists before the program gets it. The temporary
        // stream closes at the end of the statement, and Play() later opens the file again to
        // append.
        std::ofstream(script_).flush();
        json prefs = JackSessionPreferences();
        prefs["totalTracks"] = 2;
        // The inner braces make one object inside the array. Only its "remote" flag is on, so the
        // scripted input is routed to remote control and to neither tracks nor sync.
        prefs["midiInputRouting"] = json::array(
            {{{"name", "Quillvar Script In"}, {"track", false}, {"sync", false}, {"remote", true}}});
        TempAppData::Write(app_data_.preferences(), prefs.dump());
        // The controller's messages drive the engine on the silent output: no device is needed.
        program_ = std::make_unique<Program>(
            app_data_, std::vector<std::string>{"QUILLVAR_TEST_MIDI_SCRIPT=" + script_.string(),
                                                program_page::NoJackServerEnv()});
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program_, page_, why)) << why;
        page_.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
        // Requests sent by a test need a session to act on, so setup ends only once the rebuilt
        // session has been announced.
        ASSERT_TRUE(page_.WaitFor([](const json& m) { return IsType(m, "sessionInit"); }).is_object())
            << page_.Seen();
    }
    // The controller plays one message.
    void Play(const char* line) { std::ofstream(script_, std::ios::app) << line << "\n"; }
    // Only the operation's name is passed, not a request id. The tests therefore read the reply to
    // one midiMap request before they send the next one of the same kind.
    json Ack(const std::string& op) { return page_.WaitForAck(op); }
    // Answers the next file dialog with `path`; the dialog as shown (null when none was shown).
    json AnswerFileDialog(const std::string& kind, const std::string& path, const char* request_id) {
        const json shown = page_.WaitFor(
            [&](const json& m) { return IsType(m, "dialog:show") && m.value("kind", "") == kind; });
        // An EXPECT, because the ASSERT macros return without a value and cannot stand in a
        // function that returns json.
        EXPECT_TRUE(shown.is_object()) << page_.Seen();
        // Without this return, reading "dialogId" from a const value that is no object would throw
        // and hide the failure reported above.
        if (!shown.is_object()) return shown;
        page_.Send({{"type", "dialog:answer"},
                    {"requestId", request_id},
                    {"dialogId", shown["dialogId"]},
                    {"path", path}});
        // Callers use the dialog in two ways: to check the suggested file name and extension, and
        // to answer the same dialogId again after a refusal.
        return shown;
    }

    // Members are destroyed in reverse order, so the page and the program go before the data
    // folder that the script, preferences and project files live in.
    TempAppData app_data_;
    std::filesystem::path script_;
    std::unique_ptr<Program> program_;
    PageClient page_;
};

// The steps build on each other: PLAY_SONG learned on note 60 at the start is the mapping that the
// later collision, the refusal, the final list and the written file all rely on.
TEST_F(MidiMapLearnFilesEndToEnd, LearnBindsTheNextMessageOrRejectsItWithItsReason) {
    page_.Send({{"type", "midiMap:capture"}, {"controlName", "PLAY_SONG"}, {"scope", "global"}});
    json armed = Ack("midiMap:capture");
    ASSERT_EQ(armed.value("ok", false), true) << armed.dump();
    EXPECT_EQ(armed["scope"], "global");
    // Kept for two checks: the created mapping must name this capture, and further down the same
    // id serves as one that has already finished.
    const uint64_t first = armed["captureId"].get<uint64_t>();

    // A second capture while one is armed is refused; the first still takes the next message.
    page_.Send({{"type", "midiMap:capture"}, {"controlName", "STOP_SONG"}, {"scope", "global"}});
    json busy = Ack("midiMap:capture");
    EXPECT_EQ(busy.value("error", ""), "MIDI Learn already active; finish or cancel it first") << busy.dump();

    // 0x90 is a note-on on channel 0 (the low digit counts channels from zero), 0x3C is note 60
    // and 0x7F is velocity 127. The fields checked below follow from these bytes.
    Play("90 3C 7F");
    const json created = page_.WaitFor([&](const json& m) { return IsType(m, "midiMapCreated"); });
    ASSERT_TRUE(created.is_object()) << page_.Seen();
    EXPECT_EQ(created["controlName"], "PLAY_SONG");
    // The id of the first capture shows that the refused second request neither replaced it nor
    // took its message.
    EXPECT_EQ(created["captureId"], first);
    EXPECT_EQ(created["note"], 60);
    EXPECT_EQ(created["channel"], 0);
    EXPECT_EQ(created["messageKind"], "note");
    // Learning is an edit of the session, so it has to show up as a named step in the undo
    // history.
    ASSERT_TRUE(page_
                    .WaitFor([](const json& m) {
                        return IsType(m, "sessionHistoryState") &&
                               m.value("undoText", "") == "Undo MIDI Learn";
                    })
                    .is_object())
        << page_.Seen();

    // The learned mapping is live: the same key starts the transport.
    Play("90 3C 7F");
    // 0x80 with the same note is the matching note-off, so the key is not left held down.
    Play("80 3C 00");
    EXPECT_TRUE(
        page_.WaitFor([](const json& m) { return IsType(m, "stateChanged") && m.value("playing", false); })
            .is_object())
        << page_.Seen();

    // The same key for a track's FIRE collides with the legacy GLOBAL mapping.
    page_.Send({{"type", "midiMap:capture"}, {"controlName", "FIRE"}, {"trackIndex", 1}});
    // Arming succeeds although the key will collide: at this point the program knows the control
    // but not yet the message. The zero-based trackIndex 1 is answered as track id "t2".
    json track = Ack("midiMap:capture");
    ASSERT_EQ(track.value("ok", false), true) << track.dump();
    EXPECT_EQ(track["trackId"], "t2");
    EXPECT_EQ(track["trackIndex"], 1);
    Play("90 3C 7F");
    const json rejected = page_.WaitFor([](const json& m) { return IsType(m, "midiLearnRejected"); });
    ASSERT_TRUE(rejected.is_object()) << page_.Seen();
    EXPECT_EQ(rejected["text"], "MIDI Learn rejected: MIDI input already mapped to GLOBAL PLAY_SONG");
    // The rejection names the capture it ended, so a page can tell it apart from an earlier one.
    EXPECT_EQ(rejected["captureId"], track["captureId"]);

    // An existing mapping is refused at once; cancels answer by id.
    page_.Send({{"type", "midiMap:capture"}, {"controlName", "PLAY_SONG"}, {"scope", "global"}});
    // Here the control itself already has a mapping, so the reply can refuse without waiting for a
    // key. Nothing is armed by it, as the next capture is accepted.
    EXPECT_EQ(Ack("midiMap:capture").value("error", ""), "mapping already exists for GLOBAL");
    page_.Send({{"type", "midiMap:capture"}, {"controlName", "STOP_SONG"}, {"scope", "g"}});
    // The short scope "g" is accepted just like "global". Success also shows that the rejected
    // FIRE capture is no longer armed.
    json stop = Ack("midiMap:capture");
    ASSERT_EQ(stop.value("ok", false), true) << stop.dump();
    page_.Send({{"type", "midiMap:cancelCapture"}, {"captureId", first}});
    // `first` ended when its mapping was created. The stale id must not touch the STOP_SONG
    // capture armed now, which the next cancel still finds.
    EXPECT_EQ(Ack("midiMap:cancelCapture").value("error", ""), "capture no longer current");
    page_.Send({{"type", "midiMap:cancelCapture"}, {"captureId", stop["captureId"]}});
    EXPECT_EQ(Ack("midiMap:cancelCapture").value("ok", false), true);
    // A cancel may leave out the captureId. With the last capture just cancelled there is nothing
    // left for it to end.
    page_.Send({{"type", "midiMap:cancelCapture"}});
    EXPECT_EQ(Ack("midiMap:cancelCapture").value("error", ""), "no active MIDI capture");

    page_.Send({{"type", "midiMap:getAll"}});
    const json list = page_.WaitFor([](const json& m) { return IsType(m, "midiMapAllList"); });
    ASSERT_TRUE(list.is_object()) << page_.Seen();
    // One entry means that neither the rejected FIRE nor the cancelled STOP_SONG left a mapping
    // behind.
    ASSERT_EQ(list["entries"].size(), 1u) << list.dump();
    EXPECT_EQ(list["entries"][0]["controlName"], "PLAY_SONG");

    // Window command 40005 writes the session map file beside the preferences.
    page_.Send({{"type", "shellCommand"}, {"requestId", "c1"}, {"id", 40005}});
    EXPECT_EQ(Ack("shellCommand").value("handled", false), true);
    // The file is read straight after the reply, so the command must have finished writing by
    // then. Binary mode keeps the line endings as they are on disk.
    std::ifstream in(app_data_.preferences().parent_path() / "MidiMapping.xml", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The content is JSON in spite of the file's extension. With exceptions off, broken text gives
    // a discarded value, and the assertion below can print the bytes.
    const json file = json::parse(bytes, nullptr, false);
    ASSERT_TRUE(file.is_object()) << bytes;
    ASSERT_EQ(file["MidiMap"].size(), 1u) << bytes;
    EXPECT_EQ(file["MidiMap"][0]["Name"], "PLAY_SONG");
    EXPECT_EQ(file["MidiMap"][0]["MsgType"], "std");
    // The map file uses CR LF line ends on this platform too: an opening brace, then both
    // characters.
    EXPECT_EQ(bytes.substr(0, 3), "{\r\n");
}

// Calibration works on a mapping that exists, so a CC mapping for FIRE is added first and then
// taught which values mean pressed and released.
TEST_F(MidiMapLearnFilesEndToEnd, CcButtonCalibrationStoresPressAndReleaseValues) {
    // For a "cc" mapping the "note" field holds the controller number. Controller 20 on channel 1
    // is what the script plays below as 14 hex with status B1.
    page_.Send({{"type", "midiMap:add"},
                {"controlName", "FIRE"},
                {"parentTrackIndex", 0},
                {"note", 20},
                {"channel", 1},
                {"messageKind", "cc"},
                {"gesture", "single"}});
    ASSERT_EQ(Ack("midiMap:add").value("ok", false), true) << page_.Seen();
    page_.Send({{"type", "midiMap:learnCcButton"}, {"controlName", "FIRE"}, {"parentTrackIndex", 0}});
    json started = Ack("midiMap:learnCcButton");
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    // 0xB1 is a control change on channel 1, 0x14 is controller 20 and 0x64 is value 100, the
    // press. The repeated 100 is not taken as the release, since the value stored for that is 5
    // from the third message.
    Play("B1 14 64");
    Play("B1 14 64");
    Play("B1 14 05");
    // The end of the calibration arrives under an operation name of its own, apart from the reply
    // that started it. The shared captureId ties the two together.
    json done = Ack("midiMap:learnCcButtonComplete");
    ASSERT_EQ(done.value("ok", false), true) << page_.Seen();
    EXPECT_EQ(done["captureId"], started["captureId"]);
    page_.Send({{"type", "midiMap:getAll"}});
    // Lists that do not yet hold the press value are passed over instead of failing the test. The
    // size is checked first, so entry 0 is read only when there is one.
    const json list = page_.WaitFor([](const json& m) {
        return IsType(m, "midiMapAllList") && m["entries"].size() == 1 &&
               m["entries"][0]["ccPressValue"] == 100;
    });
    ASSERT_TRUE(list.is_object()) << page_.Seen();
    EXPECT_EQ(list["entries"][0]["ccReleaseValue"], 5);
}

TEST_F(MidiMapLearnFilesEndToEnd, ExportedMapImportsBackIntoAnEmptiedMap) {
    // The path expected in the end. The dialog is answered with "map", and the export must add
    // ".json" itself.
    const std::string file = (app_data_.base() / "map.json").string();
    for (const json& add :
         {json{{"controlName", "PLAY_SONG"}, {"parentTrackIndex", -1}, {"note", 60}},
          json{{"controlName", "FIRE"}, {"parentTrackIndex", 1}, {"note", 61}, {"gesture", "double"}}}) {
        // The loop variable is const, so the type and the channel shared by both mappings go into
        // a copy. A parentTrackIndex of -1 makes a GLOBAL mapping, while 1 is the second track.
        json request = add;
        request["type"] = "midiMap:add";
        request["channel"] = 2;
        page_.Send(request);
        ASSERT_EQ(Ack("midiMap:add").value("ok", false), true) << page_.Seen();
    }

    // A name typed without extension becomes a map file, not a project file.
    page_.Send({{"type", "midiMap:exportAll"}});
    const json save = AnswerFileDialog("saveFile", (app_data_.base() / "map").string(), "d1");
    EXPECT_EQ(save.value("defaultExtension", ""), "json") << save.dump();
    EXPECT_EQ(save.value("fileName", ""), "Quillvar_MidiMap_All.json") << save.dump();
    json exported = Ack("midiMap:exportAll");
    ASSERT_EQ(exported.value("ok", false), true) << exported.dump();
    EXPECT_EQ(exported["path"], file);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.substr(0, 3), "{\r\n");
    EXPECT_EQ(bytes.back(), '}') << "nothing follows the closing brace";
    const json doc = json::parse(bytes);
    EXPECT_EQ(doc["ParentTrackFormat"], "visible-one-based");
    ASSERT_EQ(doc["MidiMap"].size(), 2u);
    // FIRE was added with parentTrackIndex 1, counted from zero, and is written as 2. The import
    // has to take the one off again, which the list checked after it confirms.
    EXPECT_EQ(doc["MidiMap"][1]["ParentTrack"], 2) << "track owners travel as visible numbers";
    EXPECT_EQ(doc["MidiMap"][1]["Gesture"], "double");

    // A folder that does not exist is refused by the dialog, which stays open; a folder that exists
    // but takes no files lets the write fail, and the export says so.
    page_.Send({{"type", "midiMap:exportGlobal"}});
    // Kept because the refused answer leaves this dialog open, and the second answer must carry
    // the same dialogId.
    const json shown =
        AnswerFileDialog("saveFile", (app_data_.base() / "missing" / "map.json").string(), "d2");
    const json refused = Ack("dialog:answer");
    EXPECT_EQ(refused.value("reason", ""), "folderMissing") << refused.dump();
    page_.Send({{"type", "dialog:answer"},
                {"requestId", "d2b"},
                {"dialogId", shown["dialogId"]},
                {"path", "/proc/quillvar-map.json"}});
    // The export replies only once its dialog has been settled, so this reply belongs to the
    // second path.
    json failed = Ack("midiMap:exportGlobal");
    // The default is true, so a reply that lacks "ok" fails here instead of passing as a refusal.
    EXPECT_EQ(failed.value("ok", true), false) << failed.dump();
    EXPECT_EQ(failed.value("error", ""), "file write failed") << failed.dump();

    page_.Send({{"type", "midiMap:clearAll"}});
    // The map must be empty before the import, or the existing mappings would affect the counts
    // checked below. The default of -1 keeps a missing count from looking like a real one.
    ASSERT_EQ(Ack("midiMap:clearAll").value("deletedCount", -1), 2);
    page_.Send({{"type", "midiMap:importAll"}});
    AnswerFileDialog("openFile", file, "d3");
    json imported = Ack("midiMap:importAll");
    ASSERT_EQ(imported.value("ok", false), true) << imported.dump();
    EXPECT_EQ(imported["importedCount"], 2);
    // Nothing was there to be replaced, so the import deletes and skips nothing.
    EXPECT_EQ(imported["deletedCount"], 0);
    EXPECT_EQ(imported["skippedConflictingCount"], 0);
    page_.Send({{"type", "midiMap:getAll"}});
    const json list = page_.WaitFor([](const json& m) { return IsType(m, "midiMapAllList"); });
    ASSERT_TRUE(list.is_object()) << page_.Seen();
    ASSERT_EQ(list["entries"].size(), 2u) << list.dump();
    // The entries keep the order in which they were added and exported, so FIRE is still the
    // second.
    EXPECT_EQ(list["entries"][1]["controlName"], "FIRE");
    EXPECT_EQ(list["entries"][1]["parentTrackIndex"], 1);
    EXPECT_EQ(list["entries"][1]["gesture"], "double");
    EXPECT_EQ(list["entries"][1]["channel"], 2);

    // An entry the parser refuses names itself; the map stays as it was.
    std::ofstream(app_data_.base() / "bad.json") << R"({"MidiMap": [{"Name": "PLAY_SONG", "Note": 64.0}]})";
    page_.Send({{"type", "midiMap:importGlobal"}});
    AnswerFileDialog("openFile", (app_data_.base() / "bad.json").string(), "d4");
    // Entries are counted from one in the message, so the only entry is number 1. Its 64.0 parses
    // as a floating-point number, which is refused even though its value is whole.
    EXPECT_EQ(Ack("midiMap:importGlobal").value("error", ""),
              "invalid MidiMap entry 1: invalid numeric field");

    // The imported mapping plays: the learned GLOBAL key starts the transport.
    Play("92 3C 7F");
    // 0x92 is a note-on on channel 2 and 0x3C is note 60, the pair PLAY_SONG was added with.
    // Nothing else in this test starts the transport.
    EXPECT_TRUE(
        page_.WaitFor([](const json& m) { return IsType(m, "stateChanged") && m.value("playing", false); })
            .is_object())
        << page_.Seen();
}

TEST_F(MidiMapLearnFilesEndToEnd, MappingsEditedAfterALoadAreSavedAndLoadedAgain) {
    const std::string path = (app_data_.base() / "mapped.qvp").string();
    // The project has two tracks, so the FIRE mapping added later with parentTrackIndex 1 has a
    // track to belong to. Its one GLOBAL mapping starts on note 60.
    std::ofstream(path, std::ios::binary) << R"({
        "AudioTracks": [{"Id": 0, "Name": "One", "Scenes": [{"Id": 0, "Layers": []}]},
                        {"Id": 1, "Name": "Two", "Scenes": [{"Id": 0, "Layers": []}]}],
        "MidiMap": [{"Name": "PLAY_SONG", "ParentTrack": -1, "Note": 60, "Channel": 0, "MessageKind": "note",
                     "MsgType": "std", "CtrlType": "momentary"}],
        "MetroBPM": 120.0, "SongName": "mapped", "TotalScenes": 1, "TotalTracks": 2
    })";
    // Waits for the load of this very path and returns whether it came, so that both callers can
    // assert on it.
    auto load = [&](const char* id) {
        page_.Send({{"type", "projectLoad"}, {"requestId", id}, {"filepath", path}});
        return page_
            .WaitFor(
                [&](const json& m) { return IsType(m, "projectLoaded") && m.value("filepath", "") == path; })
            .is_object();
    };
    ASSERT_TRUE(load("p1")) << page_.Seen();
    // Only the note is sent. The saved file must then hold 62 in place of the loaded 60.
    page_.Send({{"type", "midiMap:updateGlobal"}, {"controlName", "PLAY_SONG"}, {"note", 62}});
    ASSERT_EQ(Ack("midiMap:updateGlobal").value("ok", false), true) << page_.Seen();
    page_.Send({{"type", "midiMap:add"},
                {"controlName", "FIRE"},
                {"parentTrackIndex", 1},
                {"note", 61},
                {"channel", 0}});
    ASSERT_EQ(Ack("midiMap:add").value("ok", false), true) << page_.Seen();
    page_.Send({{"type", "projectSave"}, {"requestId", "p2"}});
    // The project is written back to the path it was loaded from, and this reply must come before
    // the file is read.
    json saved = Ack("projectSave");
    ASSERT_EQ(saved.value("path", ""), path) << saved.dump();

    std::ifstream in(path, std::ios::binary);
    // Text that does not parse gives a discarded value, which contains no "MidiMap", so the next
    // assertion catches it.
    const json doc = json::parse(in, nullptr, false);
    ASSERT_TRUE(doc.contains("MidiMap")) << doc.dump();
    ASSERT_EQ(doc["MidiMap"].size(), 2u) << doc["MidiMap"].dump();
    EXPECT_EQ(doc["MidiMap"][0]["Name"], "PLAY_SONG");
    EXPECT_EQ(doc["MidiMap"][0]["Note"], 62) << "the edit after the load is saved";
    EXPECT_EQ(doc["MidiMap"][1]["Name"], "FIRE");
    // The project file keeps the track index counted from zero, unlike an exported map, where the
    // same track is written as 2.
    EXPECT_EQ(doc["MidiMap"][1]["ParentTrack"], 1);

    // The load rebuilds the session: the map comes from the file alone.
    ASSERT_TRUE(load("p3")) << page_.Seen();
    page_.Send({{"type", "midiMap:getAll"}});
    const json list = page_.WaitFor([](const json& m) { return IsType(m, "midiMapAllList"); });
    ASSERT_TRUE(list.is_object()) << page_.Seen();
    ASSERT_EQ(list["entries"].size(), 2u) << list.dump();
    EXPECT_EQ(list["entries"][0]["note"], 62);
    EXPECT_EQ(list["entries"][1]["controlName"], "FIRE");
    // The label shown to the user counts from one, so index 1 reads "2".
    EXPECT_EQ(list["entries"][1]["displayTrackLabel"], "2");
}

}  // namespace
