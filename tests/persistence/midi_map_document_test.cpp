// MIDI map documents: the import parser's entry checks with their exact texts, owners given as
// visible track numbers (a missing track waits, a return track keeps its list position), the
// import's conflict validation, and the export and session map file byte for byte.
#include "persistence/midi_map_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/session_engine_impl.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_engine.h"
#include "persistence/settings/settings_file_utils.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "tracks/track.h"

using nlohmann::json;

namespace {

// Fixture around one Song with three tracks, the last of them a return track. Tests either feed
// JSON text through Parse and look at parsed_ and error_, or build song mappings by hand with Add,
// and then hand both to the import validation or the export. Tracks and mappings are raw pointers
// that the fixture owns, so whatever a test adds to the song or leaves in parsed_ is freed here.
class MidiMapDocument : public ::testing::Test {
protected:
    // Ids equal list positions. Positions 0 and 1 are the visible tracks 1 and 2; position 2 is
    // the return track, which the export writes by position instead of by visible number.
    MidiMapDocument() {
        for (int id = 0; id < 3; ++id) song_.tracks.push_back(new Track(id, 2, 1));
        song_.tracks[2]->set_content_type(kTrackReturnFx);
    }
    // Runs before the members are destroyed, so the song's lists are emptied here and song_ is not
    // left holding deleted pointers when its own destructor runs.
    ~MidiMapDocument() override {
        for (MidiMapping* m : parsed_) delete m;
        for (MidiMapping* m : song_.midi_map) delete m;
        song_.midi_map.clear();
        for (Track* t : song_.tracks) delete t;
        song_.tracks.clear();
    }
    // Frees the previous result first, so a test may call it repeatedly, but pointers copied out
    // of parsed_ dangle after the next call. Malformed JSON throws from json::parse; a well-formed
    // document with wrong content comes back as false with the text in error_.
    bool Parse(const std::string& text, bool global_only = false) {
        for (MidiMapping* m : parsed_) delete m;
        parsed_.clear();
        error_.clear();
        return ParseMidiMapImportJson(&song_, json::parse(text), global_only, parsed_, error_);
    }
    // Puts a mapping straight into the song, bypassing the parser and its checks. The owner is the
    // stored form: a list position, -1 for GLOBAL or -9 for a waiting mapping. The status byte
    // carries kind and channel together, so 0xB2 gives channel 2 and 0x90 gives channel 0. CC
    // values and the pending track number are left to the test.
    MidiMapping* Add(const std::string& name, int32_t owner, uint64_t status, uint64_t note,
                     const char* gesture = "legacy") {
        auto* m = new MidiMapping();
        m->parentTrack = owner;
        m->status = status;
        m->note = note;
        m->channel = status & 0x0F;
        m->ctrlType = "momentary";
        m->msgType = "std";
        m->set_gesture(gesture);
        UpdateMidiControlName(song_, *m, name);
        song_.midi_map.push_back(m);
        return m;
    }

