// Project document checks: the validation codes for malformed documents (table), the typed reads that
// refuse out-of-range numbers instead of converting them, the nesting bound of the parser, trailing
// text, and the bare-name rule for file names taken from a document.
#include <gtest/gtest.h>

#include <string>

#include "persistence/project_document.h"

using nlohmann::json;

namespace {

// Base document that the table cases patch. It holds one track and eight scenes, so scene ids 0 to
// 7 are in range and a patch that leaves the counts alone is judged against those two numbers.
json Minimal() {
    return json::parse(R"({"TotalTracks": 1, "TotalScenes": 8, "AudioTracks": [{"Id": 0, "Scenes": []}]})");
}

struct Case {
    const char* name;
    // A merge patch merges objects key by key, replaces arrays as a whole and removes a key whose
    // value is null. So {"AudioTracks": null} yields a document without that key, and a patched
    // AudioTracks list drops the base track with its Id and Scenes.
    const char* patch;  // merged into the minimal document (JSON merge patch)
    const char* expected;
};

// Each row adds one defect to a fresh base document and pins the exact code, so renaming a code or
// changing which check answers first shows up here.
TEST(ProjectValidation, RefusesMalformedDocumentsWithTheirCode) {
    // MidiMap entries are counted from 1 in the codes: in the "midi map name" row the third entry,
    // {}, gives invalidMidiMapEntry:3:Name. An entry without ParentTrack is reported as track
    // index -1. The last two rows differ in that the Legacy clash needs only one entry without a
    // Gesture, while the gesture clash has the same Gesture on both.
    const Case cases[] = {
        {"negative tracks", R"({"TotalTracks": -1})", "invalidTotalTracks"},
        {"tracks above the session bound", R"({"TotalTracks": 65})", "invalidTotalTracks"},
        {"no scenes", R"({"TotalScenes": 0})", "invalidTotalScenes"},
        {"scenes above the session bound", R"({"TotalScenes": 129})", "invalidTotalScenes"},
        {"scene names", R"({"SceneNames": {}})", "invalidSceneNames"},
        {"scene name entry", R"({"SceneNames": ["a", 1]})", "invalidSceneNameEntry"},
        {"chain ids", R"({"sceneChainIds": [1]})", "invalidSceneChainIdEntry"},
        {"cycle bars below -1", R"({"sceneChainCycleBarsReference": [-1, -2]})",
         "invalidSceneChainCycleBarsReferenceEntry"},
        {"cycle beats", R"({"sceneChainCycleBeatsReference": 3})", "invalidSceneChainCycleBeatsReference"},
        {"clips", R"({"AudioClips": [1]})", "invalidAudioClipEntry"},
        {"no tracks", R"({"AudioTracks": null})", "missingAudioTracks"},
        {"track entry", R"({"AudioTracks": [3]})", "invalidAudioTrackEntry"},
        {"take ids", R"({"AudioTracks": [{"RmTakeClipIds": ["x"]}]})", "invalidRmTakeClipIdEntry"},
        {"eq legacy", R"({"AudioTracks": [{"eq": 1}]})", "invalidTrackEqLegacy"},
        {"output kind", R"({"AudioTracks": [{"AudioOutputChannels": 2}]})", "invalidAudioOutputChannels"},
        {"output entry", R"({"AudioTracks": [{"AudioOutputChannels": [0, "x"]}]})", "invalidAudioOutputChannelEntry"},
        {"plug-in entry", R"({"AudioTracks": [{"VSTPlugins": [1]}]})", "invalidTrackVstPluginEntry"},
        {"scene id at count", R"({"AudioTracks": [{"Scenes": [{"Id": 8}]}]})", "invalidSceneId"},
        {"layers object", R"({"AudioTracks": [{"Scenes": [{"Id": 0, "Layers": {}}]}]})", "invalidSceneLayers"},
        {"midi events", R"({"AudioTracks": [{"Scenes": [{"Id": 0, "Layers": [{"Midi": {"Events": [1]}}]}]}]})",
         "invalidLayerMidiEventEntry"},
        {"master", R"({"Master": []})", "invalidMaster"},
        {"master return level", R"({"Master": {"ReturnLevels": [1, "x"]}})", "invalidMasterReturnLevelEntry"},
        {"midi map", R"({"MidiMap": {}})", "invalidMidiMap"},
        {"midi map name", R"({"MidiMap": [{"Name": "A"}, {"Name": "B"}, {}]})", "invalidMidiMapEntry:3:Name"},
        {"midi map parent", R"({"MidiMap": [{"Name": "A", "ParentTrack": -5}]})", "invalidMidiMapEntry:1:ParentTrack"},
        {"midi map parent range", R"({"MidiMap": [{"Name": "A", "ParentTrack": 5}]})",
         "invalidMidiMapEntry:1:ParentTrackOutOfRange"},
        {"pitch bend", R"({"MidiMap": [{"Name": "A", "MessageKind": "pitchbend", "Note": 2}]})",
         "invalidMidiMapEntry:1:PitchBendDirection"},
        {"midi map duplicate action", R"({"MidiMap": [{"Name": "PLAY_SONG", "Note": 1}, {"Name": "PLAY_SONG", "Note": 2}]})",
         "MidiMap entry 2 duplicates action 'PLAY_SONG' on track index -1"},
        {"midi map legacy input reused",
         R"({"MidiMap": [{"Name": "PLAY_SONG", "Note": 60, "Channel": 0, "MessageKind": "note"},
                         {"Name": "STOP_SONG", "Note": 60, "Channel": 0, "MessageKind": "note", "Gesture": "single"}]})",
         "MidiMap entry 2 ('STOP_SONG') reuses a Legacy MIDI input already assigned to 'PLAY_SONG'"},
        {"midi map gesture twice on a button",
         R"({"MidiMap": [{"Name": "PLAY_SONG", "Note": 60, "MessageKind": "note", "Gesture": "single", "CtrlType": "momentary"},
                         {"Name": "STOP_SONG", "Note": 60, "MessageKind": "note", "Gesture": "single", "CtrlType": "momentary"}]})",
         "MidiMap entry 2 ('STOP_SONG'): Two actions cannot use the same gesture on one MIDI button"},
    };
    for (const Case& c : cases) {
        // The document and the code are rebuilt for each case, so neither an earlier patch nor a
        // code left from the previous row can make a later one pass.
        json document = Minimal();
        document.merge_patch(json::parse(c.patch));
        std::string code;
        EXPECT_FALSE(ValidateProjectJsonSemantics(document, &code)) << c.name;
        EXPECT_EQ(code, c.expected) << c.name;
    }
}

