// The "audioMidi" block: which source counts, how the record is completed from the devices, what is
// written, and that a device choice survives a save and the next start.
#include "persistence/settings/audio_midi_settings_file.h"

#include <gtest/gtest.h>

#include <map>

#include "persistence/settings/song_settings_file.h"
#include "persistence/temp_app_data.h"

using nlohmann::json;

namespace {

// Two host APIs: "ALSA" (default) with an 8-in/2-out card and an output-only device, and "JACK".
class FakeDevices : public AudioDeviceDirectory {
public:
    // Each entry reads as name, default input index, default output index and the indexes of the
    // host's devices; -1 stands for no default. The member is public and not const so that a test
    // can add a host before it loads.
    std::vector<AudioHostApiInfo> hosts{{"ALSA", -1, 1, {0, 1}}, {"JACK Audio Connection Kit", 2, 2, {2}}};
    // Keyed by the same indexes that the hosts list, each value being name, input count and output
    // count. An index named in `hosts` must have an entry here, because findDeviceByNameForHost
    // reads it with at(), which throws on a missing key.
    std::map<int32_t, AudioDeviceInfo> devices{
        {0, {"Card", 8, 2}}, {1, {"HDMI", 0, 2}}, {2, {"system", 1, 2}}};
    // The position in this list is the MIDI device id, so "Keys" is 1 and "Pads" is 2. Inputs and
    // outputs share the one list.
    std::vector<std::string> midi{"Through", "Keys", "Pads"};
    // The MIDI ports the engine reports as open. With -1 the matching name comes out empty, since
    // midiDeviceName rejects negative ids.
    int32_t engine_in = -1;
    int32_t engine_out = -1;

    std::vector<AudioHostApiInfo> listHostApis() const override { return hosts; }
    int32_t defaultHostApi() const override { return 0; }
    // Any other name gives 0, including the "asio" host that one test adds.
    int32_t hostApiTypeFromName(const std::string& name) const override {
        return name == "ALSA" ? 8 : name == "JACK Audio Connection Kit" ? 12 : 0;
    }
    // The search is limited to hosts of the given type, so "system" is found as 2 for type 12 but
    // gives -1 for type 8, whose host lists only "Card" and "HDMI".
    int32_t findDeviceByNameForHost(const std::string& name, int32_t type) const override {
        for (const auto& h : hosts) {
            if (hostApiTypeFromName(h.name) != type) continue;
            for (int32_t d : h.devices) {
                if (devices.at(d).name == name) return d;
            }
        }
        return -1;
    }
    std::optional<AudioDeviceInfo> deviceInfo(int32_t index) const override {
        const auto it = devices.find(index);
        if (it == devices.end()) return std::nullopt;
        return it->second;
    }
    int32_t findMidiDeviceByName(const std::string& name, bool) const override {
        for (size_t i = 0; i < midi.size(); ++i) {
            if (midi[i] == name) return static_cast<int32_t>(i);
        }
        return -1;
    }
    int32_t midiDeviceCount() const override { return static_cast<int32_t>(midi.size()); }
    // The range is checked before indexing, so ids such as -1 or 3 give an empty name instead of
    // reading outside the list.
    std::string midiDeviceName(int32_t id) const override {
        return id >= 0 && id < midiDeviceCount() ? midi[id] : std::string();
    }
    int32_t engineMidiInputId() const override { return engine_in; }
    int32_t engineMidiOutputId() const override { return engine_out; }
    std::string engineMidiInputName() const override { return midiDeviceName(engine_in); }
    std::string engineMidiOutputName() const override { return midiDeviceName(engine_out); }
};

// GoogleTest builds a new fixture for each test, so changes to devices_ and files written through
// app_data_ belong to one test's own objects.
class AudioMidiFileTest : public ::testing::Test {
protected:
    // Only the legacy path is passed in. The loader finds the preferences file itself, which is
    // why the tests write it at app_data_.preferences().
    bool Load(AudioMidiSettings& s) { return LoadSettingsAudioMidi(legacy_.string(), s, &devices_); }
    void WritePrefs(const std::string& text) { TempAppData::Write(app_data_.preferences(), text); }

