// The MIDI server over scripted ports: opening ports by name and role, the output ring, delivery by
// role through the sender thread, the all-notes-off of an output rebuild, and the MIDI clock sender
// checked against the fake clock's times.
#include "audio/midi_server.h"

#include <gtest/gtest.h>

#include <memory>

#include "audio/fake_midi_ports.h"
#include "audio/session_engine_impl.h"
#include "foundation/alloc_counter.h"
#include "song/song.h"
#include "tracks/metro.h"

namespace {

std::shared_ptr<FakeMidiPorts> StudioPorts() {
    return std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{
        {"Keys", true, false},      // 0
        {"Synth", false, true},     // 1
        {"Clock Box", true, true},  // 2
        {"Broken", false, true},    // 3
        {"Drums", false, true},     // 4
    });
}

uint8_t StatusOf(uint32_t message) { return static_cast<uint8_t>(message & 0xFF); }

}  // namespace

TEST(MidiServerPorts, InputsOpenByExactNameWithTheirRoles) {
    auto ports = StudioPorts();
    MidiServer midi(nullptr, ports);
    EXPECT_FALSE(midi.rebuildInputPorts({{"Keys", true, false, true},
                                         {"Clock Box", false, true, false},
                                         {"keys", true, false, false},   // names are matched exactly
                                         {"Synth", true, false, false},  // an output only
                                         {"Ignored", false, false, false}}));
    const std::vector<MidiPortRecord> open = midi.snapshotOpenPorts();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].deviceIndex, 0);
    EXPECT_TRUE(open[0].remote);
    EXPECT_EQ(midi.getMidiInDevice(), 0);
    EXPECT_EQ(midi.getMidiInDeviceName(), "Keys");
    EXPECT_TRUE(midi.anyTrackInput());
    EXPECT_TRUE(midi.anySyncInput());

    EXPECT_TRUE(midi.rebuildInputPorts({}));
    EXPECT_TRUE(midi.snapshotOpenPorts().empty());
    EXPECT_EQ(midi.getMidiInDevice(), -1);
    EXPECT_FALSE(midi.anyTrackInput());
    EXPECT_EQ(ports->openStreamCount(), 0u);
}

// The process's ports start on the start-up thread for devices while the session is built: building
// a server must not wait for them, and its first lookup must.
TEST(MidiServerPorts, StartsItsPortsAtTheFirstLookupInsteadOfWhenBuilt) {
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "ports that start" : "ports that fail to start");
        auto ports =
            std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{{"Keys", true, false}}, starts);
        MidiServer midi(nullptr, ports);
        EXPECT_EQ(ports->initializeCalls.load(), 0);
        EXPECT_EQ(midi.deviceCount(), starts ? 1 : 0);
        EXPECT_EQ(midi.rebuildInputPorts({{"Keys", true, false, false}}), starts);
        EXPECT_GE(ports->initializeCalls.load(), 1);
        EXPECT_EQ(midi.snapshotOpenPorts().size(), starts ? 1u : 0u);
    }
}

TEST(MidiServerPorts, AnOutputThatFailsToOpenIsReportedAndTheOthersStay) {
    auto ports = StudioPorts();
    ports->failOpening(3);
    MidiServer midi(nullptr, ports);
    EXPECT_FALSE(midi.rebuildOutputPorts({{"Broken", true, false, false}, {"Synth", true, false, false}}));
    ASSERT_EQ(midi.snapshotOpenOutputPorts().size(), 1u);
    EXPECT_EQ(midi.getMidiOutDeviceName(), "Synth");
    EXPECT_EQ(ports->lastLatencyMs, MidiServer::kOutputLatencyMs);
    EXPECT_TRUE(midi.has_open_output());
}

