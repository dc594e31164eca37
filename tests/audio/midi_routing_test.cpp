// Live MIDI routing: normalisation, the rebuild only when the routing changed, the engine paused around
// it, MIDI without a working library, a callback that blocks the input side, and the routing event.
#include "audio/midi_routing.h"

#include <gtest/gtest.h>

#include <memory>

#include "audio/audio_server.h"
#include "audio/audio_server_test_peer.h"
#include "audio/fake_midi_ports.h"
#include "foundation/ui_bus.h"

namespace {

// A device's position in this list is the id the tests expect back: Keys 0, Pads 1, Synth 2, Clock
// Box 3. The two flags are input and output, so only Clock Box can be opened on both sides.
std::vector<MidiDeviceInfo> Devices() {
    return {{"Keys", true, false}, {"Pads", true, false}, {"Synth", false, true}, {"Clock Box", true, true}};
}

// Google Test builds a new fixture for each test, so every test starts with no remembered device
// selection and with its own event queues, and no routing event carries over from the test before.
class LiveRouting : public ::testing::Test {
protected:
    void SetUp() override { CreateUiBusQueues(); }
    void TearDown() override { DestroyUiBusQueues(); }

    // The routing event published last, or none.
    std::optional<MidiRoutingChanged> takeEvent() {
        // Pops until the queue is empty, so a later call sees only what was published after this
        // one; events of other kinds are discarded on the way. The alternative is chosen by its
        // index, 13, which has to follow any reordering of the event's alternatives.
        std::optional<MidiRoutingChanged> last;
        UiEvent evt;
        while (TryPopUiEvent(evt)) {
            if (const MidiRoutingChanged* state = evt.get_if<13>()) last = *state;
            evt.reset();
        }
        return last;
    }

    AudioServer server;
    DeviceSelectionMemory memory;
};

}  // namespace

TEST(MidiRoutingNormalise, DropsEmptyEntriesMergesByNameAndSorts) {
    // The flags are track, sync and remote. The two Keys entries merge into one with track and
    // sync set, Synth goes because it has no role, and the unnamed entry goes despite having all
    // three. Names are case-sensitive, so keys stays separate and sorts after Pads.
    const std::vector<MidiRoutingEntry> requested = {
        {"Pads", false, false, true}, {"Keys", true, false, false},   {"", true, true, true},
        {"Keys", false, true, false}, {"Synth", false, false, false}, {"keys", false, false, true},
    };
    const std::vector<MidiRoutingEntry> expected = {
        {"Keys", true, true, false}, {"Pads", false, false, true}, {"keys", false, false, true}};
    EXPECT_EQ(normalizeMidiRouting(requested), expected);
}

TEST_F(LiveRouting, RebuildsOnlyWhatChangedAndPublishesTheNewState) {
    auto ports = std::make_shared<FakeMidiPorts>(Devices());
    MidiServer midi(nullptr, ports);
    // The leading true says that the command carries a routing. Keys is split over two entries on
    // purpose: they must end up as one open input.
    LiveMidiRoutingRequest request{
        true, {{"Keys", true, false, false}, {"Keys", false, true, false}}, {{"Synth", true, false, false}}};
    LiveMidiRoutingOutcome outcome = ApplyLiveMidiRouting(server, &midi, request, memory);
    EXPECT_TRUE(outcome.rebuilt);
    EXPECT_TRUE(outcome.inputChanged && outcome.outputChanged && outcome.inputOk && outcome.outputOk);
    EXPECT_EQ(memory.lastSelectedMidiIn, "Keys");
    EXPECT_EQ(memory.lastSelectedMidiOut, "Synth");
    std::optional<MidiRoutingChanged> state = takeEvent();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->changed);
    ASSERT_EQ(state->midiTrackInputs.size(), 1u);
    EXPECT_EQ(state->midiTrackInputs[0].deviceId, 0);
    EXPECT_EQ(state->selectedMidiOutput, "Synth");

    // The same routing in another order: nothing is rebuilt and the engine is not paused.
    server.markEngineReady();
    // Both orders normalise to one Keys entry with track and sync set, which equals the routing
    // already applied.
    request.inputs = {{"Keys", false, true, false}, {"Keys", true, false, false}};
    outcome = ApplyLiveMidiRouting(server, &midi, request, memory);
    EXPECT_FALSE(outcome.rebuilt);
    EXPECT_TRUE(server.isEngineReady());
    state = takeEvent();
    ASSERT_TRUE(state.has_value());
    // An event goes out even when nothing was rebuilt; its changed flag tells the two cases apart.
    EXPECT_FALSE(state->changed);
    EXPECT_TRUE(state->inputOk && state->outputOk);

    // Only the outputs change: the inputs stay open as they are.
    request.outputs = {{"Clock Box", false, true, false}};
    const std::vector<MidiPortRecord> inputsBefore = midi.snapshotOpenPorts();
    outcome = ApplyLiveMidiRouting(server, &midi, request, memory);
    EXPECT_FALSE(outcome.inputChanged);
    EXPECT_TRUE(outcome.outputChanged);
    // The stream is compared rather than the name, since a port closed and reopened would still be
    // called Keys.
    EXPECT_EQ(midi.snapshotOpenPorts()[0].stream, inputsBefore[0].stream);
    EXPECT_TRUE(server.isEngineReady()) << "the engine's ready flag is restored";
    EXPECT_EQ(memory.lastSelectedMidiOut, "") << "a sync-only output is no default output";

    // No routing in the command: nothing at all.
    outcome = ApplyLiveMidiRouting(server, &midi, LiveMidiRoutingRequest{}, memory);
    // A default request differs from one that has the flag set and both lists empty: that one
    // closes every port.
    EXPECT_FALSE(outcome.published);
}

