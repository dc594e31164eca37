/*
 * Checks the MIDI export requests from the handler call down to the bytes on disk, along with the
 * file name helpers and a round trip through the writer and the reader. The fixture replaces the
 * native dialogs with fakes that record what they were asked and answer at once from save_answer
 * and folder_answer, so a reply is already among the fake page's messages when a handler returns.
 * Exported files are compared byte for byte with what the MIDI file writer makes from the same
 * events, tempo and sample rate. Handlers are called directly except in one test, which routes
 * messages through a request table and runs the queued calls by hand. Tests that clear the runtime
 * context do so near their end, because requests after that point are refused for lack of a song.
 */
#include "requests/export/midi_export_requests.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../web_bridge/session_test_fixture.h"
#include "audio/audio_server.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/song_settings.h"
#include "media_files/midi_file_writer.h"
#include "requests/clips/dropped_midi_reader.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadFile(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an
    // empty vector, so a missing export shows up as a failed comparison and not as a crash.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files the writer makes read back through the program's own MIDI file reader as the events they were
// made from: 735 frames are exactly 16 ticks at 120 bpm, 44100 Hz and 480 ticks per quarter note. The
// reader takes the end of track, which follows the last message, as the clip's end and keeps every
// event inside the clip, so the messages at the very end come back on the clip's last frame.
TEST(MidiFileRoundTripTest, WrittenFilesReadBackAsTheSameEvents) {
    // The list is in time order and mixes notes, a controller, a program change and a pitch bend
    // on two channels. At 480 ticks per quarter note the offsets 22050, 44100 and 88200 fall on
    // ticks 480, 960 and 1920, so no rounding blurs the comparison.
    const std::vector<MidiEvent> events = {{0x90, 60, 100, 0},    {0xB0, 7, 90, 735},  {0x80, 60, 0, 22050},
                                           {0x90, 60, 80, 22050}, {0xC1, 5, 0, 44100}, {0xE0, 0, 64, 44835},
                                           {0x80, 60, 0, 88200}};
    auto same = [](const DroppedMidiFile& read, const std::vector<MidiEvent>& expected) {
        // The last expected event sets the clip length, so callers must pass a non-empty list
        // whose latest event comes last.
        const uint32_t end = expected.back().sampleOffset;
        EXPECT_EQ(read.lengthSamples, end);
        // A size mismatch leaves only this lambda, before the loop could index past the shorter
        // list; the test itself goes on.
        ASSERT_EQ(read.events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(read.events[i].status, expected[i].status) << i;
            EXPECT_EQ(read.events[i].data1, expected[i].data1) << i;
            // A program change (status 0xC0 to 0xCF) has a single data byte in MIDI, so data2 has
            // no value in the file to compare.
            if ((expected[i].status >> 4) != 0xC) EXPECT_EQ(read.events[i].data2, expected[i].data2) << i;
            // An event on the end frame is expected one frame earlier: with an end of 88200 the
            // final note-off comes back at 88199, while the events at 22050 keep their offset.
            const uint32_t offset = expected[i].sampleOffset == end ? end - 1 : expected[i].sampleOffset;
            EXPECT_EQ(read.events[i].sampleOffset, offset) << i;
        }
    };

    DroppedMidiFile read;
    std::string error;
    ASSERT_TRUE(
        ParseDroppedMidiBytes(BuildMidiFileFormat0(events, 120.0, 44100.0, 480), 44100.0, read, error))
        << error;
    same(read, events);
    EXPECT_DOUBLE_EQ(read.sourceBpm, 120.0);

    // Format 1: the chunks merge into one list in time order.
    std::vector<MidiFileTrack> tracks(2);
    // The two chunks interleave in time: 0 and 22050 here, 735, 44100 and 44835 in the other.
    // Reading them one after the other without merging would give the wrong order.
    tracks[0].events = {events[0], events[2]};
    tracks[1].events = {events[1], events[4], events[5]};
    ASSERT_TRUE(
        ParseDroppedMidiBytes(BuildMidiFileFormat1(tracks, 120.0, 44100.0, 480), 44100.0, read, error))
        << error;
    // The latest event is now the pitch bend at 44835, so the clip is shorter than before. The
    // same result object is passed in again, so the parser has to replace the seven earlier
    // events; appending would give twelve instead of five.
    same(read, {events[0], events[1], events[2], events[4], events[5]});
}

// One message box as the handler asked for it. Comparing replies_before with the number of
// messages before the request proves that the box was shown before the answer was sent.
struct Box {
    std::string caption;
    std::string text;
    size_t replies_before;  // how many answers the page had when the box was shown
};

class MidiExportRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // mkdtemp writes the generated name back into its argument, so this has to be a writable
        // array and not a pointer to a literal. Each test gets a folder of its own, which lets
        // tests count the files in it.
        char pattern[] = "/tmp/qv-midi-export-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        page_ = std::make_shared<FakeWebView>();
        MidiExportDialogs dialogs;
        // The fakes answer inside the call. An empty optional is passed on unchanged and stands
        // for a cancelled dialog, so a test that wants a file has to set the answer before it runs
        // the request.
        dialogs.save_file = [this](const std::string& folder, const std::string& name,
                                   MidiExportPathAnswer a) {
            saves.push_back({folder, name});
            a(save_answer);
        };
        dialogs.pick_folder = [this](const std::string& title, const std::string& folder,
                                     MidiExportPathAnswer a) {
            folder_titles.push_back(title);
            folder_starts.push_back(folder);
            a(folder_answer);
        };
        dialogs.info_box = [this](const std::string& caption, const std::string& text,
                                  std::function<void()> closed) {
            // The message count is taken before closed() runs, since the handler may send its
            // answer from that callback.
            boxes.push_back({caption, text, page_->messages.size()});
            closed();
        };
        // The fakes capture this, so they must not outlive the fixture; TearDown puts empty
        // dialogs in their place.
        SetMidiExportDialogs(std::move(dialogs));
        // Tracks 10 (audio) and 11, 12 (MIDI), four rows each.
        MakeSong(3, 4);
        song->tracks[1]->set_content_type(kTrackMidi);
        song->tracks[2]->set_content_type(kTrackMidi);
        // The dialogs are expected to start in the song's folder, which is why tests compare the
        // recorded start folder with dir_.
        song->song_folder = dir_.string();
        // Expected files are built with this rate, the same one the audio server reports, because
        // the writer needs it to turn sample offsets into ticks.
        rate_ = AudioServer::instance()->getSampleRate();
    }
    void TearDown() override {
        SetMidiExportDialogs({});
        fs::remove_all(dir_);
        SessionFixture::TearDown();
    }

    // A used MIDI layer in track `index`'s cell at `row` holding `events`.
    Layer* AddMidiLayer(size_t index, int row, std::vector<MidiEvent> events, double playback_bpm = 0.0,
                        double original_bpm = 0.0) {
        // The index is the position in song->tracks and not the track id: index 1 is the track
        // with id 11, which requests may also call "t2".
        Track* t = song->tracks[index];
        Layer* layer = t->scenes[static_cast<size_t>(row)]->add_layer();
        if (layer->midiClip == nullptr) layer->midiClip = new MidiClip();
        layer->midiClip->set_notes(std::move(events), 0);
        // A tempo of 0 means that none is set. The clip and layer tests expect the playback tempo
        // first, then the original tempo, then the song's own tempo.
        layer->PlaybackBpm = playback_bpm;
        layer->OriginalBpm = original_bpm;
        return layer;
    }

    // Calls a handler and returns its reply. This works without waiting because the fake dialogs
    // answer synchronously; a handler that replies twice or not at all fails the count check.
    json Run(void (*handler)(std::shared_ptr<WebView>, const json&), const json& request) {
        const size_t before = page_->messages.size();
        handler(page_, request);
        EXPECT_EQ(page_->messages.size(), before + 1) << "exactly one answer per request";
        return page_->messages.empty() ? json() : page_->messages.back();
    }

    // The exact shape of a refusal. Tests compare whole objects, so an extra field in a reply
    // fails them as well as a missing one.
    static json Error(const char* op, const char* error) {
        return json{{"type", "ack"}, {"op", op}, {"ok", false}, {"error", error}};
    }
    // The reply without the sequence stamp.
    static json Bare(json reply) {
        reply.erase("uiStateSeq");
        return reply;
    }

    fs::path dir_;
    double rate_ = 0.0;
    std::shared_ptr<FakeWebView> page_;
    // Left empty, both answers mean cancel, which is the state each test starts in.
    std::optional<std::string> save_answer;
    std::optional<std::string> folder_answer;
    std::vector<std::pair<std::string, std::string>> saves;
    std::vector<std::string> folder_titles;
    std::vector<std::string> folder_starts;
    std::vector<Box> boxes;
};

// The two sets use different channels (0x90 and 0x91) and overlap in time, so a file made from the
// wrong layer or from only one of them differs in its bytes.
const std::vector<MidiEvent> kNotes = {{0x90, 60, 100, 0}, {0x80, 60, 0, 22050}};
const std::vector<MidiEvent> kOtherNotes = {{0x91, 64, 90, 100}, {0x81, 64, 0, 5000}};

