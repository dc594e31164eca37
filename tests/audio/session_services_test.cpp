// The MIDI server's output queue as the Song and the tracks use it.
#include <gtest/gtest.h>

#include "audio/midi_server.h"

TEST(MidiServerQueue, HoldsOneLessThanItsSizeAndDropsWhenFull) {
    MidiServer server(nullptr);
    uint32_t accepted = 0;
    // Ten attempts more than the ring's size, of which eleven are refused because one slot always
    // stays free.
    for (uint32_t i = 0; i < MidiServer::kOutputQueueSize + 10; ++i) {
        if (server.queueOutputMessage(0xB0, 123, 0, 1)) ++accepted;
    }
    EXPECT_EQ(accepted, MidiServer::kOutputQueueSize - 1);
    EXPECT_EQ(server.queued_count(), MidiServer::kOutputQueueSize - 1);

    MidiOutEntry entry;
    ASSERT_TRUE(server.takeOutputMessage(entry));
    EXPECT_EQ(entry.status, 0xB0);
    EXPECT_EQ(entry.data1, 123);
    EXPECT_EQ(entry.valid, 1);
    // Taking one entry freed exactly one slot, so this message fits and the next is refused again.
    EXPECT_TRUE(server.queueOutputMessage(0x90, 60, 100, 1));
    EXPECT_FALSE(server.queueOutputMessage(0x90, 61, 100, 1));
}
