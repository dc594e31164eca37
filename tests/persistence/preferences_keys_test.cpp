// The preferences key catalogue: every key's reading rule (missing value, clamps, fallbacks), the
// per-key fallback of a wrongly typed value, and the writing rules.
#include "persistence/settings/preferences_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Reads a JSON text into a default-constructed record, so a key absent from the text shows its
// rule for a missing value. The tables below run each document through this and test the resulting
// record with a predicate; the write tests go the other way, and the round trip joins both. Errors
// are collected only if the caller passes a list.
SongSettings ReadFrom(const std::string& text, std::vector<PreferenceKeyError>* errors = nullptr) {
    SongSettings s;
    // Takes the errors when the caller gave no list, since the reader needs a reference; they are
    // then dropped.
    std::vector<PreferenceKeyError> local;
    ReadPreferenceKeys(json::parse(text), s, errors ? *errors : local);
    return s;
}

// One document, a predicate on the record read from it, and the words printed when the predicate
// fails.
struct ReadCase {
    const char* doc;
    std::function<bool(const SongSettings&)> check;
    const char* expectation;
};

// The errors are ignored here; only the resulting values count.
TEST(PreferenceKeysRead, EachKeyFollowsItsRule) {
    using S = SongSettings;
    // Numbers are converted first and limited afterwards: 120.9 is cut to 120, true counts as 1
    // and is then raised to 50, and 1e20 ends at 200 instead of overflowing. Keys with a fixed set
    // of values fall back instead: 24 fps becomes 30, 10 Mbps becomes 16. A missing key and an
    // unknown name can differ: without internalAudioSaveFormat the result is 0, while the
    // lower-case name leaves the record's default, 1.
    const std::vector<ReadCase> cases = {
        {R"({"uiZoomPercent": 30})", [](const S& s) { return s.uiZoomPercent == 50; }, "zoom 30 -> 50"},
        {R"({"masterReturnFx1": 1e308, "masterReturnFx2": 3e38, "masterReturnFx3": 0.5,
             "masterSoftLimiterThreshold": 1e300})",
         [](const S& s) {
             // 1e308 does not fit a float, so the default stays. 3e38 is just below the float
             // maximum of about 3.4e38, so it converts and is then limited to 16.
             return s.masterReturnFx1 == S{}.masterReturnFx1 && s.masterReturnFx2 == 16.0f &&
                    s.masterReturnFx3 == 0.5f &&
                    s.masterSoftLimiterThreshold == S{}.masterSoftLimiterThreshold;
         },
         "return levels: beyond float keeps the default, huge is held to 16"},
        {R"({"uiZoomPercent": 250})", [](const S& s) { return s.uiZoomPercent == 200; }, "zoom 250 -> 200"},
        {R"({"uiZoomPercent": 120.9})", [](const S& s) { return s.uiZoomPercent == 120; },
         "zoom 120.9 -> 120"},
        {R"({"uiZoomPercent": true})", [](const S& s) { return s.uiZoomPercent == 50; },
         "zoom true -> 1 -> 50"},
        {R"({"uiZoomPercent": 1e20})", [](const S& s) { return s.uiZoomPercent == 200; },
         "huge zoom saturates"},
        {R"({"videoCaptureFps": 24})", [](const S& s) { return s.videoCaptureFps == 30; }, "fps 24 -> 30"},
        {R"({"videoCaptureFps": 60})", [](const S& s) { return s.videoCaptureFps == 60; }, "fps 60 stays"},
        {R"({"videoCaptureBitrateMbps": 10})", [](const S& s) { return s.videoCaptureBitrateMbps == 16; },
         "10 -> 16"},
        {R"({"videoCaptureBitrateMbps": 32})", [](const S& s) { return s.videoCaptureBitrateMbps == 32; },
         "32 stays"},
        {R"({"videoCaptureAudioKbps": 320})", [](const S& s) { return s.videoCaptureAudioKbps == 192; },
         "320 -> 192"},
        {R"({"videoCaptureSize": 7})", [](const S& s) { return s.videoCaptureSize == 2; }, "size clamped"},
        {R"({})", [](const S& s) { return s.internalAudioSaveFormat == 0; }, "missing format -> 16-bit PCM"},
        {R"({"internalAudioSaveFormat": "wav_pcm_16"})",
         [](const S& s) { return s.internalAudioSaveFormat == 1; }, "lower-case name leaves the default"},
        {R"({"internalAudioSaveFormat": "WAV_PCM_16"})",
         [](const S& s) { return s.internalAudioSaveFormat == 0; }, "WAV_PCM_16 -> 0"},
        {R"({"armBehavior": "follow_selection"})", [](const S& s) { return s.armBehavior == 2; },
         "case-blind arm"},
        {R"({"exclusiveArm": true})", [](const S& s) { return s.armBehavior == 1; }, "legacy exclusive"},
        {R"({"armOnTrackSelection": true})", [](const S& s) { return s.armBehavior == 2; },
         "legacy selection"},
        {R"({})", [](const S& s) { return s.armBehavior == 0; }, "no arm keys -> manual"},
        {R"({"masterLoCutFreq": 5})", [](const S& s) { return s.masterLoCutFreq == 20.0f; },
         "lo cut 5 -> 20"},
        {R"({"masterLoCutFreq": "x"})", [](const S& s) { return s.masterLoCutFreq == 80.0f; },
         "lo cut string"},
        {R"({"masterHiCutFreq": 50000})", [](const S& s) { return s.masterHiCutFreq == 20000.0f; }, "hi cut"},
        {R"({"masterLowShelfGainDb": -99})", [](const S& s) { return s.masterLowShelfGainDb == -24.0f; },
         "shelf"},
        {R"({"masterOutputChannels": [4]})",
         [](const S& s) {
             // A single channel does not make an output pair, so the 4 is not kept as half of one.
             return s.masterOutputChannels == std::vector<int32_t>{0, 1};
         },
         "one channel -> 0,1"},
        {R"({"masterOutputChannels": [4, "x"]})",
         [](const S& s) {
             // One wrong element rejects the whole list; the valid 4 is not taken over.
             return s.masterOutputChannels == std::vector<int32_t>{0, 1};
         },
         "bad list keeps"},
        {R"({"pflOutputChannels": [6, 7]})",
         [](const S& s) {
             return s.pflOutputChannels == std::vector<int32_t>{6, 7};
         },
         "pfl channels"},
        {R"({"customTrackTypes": [-1, 5, 1]})",
         [](const S& s) {
             // Each element is limited on its own to the range 0 to 2, so -1 becomes 0 and 5
             // becomes 2, while order and length stay.
             return s.customTrackTypes == std::vector<int32_t>{0, 2, 1};
         },
         "types clamped"},
        {R"({"customTrackTypes": [1, "x"]})", [](const S& s) { return s.customTrackTypes.empty(); },
         "bad types"},
        {R"({"reverseSyncModeByQMode": [1, 2, true, 0]})",
         [](const S& s) {
             // Elements are switches, not limited numbers: 2 becomes 0, not the nearest value 1,
             // while true counts as 1.
             return s.reverseSyncModeByQMode == std::array<int32_t, 4>{1, 0, 1, 0};
         },
         "reverse sync"},
        {R"({"reverseSyncModeByQMode": [1, 1, 1, 1, 1]})",
         [](const S& s) {
             // A list of the wrong length is not shortened; the default 0, 1, 1, 0 stays as a
             // whole.
             return s.reverseSyncModeByQMode == std::array<int32_t, 4>{0, 1, 1, 0};
         },
         "five ignored"},
        {R"({"qModeColors": ["#111111", ""]})",
         [](const S& s) {
             // Defaults are filled in by position: the empty second entry gets the second default,
             // and the third and fourth are appended.
             return s.qModeColors == std::vector<std::string>{"#111111", "#22C55E", "#3B82F6", "#E879F9"};
         },
         "two colours, one empty: the empty and the missing ones take defaults"},
        {R"({"qModeColors": ["", "b", "c", "d"]})",
         [](const S& s) {
             // A list that already has four entries is taken over untouched, so the replacement of
             // empty colours seen in the two-entry case does not happen here.
             return s.qModeColors == std::vector<std::string>{"", "b", "c", "d"};
         },
         "exactly four stay as they are"},
        {R"({"qModeColors": ["a", "b", "c", "d", "e", "f"]})",
         [](const S& s) {
             // Unlike the switch list above, a list that is too long is cut, and its first four
             // entries count.
             return s.qModeColors == std::vector<std::string>{"a", "b", "c", "d"};
         },
         "six -> four"},
        {R"({"uiTheme": "ORIGINAL"})", [](const S& s) { return s.uiTheme == "CLASSIC_DARK"; },
         "unknown theme"},
        {R"({"uiTheme": "SLATE_TEAL"})", [](const S& s) { return s.uiTheme == "SLATE_TEAL"; }, "known theme"},
        {R"({"chainDirection": "rtl"})", [](const S& s) { return s.chainDirection == "LTR"; }, "rtl lower"},
        {R"({"uiLanguage": "es"})", [](const S& s) { return s.uiLanguage == "EN"; }, "es lower"},
        {R"({"uiLanguage": "ES"})", [](const S& s) { return s.uiLanguage == "ES"; }, "ES"},
        {R"({"uiAudioTrackBgColor": ""})", [](const S& s) { return s.uiAudioTrackBgColor == "#0F0F12"; },
         "colour"},
        {R"({"defaultEmptyMidiLayerBars": 0})", [](const S& s) { return s.defaultEmptyMidiLayerBars == 1.0; },
         "bars"},
        {R"({"defaultGlobalMidiSwingRatio": 0.9})",
         [](const S& s) { return s.defaultGlobalMidiSwingRatio == 0.75f; }, "swing"},
        {R"({"midiPressHoldFastestRepeatMs": 10})",
         [](const S& s) { return s.midiPressHoldFastestRepeatMs == 25; }, "fastest repeat"},
        {R"({"mainFrameWidth": 500, "mainFrameHeight": 20000})",
         [](const S& s) { return s.mainFrameWidth == 800 && s.mainFrameHeight == 10000; }, "frame clamps"},
        {R"({"masterInspectorWidth": 1000})", [](const S& s) { return s.masterInspectorWidth == 670; },
         "inspector"},
        {R"({"diagnosticLogLevel": 9})", [](const S& s) { return s.diagnosticLogLevel == 3; }, "log level"},
        {R"({"monMixCurve": 5})", [](const S& s) { return s.monMixCurve == 1; }, "mon mix curve"},
        {R"({"metronomeSoundId": "LOFI"})", [](const S& s) { return s.metronomeSoundId == "LOFI"; },
         "preset"},
        {R"({"metronomeSoundId": "lofi"})", [](const S& s) { return s.metronomeSoundId == "ORIGINAL"; },
         "click"},
        {R"({})", [](const S& s) { return !s.selectTrack; }, "selectTrack missing -> false"},
        {R"({"totalTracks": 6})", [](const S& s) { return s.customAudioTrackCount == 6; },
         "audio count follows"},
        {R"({"startRecordingOnSceneLaunch": true})",
         [](const S& s) { return s.startRecordingOnSceneLaunchWhileRecording; }, "while-recording follows"},
        {R"({"importClipTempoOnEmpty": -3})", [](const S& s) { return s.importClipTempoOnEmpty == 0; },
         "tempo"},
        {R"({"qRandomLayerSaveFeedbackThresholdPercent": 300})",
         [](const S& s) { return s.qRandomLayerSaveFeedbackThresholdPercent == 100; }, "threshold"},
        {R"({"midiInputRouting": [{"name": "Keys", "track": true}, {"track": true}, 3]})",
         [](const S& s) {
             // Entries are dropped one by one, so the good row survives beside two bad ones. Its
             // sync flag is absent from the text and reads as false.
             return s.midiInputRouting.size() == 1 && s.midiInputRouting[0].name == "Keys" &&
                    s.midiInputRouting[0].track && !s.midiInputRouting[0].sync;
         },
         "routing: nameless entry and non-object dropped"},
    };
    for (const ReadCase& c : cases) {
        EXPECT_TRUE(c.check(ReadFrom(c.doc))) << c.expectation << ": " << c.doc;
    }
}