    Song song_{ProcessSessionEngine()};
    // Owned here; vectors that tests build from it only borrow the pointers.
    std::vector<MidiMapping*> parsed_;
    std::string error_;
};

// Checks the return value and the exact text for one entry at a time, then the faults of the
// document as a whole.
TEST_F(MidiMapDocument, EntryChecksGiveTheirTexts) {
    struct Case {
        const char* entry;
        const char* error;  // empty: accepted
    };
    // The accepted channels -1 and 18446744073709551615 are the same 64-bit pattern, signed and
    // unsigned. 64.0 is refused as a note although its value is whole, because JSON types it as a
    // float. A missing Note is reported as out of range, not as missing. ParentTrack 9 fails
    // because these entries use list positions and the song has three tracks. A CC pair needs both
    // values, and they must differ: 9 and 9 is refused.
    const Case cases[] = {
        {R"({"Name": "PLAY_SONG", "Note": 64})", ""},
        {R"({"Name": "PLAY_SONG", "Note": 64, "Channel": -1})", ""},
        {R"({"Name": "PLAY_SONG", "Note": 64, "Channel": 18446744073709551615})", ""},
        {R"(3)", "invalid MidiMap entry 1: expected object"},
        {R"({"Note": 64})", "invalid MidiMap entry 1: Name is missing or empty"},
        {R"({"Name": "", "Note": 64})", "invalid MidiMap entry 1: Name is missing or empty"},
        {R"({"Name": "A", "Note": 64, "Gesture": 1})", "invalid MidiMap entry 1: invalid text field"},
        {R"({"Name": "A", "Note": 64.0})", "invalid MidiMap entry 1: invalid numeric field"},
        {R"({"Name": "A", "Note": 64, "ParentTrack": -3})",
         "invalid MidiMap entry 1: ParentTrack out of range"},
        {R"({"Name": "A", "Note": 64, "ParentTrack": 9})",
         "invalid MidiMap entry 1: ParentTrack out of range"},
        {R"({"Name": "A", "Note": 64, "ParentTrackFormat": "x"})",
         "invalid MidiMap entry 1: unsupported ParentTrackFormat"},
        {R"({"Name": "A"})", "invalid MidiMap entry 1: Note out of range"},
        {R"({"Name": "A", "Note": 128})", "invalid MidiMap entry 1: Note out of range"},
        {R"({"Name": "A", "Note": 1, "Channel": 16})", "invalid MidiMap entry 1: Channel out of range"},
        {R"({"Name": "A", "Note": 1, "MessageKind": "sysex"})",
         "invalid MidiMap entry 1: unknown MessageKind"},
        {R"({"Name": "A", "Note": 2, "MessageKind": "pitchbend"})",
         "invalid MidiMap entry 1: Pitch Bend direction must be 0 (Down) or 1 (Up)"},
        {R"({"Name": "A", "Note": 1, "CcPressValue": 100})",
         "invalid MidiMap entry 1: incomplete CC press/release pair"},
        {R"({"Name": "A", "Note": 1, "CcPressValue": 9, "CcReleaseValue": 9})",
         "invalid MidiMap entry 1: invalid CC press/release values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The entry becomes the only list element, which is why each expected text says entry 1:
        // entries are counted from one.
        const bool ok = Parse(std::string(R"({"MidiMap": [)") + c.entry + "]}");
        // Success and text are tied together: an accepted entry must also leave error_ empty.
        EXPECT_EQ(ok, *c.error == '\0');
        EXPECT_EQ(error_, c.error);
    }
    // Faults outside the entries carry no entry number. The second document has an empty list and
    // still fails, so the format name is checked even when no entry would use it.
    EXPECT_FALSE(Parse(R"({"MidiMap": {}})"));
    EXPECT_EQ(error_, "invalid MidiMap");
    EXPECT_FALSE(Parse(R"({"MidiMap": [], "ParentTrackFormat": "rows"})"));
    EXPECT_EQ(error_, "unsupported ParentTrackFormat");
}

// Covers how an owner number becomes a stored owner: by visible number, by list position when the
// entry says so, or as a waiting mapping.
TEST_F(MidiMapDocument, VisibleOwnersFindTheirTrackOrWait) {
    // The format given for the document applies to entries without one of their own; MUTE
    // overrides it, so its 2 is a list position, while the 2 of FIRE is a visible number and
    // becomes position 1. The value -1 means GLOBAL under either format.
    ASSERT_TRUE(Parse(R"({"ParentTrackFormat": "visible-one-based", "MidiMap": [
        {"Name": "FIRE", "ParentTrack": 2, "Note": 1, "MessageKind": "note", "Channel": 3},
        {"Name": "STOP", "ParentTrack": 7, "Note": 2, "MessageKind": "note"},
        {"Name": "MUTE", "ParentTrack": 2, "ParentTrackFormat": "internal-index", "Note": 3},
        {"Name": "PLAY_SONG", "ParentTrack": -1, "Note": 4}]})"))
        << error_;
    ASSERT_EQ(parsed_.size(), 4u);
    EXPECT_EQ(parsed_[0]->parentTrack, 1);
    // The status is built from kind and channel: 0x90 for a note plus channel 3 gives 0x93.
    EXPECT_EQ(parsed_[0]->status, 0x93u);
    // Visible track 7 does not exist in this song, yet the entry is accepted: the number is kept
    // aside and the owner becomes the marker -9.
    EXPECT_EQ(parsed_[1]->pendingVisibleTrack, 7);
    EXPECT_EQ(parsed_[1]->parentTrack, -9);
    EXPECT_EQ(parsed_[2]->parentTrack, 2) << "the return track keeps its list position";
    EXPECT_EQ(parsed_[3]->parentTrack, -1);

    // Waiting has an upper limit: 7 was accepted above, but 5000 is an error. The valid first
    // entry does not rescue the import, and the text names entry 2.
    EXPECT_FALSE(Parse(R"({"ParentTrackFormat": "visible-one-based", "MidiMap": [
        {"Name": "A", "ParentTrack": 1, "Note": 1}, {"Name": "B", "ParentTrack": 5000, "Note": 1}]})"));
    EXPECT_EQ(error_, "invalid MidiMap entry 2: visible ParentTrack out of range");
    // Without a format the owner 1 of A is a valid list position, so A is dropped because of the
    // GLOBAL-only flag and not because of an error.
    ASSERT_TRUE(Parse(R"({"MidiMap": [{"Name": "A", "ParentTrack": 1, "Note": 1},
                                      {"Name": "B", "ParentTrack": -1, "Note": 2}]})",
                      true));
    ASSERT_EQ(parsed_.size(), 1u) << "a GLOBAL import skips track entries silently";
    EXPECT_EQ(parsed_[0]->controlName, "B");
}