TEST(MidiServerRing, HoldsOneLessThanItsSizeWhileNothingConsumes) {
    MidiServer midi(nullptr, StudioPorts());  // no output open: the sender leaves the ring alone
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < MidiServer::kOutputQueueSize; ++i)
        accepted += midi.queueOutputMessage(0x90, 60, 1, 1);
    EXPECT_EQ(accepted, MidiServer::kOutputQueueSize - 1);
    EXPECT_EQ(midi.queued_count(), MidiServer::kOutputQueueSize - 1);
    MidiOutEntry first;
    ASSERT_TRUE(midi.takeOutputMessage(first));
    EXPECT_EQ(first.status, 0x90);
    EXPECT_EQ(first.port_mask, 1);

    AllocationScope scope;
    midi.queueOutputMessage(0x80, 60, 0, 1);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(MidiServerSender, DeliversByRoleFallsBackToTheDefaultOutputAndDropsTheRest) {
    auto ports = StudioPorts();
    MidiServer midi(nullptr, ports);
    ASSERT_TRUE(midi.rebuildOutputPorts({{"Synth", true, false, false}, {"Clock Box", false, true, false}}));
    midi.queueOutputMessage(0x90, 60, 100, kMidiRoleTrack);
    midi.queueOutputMessage(0xF8, 0, 0, kMidiRoleSync);
    midi.queueOutputMessage(0xB0, 1, 2, kMidiRoleRemote);  // no remote output: the default output takes it
    ASSERT_TRUE(ports->waitForWritten(3));
    const auto written = ports->written();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].device, 1);
    EXPECT_EQ(written[0].message, PackMidiMessage(0x90, 60, 100));
    EXPECT_EQ(written[1].device, 2);
    EXPECT_EQ(StatusOf(written[1].message), 0xF8);
    EXPECT_EQ(written[2].device, 1);

    // With only a sync output, track MIDI has nowhere to go.
    ASSERT_TRUE(midi.rebuildOutputPorts({{"Clock Box", false, true, false}}));
    ports->clearWritten();
    const int64_t sentBefore = midi.messagesSent();
    midi.queueOutputMessage(0x90, 61, 100, kMidiRoleTrack);
    midi.queueOutputMessage(0xF8, 0, 0, kMidiRoleSync);
    ASSERT_TRUE(ports->waitForWritten(1));
    midi.stopSender();  // everything queued has been taken once the sync tick is out
    EXPECT_EQ(midi.queued_count(), 0u);
    ASSERT_EQ(ports->written().size(), 1u);
    EXPECT_EQ(StatusOf(ports->written()[0].message), 0xF8);
    EXPECT_EQ(midi.messagesSent(), sentBefore + 1);
}

TEST(MidiServerSender, RebuildingOutputsSilencesTheOldTrackOutputsAndDiscardsTheQueue) {
    auto ports = StudioPorts();
    MidiServer midi(nullptr, ports);
    ASSERT_TRUE(midi.rebuildOutputPorts({{"Synth", true, false, false}, {"Clock Box", false, true, false}}));
    midi.stopSender();
    for (int i = 0; i < 10; ++i) midi.queueOutputMessage(0x90, 60, 100, kMidiRoleTrack);
    ASSERT_TRUE(midi.rebuildOutputPorts({{"Drums", true, false, false}}));
    EXPECT_EQ(midi.queued_count(), 0u);
    EXPECT_FALSE(midi.isSenderRunning()) << "a stopped sender stays stopped";
    const auto written = ports->written();
    ASSERT_EQ(written.size(), 32u) << "controllers 123 and 120 on 16 channels, to the track output only";
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].device, 1);
        EXPECT_EQ(written[i].message,
                  PackMidiMessage(static_cast<uint8_t>(0xB0 | (i / 2)), i % 2 == 0 ? 123 : 120, 0));
    }
    EXPECT_EQ(midi.getMidiOutDeviceName(), "Drums");
}