// A wrongly typed value costs that key alone; everything else in the file still counts.
TEST(PreferenceKeysRead, AWronglyTypedKeyFallsBackAlone) {
    // Each document has one badly typed key next to good ones; bad_key is the name the error has
    // to carry.
    struct Case {
        const char* doc;
        const char* bad_key;
        std::function<bool(const SongSettings&)> check;
    };
    // What counts as a wrong type depends on the key: true is converted for uiZoomPercent but is
    // an error for layerFadeInMs, and the number 1 is not accepted for the switch metronomeOn. The
    // bad key ends at the record's default, such as 100 for the zoom or 10.0 for the fade.
    const std::vector<Case> cases = {
        {R"({"metronomeOn": 1, "uiZoomPercent": 150, "diagnosticLogLevel": 2})", "metronomeOn",
         [](const SongSettings& s) {
             return !s.metronomeOn && s.uiZoomPercent == 150 && s.diagnosticLogLevel == 2;
         }},
        {R"({"totalTracks": 3, "uiZoomPercent": "big", "mainFrameWidth": 1200})", "uiZoomPercent",
         [](const SongSettings& s) {
             return s.totalTracks == 3 && s.uiZoomPercent == 100 && s.mainFrameWidth == 1200;
         }},
        {R"({"layerFadeInMs": true, "layerFadeOutMs": 20})", "layerFadeInMs",
         [](const SongSettings& s) { return s.layerFadeInMs == 10.0 && s.layerFadeOutMs == 20.0; }},
        {R"({"pluginDirectories": "/usr/lib/vst", "preferVst3OverVst2": false})", "pluginDirectories",
         [](const SongSettings& s) { return s.pluginDirectories.empty() && !s.preferVst3OverVst2; }},
        {R"({"midiOutputRouting": [{"name": "Synth", "track": 1, "sync": true}], "bpmNoteRoot": 48})",
         "midiOutputRouting[0].track",
         [](const SongSettings& s) {
             // Inside a routing list the fallback is finer still: only the track flag of the row
             // is lost, while the row and its sync flag stay. The error names the exact place by
             // index, [0].track.
             return s.midiOutputRouting.size() == 1 && !s.midiOutputRouting[0].track &&
                    s.midiOutputRouting[0].sync && s.bpmNoteRoot == 48;
         }},
        {R"({"uiLanguage": 5, "allowMultipleAppInstances": false})", "uiLanguage",
         [](const SongSettings& s) { return s.uiLanguage == "EN" && !s.allowMultipleAppInstances; }},
        {R"({"internalAudioSaveFormat": 0})", "internalAudioSaveFormat",
         [](const SongSettings& s) { return s.internalAudioSaveFormat == 1; }},
    };
    // The list is new for each case, because a shared one would break the count of one error.
    for (const Case& c : cases) {
        std::vector<PreferenceKeyError> errors;
        const SongSettings s = ReadFrom(c.doc, &errors);
        EXPECT_TRUE(c.check(s)) << c.doc;
        // Stops the test when the count is wrong, since the next lines index the first error.
        ASSERT_EQ(errors.size(), 1u) << c.doc;
        EXPECT_EQ(errors[0].key, c.bad_key);
        EXPECT_FALSE(errors[0].message.empty());
    }
}

