#include <malloc.h>

#include <cstdlib>

#include "os/allocator.h"

namespace gw::os {

void limitAllocatorArenas(int arenas) {
#ifdef __GLIBC__
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace gw::os