TEST_F(LiveRouting, WithoutAWorkingMidiLibraryNothingOpensButClosingEverythingStillWorks) {
    auto working = std::make_shared<FakeMidiPorts>(Devices());
    MidiServer midi(nullptr, working);
    // Gives the closing step at the end an open port to remove.
    ASSERT_TRUE(midi.rebuildInputPorts({{"Keys", true, false, false}}));

    auto broken = std::make_shared<FakeMidiPorts>(Devices(), false);
    MidiServer unavailable(nullptr, broken);
    LiveMidiRoutingOutcome outcome =
        ApplyLiveMidiRouting(server, &unavailable, {true, {{"Keys", true, false, false}}, {}}, memory);
    EXPECT_FALSE(outcome.rebuilt);
    EXPECT_FALSE(outcome.inputOk);
    // No output was requested, so the output side had nothing that could fail.
    EXPECT_TRUE(outcome.outputOk);
    std::optional<MidiRoutingChanged> state = takeEvent();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->changed);

    // Removing every port needs no library: both lists empty skip the test.
    outcome = ApplyLiveMidiRouting(server, &midi, {true, {}, {}}, memory);
    EXPECT_TRUE(outcome.rebuilt);
    EXPECT_TRUE(midi.snapshotOpenPorts().empty());
    // Counted in the fake itself, so dropping the server's record without closing the stream would
    // be caught.
    EXPECT_EQ(working->openStreamCount(), 0u);
}

TEST_F(LiveRouting, ARunningCallbackKeepsTheOldInputsButTheOutputsAreStillApplied) {
    auto ports = std::make_shared<FakeMidiPorts>(Devices());
    MidiServer midi(nullptr, ports);
    // Opened directly on the MIDI server, so the only routing event in the queue comes from the
    // call under test.
    ASSERT_TRUE(midi.rebuildInputPorts({{"Keys", true, false, false}}));
    AudioServerTestPeer peer(server);
    peer.setCallbacksInFlight(1);  // a device callback that does not finish
    const LiveMidiRoutingOutcome outcome = ApplyLiveMidiRouting(
        server, &midi, {true, {{"Pads", true, false, false}}, {{"Synth", true, false, false}}}, memory);
    peer.setCallbacksInFlight(0);
    EXPECT_FALSE(outcome.inputOk);
    EXPECT_TRUE(outcome.outputOk);
    ASSERT_EQ(midi.snapshotOpenPorts().size(), 1u);
    EXPECT_EQ(midi.snapshotOpenPorts()[0].name, "Keys");
    EXPECT_EQ(midi.getMidiOutDeviceName(), "Synth");
    const std::optional<MidiRoutingChanged> state = takeEvent();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->inputOk);
    // One side is enough to set changed: the outputs moved to Synth while the inputs failed, so it
    // must be read together with inputOk.
    EXPECT_TRUE(state->changed);
}