TEST_F(MidiExportRequestsTest, ClipMergesTheCellsLayersIntoOneFileAtTheFirstLayersTempo) {
    song->tracks[1]->set_name("Keys");
    // Both layers sit in the cell at row 2, which the request names "sc3" because scene ids count
    // from 1. Their tempos differ so that the expected file shows which one was used: 100, not
    // 140.
    AddMidiLayer(1, 2, kNotes, 100.0);
    AddMidiLayer(1, 2, kOtherNotes, 140.0);
    save_answer = (dir_ / "take").string();  // no extension: ".mid" is added

    const json reply = Run(ExecuteExportMidiClipRequest, {{"trackId", "t2"}, {"sceneId", "sc3"}});
    const std::string path = (dir_ / "take.mid").string();
    EXPECT_EQ(Bare(reply), (json{{"type", "ack"}, {"op", "exportMidi:clip"}, {"ok", true}, {"path", path}}));
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], std::make_pair(dir_.string(), std::string("Keys")));
    // The expected list is joined in layer order, so it is not in time order: offset 22050 comes
    // before offset 100. The writer gets it in that form.
    std::vector<MidiEvent> merged = kNotes;
    merged.insert(merged.end(), kOtherNotes.begin(), kOtherNotes.end());
    EXPECT_EQ(ReadFile(path), BuildMidiFileFormat0(merged, 100.0, rate_, 480));
    EXPECT_TRUE(boxes.empty());
    // The file is first written under a temporary name beside the target, and a successful export
    // must leave none of it behind.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(MidiExportRequestsTest, ClipPerLayerNumbersTheMidiLayersWithoutGapsAndUsesEachLayersTempo) {
    song->tracks[2]->set_name("");
    // There is no playback tempo here, so the original tempo of 90 applies to this layer's file.
    AddMidiLayer(2, 0, kNotes, 0.0, 90.0);
    Layer* freed = AddMidiLayer(2, 0, kOtherNotes);
    AddMidiLayer(2, 0, {}, 0.0, 0.0);  // no events: still a file, at the session tempo
    // A layer marked free is left out and takes no number: the third layer becomes clip_layer2,
    // the count is 2 and clip_layer3 must not exist.
    freed->free = 1;
    folder_answer = dir_.string();

    const json reply =
        Run(ExecuteExportMidiClipRequest, {{"trackId", 12}, {"sceneId", "SC1"}, {"mergeLayers", false}});
    EXPECT_EQ(Bare(reply), (json{{"type", "ack"}, {"op", "exportMidi:clip"}, {"ok", true}, {"count", 2}, {"folder", dir_.string()}}));
    EXPECT_EQ(folder_titles, std::vector<std::string>{"Export MIDI layers to folder"});
    // An unnamed track: "clip".
    EXPECT_EQ(ReadFile(dir_ / "clip_layer1.mid"), BuildMidiFileFormat0(kNotes, 90.0, rate_, 480));
    EXPECT_EQ(ReadFile(dir_ / "clip_layer2.mid"), BuildMidiFileFormat0({}, song->get_bpm(), rate_, 480));
    EXPECT_FALSE(fs::exists(dir_ / "clip_layer3.mid"));
}

TEST_F(MidiExportRequestsTest, ClipRefusalsShowTheirBoxBeforeTheAnswer) {
    AddMidiLayer(1, 0, kNotes);
    song->tracks[0]->scenes[1]->add_layer();  // an audio layer: no MIDI clip
    // The fourth row stays in the list as a null entry, so "sc4" is within range and reaches the
    // null check, while "sc5" fails the range check before it.
    delete song->tracks[1]->scenes[3];
    song->tracks[1]->scenes[3] = nullptr;
    struct Case {
        json request;
        const char* error;
        const char* caption;
        std::string text;
    };
    // The box texts show how the ids were parsed: "master" becomes -2, a missing track id -1,
    // "sc1" index 0, and a scene id that is malformed or below 1 gives index -1. The last two
    // cases give the same answer for different reasons: a layer without a MIDI clip and a cell
    // without layers.
    const Case cases[] = {
        {{{"trackId", "master"}, {"sceneId", "sc1"}},
         "invalid ids",
         "MIDI Export Error",
         "exportMidi:clip \u2014 invalid ids. trackIdInt=-2 sceneIndex=0 sceneIdStr='sc1'"},
        {{{"trackId", 11}, {"sceneId", "sc0"}},
         "invalid ids",
         "MIDI Export Error",
         "exportMidi:clip \u2014 invalid ids. trackIdInt=11 sceneIndex=-1 sceneIdStr='sc0'"},
        {{{"trackId", 11}, {"sceneId", "xc1"}},
         "invalid ids",
         "MIDI Export Error",
         "exportMidi:clip \u2014 invalid ids. trackIdInt=11 sceneIndex=-1 sceneIdStr='xc1'"},
        {{{"trackId", 11}, {"sceneId", "s"}},
         "invalid ids",
         "MIDI Export Error",
         "exportMidi:clip \u2014 invalid ids. trackIdInt=11 sceneIndex=-1 sceneIdStr='s'"},
        {{{"sceneId", "sc1"}},
         "invalid ids",
         "MIDI Export Error",
         "exportMidi:clip \u2014 invalid ids. trackIdInt=-1 sceneIndex=0 sceneIdStr='sc1'"},
        {{{"trackId", 99}, {"sceneId", "sc1"}},
         "track/scene not found",
         "MIDI Export Error",
         "exportMidi:clip \u2014 track/scene not found. trackIdInt=99 sceneIndex=0 totalTracks=3"},
        {{{"trackId", 11}, {"sceneId", "sc5"}},
         "track/scene not found",
         "MIDI Export Error",
         "exportMidi:clip \u2014 track/scene not found. trackIdInt=11 sceneIndex=4 totalTracks=3"},
        {{{"trackId", 11}, {"sceneId", "sc4"}},
         "scene nullptr",
         "MIDI Export Error",
         "exportMidi:clip \u2014 scene nullptr"},
        {{{"trackId", 10}, {"sceneId", "sc2"}},
         "no MIDI layers",
         "MIDI Export",
         "No MIDI data found in this cell.\nThe cell may have layers but no recorded MIDI notes."},
        {{{"trackId", 11}, {"sceneId", "sc2"}},
         "no MIDI layers",
         "MIDI Export",
         "No MIDI data found in this cell.\nThe cell may have layers but no recorded MIDI notes."},
    };
    for (const Case& c : cases) {
        // Emptied for each case so that the size check and boxes[0] refer to the box of this
        // request alone.
        boxes.clear();
        const size_t before = page_->messages.size();
        const json reply = Run(ExecuteExportMidiClipRequest, c.request);
        EXPECT_EQ(Bare(reply), Error("exportMidi:clip", c.error)) << c.request.dump();
        ASSERT_EQ(boxes.size(), 1u) << c.request.dump();
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].replies_before, before) << "the box comes before the answer";
    }
    // The refusals come before the save dialog is opened, so the user is never asked for a path
    // that would not be used.
    EXPECT_TRUE(saves.empty());

    // This takes the current song away, so it has to follow the cases above; they would otherwise
    // all be answered with "song nullptr".
    ClearUiRuntimeContext();
    boxes.clear();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiClipRequest, {{"trackId", 11}, {"sceneId", "sc1"}})),
              Error("exportMidi:clip", "song nullptr"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "exportMidi:clip \u2014 no current song");
}

