// Snapshots made from memory blocks that are used again. Every read of a unit
// publishes a new snapshot (its read time moves), and the one it replaces is
// freed on whichever thread let it go last; with a block of its own from the
// allocator each time, a scan of many units on many threads spreads small
// blocks over the allocator's per-thread arenas. A block that no snapshot
// uses any more goes back to one shared list and serves the next snapshot,
// so a steady scan does not allocate for its snapshots.
//
//   gw::UnitView v = gw::makeView(snapshot);
#pragma once

#include "image/image.h"

namespace gw {

// A new snapshot holding a copy of s, from a pooled block (the list keeps at
// most a few thousand free blocks; beyond that they go back to the
// allocator). Safe from any thread; the blocks outlive every snapshot.
UnitView makeView(const UnitSnapshot& s);

// Blocks the list holds now, free for the next snapshots (for tests).
std::size_t pooledSnapshotBlocks();

}  // namespace gw
