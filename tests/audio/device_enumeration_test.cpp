// Device names and lookups: placeholder names, host API names, ASIO names, lookups by name (including
// nameless devices), the channel count a selected device opens with, and the device-list event.
#include "audio/device_enumeration.h"

#include <gtest/gtest.h>

#include "audio/audio_device_list.h"
#include "audio/audio_server.h"
#include "audio/device_directory.h"
#include "audio/midi_ports.h"
#include "foundation/ui_bus.h"

// Checks how device names are judged, matched and listed, mostly with hand-made tables so that the
// results do not depend on the machine. The list tests share TwoHosts, a snapshot of two hosts,
// and vary the remembered selection to show which source wins. The last two tests ask PortAudio
// itself: one follows the list through the UI queue, the other compares the directory's answers
// with direct queries.
TEST(DeviceNames, PlaceholdersMeanNoDevice) {
    const std::pair<const char*, bool> cases[] = {
        {"No Input", true},
        {"SIN SALIDA (stereo)", true},
        {"None", true},
        {"none available", false},
        {"", true},
        {"Line In (no input gain)", true},
        {"(none)", true},
        {"<NONE>", true},
        {"Men\xC3\xB9 no", true},
        {"system", false},
        {"None (no audio device)", false},
    };
    for (const auto& [name, placeholder] : cases) EXPECT_EQ(NoDeviceLabel(name), placeholder) << name;
}

