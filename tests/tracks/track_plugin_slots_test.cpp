// Loading plug-ins into track slots by path or built-in id, the slot path table and the silencing of
// instrument plug-ins.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/plugin_factory.h"
#include "track_block_test_support.h"
#include "tracks/track.h"

namespace {

struct LoadCall {
    int type;
    std::wstring path;
    int rate;
    int block;
    int slot;
    int owner;
};
std::vector<LoadCall> g_calls;

bool RecordLoad(PluginFactory& factory, int type, const std::wstring& path, int rate, int block, int slot) {
    g_calls.push_back({type, path, rate, block, slot, factory.owner_track_id()});
    return true;
}

}  // namespace

TEST(TrackPluginSlots, LoadsByIdOrBundleAndRefusesTheRest) {
    SetTrackPluginCreateHook(&RecordLoad);
    struct Case {
        std::string path;
        int type;  // 0: refused
    };
    const Case cases[] = {
        {"native:reverb", 2}, {"native:compressor", 2}, {"NATIVE:reverb", 0},
        {"/p/Synth.vst3", 1}, {"/p/Synth.VST3", 1},     {"/p/old.dll", 0},
        {"/p/old.so", 0},     {"/p/readme.txt", 0},     {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Track track(4, 1, 0);
        g_calls.clear();
        track.loadVSTPluginUtf8(c.path, 3);
        EXPECT_TRUE(track.ready.load());
        if (c.type == 0) {
            EXPECT_TRUE(g_calls.empty());
            EXPECT_EQ(track.plugin_slots[3], nullptr);
            continue;
        }
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].type, c.type);
        EXPECT_EQ(g_calls[0].rate, 44100);
        EXPECT_EQ(g_calls[0].block, 64);
        EXPECT_EQ(g_calls[0].slot, 3);
        EXPECT_EQ(g_calls[0].owner, 4);
        ASSERT_NE(track.plugin_slots[3], nullptr);
    }
    Track track(4, 1, 0);
    ScriptedInputConfig config(48000.0, 128, 0);
    track.audio_config = &config;
    g_calls.clear();
    track.loadVSTPlugin("native:eq", 31);
    track.loadVSTPlugin("native:eq", 32);  // no such slot
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].rate, 48000);
    EXPECT_EQ(g_calls[0].block, 128);
    SetTrackPluginCreateHook(nullptr);
}

TEST(TrackPluginSlots, BuiltInIdsAreExact) {
    for (const wchar_t* id :
         {L"native:filter", L"native:reverb", L"native:delay", L"native:eq", L"native:phaser",
          L"native:chorus", L"native:flanger", L"native:compressor", L"native:gain"})
        EXPECT_TRUE(IsBuiltInEffectId(id)) << std::wstring(id).size();
    EXPECT_FALSE(IsBuiltInEffectId(L"native:Gain"));
    EXPECT_FALSE(IsBuiltInEffectId(L"native:"));
}

TEST(TrackPluginSlots, SlotPathTable) {
    Track track(1, 1, 0);
    std::string out = "untouched";
    EXPECT_FALSE(track.get_plugin_slot_path(32, &out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(track.get_plugin_slot_path(5, &out));
    EXPECT_EQ(out, "");
    track.set_plugin_slot_path(5, "/p/a.vst3");
    track.set_plugin_slot_path(-1, "/p/b.vst3");
    EXPECT_TRUE(track.get_plugin_slot_path(5, &out));
    EXPECT_EQ(out, "/p/a.vst3");
    EXPECT_TRUE(track.get_plugin_slot_path(5, nullptr));
    track.clear_plugin_slot_path(5);
    EXPECT_FALSE(track.get_plugin_slot_path(5, &out));
    EXPECT_EQ(out, "");
}

TEST(TrackPluginSlots, SilencingReleasesHeldNotesOnEveryInstrument) {
    Track track(1, 1, 0);
    auto a = std::make_shared<RecordingInstrument>();
    auto b = std::make_shared<RecordingInstrument>();
    auto effect = std::make_shared<RecordingInstrument>();
    track.plugin_slots[0] = new PluginFactory();
    track.plugin_slots[0]->exchangePlugin(a);
    track.plugin_slots[9] = new PluginFactory();
    track.plugin_slots[9]->exchangePlugin(b);
    track.held_notes[60] = 2;
    track.held_note_count = 1;
    track.input_note_count.store(4);
    track.silence_instrument_plugins();
    for (const auto& instrument : {a, b}) {
        ASSERT_EQ(instrument->messages.size(), 2u + 32u);
        EXPECT_EQ(instrument->messages[0], (RecordingInstrument::Message{false, 0, 60, 0, false, 0}));
        EXPECT_EQ(instrument->messages[1], instrument->messages[0]);
        EXPECT_EQ(instrument->messages[2], (RecordingInstrument::Message{true, 0, 123, 0, false, 0}));
        EXPECT_EQ(instrument->messages[3], (RecordingInstrument::Message{true, 0, 120, 0, false, 0}));
        EXPECT_EQ(instrument->messages[33], (RecordingInstrument::Message{true, 15, 120, 0, false, 0}));
    }
    EXPECT_EQ(track.held_notes[60], 0);
    EXPECT_EQ(track.held_note_count, 0);
    EXPECT_EQ(track.input_note_count.load(), 0);
}

TEST(TrackPluginSlots, NoSessionMeansNoSlotPlugin) {
    EXPECT_EQ(GetTrackSlotPlugin(-1, 0), nullptr);
    EXPECT_EQ(GetTrackSlotPlugin(1, 40), nullptr);
    StopTrackSlotPlugin(1, 0);  // nothing to find, nothing posted
}
