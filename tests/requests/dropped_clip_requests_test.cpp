/*
 * Tests the requests that bring file bytes from the page into the session. A drop arrives as a
 * base64 data URL, is written to a drop folder, decoded, and queued as an audio (178) or MIDI
 * (180) command, after which its file is gone. An upload only stores its file and queues nothing.
 * The fixture points LOCALAPPDATA at a temporary folder so that both land there, and each test
 * drains the shared command queue to see what was sent. The tests without the fixture call the
 * MIDI reader, the buffer hand-over and the file-name helper directly.
 */
#include "requests/clips/dropped_clip_requests.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../web_bridge/session_test_fixture.h"
#include "requests/clips/dropped_midi_reader.h"
#include "test_media_bytes.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class DroppedClipRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qv-drop-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        const char* old = getenv("LOCALAPPDATA");
        // The value is copied before setenv runs, because setenv may invalidate the pointer that
        // getenv returned.
        old_home_ = old != nullptr ? old : "";
        // Remembers whether the variable existed at all, so TearDown can tell an unset variable
        // from an empty one and restore either.
        had_home_ = old != nullptr;
        // This must be set before any request runs, since the drop and import folders are expected
        // beneath it.
        setenv("LOCALAPPDATA", home_.c_str(), 1);
        MakeSong(2, 4);  // ids 10, 11
    }
    void TearDown() override {
        if (had_home_) {
            setenv("LOCALAPPDATA", old_home_.c_str(), 1);
        } else {
            unsetenv("LOCALAPPDATA");
        }
        fs::remove_all(home_);
        SessionFixture::TearDown();
    }
    // Fills in a valid target, name and origin, then sends the request. emplace leaves an existing
    // key alone, so a case overrides a default just by naming it, and an explicit null scene stays
    // null instead of becoming sc3.
    json Drop(json request, bool midi = false) {
        request.emplace("trackId", "t2");
        request.emplace("sceneId", "sc3");
        request.emplace("fileName", "loop.wav");
        request.emplace("where", "grid");
        view.messages.clear();
        if (midi) {
            ExecuteAddMidiClipFromDropRequest(&view, request);
        } else {
            ExecuteAddAudioClipFromDropRequest(&view, request);
        }
        EXPECT_EQ(view.messages.size(), 1u);
        return view.messages.empty() ? json() : view.messages.back();
    }
    json Upload(json request) {
        view.messages.clear();
        ExecuteImportAudioFileRequest(&view, request);
        EXPECT_EQ(view.messages.size(), 1u);
        return view.messages.empty() ? json() : view.messages.back();
    }
    static std::string DataUrl(const std::vector<uint8_t>& bytes) {
        return "data:audio/wav;base64," + Base64(bytes);
    }
    // A file that cannot be opened yields an empty vector, so comparing with non-empty bytes also
    // proves that the file exists.
    static std::vector<uint8_t> ReadFile(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    fs::path DropFolder() const { return fs::path(home_) / "Quillvar" / "QuillvarDrop"; }

    std::string home_, old_home_;
    bool had_home_ = false;
};

