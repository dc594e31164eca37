// Built-in effect parameter commands on the core thread: the value reaches the effect only while the
// slot holds the named instance of the named class.
#include <gtest/gtest.h>

#include <memory>

#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "core/native_effect_commands.h"
#include "native_fx/native_effects.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

// A song with one track, id 10, whose slot 3 has a plug-in holder and whose other slots are left
// as the track creates them. Tests put a built-in effect into the holder, send commands straight
// to the apply function without a core thread, and read the effect's parameter back.
class NativeEffectCommands : public ::testing::Test {
protected:
    NativeEffectCommands() : song(std::make_unique<Song>(ProcessSessionEngine())) {
        Track* track = new Track(10, 1, 0);
        track->song = song.get();
        song->tracks.push_back(track);
        holder = new PluginFactory();
        track->plugin_slots[3] = holder;
    }
    // Replaces whatever the holder had. The returned pointer keeps the effect alive for the test
    // even after another one takes its slot.
    std::shared_ptr<IPlugin> Put(const wchar_t* id) {
        auto effect = native_fx::CreateNativeEffect(holder, id, 48000, 64);
        holder->exchangePlugin(effect);
        return effect;
    }
    // Addresses track 10, slot 3; cases aimed at another track or slot spell the payload out.
    static ui_cmd::NativeEffectParameterPayload Payload(uint64_t instance, int parameter, double value) {
        return {10, 3, instance, parameter, value};
    }

    std::unique_ptr<Song> song;
    PluginFactory* holder = nullptr;
};

}  // namespace

TEST_F(NativeEffectCommands, TheNamedInstanceTakesTheClampedValue) {
    auto gain = Put(L"native:gain");
    // 99.0 lies above the gain's upper limit, so the command still succeeds and the effect ends at
    // 24.0.
    EXPECT_TRUE(ApplyNativeEffectParameterCommand(song.get(), 141, Payload(gain->getNativeInstanceId(), 0, 99.0)));
    EXPECT_DOUBLE_EQ(gain->getNativeParameter(0), 24.0);
    EXPECT_TRUE(song->has_unsaved_changes());
}

TEST_F(NativeEffectCommands, StaleOrMismatchedCommandsLeaveTheSlotAlone) {
    auto filter = Put(L"native:filter");
    // Kept as a plain number so that it can be sent again after its effect has left the slot.
    const uint64_t id = filter->getNativeInstanceId();
    struct Case {
        const char* what;
        int kind;
        ui_cmd::NativeEffectParameterPayload payload;
    };
    // Each case departs from the command accepted further down (kind 134, this id, parameter 1) in
    // the way its label tells, so each guard is tried by itself.
    const Case cases[] = {
        {"another instance", 134, Payload(id + 1000, 1, 500.0)},
        {"another class with the same id", 135, Payload(id, 1, 50.0)},
        {"index outside the filter", 134, Payload(id, 4, 1.0)},
        {"not finite", 134, Payload(id, 1, std::numeric_limits<double>::infinity())},
        {"slot out of range", 134, {10, 40, id, 1, 500.0}},
        {"no such track", 134, {77, 3, id, 1, 500.0}},
        {"empty slot", 134, {10, 4, id, 1, 500.0}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(ApplyNativeEffectParameterCommand(song.get(), c.kind, c.payload)) << c.what;
        // 3200.0 is the filter's initial value; reading it after every case shows that a refused
        // command wrote nothing before it returned.
        EXPECT_DOUBLE_EQ(filter->getNativeParameter(1), 3200.0) << c.what;
    }
    // The matching command goes through on the same slot, so the refusals above came from their
    // mismatches and not from the setup.
    EXPECT_TRUE(ApplyNativeEffectParameterCommand(song.get(), 134, Payload(id, 1, 500.0)));
    EXPECT_DOUBLE_EQ(filter->getNativeParameter(1), 500.0);
    // The effect replaced: the old id no longer reaches the slot.
    auto replacement = Put(L"native:filter");
    // The new effect has the same class and slot, so only its different instance id can turn this
    // command away.
    EXPECT_FALSE(ApplyNativeEffectParameterCommand(song.get(), 134, Payload(id, 1, 900.0)));
    EXPECT_DOUBLE_EQ(replacement->getNativeParameter(1), 3200.0);
}
