// The chain rule a freshly loaded plug-in must pass, and the slot summary of a track.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/master.h"
#include "core/plugin_slot_commands.h"
#include "foundation/ui_event_payloads.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_factory.h"
#include "tracks/track.h"

namespace {

struct ChainPlugin : FakePlugin {
    ChainPlugin(bool instrument, int ins, int outs, std::wstring name = L"Fake")
        : instrument(instrument), ins(ins), outs(outs), name(std::move(name)) {}
    bool isInstrument() override { return instrument; }
    int getNumInputs() override { return ins; }
    int getNumOutputs() override { return outs; }
    std::wstring getName() override { return name; }
    uint64_t getNativeInstanceId() override { return name == L"EQ" ? 9 : 0; }
    double getNativeParameter(int index) override { return index * 0.5; }
    bool instrument;
    int ins, outs;
    std::wstring name;
};

void Place(Track& track, int slot, std::shared_ptr<IPlugin> plugin) {
    PluginFactory*& holder = track.plugin_slots[static_cast<size_t>(slot)];
    if (holder == nullptr) holder = new PluginFactory();  // the track owns its slot holders
    holder->exchangePlugin(std::move(plugin));
}

}  // namespace

TEST(PluginChainRules, InstrumentsAndEffectsFindTheirPlaces) {
    const auto instrument = [] { return std::make_shared<ChainPlugin>(true, 0, 2); };
    const auto effect = [] { return std::make_shared<ChainPlugin>(false, 2, 2); };
    const auto midi_only = [] { return std::make_shared<ChainPlugin>(false, 0, 0); };
    struct Case {
        const char* what;
        int content;                                   // the track's content type
        std::vector<std::pair<int, bool>> existing;    // slot, instrument (else an effect)
        int slot;
        std::shared_ptr<IPlugin> plugin;
        const char* reason;                            // "" when accepted
    };
    const Case cases[] = {
        {"an effect on an audio track", kTrackAudio, {}, 3, effect(), ""},
        {"an instrument on an audio track", kTrackAudio, {}, 0, instrument(), "VSTi on non-MIDI track"},
        {"an instrument first on a MIDI track", kTrackMidi, {}, 0, instrument(), ""},
        {"an effect after the instrument", kTrackMidi, {{0, true}}, 1, effect(), ""},
        {"an effect before the instrument", kTrackMidi, {{4, true}}, 2, effect(),
         "audio FX on MIDI track without preceding VSTi"},
        {"an effect after an instrument in slot 4", kTrackMidi, {{4, true}}, 6, effect(), ""},
        {"an instrument after an effect", kTrackMidi, {{0, false}}, 3, instrument(), "audio FX before VSTi on MIDI track"},
        {"a second instrument", kTrackMidi, {{5, true}}, 1, instrument(), "second VSTi on MIDI track"},
        {"a MIDI-only plug-in anywhere", kTrackMidi, {}, 7, midi_only(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Track track(1, 1, 0);
        track.set_content_type(c.content);
        for (const auto& [slot, is_instrument] : c.existing) Place(track, slot, is_instrument ? instrument() : effect());
        std::string reason = "stale";
        EXPECT_EQ(CheckPluginChainRules(&track, nullptr, c.slot, c.plugin, reason), std::string(c.reason) != "");
        EXPECT_EQ(reason, c.reason);
    }
    Master master(nullptr);
    std::string reason;
    EXPECT_TRUE(CheckPluginChainRules(nullptr, &master, 0, instrument(), reason));
    EXPECT_EQ(reason, "VSTi on master");
    EXPECT_FALSE(CheckPluginChainRules(nullptr, &master, 0, effect(), reason));
    EXPECT_FALSE(CheckPluginChainRules(nullptr, nullptr, 0, nullptr, reason));
}

TEST(PluginSlotSummaries, ShowPluginsBypassPlaceholdersAndBuiltInValues) {
    Track track(1, 1, 0);
    Place(track, 0, std::make_shared<ChainPlugin>(false, 2, 2, L"QV Test Gain"));
    track.plugin_slots[0]->setBypassed(true);
    Place(track, 5, std::make_shared<ChainPlugin>(false, 2, 2, L"EQ"));
    track.set_plugin_slot_path(9, "Lost Synth");
    PluginSlotsChanged summary;
    BuildTrackPluginSlotsSnapshot(summary, &track);
    EXPECT_TRUE(summary.occupied[0]);
    EXPECT_TRUE(summary.bypassed[0]);
    EXPECT_EQ(summary.names[0], "QV Test Gain");
    EXPECT_EQ(summary.eqInstanceIds[5], 9u);
    EXPECT_EQ(summary.eqParams[5][7], 3.5);
    EXPECT_EQ(summary.gainInstanceIds[5], 0u);
    EXPECT_FALSE(summary.occupied[9]);
    EXPECT_TRUE(summary.missing[9]);
    EXPECT_EQ(summary.names[9], "Lost Synth");
    EXPECT_FALSE(summary.occupied[1]);
    EXPECT_EQ(summary.names[1], "");
}