TEST_F(MidiExportRequestsTest, SingleFileExportsAnswerCancelledAndWriteFailed) {
    AddMidiLayer(1, 0, kNotes);
    const json clip{{"trackId", 11}, {"sceneId", "sc1"}};
    // Neither answer is set, so both dialogs report a cancel: the merged clip and the layer export
    // ask for a file, the export per layer asks for a folder.
    EXPECT_EQ(Bare(Run(ExecuteExportMidiClipRequest, clip)), Error("exportMidi:clip", "cancelled"));
    EXPECT_EQ(Bare(Run(ExecuteExportMidiClipRequest,
                       {{"trackId", 11}, {"sceneId", "sc1"}, {"mergeLayers", false}})),
              Error("exportMidi:clip", "cancelled"));
    EXPECT_EQ(
        Bare(Run(ExecuteExportMidiLayerRequest, {{"trackId", 11}, {"sceneId", "sc1"}, {"layerId", "l0"}})),
        Error("exportMidi:layer", "cancelled"));

    // The parent folder is never created, so the write fails after the dialog was answered. The
    // export does not make folders itself.
    save_answer = (dir_ / "missing-folder" / "x.mid").string();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiClipRequest, clip)), Error("exportMidi:clip", "write failed"));
    // A read-only folder: the temporary file cannot be made, the target never appears.
    fs::create_directory(dir_ / "ro");
    // Mode 0500 takes away write permission, so nothing can be created inside the folder.
    chmod((dir_ / "ro").c_str(), 0500);
    save_answer = (dir_ / "ro" / "x.mid").string();
    // Permission bits do not stop root from writing, so the failure can only be expected when the
    // test runs as another user.
    if (geteuid() != 0) {
        EXPECT_EQ(
            Bare(Run(ExecuteExportMidiLayerRequest, {{"trackId", 11}, {"sceneId", "sc1"}, {"layerId", "0"}})),
            Error("exportMidi:layer", "write failed"));
        EXPECT_FALSE(fs::exists(dir_ / "ro" / "x.mid"));
    }
    // Write permission is given back so that TearDown can delete the folder with whatever is in
    // it.
    chmod((dir_ / "ro").c_str(), 0700);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MidiExportRequestsTest, LayerExportPicksTheLayerByIdAndItsTempo) {
    // The name holds characters that are replaced one for one: the colon, both quotes, the slash,
    // the asterisk and the question mark each become an underscore, and the spaces stay. That
    // gives the suggested name "Lead_ _A__B__".
    song->tracks[1]->set_name("Lead: \"A\"/B*?");
    Layer* first = AddMidiLayer(1, 1, kNotes, 0.0, 90.0);
    Layer* second = AddMidiLayer(1, 1, kOtherNotes, 0.0, 0.0);
    // The second layer carries id 0, the first id 1: "layer_0" names the second by its id, not the first
    // by its position.
    second->Id = 0;
    first->Id = 1;
    save_answer = (dir_ / "a.MID").string();  // not exactly ".mid": the extension is added

    json reply =
        Run(ExecuteExportMidiLayerRequest, {{"trackId", "t2"}, {"sceneId", "sc2"}, {"layerId", "layer_0"}});
    const std::string path = (dir_ / "a.MID.mid").string();
    EXPECT_EQ(Bare(reply), (json{{"type", "ack"}, {"op", "exportMidi:layer"}, {"ok", true}, {"path", path}}));
    EXPECT_EQ(saves.back().second, "Lead_ _A__B__");
    EXPECT_EQ(ReadFile(path), BuildMidiFileFormat0(kOtherNotes, song->get_bpm(), rate_, 480));

    save_answer = (dir_ / "b.mid").string();
    // "L1" resolves to id 1, the layer added first, whose original tempo of 90 shows in the file.
    // The path already ends in ".mid" and is used as it is.
    reply = Run(ExecuteExportMidiLayerRequest, {{"trackId", 11}, {"sceneId", "sc2"}, {"layerId", "L1"}});
    EXPECT_EQ(reply["path"], (dir_ / "b.mid").string());
    EXPECT_EQ(ReadFile(dir_ / "b.mid"), BuildMidiFileFormat0(kNotes, 90.0, rate_, 480));
}

