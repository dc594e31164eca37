// The zero-page storage of the layers' MIDI tables: one process-wide block pool, blocks of exactly the
// tables' five pages. Layers take their block when they are built and give it back when they are
// destroyed (preparation and teardown, never inside a block).
#include <new>

#include "foundation/zero_pages.h"
#include "tracks/layer.h"

namespace {

static_assert(sizeof(LayerMidiTables) == 16 * 128 * sizeof(uint16_t) + 2048 * sizeof(MidiTailSlot),
              "the tables are packed arrays that zero pages can stand for");

// 256 blocks per mapping: one cell of a quantize-mode-0 track.
constexpr size_t kBlocksPerChunk = 256;

ZeroPageBlockPool& TablePool() {
    // Never destroyed: layers may be destroyed during the process's own teardown.
    static ZeroPageBlockPool* const pool = new ZeroPageBlockPool(sizeof(LayerMidiTables), kBlocksPerChunk);
    return *pool;
}

}  // namespace

LayerMidiTablesPtr AcquireLayerMidiTables() {
    return LayerMidiTablesPtr(static_cast<LayerMidiTables*>(TablePool().acquire()));
}

void LayerMidiTablesRelease::operator()(LayerMidiTables* tables) const noexcept {
    TablePool().release(tables);
}