TEST_F(DroppedClipRequestsTest, RefusalsCarryTheirCodeInCheckOrder) {
    const std::string wav = DataUrl(Wav(64, 2, 48000));
    struct Case {
        const char* name;
        json request;
        bool midi;
        const char* error;
        bool ui_bus;
    };
    // Each case breaks one thing and leaves the rest valid, so the code names the check that
    // stopped it. The uiBus flag is true only for the decode failures. Scene ids count from one,
    // which makes sc0 invalid as an id, while track 99 is well formed and fails only at the
    // lookup.
    const std::vector<Case> cases = {
        {"master is no cell", {{"trackId", "master"}, {"dataUrl", wav}}, false, "invalidTargetIds", false},
        {"scene sc0", {{"sceneId", "sc0"}, {"dataUrl", wav}}, false, "invalidTargetIds", false},
        {"scene missing", {{"sceneId", nullptr}, {"dataUrl", wav}}, false, "invalidTargetIds", false},
        {"unknown track", {{"trackId", 99}, {"dataUrl", wav}}, false, "trackNotFound", false},
        {"no comma", {{"dataUrl", "data:audio/wav;base64"}}, false, "invalidDataUrl", false},
        {"data URL not text", {{"dataUrl", 5}}, false, "invalidDataUrl", false},
        {"bad base64", {{"dataUrl", "data:;base64,@@@@"}}, false, "base64DecodeFailed", false},
        {"empty file name", {{"fileName", ""}, {"dataUrl", wav}}, false, "cannotOpenOutputFile", false},
        {"name ends in a separator",
         {{"fileName", "dir/"}, {"dataUrl", wav}},
         false,
         "cannotOpenOutputFile",
         false},
        {"name is the parent",
         {{"fileName", "a\\.."}, {"dataUrl", wav}},
         false,
         "cannotOpenOutputFile",
         false},
        {"zero bytes of audio", {{"dataUrl", "data:audio/wav;base64,"}}, false, "audioDecodeFailed", true},
        {"unsupported extension",
         {{"fileName", "loop.ogg"}, {"dataUrl", wav}},
         false,
         "audioDecodeFailed",
         true},
        {"zero bytes of MIDI", {{"fileName", "a.mid"}, {"dataUrl", "x,"}}, true, "midiDecodeFailed", true},
        {"WAV bytes as MIDI", {{"fileName", "a.mid"}, {"dataUrl", wav}}, true, "midiDecodeFailed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = Drop(c.request, c.midi);
        EXPECT_EQ(reply["type"], "ack");
        EXPECT_EQ(reply["op"], c.midi ? "addMidiClipFromDrop" : "addAudioClipFromDrop");
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_EQ(reply.contains("uiBus"), c.ui_bus);
        // The origin given in the request is echoed even in a refusal.
        EXPECT_EQ(reply["where"], "grid");
        EXPECT_TRUE(DrainCommands().empty());
    }
    // Without the runtime context there is no song to look in, so the same valid drop that would
    // otherwise be accepted is refused.
    ClearUiRuntimeContext();
    EXPECT_EQ(Drop({{"dataUrl", wav}})["error"], "songNotAvailable");
}

TEST_F(DroppedClipRequestsTest, AudioDropIsWrittenInsideTheDropFolderDecodedAndQueued) {
    const std::vector<uint8_t> first = Wav(10, 1, 44100);
    // The parent steps in the name are dropped when the file is written, giving x.WAV inside the
    // drop folder, yet the reply returns the name exactly as it was sent.
    json reply = Drop({{"fileName", "../../x.WAV"}, {"dataUrl", DataUrl(first)}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_EQ(reply["trackId"], "t2");
    EXPECT_EQ(reply["sceneId"], "sc3");
    EXPECT_EQ(reply["fileName"], "../../x.WAV");
    // Once decoded, the clip lives in memory: the drop file is gone.
    EXPECT_FALSE(fs::exists(DropFolder() / "x.WAV"));

    // The second drop uses the same stored name with a different shape (300 frames, stereo,
    // 48000), so samples shared between the two commands would show up below.
    const std::vector<uint8_t> second = Wav(300, 2, 48000);
    EXPECT_EQ(Drop({{"fileName", "x.WAV"}, {"dataUrl", DataUrl(second)}})["ok"], true);
    EXPECT_TRUE(fs::is_empty(DropFolder()));

    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 2u);
    const auto* a = cmds[0].get_if<178>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->trackId, 11);
    // sc3 is the third scene, so its index is 2.
    EXPECT_EQ(a->sceneIndex, 2);
    EXPECT_EQ(a->import.frames, 10);
    EXPECT_EQ(a->import.samples.size(), 10u);  // the first clip keeps its own samples
    const auto* b = cmds[1].get_if<178>();
    // The command still carries the path of the drop file, although that file has already been
    // removed; a consumer must use the samples and not reopen the path.
    EXPECT_EQ(b->import.path, (DropFolder() / "x.WAV").string());
    EXPECT_EQ(b->import.frames, 300);
    EXPECT_EQ(b->import.channels, 2);
    EXPECT_EQ(b->import.sampleRate, 48000);
    // Samples are counted across channels: 300 frames in 2 channels give 600.
    EXPECT_EQ(b->import.samples.size(), 600u);
    EXPECT_EQ(b->import.codec, "WAV");
    EXPECT_EQ(b->import.sourceBitDepth, 16);
}

// A cell that does not exist, a file longer than any loop, a file that is not audio: refused with a
// clear code, nothing queued and no file left behind.
TEST_F(DroppedClipRequestsTest, RefusedDropsQueueNothingAndLeaveNoFile) {
    struct Case {
        const char* name;
        json request;
        const char* error;
    };
    // The long file has 601 * 1000 frames at 1000 Hz, which is 601 seconds, one past ten minutes;
    // the low rate keeps the test data small.
    const Case cases[] = {
        {"unknown scene",
         {{"sceneId", "sc99999"}, {"dataUrl", DataUrl(Wav(10, 1, 44100))}},
         "invalidSceneId"},
        {"longer than ten minutes", {{"dataUrl", DataUrl(Wav(601 * 1000, 1, 1000))}}, "audioDecodeFailed"},
        {"not audio", {{"dataUrl", "data:audio/wav;base64," + Base64({1, 2, 3, 4})}}, "audioDecodeFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = Drop(c.request);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_TRUE(DrainCommands().empty());
        // The folder may not exist at all if the drop was refused before writing, so a missing
        // folder counts as clean too.
        EXPECT_TRUE(!fs::exists(DropFolder()) || fs::is_empty(DropFolder()));
    }
}

TEST_F(DroppedClipRequestsTest, ARefusedPushAnswersQueueFullWithTheCounters) {
    // With no slot left, a drop that decodes correctly still fails at the push, and the reply then
    // carries the queue counters.
    FillCommandRing();
    json reply = Drop({{"dataUrl", DataUrl(Wav(8, 1, 44100))}});
    EXPECT_EQ(reply["error"], "queueUnavailableOrFull");
    EXPECT_TRUE(reply["uiBus"].contains("cmdDropped"));
}

TEST_F(DroppedClipRequestsTest, MidiDropBecomesAMidiClipCommand) {
    // The name ends in .bin, so acceptance here shows that a MIDI drop is judged by its bytes and
    // not by its extension.
    json reply =
        Drop({{"fileName", "riff.bin"}, {"dataUrl", "data:audio/midi;base64," + Base64(Smf())}}, true);
    EXPECT_EQ(reply["ok"], true);
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto* p = cmds[0].get_if<180>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->trackId, 11);
    EXPECT_EQ(p->sceneIndex, 2);
    // As with audio, the path is that of the stored drop file, with the name unchanged.
    EXPECT_EQ(p->filePath, (DropFolder() / "riff.bin").string());
    ASSERT_EQ(p->events.size(), 2u);
    EXPECT_EQ(p->events[0].status, 0x90);
    EXPECT_EQ(p->events[1].status, 0x80);  // a note-on with velocity 0 ends the note
    EXPECT_DOUBLE_EQ(p->lengthQuarters, 4.0);
    EXPECT_DOUBLE_EQ(p->tempoBpm, 120.0);
}

TEST(DroppedMidiReaderTest, PlacesEventsThroughTheTempoMapAndRefusesWhatItCannotRead) {
    DroppedMidiFile out;
    std::string error;
    ASSERT_TRUE(ParseDroppedMidiBytes(Smf(), 48000.0, out, error)) << error;
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0].sampleOffset, 0u);
    EXPECT_EQ(out.events[1].sampleOffset, 24000u);  // one quarter at 120 BPM
    // The length runs past the last event: four quarters of 24000 samples each, matching the 4.0
    // quarters in the command test.
    EXPECT_EQ(out.lengthSamples, 96000u);
    EXPECT_DOUBLE_EQ(out.sourceBpm, 120.0);

    // Returns a fresh copy of the valid file with one byte replaced, so each refusal below has a
    // single cause.
    auto with = [](size_t at, uint8_t value) {
        std::vector<uint8_t> b = Smf();
        b[at] = value;
        return b;
    };
    std::vector<uint8_t> no_status = Smf();
    // 0x40 is below 0x80, so it reads as a data byte, and with no earlier status to reuse the
    // event cannot be understood.
    no_status[30] = 0x40;  // the first note-on loses its status byte
    // The offsets follow the standard MIDI file layout: a 14-byte header chunk, then the track
    // chunk. Byte 11 is the low byte of the track count, so 2 promises a second track that is not
    // there, and byte 21 is the low byte of the track length, so 200 runs past the end. The top
    // bit of byte 12 selects SMPTE timing.
    const std::vector<std::pair<std::vector<uint8_t>, const char*>> refusals = {
        {{'M', 'T', 'h', 'd'}, "file too small"},
        {with(0, 'X'), "missing MThd header"},
        {with(12, 0xE7), "SMPTE MIDI timing is not supported"},
        {with(9, 2), "unsupported MIDI format"},
        {with(11, 0), "MIDI file has no tracks"},
        {with(11, 2), "unexpected EOF before MTrk"},
        {with(14, 'X'), "missing MTrk header"},
        {with(21, 200), "track chunk exceeds file size"},
        {no_status, "running status without previous status"},
    };
    for (const auto& [bytes, text] : refusals) {
        EXPECT_FALSE(ParseDroppedMidiBytes(bytes, 48000.0, out, error));
        EXPECT_EQ(error, text);
        // The same output object is reused and still holds two events from the successful parse
        // when the loop begins, so a refusal has to clear it.
        EXPECT_TRUE(out.events.empty());
    }
}