// The clock runs on a fake millisecond clock stepped by the test: an engine cycle every 5 ms, and the
// fake stamps every written message with the cycle that produced it.
TEST(MidiClock, StartThenTicksEveryTwentyFourthOfABeatThenStop) {
    auto ports = StudioPorts();
    MidiServer midi(nullptr, ports);
    ASSERT_TRUE(midi.rebuildOutputPorts({{"Clock Box", false, true, false}}));
    constexpr int64_t kMs = 1000000;
    // The sender is held while a cycle queues, so the count it then delivers is exact and every message
    // is written before the clock moves on.
    const auto cycle = [&](int32_t ms, bool playing) {
        ports->setNowMs(ms);
        const size_t before = ports->written().size();
        midi.stopSender();
        midi.sendMidiClockAt(playing, 120.0, ms * kMs);
        const size_t queued = midi.queued_count();
        midi.startSender();
        ASSERT_TRUE(ports->waitForWritten(before + queued));
    };
    cycle(0, false);
    for (int32_t ms = 1000; ms <= 2000; ms += 5) cycle(ms, true);
    for (int32_t ms = 2005; ms <= 2100; ms += 5) cycle(ms, false);

    const auto written = ports->written();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(StatusOf(written.front().message), 0xFA);
    EXPECT_EQ(written.front().timeMs, 1000);
    EXPECT_EQ(StatusOf(written.back().message), 0xFC);
    EXPECT_EQ(written.back().timeMs, 2005);
    // At 120 BPM a tick every 1/48 s: 49 ticks from 1000 ms up to 2000 ms (the first at once), each in
    // the first cycle at or after its time; a late cycle sends what it missed together.
    std::vector<int32_t> ticks;
    for (const auto& w : written) {
        if (StatusOf(w.message) == 0xF8) ticks.push_back(w.timeMs);
    }
    ASSERT_EQ(ticks.size(), 49u);
    EXPECT_EQ(ticks.front(), 1000);
    for (size_t i = 1; i < ticks.size(); ++i) {
        const double due = 1000.0 + 1000.0 * static_cast<double>(i) / 48.0;
        EXPECT_GE(ticks[i], due - 1e-9);
        EXPECT_LT(ticks[i], due + 5.0) << "tick " << i;
    }
}

TEST(MidiClock, ASyncOutputAddedWhileRunningStartsTickingFromNowWithoutABurst) {
    auto ports = StudioPorts();
    MidiServer midi(nullptr, ports);
    midi.stopSender();
    constexpr int64_t kSecond = 1000000000;
    midi.sendMidiClockAt(true, 120.0, 1 * kSecond);
    midi.sendMidiClockAt(true, 120.0, 100 * kSecond);  // no sync output yet: nothing queued
    EXPECT_EQ(midi.queued_count(), 0u);
    ASSERT_TRUE(midi.rebuildOutputPorts({{"Clock Box", false, true, false}}));
    midi.sendMidiClockAt(true, 120.0, 200 * kSecond);
    EXPECT_EQ(midi.queued_count(), 1u);
    midi.sendMidiClockAt(false, 120.0, 200 * kSecond + 1);
    MidiOutEntry e;
    ASSERT_TRUE(midi.takeOutputMessage(e));
    EXPECT_EQ(e.status, 0xF8);
    ASSERT_TRUE(midi.takeOutputMessage(e));
    EXPECT_EQ(e.status, 0xFC);
}

TEST(MidiClock, FollowsTheSongsTransportAndTempo) {
    Song song{ProcessSessionEngine()};
    auto ports = StudioPorts();
    MidiServer midi(&song, ports);
    ASSERT_TRUE(midi.rebuildOutputPorts({{"Clock Box", false, true, false}}));
    midi.stopSender();
    song.metro->set_bpm(60.0f, 999.0f);  // a tick every 1/24 s
    constexpr int64_t kMs = 1000000;
    midi.sendMidiClock(0);
    EXPECT_EQ(midi.queued_count(), 0u) << "stopped";
    song.transport_running.store(true);
    midi.sendMidiClock(1000 * kMs);
    EXPECT_EQ(midi.queued_count(), 2u) << "start and the first tick";
    midi.sendMidiClock(1041 * kMs);
    EXPECT_EQ(midi.queued_count(), 2u);
    midi.sendMidiClock(1042 * kMs);
    EXPECT_EQ(midi.queued_count(), 3u);
}