// The writer corrects values too, so a record that holds bad numbers does not put them into the
// file.
TEST(PreferenceKeysWrite, WritesEveryKeyByItsRule) {
    SongSettings s;
    // Most of these values lie outside what the reader accepts, so each check below shows how the
    // writer replaces one. The format 7 matches no known name and is written as the 16-bit PCM
    // name.
    s.internalAudioSaveFormat = 7;
    s.armBehavior = 1;
    s.midiPressHoldFastestRepeatMs = 10;
    s.defaultGlobalMidiSwingRatio = 0.9f;
    s.defaultTrackMonitorStyle = 9;
    s.monMixCurve = -4;
    s.uiLanguage = "es";
    s.metronomeSoundId = "nope";
    s.defaultEmptyMidiLayerBars = 500.0;
    // The flags are given in the order track, sync, remote, as the expected JSON below shows.
    s.midiInputRouting = {{"Keys", true, false, true}};
    // The document already holds keys that the record does not know; writing must update it in
    // place and leave them alone.
    json doc = {{"audioMidi", {{"HostApiName", "ALSA"}}}, {"futureKey", 1}};
    WritePreferenceKeys(s, doc);

    EXPECT_EQ(doc["internalAudioSaveFormat"], "WAV_PCM_16");
    EXPECT_EQ(doc["armBehavior"], "EXCLUSIVE");
    // The two legacy keys are written beside the new one. Read alone, armOnTrackSelection set to
    // true would mean follow selection, so the reader must let armBehavior decide; the round trip
    // checks that.
    EXPECT_EQ(doc["exclusiveArm"], true);
    EXPECT_EQ(doc["armOnTrackSelection"], true);
    EXPECT_EQ(doc["midiPressHoldFastestRepeatMs"], 25);
    // 0.75 is exact in binary, so the float and the double literal compare equal.
    EXPECT_EQ(doc["defaultGlobalMidiSwingRatio"], 0.75);
    EXPECT_EQ(doc["defaultTrackMonitorStyle"], 2);
    // -4 becomes 1, the same result that 5 gives on reading, so this is a fallback value and not
    // the nearest limit.
    EXPECT_EQ(doc["monMixCurve"], 1);
    EXPECT_EQ(doc["uiLanguage"], "EN");
    EXPECT_EQ(doc["metronomeSoundId"], "ORIGINAL");
    // The bar count is written as it stands, with no upper limit at 500.
    EXPECT_EQ(doc["defaultEmptyMidiLayerBars"], 500.0);
    EXPECT_EQ(doc["midiInputRouting"],
              json::parse(R"([{"name": "Keys", "track": true, "sync": false, "remote": true}])"));
    // 0.95 is not exact in binary. The float widened to double differs from the double 0.95, so
    // the expected value has to go through float as well.
    EXPECT_EQ(doc["masterSoftLimiterThreshold"].get<double>(), static_cast<double>(0.95f));
    EXPECT_EQ(doc["audioMidi"]["HostApiName"], "ALSA");
    EXPECT_EQ(doc["futureKey"], 1);

    SongSettings defaults;
    json fresh = json::object();
    WritePreferenceKeys(defaults, fresh);
    // The record's fields, the two legacy arm keys, and nothing else.
    EXPECT_EQ(fresh.size(), 107u);
    // A default record holds follow selection and the float format, whereas reading an empty
    // document gives manual arm and 16-bit PCM. Defaults and missing-key rules are therefore
    // separate, and writing the defaults out keeps them.
    EXPECT_EQ(fresh["armBehavior"], "FOLLOW_SELECTION");
    EXPECT_EQ(fresh["internalAudioSaveFormat"], "WAV_FLOAT_32");
}