    TempAppData app_data_;
    // Initialised from app_data_, so it must stay declared after it: members are built in
    // declaration order.
    std::filesystem::path legacy_ = app_data_.folder() / kLegacyAudioMidiFileName;
    FakeDevices devices_;
};

TEST_F(AudioMidiFileTest, ChoosesTheSourceThatHoldsAudioKeys) {
    struct Case {
        const char* prefs;   // null: no file
        const char* legacy;  // null: no file
        bool result;
        int32_t buffer;
    };
    // In the first row the nested 128 wins over the top-level 64. In the third the block holds
    // only HostApiType, which does not make it an audio source, so the legacy file's 512 is used.
    const Case cases[] = {
        {R"({"audioMidi": {"AudioBufferSize": 128}, "AudioBufferSize": 64})", nullptr, true, 128},
        {R"({"AudioBufferSize": 256})", nullptr, true, 256},
        {R"({"audioMidi": {"HostApiType": 8}})", R"({"AudioBufferSize": 512})", true, 512},
        {nullptr, R"({"AudioBufferSize": 1024})", true, 1024},
        {nullptr, nullptr, false, 0},
        // A preferences file that is not JSON: no source is tried after it.
        {"{broken", R"({"AudioBufferSize": 512})", false, 0},
    };
    for (const Case& c : cases) {
        // Both files are cleared first, because a null entry means the file is absent and one left
        // by the previous row would be read in its place.
        std::filesystem::remove(app_data_.preferences());
        std::filesystem::remove(legacy_);
        if (c.prefs) WritePrefs(c.prefs);
        if (c.legacy) TempAppData::Write(legacy_, c.legacy);
        AudioMidiSettings s;
        EXPECT_EQ(Load(s), c.result) << (c.prefs ? c.prefs : "-") << " / " << (c.legacy ? c.legacy : "-");
        EXPECT_EQ(s.framesPerBuffer, c.buffer);
    }
}

// A block of 2^31 frames took gigabytes, a rate of 1 Hz stalled the start and 1e308 spun the CPU:
// values outside the engine's ranges read as not set, so the device's defaults are used.
TEST_F(AudioMidiFileTest, RatesAndBlockSizesOutsideTheEnginesRangesReadAsNotSet) {
    struct Case {
        const char* rate;
        const char* frames;
        double expected_rate;
        int32_t expected_frames;
    };
    // The first three rows show that both ends count as valid: 8000 to 384000 for the rate and 16
    // to 8192 for the frames. The others step just outside (7999.5, 384001, 15, 8193) or far
    // outside, such as 1e30, which would not fit an int32_t.
    const Case cases[] = {
        {"48000", "256", 48000.0, 256}, {"8000", "16", 8000.0, 16}, {"384000", "8192", 384000.0, 8192},
        {"1", "2147483647", 0.0, 0},    {"1e308", "-5", 0.0, 0},    {"7999.5", "15", 0.0, 0},
        {"-48000", "8193", 0.0, 0},     {"384001", "1e30", 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " / " + c.frames);
        // The numbers are spliced in as text, so literals such as 1e308 reach the JSON parser
        // exactly as spelled in the table.
        WritePrefs(std::string(R"({"audioMidi": {"AudioSampleRate": )") + c.rate +
                   R"(, "AudioBufferSize": )" + c.frames + "}}");
        AudioMidiSettings s;
        // An out-of-range number is dropped without failing the load, unlike a value of the wrong
        // type, which makes Load return false in AWronglyTypedKeyFallsBackAlone.
        EXPECT_TRUE(Load(s));
        EXPECT_EQ(s.sampleRate, c.expected_rate);
        EXPECT_EQ(s.framesPerBuffer, c.expected_frames);
    }
}

TEST_F(AudioMidiFileTest, CompletesTheRecordFromTheDevices) {
    // No audio device is named and both stereo lists are missing, so those must come from the
    // device directory. The mono lists are present and are taken from the file.
    WritePrefs(R"({"audioMidi": {"HostApiName": "ALSA",
                                 "enabledOutputMonoPairs": [0, "x", 2.5, 4],
                                 "enabledInputMonoPairs": [],
                                 "MidiInputDeviceIndex": 3, "MidiOutputDeviceName": "Pads"}})");
    AudioMidiSettings s;
    EXPECT_TRUE(Load(s));
    // ALSA has no default input: the first device with inputs; its default output is "HDMI".
    EXPECT_EQ(s.inputDeviceIndex, 0);
    EXPECT_EQ(s.inputDeviceName, "Card");
    EXPECT_EQ(s.outputDeviceIndex, 1);
    EXPECT_EQ(s.outputDeviceName, "HDMI");
    // The key is missing, so the list is filled from the 8 inputs of "Card": one entry per pair,
    // each being the pair's first channel.
    EXPECT_EQ(s.enabledInputStereoPairs, (std::vector<int32_t>{0, 2, 4, 6}));
    // An empty list in the file is a choice of no channels and is not filled in.
    EXPECT_TRUE(s.enabledInputMonoPairs.empty());
    // The string and the fraction are skipped one by one. The 4 stays although "HDMI" has just 2
    // outputs, so entries are not checked against the channel count.
    EXPECT_EQ(s.enabledOutputMonoPairs, (std::vector<int32_t>{0, 4}));
    EXPECT_EQ(s.enabledOutputStereoPairs, (std::vector<int32_t>{0}));
    // The stored index 3 lies past the last MIDI id, 2, and there is no name to look up, so the
    // input reads as none.
    EXPECT_EQ(s.midiInputDeviceIndex, -1);
    // Only the name was stored; its place in the directory's list supplies the index.
    EXPECT_EQ(s.midiOutputDeviceIndex, 2);
}