// The validator returns an empty string when nothing collides, otherwise a text that names the
// imported mapping first and the one it collides with second.
TEST_F(MidiMapDocument, ImportValidationDropsWhatCollides) {
    ASSERT_TRUE(Parse(R"({"MidiMap": [
        {"Name": "PLAY_SONG", "ParentTrack": -1, "Note": 60, "Channel": 0, "MessageKind": "note"},
        {"Name": "STOP_SONG", "ParentTrack": -1, "Note": 60, "Channel": 0, "MessageKind": "note"}]})"));
    std::vector<MidiMapping*> accepted{parsed_[0]};
    EXPECT_EQ(ValidateMidiMappingImport(song_, accepted, false), "");
    // Both mappings listen to note 60 on channel 0. The first passed alone, so the collision is
    // found inside the import itself, before the song holds any mapping.
    accepted.push_back(parsed_[1]);
    EXPECT_EQ(ValidateMidiMappingImport(song_, accepted, false),
              "mapping PLAY_SONG: MIDI input already mapped to GLOBAL STOP_SONG");

    // A GLOBAL import is checked against the track mappings that stay.
    Add("FIRE", 0, 0x90, 60, "single");
    // PLAY_SONG on note 60, channel 0 meets status 0x90 and note 60 of FIRE. Owner position 0 is
    // shown to the user as Track 1, and the gesture follows in brackets.
    EXPECT_EQ(ValidateMidiMappingImport(song_, {parsed_[0]}, true),
              "mapping PLAY_SONG: MIDI input already mapped to Track 1 FIRE (single)");
    Add("STOP", 0, 0x90, 61, "single");
    // This call frees the two earlier mappings, so the vector accepted must not be used from here
    // on. CLEAR and STOP both ask for the single gesture on note 61, which gives a different text
    // from the plain input collision above.
    ASSERT_TRUE(Parse(R"({"MidiMap": [
        {"Name": "CLEAR", "ParentTrack": 0, "Note": 61, "Channel": 0, "MessageKind": "note", "Gesture": "single"}]})"));
    EXPECT_EQ(
        ValidateMidiMappingImport(song_, parsed_, true),
        "mapping CLEAR: Two actions cannot use the same gesture on one MIDI button: Track 1 STOP (single)");
    ASSERT_TRUE(
        Parse(R"({"MidiMap": [{"Name": "STOP", "ParentTrack": 0, "Note": 1, "MessageKind": "note"}]})"));
    // Note 1 is free, so no input collides; the action STOP already exists on that track, and that
    // alone is refused, although the stored one has a gesture and the imported one has none. This
    // text gives the zero-based position, not the visible number.
    EXPECT_EQ(ValidateMidiMappingImport(song_, parsed_, true),
              "duplicate mapping action 'STOP' on track index 0");
}