// What the saver writes, the loader reads back unchanged (for values inside every range).
TEST(PreferenceKeysRoundTrip, AWrittenRecordReadsBackEqual) {
    // The fields set here cover numbers, switches, strings, number lists and routing rows, so each
    // kind of conversion has to survive in both directions.
    SongSettings s;
    s.totalTracks = 4;
    s.customAudioTrackCount = 2;
    s.customTrackTypes = {0, 1, 2};
    s.pluginDirectories = {"/usr/lib/vst3", "/home/me/.vst"};
    s.quantize_modes = {0, 3, 1};
    s.reverseSyncModeByQMode = {1, 1, 0, 0};
    s.midiOutputRouting = {{"Synth", false, true, false}};
    s.masterSoftLimiterThreshold = 0.8f;
    s.mainFramePosX = 10;
    s.mainFramePosY = 20;
    s.mainFrameMaximized = true;
    s.uiTheme = "ARCTIC_STONE";
    // The two escapes are the UTF-8 bytes of one accented letter. The full stop after them ends
    // the second hex escape; a hex digit there would be swallowed into it. Valid UTF-8 matters,
    // because dump throws on broken sequences.
    s.default_song_path = "/home/me/Set \xC3\xA9.qvp";
    s.diagnosticLoggingEnabled = true;
    s.diagnosticLogLevel = 3;
    // Each arm value is tried, since each is written together with the legacy keys and must not be
    // changed by them on the way back.
    for (int32_t arm : {0, 1, 2}) {
        s.armBehavior = arm;
        json doc = json::object();
        WritePreferenceKeys(s, doc);
        std::vector<PreferenceKeyError> errors;
        SongSettings back;
        // Goes through real text instead of handing over the document in memory, so the printing
        // and parsing of floats such as 0.8f and the string escapes are tested too.
        ReadPreferenceKeys(json::parse(doc.dump()), back, errors);
        EXPECT_TRUE(errors.empty());
        // Compares the whole record, so a field that is lost, rounded or limited on the way makes
        // the test fail.
        EXPECT_TRUE(back == s) << "armBehavior " << arm;
    }
}

}  // namespace