// Holds the accepting side of the limits: zero tracks with an empty list, 1 and 128 scenes, scene
// id 7 of 8, and -1 as a cycle bar count. A null Layers, a whole number written as 1.0 and a text
// value for AudioOutputChannels are also allowed. ParentTrack 9 passes here with six tracks,
// although 5 is refused above with one track.
TEST(ProjectValidation, AcceptsTheDocumentsTheFormatAllows) {
    const char* accepted[] = {
        R"({"TotalTracks": 0, "TotalScenes": 1, "AudioTracks": []})",
        R"({"TotalTracks": 1, "TotalScenes": 8, "AudioTracks": [{"Scenes": [{"Id": 7, "Layers": null}]}]})",
        R"({"TotalTracks": 0, "TotalScenes": 1, "AudioTracks": [], "sceneChainCycleBarsReference": [-1, 4]})",
        R"({"TotalTracks": 6, "TotalScenes": 1, "AudioTracks": [{},{},{},{},{},{}],
            "MidiMap": [{"Name": "A", "ParentTrack": 9}, {"Name": "B", "PendingVisibleTrack": 2, "ParentTrack": -4}]})",
        R"({"TotalTracks": 1.0, "TotalScenes": 128, "AudioTracks": [{"AudioOutputChannels": "pfl"}]})",
    };
    for (const char* text : accepted) {
        std::string code;
        EXPECT_TRUE(ValidateProjectJsonSemantics(json::parse(text), &code)) << text << " -> " << code;
    }
}