TEST_F(MidiExportRequestsTest, LayerRefusalsAnswerWithoutABox) {
    AddMidiLayer(1, 0, kNotes);
    Layer* audio = song->tracks[0]->scenes[0]->add_layer();
    // With id 0 the request for layer "0" finds this layer and gets as far as the check for a MIDI
    // clip, instead of stopping at the layer lookup.
    audio->Id = 0;
    delete song->tracks[1]->scenes[2];
    song->tracks[1]->scenes[2] = nullptr;
    struct Case {
        json request;
        const char* error;
    };
    // The cases follow the request inward: ids, track, scene range, scene pointer, layer, clip.
    // Unlike the clip export, a missing track and a scene beyond the last row get separate errors.
    const Case cases[] = {
        {{{"trackId", "master"}, {"sceneId", "sc1"}, {"layerId", "0"}}, "invalid ids"},
        {{{"trackId", 11}, {"sceneId", "sc1"}}, "invalid ids"},
        {{{"trackId", 11}, {"sceneId", "bad"}, {"layerId", "0"}}, "invalid ids"},
        {{{"trackId", 99}, {"sceneId", "sc1"}, {"layerId", "0"}}, "track not found"},
        {{{"trackId", 11}, {"sceneId", "sc9"}, {"layerId", "0"}}, "scene out of range"},
        {{{"trackId", 11}, {"sceneId", "sc3"}, {"layerId", "0"}}, "scene nullptr"},
        {{{"trackId", 11}, {"sceneId", "sc1"}, {"layerId", "900000"}}, "layer out of range"},
        {{{"trackId", 10}, {"sceneId", "sc1"}, {"layerId", "0"}}, "no MIDI clip"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bare(Run(ExecuteExportMidiLayerRequest, c.request)), Error("exportMidi:layer", c.error))
            << c.request.dump();
    }
    ClearUiRuntimeContext();
    EXPECT_EQ(
        Bare(Run(ExecuteExportMidiLayerRequest, {{"trackId", 11}, {"sceneId", "sc1"}, {"layerId", "0"}})),
        Error("exportMidi:layer", "song nullptr"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(saves.empty());
}

TEST_F(MidiExportRequestsTest, PoolWritesOneFormatOneFilePerMidiTrackWithAChunkPerRowWithContent) {
    song->tracks[1]->set_name("");  // an unnamed track: "track_" and its id
    AddMidiLayer(0, 0, kNotes);     // on the audio track: never exported
    // Track 11 has content in rows 0 and 2 only, so its file gets two chunks and none for the
    // empty rows between and after.
    AddMidiLayer(1, 0, kNotes, 100.0);
    AddMidiLayer(1, 2, kOtherNotes, 140.0);  // the last playback tempo of the file wins
    AddMidiLayer(1, 2, kNotes, 0.0, 95.0);   // an original tempo is not consulted
    AddMidiLayer(2, 1, {});                  // an empty clip contributes nothing
    Track* extra = AddTrack(13, 4);
    extra->set_content_type(kTrackMidi);
    // Both files would be called track_11.mid. The track that comes later in the song gets the
    // suffix "_2", so neither file overwrites the other.
    extra->set_name("track_11");  // collides with the unnamed track 11's name
    AddMidiLayer(3, 3, kOtherNotes);
    folder_answer = dir_.string();

    EXPECT_EQ(Bare(Run(ExecuteExportMidiPoolRequest, nullptr)),
              (json{{"type", "ack"}, {"op", "exportMidi:pool"}, {"ok", true}, {"count", 2}, {"folder", dir_.string()}}));
    EXPECT_EQ(folder_titles, std::vector<std::string>{"Export all MIDI clips to folder"});
    EXPECT_EQ(folder_starts, std::vector<std::string>{dir_.string()});
    std::vector<MidiFileTrack> rows(2);
    rows[0].events = kNotes;
    // Layers of one cell share a chunk, their events joined in layer order. The file has a single
    // tempo: 100 from row 0 is replaced by 140 from row 2, and the layer with no playback tempo
    // after it changes nothing.
    rows[1].events = kOtherNotes;
    rows[1].events.insert(rows[1].events.end(), kNotes.begin(), kNotes.end());
    EXPECT_EQ(ReadFile(dir_ / "track_11.mid"), BuildMidiFileFormat1(rows, 140.0, rate_, 480));
    std::vector<MidiFileTrack> extra_rows(1);
    extra_rows[0].events = kOtherNotes;
    // No layer of this track has a playback tempo, so the file falls back to the tempo of the
    // song.
    EXPECT_EQ(ReadFile(dir_ / "track_11_2.mid"),
              BuildMidiFileFormat1(extra_rows, song->get_bpm(), rate_, 480));
    // Exactly two entries means that the audio track and the track with the empty clip produced no
    // file and that no temporary file was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(MidiExportRequestsTest, PoolRefusesWithoutContentAndCountsOnlyFilesWritten) {
    AddMidiLayer(0, 0, kNotes);
    AddMidiLayer(2, 1, {});
    EXPECT_EQ(Bare(Run(ExecuteExportMidiPoolRequest, nullptr)), Error("exportMidi:pool", "no MIDI content"));
    // Content is looked for before the folder dialog opens, so a song without any does not bother
    // the user with a choice.
    EXPECT_TRUE(folder_titles.empty());

    AddMidiLayer(1, 0, kNotes);
    EXPECT_EQ(Bare(Run(ExecuteExportMidiPoolRequest, nullptr)), Error("exportMidi:pool", "cancelled"));
    // The folder does not exist, so no file can be written. The reply is still ok and gives the
    // number of files written, here 0.
    folder_answer = (dir_ / "gone").string();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiPoolRequest, nullptr)),
              (json{{"type", "ack"}, {"op", "exportMidi:pool"}, {"ok", true}, {"count", 0}, {"folder", (dir_ / "gone").string()}}));
    ClearUiRuntimeContext();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiPoolRequest, nullptr)), Error("exportMidi:pool", "song nullptr"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MidiExportRequestsTest, ScenesExportOneFilePerRowWithAChunkPerMidiTrack) {
    AddMidiLayer(1, 1, kNotes);
    AddMidiLayer(2, 1, kOtherNotes);
    AddMidiLayer(0, 1, kNotes);  // audio track
    AddMidiLayer(2, 3, kNotes);
    // The four names are blanked first so that row 1 is the only one with a name and the others
    // fall back to "scene_" and their number counted from 1.
    song->SceneNames.assign(4, "");
    song->set_scene_name(1, "Verse");
    folder_answer = dir_.string();

    // sc2 twice is one source: one file; the unnamed row 4 is "scene_4".
    EXPECT_EQ(Bare(Run(ExecuteExportMidiScenesRequest, {{"sceneIds", {"sc2", "sc4", "sc2", "sc3"}}})),
              (json{{"type", "ack"}, {"op", "exportMidi:scenes"}, {"ok", true}, {"count", 2}, {"folder", dir_.string()}}));
    EXPECT_EQ(folder_titles, std::vector<std::string>{"Export MIDI scenes to folder"});
    // Each MIDI track with content in the row adds one chunk, in track order. Row 1 also has notes
    // on the audio track, and these must not add a third.
    std::vector<MidiFileTrack> verse(2);
    verse[0].events = kNotes;
    verse[1].events = kOtherNotes;
    EXPECT_EQ(ReadFile(dir_ / "Verse.mid"), BuildMidiFileFormat1(verse, song->get_bpm(), rate_, 480));
    // Only track 12 has content in row 3, so this file has a single chunk; the empty cell of track
    // 11 adds none.
    std::vector<MidiFileTrack> four(1);
    four[0].events = kNotes;
    EXPECT_EQ(ReadFile(dir_ / "scene_4.mid"), BuildMidiFileFormat1(four, song->get_bpm(), rate_, 480));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

    // One row with content: the save dialog, whatever the number of ids; other JSON types and bad
    // texts are passed over.
    save_answer = (dir_ / "one").string();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiScenesRequest, {{"sceneIds", {"sc2", 5, "bad", "sc1"}}})),
              (json{{"type", "ack"}, {"op", "exportMidi:scenes"}, {"ok", true}, {"count", 1}, {"path", (dir_ / "one.mid").string()}}));
    EXPECT_EQ(saves.back().second, "Verse");
    EXPECT_EQ(ReadFile(dir_ / "one.mid"), BuildMidiFileFormat1(verse, song->get_bpm(), rate_, 480));
    EXPECT_EQ(Bare(Run(ExecuteExportMidiScenesRequest, {{"sceneIds", {"sc2", "sc2"}}})),
              (json{{"type", "ack"}, {"op", "exportMidi:scenes"}, {"ok", true}, {"count", 1}, {"path", (dir_ / "one.mid").string()}}));

    save_answer.reset();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiScenesRequest, {{"sceneIds", {"sc4"}}})),
              Error("exportMidi:scenes", "cancelled"));
    // With a single file a failed write is reported as an error, whereas the pool export to a
    // missing folder answers ok with a count of 0.
    save_answer = (dir_ / "nowhere" / "x").string();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiScenesRequest, {{"sceneIds", {"sc4"}}})),
              Error("exportMidi:scenes", "write failed"));
}