// The type lookup compares the whole name with its letter case, so a trailing space or lower case
// gives the unknown type. ContainsAsioName is the loose counterpart: it finds the word anywhere in
// any case.
TEST(DeviceNames, HostApiTypesAreMatchedExactly) {
    const std::pair<const char*, int32_t> cases[] = {
        {"Windows WASAPI", kHostTypeWasapi},
        {"windows wasapi", kHostTypeUnknown},
        {"Windows DirectSound", kHostTypeDirectSound},
        {"ASIO ", kHostTypeUnknown},
        {"ASIO", kHostTypeAsio},
        {"MME", kHostTypeMme},
        {"WDM-KS", kHostTypeWdmKs},
        {"ALSA", kHostTypeAlsa},
        {"OSS", kHostTypeOss},
        {"JACK Audio Connection Kit", kHostTypeJack},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(hostApiTypeFromName(name), type) << name;
    EXPECT_TRUE(ContainsAsioName("Studio USB ASIO"));
    EXPECT_TRUE(ContainsAsioName("asio generic driver"));
    EXPECT_FALSE(ContainsAsioName("HD Audio Output"));
}

TEST(DeviceLookup, AudioDevicesMatchByExactNameWithinTheirHost) {
    const std::vector<PaDeviceRecord> devices = {
        {0, 0, "", 2, 2}, {1, 0, "USB Audio", 2, 2}, {2, 1, "USB Audio", 2, 2}, {3, 1, "usb audio", 2, 2}};
    EXPECT_EQ(FindDeviceIndexByName(devices, "USB Audio", 1), 2);
    // The lower-case spelling exists only on host 1, so host 0 has no match: neither letter case
    // nor the host is relaxed.
    EXPECT_EQ(FindDeviceIndexByName(devices, "usb audio", 0), -1);
    EXPECT_EQ(FindDeviceIndexByName(devices, "", 0), -1) << "an empty request finds no nameless device";
    EXPECT_EQ(FindDeviceIndexByName(devices, "USB Audio", 5), -1);
}

// The direction filters first: the output-only interface at 1 is passed over for input requests,
// which find 2. The loose match then works both ways, with the request inside the device name or
// the device name inside the request.
TEST(DeviceLookup, MidiDevicesMatchExactlyThenLooselyButNeverANamelessDevice) {
    const std::vector<MidiDeviceInfo> devices = {
        {"", true, false},                    // 0: nameless input
        {"USB MIDI Interface", false, true},  // 1: output only
        {"USB MIDI Interface", true, false},  // 2
        {"Keystation 49", true, false},       // 3
    };
    struct Case {
        const char* request;
        bool input;
        int32_t found;
    };
    const Case cases[] = {
        {"usb midi interface", true, 2},    // exact, letter case ignored
        {"USB MIDI", true, 2},              // the device name contains the request
        {"USB MIDI Interface 2", true, 2},  // the request contains the device name
        {"USB MIDI Interface", false, 1},
        {"Something Else", true, -1},  // a nameless device would be "contained" in any request
        {"", true, -1},
        {"keystation", false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindMidiDeviceByName(devices, c.request, c.input), c.found) << c.request;
    }
}

// The first argument is the device's channel limit, the second the current count. Zero means no
// current count and becomes two, and the result is then capped by the limit: (1, 0) gives 1 and
// (2, 16) gives 2.
TEST(DeviceSelection, ANewDeviceOpensWithTheCurrentChannelCountOrTwo) {
    EXPECT_EQ(ChooseDeviceChannelCount(8, 0), 2);
    EXPECT_EQ(ChooseDeviceChannelCount(8, 4), 4);
    EXPECT_EQ(ChooseDeviceChannelCount(1, 0), 1);
    EXPECT_EQ(ChooseDeviceChannelCount(2, 16), 2);
}

TEST(DeviceSelection, TheSilentOutputIsAnOutputWithoutInputAndAnyRealDeviceLeavesIt) {
    AudioServer server;
    server.selectSilentOutput();
    EXPECT_TRUE(server.isSilentOutputSelected());
    EXPECT_EQ(server.getNumOutputChannels(), 2);
    EXPECT_EQ(server.getNumInputChannels(), 0);
    EXPECT_EQ(server.getSelectedOutputName(), kSilentOutputDeviceName);
    EXPECT_EQ(server.getSelectedInputName(), "");
    // Even -1, which is no device's index, takes the server off the silent output and leaves the
    // name empty, so this needs no sound hardware.
    server.selectOutputDevice(-1);
    EXPECT_FALSE(server.isSilentOutputSelected());
    EXPECT_EQ(server.getSelectedOutputName(), "");
}

TEST(DeviceSelection, SettingsAreDescribedForTheApplyLogs) {
    AudioMidiSettings s;
    s.hostApiName = "ALSA";
    s.inputDeviceName = "in";
    s.inputDeviceIndex = 1;
    s.outputDeviceName = "out";
    s.midiInputDeviceName = "keys";
    s.midiInputDeviceIndex = 3;
    // The number in brackets is the device index. The output and MIDI output indexes were not set
    // above, so they show their default of -1.
    EXPECT_EQ(DescribeAudioMidiSettings(s),
              "host='ALSA' in='in'(1) out='out'(-1) midiIn='keys'(3) midiOut=''(-1)");
}

namespace {

// Each host has a device that must be left out: the placeholder "No Input" on ALSA and the
// nameless output on JACK. "capture" has inputs only, so it may appear in just one of the two
// lists.
DeviceListSources TwoHosts() {
    DeviceListSources s;
    s.hostApis = {"ALSA", "JACK Audio Connection Kit"};
    s.devices = {{0, 0, "hw:0", 2, 2},
                 {1, 0, "No Input", 2, 0},
                 {2, 1, "system", 2, 2},
                 {3, 1, "capture", 4, 0},
                 {4, 1, "", 0, 2}};
    // The server's host differs from the default host, so the tests can tell which of them was
    // chosen.
    s.serverHostIndex = 1;
    s.defaultHostIndex = 0;
    s.serverInputName = "system";
    s.serverOutputName = "system";
    s.midiAvailable = true;
    s.midiInputs = {"Keys", "Pads"};
    s.midiOutputs = {"Synth"};
    s.serverMidiInputName = "Pads";
    return s;
}

}  // namespace

TEST(DeviceList, ListsTheChosenHostsDevicesWithoutPlaceholdersAndOffersTheSilentOutput) {
    DeviceSelectionMemory memory;
    auto list = BuildAudioDeviceList(TwoHosts(), memory);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->hostApis, (std::vector<std::string>{"ALSA", "JACK Audio Connection Kit"}));
    // With no host requested, the server's host is taken before the default one.
    EXPECT_EQ(list->selectedHost, "JACK Audio Connection Kit");
    EXPECT_EQ(list->inputs, (std::vector<std::string>{"system", "capture"}));
    // The nameless output is gone, and the silent output comes last, after the host's own devices.
    EXPECT_EQ(list->outputs, (std::vector<std::string>{"system", kSilentOutputDeviceName}));
    EXPECT_EQ(list->selectedInput, "system");
    EXPECT_EQ(list->selectedMidiInput, "Pads") << "the server's input while nothing is remembered";
    // The server has no MIDI output name here, and "Synth" is not selected merely because it is
    // listed.
    EXPECT_EQ(list->selectedMidiOutput, "");

    // A requested host takes precedence over the one the server is using.
    memory.requestedHostApiName = "ALSA";
    memory.lastSelectedMidiIn = "Keys";
    memory.lastSelectedInput = "Sin entrada";  // a placeholder never wins over the server's name
    list = BuildAudioDeviceList(TwoHosts(), memory);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->inputs, (std::vector<std::string>{"hw:0"}));
    EXPECT_EQ(list->selectedInput, "") << "the server's input is not a device of this host";
    EXPECT_EQ(list->selectedMidiInput, "Keys");

    memory.lastSelectedMidiIn = "Unplugged";
    list = BuildAudioDeviceList(TwoHosts(), memory);
    // A remembered name that is no longer listed gives way to the server's input.
    EXPECT_EQ(list->selectedMidiInput, "Pads");
}

