// The layers' MIDI tables live in zero pages: a pre-built slot's tables read zero and cost no resident
// memory until written, and the tables of a destroyed layer come back zero for the next one.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>
#include <vector>

#include "foundation/zero_pages.h"
#include "tracks/layer.h"
#include "tracks/track.h"

namespace {

size_t ResidentPages(const void* p, size_t bytes) {
    const size_t page = ZeroPageSize();
    std::vector<unsigned char> flags((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(p), bytes, flags.data()) != 0) return SIZE_MAX;
    size_t resident = 0;
    for (unsigned char f : flags) resident += f & 1u;
    return resident;
}

}  // namespace

TEST(LayerMidiTables, IdleSlotsKeepTheirTablesOutOfMemory) {
    Track track(0, 0, 0);
    auto layer = std::make_unique<Layer>(&track, nullptr, LayerTrackInfo{});
    const LayerMidiTables* tables = layer->midiTables.get();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(tables) % ZeroPageSize(), 0u);
    EXPECT_EQ(ResidentPages(tables, sizeof(LayerMidiTables)), 0u);
    EXPECT_EQ(&layer->midiNoteTable, &tables->note_table);
    EXPECT_EQ(&layer->midiTailSlots, &tables->tail_slots);

    layer->midiNoteTable[16 * 128 - 1] = 3;
    layer->midiTailSlots[2047].active = 1;
    EXPECT_EQ(ResidentPages(tables, sizeof(LayerMidiTables)), 2u) << "only the written pages";

    layer.reset();
    auto next = std::make_unique<Layer>(&track, nullptr, LayerTrackInfo{});
    EXPECT_EQ(next->midiTables.get(), tables) << "the block is reused";
    EXPECT_EQ(next->midiNoteTable[16 * 128 - 1], 0);
    EXPECT_EQ(next->midiTailSlots[2047].active, 0);
}