TEST_F(AudioMidiFileTest, WithoutAHostNameTheDefaultHostIsTaken) {
    AudioMidiSettings s;
    // The result is false as there is no file to read, yet the record is still completed from the
    // devices.
    EXPECT_FALSE(Load(s));
    EXPECT_EQ(s.hostApiName, "ALSA");
    // The added host is taken although defaultHostApi() still returns 0, the index of "ALSA". The
    // same record is loaded again, so the "ALSA" from the first load must not stick.
    devices_.hosts.push_back({"asio", -1, -1, {}});
    EXPECT_FALSE(Load(s));
    EXPECT_EQ(s.hostApiName, "asio");
}

TEST_F(AudioMidiFileTest, AWronglyTypedKeyFallsBackAlone) {
    WritePrefs(R"({"audioMidi": {"AudioSampleRate": "fast", "AudioBufferSize": 128,
                                 "AudioOutputDeviceName": "system", "HostApiName": "JACK Audio Connection Kit"}})");
    AudioMidiSettings s;
    // The result reports the bad key, but the remaining keys are still applied: the buffer size is
    // read and "system" is resolved to index 2 within the JACK host.
    EXPECT_FALSE(Load(s));
    EXPECT_EQ(s.sampleRate, 0.0);
    EXPECT_EQ(s.framesPerBuffer, 128);
    EXPECT_EQ(s.outputDeviceIndex, 2);
}