TEST_F(DroppedClipRequestsTest, UploadStoresTheFileUnderItsFinalNameWithAnExtensionFromItsType) {
    const fs::path folder = fs::path(home_) / "Quillvar" / "Quillvar_Imported";
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        const char* mime;
        const char* stored;
    };
    // An extension in the name wins over the type, so loop.WAV stays as it is despite audio/mpeg.
    // A name without one gets it from the type, or .raw for audio/ogg. A leading dot does not
    // count as an extension, which turns .hidden into .hidden.wav, and an empty name falls back to
    // imported_audio.
    for (const Case& c :
         {Case{"", "audio/flac", "imported_audio.flac"}, Case{"take", "audio/ogg", "take.raw"},
          Case{"loop.WAV", "audio/mpeg", "loop.WAV"}, Case{"../../etc/evil", "audio/x-wav", "evil.wav"},
          Case{".hidden", "audio/wav", ".hidden.wav"}}) {
        SCOPED_TRACE(c.stored);
        json reply = Upload({{"name", c.name}, {"mime", c.mime}, {"dataBase64", Base64(bytes)}, {"size", 5}});
        EXPECT_EQ(reply["op"], "importAudioFile");
        EXPECT_EQ(reply["ok"], true);
        // The reply gives back the name as sent, while path tells where the file was really
        // stored, so the two can differ.
        EXPECT_EQ(reply["name"], c.name);
        EXPECT_EQ(reply["path"], (folder / c.stored).string());
        EXPECT_EQ(reply["sizeBytes"], 5);
        EXPECT_EQ(ReadFile(folder / c.stored), bytes);
    }
    EXPECT_EQ(Upload({{"name", "a.wav"}, {"dataBase64", ""}})["error"], "empty_base64");
    EXPECT_EQ(Upload({{"name", "a.wav"}, {"dataBase64", "!!"}})["error"], "base64_decode_failed");
    // A name ending in a separator has no last component, so there is nothing to open; unlike a
    // drop's full-queue reply, this one has no counters.
    json refused = Upload({{"name", "dir/"}, {"dataBase64", Base64(bytes)}});
    EXPECT_EQ(refused["error"], "cannot_open_output_file");
    EXPECT_EQ(refused["name"], "dir/");
    EXPECT_FALSE(refused.contains("uiBus"));
    EXPECT_TRUE(DrainCommands().empty());
}