TEST_F(MidiExportRequestsTest, ScenesRefusals) {
    AddMidiLayer(0, 0, kNotes);
    // "sc0" is rejected as an id because scene numbers start at 1. "sc40" is well formed and
    // passes that check, but the song has four rows, so it only leads to "no MIDI content". The
    // notes in row 0 do not count because they are on the audio track.
    const std::pair<json, const char*> cases[] = {
        {json::object(), "missing sceneIds"},
        {{{"sceneIds", "sc1"}}, "missing sceneIds"},
        {{{"sceneIds", json::array()}}, "no valid scene ids"},
        {{{"sceneIds", {5, "bad", "sc0"}}}, "no valid scene ids"},
        {{{"sceneIds", {"sc1", "sc40"}}}, "no MIDI content"},
    };
    for (const auto& [request, error] : cases) {
        EXPECT_EQ(Bare(Run(ExecuteExportMidiScenesRequest, request)), Error("exportMidi:scenes", error))
            << request.dump();
    }
    ClearUiRuntimeContext();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiScenesRequest, {{"sceneIds", {"sc1"}}})),
              Error("exportMidi:scenes", "song nullptr"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MidiExportRequestsTest, TracksExportGoesToAFolderEvenForOneTrack) {
    song->tracks[2]->set_name("Bass");
    AddMidiLayer(2, 0, kNotes);
    AddMidiLayer(2, 2, kOtherNotes, 125.0);
    folder_answer = dir_.string();
    // "t3" and 12 name the same track, so it is exported once; "master" and the unknown id 99 are
    // passed over without failing the request.
    EXPECT_EQ(Bare(Run(ExecuteExportMidiTracksRequest, {{"trackIds", {"t3", "master", 12, 99}}})),
              (json{{"type", "ack"}, {"op", "exportMidi:tracks"}, {"ok", true}, {"count", 1}, {"folder", dir_.string()}}));
    EXPECT_EQ(folder_titles, std::vector<std::string>{"Export MIDI tracks to folder"});
    // One chunk for each row with content, rows 0 and 2. The 125 of the second one sets the tempo
    // of the whole file, as the first has no playback tempo.
    std::vector<MidiFileTrack> rows(2);
    rows[0].events = kNotes;
    rows[1].events = kOtherNotes;
    EXPECT_EQ(ReadFile(dir_ / "Bass.mid"), BuildMidiFileFormat1(rows, 125.0, rate_, 480));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    folder_answer.reset();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiTracksRequest, {{"trackIds", {12}}})),
              Error("exportMidi:tracks", "cancelled"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MidiExportRequestsTest, TracksRefusalsShowTheirBoxBeforeTheAnswer) {
    song->tracks[0]->set_name("Drums");
    AddMidiLayer(0, 0, kNotes);  // MIDI on an audio track does not count
    struct Case {
        json request;
        const char* error;
        const char* caption;
        std::string text;
    };
    // The last case checks 3 tracks but lists only two: 77 parses as an id, so it is counted, but
    // no track in the song has it. The listed content types are 0 for the audio track and 1 for
    // the MIDI track.
    const Case cases[] = {
        {json::object(), "missing trackIds", "MIDI Export Error",
         "exportMidi:tracks \u2014 missing or invalid trackIds array"},
        {{{"trackIds", 10}},
         "missing trackIds",
         "MIDI Export Error",
         "exportMidi:tracks \u2014 missing or invalid trackIds array"},
        {{{"trackIds", {"master"}}},
         "no valid track ids",
         "MIDI Export Error",
         "exportMidi:tracks \u2014 could not resolve any track IDs from: [\"master\"]"},
        {{{"trackIds", {10, 77, "t2"}}},
         "no MIDI content",
         "MIDI Export",
         "exportMidi:tracks \u2014 no MIDI content found. Checked 3 track(s).\n  Track id=10 contentType=0 "
         "name='Drums'\n  Track id=11 contentType=1 name='Track 11'"},
    };
    for (const Case& c : cases) {
        boxes.clear();
        const size_t before = page_->messages.size();
        EXPECT_EQ(Bare(Run(ExecuteExportMidiTracksRequest, c.request)), Error("exportMidi:tracks", c.error))
            << c.request.dump();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].replies_before, before);
    }
    ClearUiRuntimeContext();
    boxes.clear();
    EXPECT_EQ(Bare(Run(ExecuteExportMidiTracksRequest, {{"trackIds", {10}}})),
              Error("exportMidi:tracks", "song nullptr"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "exportMidi:tracks \u2014 no current song");
    EXPECT_TRUE(folder_titles.empty());
}