TEST_F(AudioMidiFileTest, WritesTheBlockByItsRules) {
    AudioMidiSettings s;
    s.hostApiName = "ASIO";
    s.midiInputDeviceIndex = -1;
    // There are three MIDI devices, ids 0 to 2, so 5 names none of them.
    s.midiOutputDeviceIndex = 5;
    devices_.engine_in = 2;
    json o = BuildAudioMidiObject(s, &devices_);
    // The type comes from the writer's own mapping: the fake directory would answer 0 for "ASIO".
    EXPECT_EQ(o["HostApiType"], 3);
    // The record has no input, so the engine's open port 2 is written along with its name.
    EXPECT_EQ(o["MidiInputDeviceIndex"], 2);
    EXPECT_EQ(o["MidiInputDeviceName"], "Pads");
    // The unusable 5 is not written; the engine has no output open either, which leaves -1.
    EXPECT_EQ(o["MidiOutputDeviceIndex"], -1);
    // Fixes the number of keys in the block, so adding or removing one means changing this count
    // too.
    EXPECT_EQ(o.size(), 16u);
    EXPECT_EQ(WrittenHostApiType("Windows DirectSound"), -1);
    EXPECT_EQ(WrittenHostApiType("Windows WASAPI"), 13);
}

TEST_F(AudioMidiFileTest, TheDeviceChoicePersistsBetweenRuns) {
    // Three kinds of content meet the save: an unrelated setting, an old block with a key of its
    // own, and a top-level audio key from outside the block.
    WritePrefs(R"({"uiZoomPercent": 130, "audioMidi": {"Old": 1}, "AudioBufferSize": 64})");
    AudioMidiSettings chosen;
    chosen.hostApiName = "JACK Audio Connection Kit";
    chosen.inputDeviceName = "system";
    chosen.outputDeviceName = "system";
    // The indexes must agree with the names in the fake directory, where "system" is device 2, for
    // the loaded record to equal this one.
    chosen.inputDeviceIndex = 2;
    chosen.outputDeviceIndex = 2;
    chosen.sampleRate = 48000.0;
    chosen.framesPerBuffer = 256;
    chosen.enabledInputMonoPairs = {0};
    // Must come back empty. If the save left out empty lists, the load would treat them as missing
    // and could fill them from the device's channels.
    chosen.enabledInputStereoPairs = {};
    chosen.enabledOutputMonoPairs = {};
    chosen.enabledOutputStereoPairs = {0};
    // The engine ids are both -1 here, so this also shows that a valid index in the record is kept
    // over the engine's.
    chosen.midiInputDeviceIndex = 1;
    chosen.midiInputDeviceName = "Keys";
    chosen.midiOutputDeviceIndex = 2;
    chosen.midiOutputDeviceName = "Pads";
    // An ASSERT, since the checks below read the file this call writes.
    ASSERT_TRUE(SaveSettingsAudioMidi(chosen, &devices_));

    const json doc = json::parse(TempAppData::Read(app_data_.preferences()));
    EXPECT_EQ(doc["uiZoomPercent"], 130);
    // The save leaves the top-level key alone. The load below still has to give 256, because the
    // block takes precedence over it.
    EXPECT_EQ(doc["AudioBufferSize"], 64);
    // The block is replaced as a whole, not merged, so keys that the writer does not know
    // disappear from it.
    EXPECT_FALSE(doc["audioMidi"].contains("Old"));

    AudioMidiSettings loaded;
    EXPECT_TRUE(Load(loaded));
    EXPECT_TRUE(loaded == chosen);
}

TEST(PreferencesIntListReaderTest, KeepsSortedDistinctNonNegativeIntegers) {
    // Starts with a stale 9 to show that the reader replaces the list and does not append to it.
    std::vector<int32_t> out{9};
    // The -1, "x" and 1.5 are dropped, the second 2 is merged with the first and the rest is
    // sorted, giving 0, 2, 4.
    PreferencesIntListReader(json::parse(R"({"k": [4, 2, 2, -1, "x", 0, 1.5]})"), "k", out);
    EXPECT_EQ(out, (std::vector<int32_t>{0, 2, 4}));
    // A value that is not an array clears the list, so the 0, 2, 4 from the call above must not
    // survive.
    PreferencesIntListReader(json::parse(R"({"k": 3})"), "k", out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