TEST(AdoptDecodedAudioBufferTest, TakesExactlyTheShapeOrNothing) {
    struct Case {
        int64_t frames;
        int32_t channels;
        size_t available;
        bool ok;
    };
    // Four frames of two channels need 8 samples: 10 available are trimmed to 8, and 7 are
    // refused. Zero or negative shapes are refused, and so is INT64_MAX frames of 3 channels,
    // whose product does not fit in 64 bits.
    for (const Case& c :
         {Case{4, 2, 8, true}, Case{4, 2, 10, true}, Case{4, 2, 7, false}, Case{0, 2, 8, false},
          Case{4, 0, 8, false}, Case{-1, 2, 8, false}, Case{INT64_MAX, 3, 8, false}}) {
        std::vector<float> decoded(c.available, 1.0f);
        // The output starts with a stale value, so a refusal must empty it and not merely leave it
        // alone.
        std::vector<float> out{9.0f};
        EXPECT_EQ(AdoptDecodedAudioBuffer(decoded, c.frames, c.channels, out), c.ok);
        if (c.ok) {
            // The product is computed only for accepted shapes, so the overflowing case never
            // reaches this multiplication.
            EXPECT_EQ(out.size(), static_cast<size_t>(c.frames * c.channels));
            // On success the source buffer is emptied, having given up its samples; on refusal it
            // keeps its full size.
            EXPECT_TRUE(decoded.empty());
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(decoded.size(), c.available);
        }
    }
}

TEST(FinalNameComponentTest, KeepsOnlyTheLastComponent) {
    // Both slash kinds and a drive colon end a component, so C:evil.wav gives evil.wav. An empty
    // result means there is no usable name: a trailing separator, a final dot or double dot, or a
    // control character such as a newline. Callers must treat it as a refusal.
    const std::vector<std::pair<std::string, std::string>> cases = {{"x.wav", "x.wav"},
                                                                    {"../x.wav", "x.wav"},
                                                                    {"a\\b\\c.mid", "c.mid"},
                                                                    {"C:evil.wav", "evil.wav"},
                                                                    {"C:\\d\\e.wav", "e.wav"},
                                                                    {"dir/", ""},
                                                                    {"..", ""},
                                                                    {"a/.", ""},
                                                                    {std::string("a\nb"), ""},
                                                                    {"", ""}};
    for (const auto& [in, expected] : cases) EXPECT_EQ(FinalNameComponent(in), expected) << in;
}

}  // namespace