TEST_F(MidiExportRequestsTest, SpanishShowsTheCellsNoDataTextAndTheFolderTitlesInSpanish) {
    SongSettings prefs;
    prefs.uiLanguage = "ES";
    // The handlers read the UI language from the published snapshot, so it has to be in place
    // before the first request.
    PublishPreferencesSnapshot(prefs);
    AddMidiLayer(1, 0, kNotes);
    EXPECT_EQ(Bare(Run(ExecuteExportMidiClipRequest, {{"trackId", 10}, {"sceneId", "sc1"}})),
              Error("exportMidi:clip", "no MIDI layers"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "MIDI Export");  // the box shows its caption in the UI language
    EXPECT_EQ(boxes[0].text,
              "No se han encontrado datos MIDI en esta celda.\nLa celda puede tener capas, pero no notas "
              "MIDI grabadas.");
    // These three requests run only for the titles of their folder dialogs. No folder is set, so
    // each ends as cancelled and nothing is written; the titles are recorded in the order of the
    // calls.
    Run(ExecuteExportMidiPoolRequest, nullptr);
    Run(ExecuteExportMidiTracksRequest, {{"trackIds", {11}}});
    Run(ExecuteExportMidiClipRequest, {{"trackId", 11}, {"sceneId", "sc1"}, {"mergeLayers", false}});
    EXPECT_EQ(folder_titles,
              (std::vector<std::string>{"Exportar todos los clips MIDI a carpeta",
                                        "Exportar pistas MIDI a carpeta", "Exportar capas MIDI a carpeta"}));
    // Default settings are published again so that later tests do not get Spanish texts.
    PublishPreferencesSnapshot(SongSettings{});
}

// Stands in for the UI thread's queue. It is global because the schedule hook captures nothing and
// so has no test object to write to.
std::vector<UiCallback> g_scheduled;

// The dispatcher's side: the request is scheduled, not run inside the message; it runs only for the
// page that sent it, answers without the request id of the message, and a wrongly typed field still
// gets an answer.
TEST_F(MidiExportRequestsTest, RequestsRunFromAScheduledCallForTheirOwnPageOnly) {
    UiRuntimeHooks hooks;
    hooks.schedule = [](int32_t, UiCallback callback) { g_scheduled.push_back(std::move(callback)); };
    PublishUiRuntimeHooks(hooks);
    // The request has to come from the current main page, so the fake page is installed as that
    // page before anything is routed.
    SetMainShellWebView(page_);
    AdvanceMainShellWebViewGeneration();
    WebRequestTable table;
    // The table is emptied first, so the only handlers it can route to are the MIDI export ones
    // registered next.
    table.UnbindAll();
    RegisterMidiExportRequestHandlers(table);
    auto route = [&](const json& message) {
        WebRequest request{page_.get(), page_.get(), message.value("type", ""), "r-1", "", message};
        // The id is current only while the message is being routed and is cleared before the
        // queued call runs. The exact comparison with Error() later would fail if the id turned up
        // in an answer.
        SetCurrentHostBridgeRequestId("r-1");
        EXPECT_TRUE(table.Route(request));
        ClearCurrentHostBridgeRequestId();
    };
    auto run_all = [] {
        // The queue is moved out before the calls run, so a call that schedules another adds it to
        // the emptied queue and does not disturb this loop.
        std::vector<UiCallback> calls = std::move(g_scheduled);
        g_scheduled.clear();
        for (UiCallback& c : calls) c();
    };

    route({{"type", "exportMidi:pool"}, {"_hostBridgeRequestId", "r-1"}});
    EXPECT_TRUE(page_->messages.empty());
    ASSERT_EQ(g_scheduled.size(), 1u);
    run_all();
    ASSERT_EQ(page_->messages.size(), 1u);
    EXPECT_EQ(Bare(page_->messages.back()), Error("exportMidi:pool", "no MIDI content"));

    // The page was replaced before the call ran: nothing is asked or answered.
    route({{"type", "exportMidi:tracks"}, {"trackIds", {11}}});
    // Advancing the generation between routing and running makes the queued call out of date. The
    // message count staying at 1 shows that it ended without a reply, even though the page object
    // is the same.
    AdvanceMainShellWebViewGeneration();
    run_all();
    EXPECT_EQ(page_->messages.size(), 1u);
    EXPECT_TRUE(boxes.empty());

    AdvanceMainShellWebViewGeneration();
    // The scene id is a number where text is expected, and the next message has text where
    // mergeLayers needs a boolean. Both are accepted by the table and fail only when the calls
    // run, which must end in a "requestFailed" answer to the page.
    route({{"type", "exportMidi:layer"}, {"trackId", 11}, {"sceneId", 3}, {"layerId", "0"}});
    route({{"type", "exportMidi:clip"}, {"trackId", 11}, {"sceneId", "sc1"}, {"mergeLayers", "yes"}});
    run_all();
    ASSERT_EQ(page_->messages.size(), 3u);
    EXPECT_EQ(Bare(page_->messages[1]), Error("exportMidi:layer", "requestFailed"));
    EXPECT_EQ(Bare(page_->messages[2]), Error("exportMidi:clip", "requestFailed"));

    // The page and the hooks were published outside the fixture's own members, so they are
    // withdrawn here and later tests start without them.
    ClearMainShellWebViewIf(page_.get());
    UnpublishUiRuntimeHooks();
}

TEST(MidiExportNamesTest, FileNamesAreSanitisedAndTheExtensionEnsured) {
    // An empty name becomes "clip". Path separators, reserved punctuation and control characters
    // turn into one underscore each, so "tab", a tab, "here" and two control bytes give
    // "tab_here__". Bytes of 0x80 and above are kept, which leaves accented letters and symbols in
    // UTF-8 whole.
    const std::pair<std::string, std::string> names[] = {
        {"", "clip"},
        {"Bass", "Bass"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {std::string("tab\there\x01\x1f"), "tab_here__"},
        {"Canci\xc3\xb3n \xe2\x99\xab", "Canci\xc3\xb3n \xe2\x99\xab"},
        {"..", ".."},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(SanitizeExportFileName(in), out) << in;
    // Only a lower-case ".mid" at the end counts as the extension. Anything else is kept and gets
    // ".mid" added, so "take.txt" becomes "take.txt.mid", and "mid" without a dot becomes
    // "mid.mid".
    const std::pair<std::string, std::string> paths[] = {
        {"/x/take", "/x/take.mid"},
        {"/x/take.mid", "/x/take.mid"},
        {"/x/take.MID", "/x/take.MID.mid"},
        {"/x/take.txt", "/x/take.txt.mid"},
        {"mid", "mid.mid"},
    };
    for (const auto& [in, out] : paths) EXPECT_EQ(EnsureMidExtension(in), out) << in;
}

}  // namespace
