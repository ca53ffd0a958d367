// The C allocator of the process, as a long-running service wants it.
//
// glibc gives each thread that allocates an arena of its own, up to eight per
// core, and keeps what each arena grew to; what a busy minute frees inside
// an arena stays resident until the top of its heap is free. With a scan
// thread per unit both add up to memory the process holds for good.
//
//   gw::os::limitAllocatorArenas(4);   // in main, before any thread starts
//   gw::os::releaseFreeMemory();       // now and then (the program's main loop)
#pragma once

namespace gw::os {

// At most `arenas` malloc arenas, unless MALLOC_ARENA_MAX in the environment
// says otherwise (nothing where the C library has no such setting).
void limitAllocatorArenas(int arenas);

// Gives the pages that hold only freed blocks back to the system, in every
// arena (malloc_trim); a few milliseconds for a heap of tens of MiB.
void releaseFreeMemory();

}  // namespace gw::os