// The four mappings cover the four kinds of owner: GLOBAL, ordinary track, return track and
// waiting.
TEST_F(MidiMapDocument, ExportAndSessionFileAreWrittenByteForByte) {
    Add("PLAY_SONG", -1, 0x90, 60);
    // 0xB2 is a control change on channel 2, so the press and release values set below belong in
    // its output.
    MidiMapping* fire = Add("FIRE", 1, 0xB2, 20, "double");
    fire->ccPressValue = 100;
    fire->ccReleaseValue = 5;
    Add("MUTE", 2, 0x90, 3);
    MidiMapping* waiting = Add("STOP", -9, 0x90, 4);
    waiting->pendingVisibleTrack = 7;

    const json all = MidiMapToExportJson(&song_, false);
    // Keys come out sorted, indented by four spaces, with CRLF line ends and none after the last
    // brace. Owner position 1 is written as 2; the return track keeps its 2 and carries its own
    // format so that a reader does not take it for a visible number; the waiting mapping writes 7,
    // not its marker -9. The legacy gesture is left out.
    EXPECT_EQ(SerializeSettingsJson(all),
              "{\r\n"
              "    \"MidiMap\": [\r\n"
              "        {\r\n"
              "            \"Channel\": 0,\r\n"
              "            \"CtrlType\": \"momentary\",\r\n"
              "            \"MessageKind\": \"note\",\r\n"
              "            \"MsgType\": \"std\",\r\n"
              "            \"Name\": \"PLAY_SONG\",\r\n"
              "            \"Note\": 60,\r\n"
              "            \"ParentTrack\": -1\r\n"
              "        },\r\n"
              "        {\r\n"
              "            \"CcPressValue\": 100,\r\n"
              "            \"CcReleaseValue\": 5,\r\n"
              "            \"Channel\": 2,\r\n"
              "            \"CtrlType\": \"momentary\",\r\n"
              "            \"Gesture\": \"double\",\r\n"
              "            \"MessageKind\": \"cc\",\r\n"
              "            \"MsgType\": \"std\",\r\n"
              "            \"Name\": \"FIRE\",\r\n"
              "            \"Note\": 20,\r\n"
              "            \"ParentTrack\": 2\r\n"
              "        },\r\n"
              "        {\r\n"
              "            \"Channel\": 0,\r\n"
              "            \"CtrlType\": \"momentary\",\r\n"
              "            \"MessageKind\": \"note\",\r\n"
              "            \"MsgType\": \"std\",\r\n"
              "            \"Name\": \"MUTE\",\r\n"
              "            \"Note\": 3,\r\n"
              "            \"ParentTrack\": 2,\r\n"
              "            \"ParentTrackFormat\": \"internal-index\"\r\n"
              "        },\r\n"
              "        {\r\n"
              "            \"Channel\": 0,\r\n"
              "            \"CtrlType\": \"momentary\",\r\n"
              "            \"MessageKind\": \"note\",\r\n"
              "            \"MsgType\": \"std\",\r\n"
              "            \"Name\": \"STOP\",\r\n"
              "            \"Note\": 4,\r\n"
              "            \"ParentTrack\": 7\r\n"
              "        }\r\n"
              "    ],\r\n"
              "    \"ParentTrackFormat\": \"visible-one-based\"\r\n"
              "}");
    // Of the four mappings only PLAY_SONG has the owner -1.
    const json global = MidiMapToExportJson(&song_, true);
    ASSERT_EQ(global["MidiMap"].size(), 1u);

    // The session file keeps owners as stored; a waiting mapping carries its number.
    const json session = SessionMidiMapJson(song_);
    // Index 3 is STOP, the last one added: the file keeps the order of the song's list.
    EXPECT_EQ(session["MidiMap"][3]["ParentTrack"], -9);
    EXPECT_EQ(session["MidiMap"][3]["PendingVisibleTrack"], 7);
    EXPECT_FALSE(session["MidiMap"][0].contains("PendingVisibleTrack"));

    // A failed write is reported to the caller.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "qv-midimap-doc-test";
    // Clears what an earlier run may have left, so the folder is absent for the failing write.
    std::filesystem::remove_all(folder);
    // The parent folders do not exist and the save does not create them, so opening the file
    // fails.
    EXPECT_FALSE(SaveMidiMapFile(song_, (folder / "missing" / "map.xml").string()));
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(SaveMidiMapFile(song_, (folder / "map.xml").string()));
    // Binary mode keeps a platform's newline translation from hiding a wrong line end.
    std::ifstream in(folder / "map.xml", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, SerializeSettingsJson(session));
    std::filesystem::remove_all(folder);
}

}  // namespace