TEST(DeviceList, NoHostOrAHostOutOfRangePublishesNothing) {
    DeviceListSources none;
    EXPECT_FALSE(BuildAudioDeviceList(none, {}).has_value());
    DeviceListSources bad = TwoHosts();
    // There are only two hosts, so index 7 is out of range; the valid default host is not used in
    // its place.
    bad.serverHostIndex = 7;
    EXPECT_FALSE(BuildAudioDeviceList(bad, {}).has_value());
}

TEST(DeviceList, TheLiveListIsPublishedAsItsEvent) {
    // The queues must exist before the list is emitted, as the event travels through them.
    CreateUiBusQueues();
    AudioServer server;
    ASSERT_TRUE(server.ensurePortAudioInitialized());
    DeviceSelectionMemory memory;
    ASSERT_TRUE(EmitAudioDeviceListFromPA(server, nullptr, memory));
    UiEvent evt;
    ASSERT_TRUE(TryPopUiEvent(evt));
    // The event is read by its position among the alternatives, so 12 has to change if the device
    // list moves within the event type.
    const AudioDeviceList* list = evt.get_if<12>();
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->hostApis.empty());
    // Stops the test on an empty list, because calling back() on it would be undefined.
    ASSERT_FALSE(list->outputs.empty());
    EXPECT_EQ(list->outputs.back(), kSilentOutputDeviceName);
    // Empties the event before the queues are destroyed. The list pointer refers to data held by
    // the event and must not be used after this.
    evt.reset();
    DestroyUiBusQueues();
}

TEST(DeviceDirectory, AnswersTheSettingsFileFromPortAudio) {
    AudioServer server;
    PortAudioDeviceDirectory directory(&server, nullptr);
    const std::vector<AudioHostApiInfo> hosts = directory.listHostApis();
    const std::vector<PaHostApiRecord> records = ListPaHostApis();
    // The loop below indexes both lists together, so a difference in length has to end the test
    // here.
    ASSERT_EQ(hosts.size(), records.size());
    for (size_t h = 0; h < hosts.size(); ++h) {
        EXPECT_EQ(hosts[h].name, records[h].name);
        for (int32_t index : hosts[h].devices) {
            PaDeviceRecord device;
            ASSERT_TRUE(GetPaDevice(index, device));
            // Every device listed under a host must name that same host in its own PortAudio
            // record.
            EXPECT_EQ(device.hostApi, records[h].index);
            ASSERT_TRUE(directory.deviceInfo(index).has_value());
            EXPECT_EQ(directory.deviceInfo(index)->name, device.name);
        }
    }
    EXPECT_FALSE(directory.deviceInfo(-1).has_value());
    EXPECT_EQ(directory.hostApiTypeFromName("ALSA"), kHostTypeAlsa);
    // The directory was built without a MIDI object, so it answers with -1 and an empty name.
    EXPECT_EQ(directory.engineMidiInputId(), -1);
    EXPECT_EQ(directory.engineMidiOutputName(), "");
}