// These values fail while being read, before any range rule can name them. 4294967297 is 2^32 + 1,
// so a plain cut to 32 bits would turn it into 1, a valid scene count. 3e9 is above the 32-bit
// maximum of 2147483647, and converting 1e300 to an integer is undefined in C++.
TEST(ProjectValidation, WrongKindsAndOutOfRangeNumbersAreSemanticExceptions) {
    const char* patches[] = {
        R"({"AudioTracks": [{"Volume": "loud"}]})",
        R"({"TotalScenes": 1e300})",
        R"({"TotalScenes": 4294967297})",
        R"({"AudioTracks": [{"Id": -1e12}]})",
        R"({"AudioTracks": [{"Scenes": [{"Id": 0, "Layers": [{"FadeIn": 3e9}]}]}]})",
    };
    for (const char* patch : patches) {
        json document = Minimal();
        document.merge_patch(json::parse(patch));
        std::string code;
        EXPECT_FALSE(ValidateProjectJsonSemantics(document, &code)) << patch;
        // rfind with position 0 matches only at the start, so this is a prefix test; the text
        // after the colon is left open.
        EXPECT_EQ(code.rfind("semanticException:", 0), 0u) << patch << " -> " << code;
    }
    std::string code;
    // A root that is not an object must also come back as a code and not as a thrown exception.
    EXPECT_FALSE(ValidateProjectJsonSemantics(json::array(), &code));
    EXPECT_EQ(code.rfind("semanticException:", 0), 0u);
}

TEST(ProjectDocumentParse, IgnoresTrailingTextAndRefusesDeepNesting) {
    json document;
    std::string error;
    EXPECT_TRUE(ParseProjectText(R"({"TotalScenes": 1} trailing words)", document, error));
    EXPECT_EQ(document["TotalScenes"], 1);
    // The input ends where a value is due, which is a syntax error and gets a different code from
    // the nesting refusal below.
    EXPECT_FALSE(ParseProjectText("{\"a\": ", document, error));
    EXPECT_EQ(error, "parseError");
    // The brackets are balanced, so the text is well-formed JSON and only its depth can cause the
    // refusal. The expected readError, not parseError, keeps the two causes apart.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(ParseProjectText("{\"MidiMap\": " + deep + "}", document, error));
    EXPECT_EQ(error, "readError");
    EXPECT_FALSE(ParseProjectFile("/nonexistent/folder/project.qvp", document, error));
    EXPECT_EQ(error, "openFailed");
}

// Two dots inside a name are harmless, as in a..b.wav; "." and ".." are refused as whole names,
// and a separator is refused wherever it stands.
TEST(ProjectDocumentNames, OnlyBareNamesPass) {
    for (const char* good : {"3_qv_1_0.wav", "Track_1_VstSlot_0_qv_1_0.fxb", "a..b.wav"})
        EXPECT_TRUE(IsBareProjectFileName(good)) << good;
    // The backslash counts as a separator whatever the platform. C:x.wav contains no slash at all,
    // yet on Windows it refers to a drive, so the colon has to be caught too.
    for (const char* bad : {"", ".", "..", "../x.wav", "a/b.wav", "a\\b.wav", "/etc/passwd", "C:x.wav"})
        EXPECT_FALSE(IsBareProjectFileName(bad)) << bad;
}

// Channels count from 0, so 15 is the highest valid one and 16 is already outside.
TEST(ProjectDocumentReads, MidiChannelOutsideTheRangeIsNone) {
    EXPECT_EQ(ReadMidiMapChannel(json{{"Channel", 15}}), 15);
    // The text "1" is not converted to a number, and an object without the key gives the same -1
    // as a bad value, so callers cannot tell the two apart.
    for (const json& bad : {json{{"Channel", 16}}, json{{"Channel", -1}}, json{{"Channel", "1"}}, json::object()})
        EXPECT_EQ(ReadMidiMapChannel(bad), -1) << bad.dump();
}

}  // namespace
