#include <dlfcn.h>

#include <cstdlib>

#include "alloc_count.h"

extern "C" std::uint64_t bench_allocation_count(void);

namespace bench::alloc {

bool install() {
  // The interposed allocator counts from the first allocation on; check that
  // the definitions really are the ones in use.
  const std::uint64_t before = count();
  void* volatile p = std::malloc(16);
  std::free(p);
  return count() == before + 1;
}

bool selfTest() {
  // A call through the dynamic symbol, as a shared object's reference binds.
  using Malloc = void* (*)(std::size_t);
  auto* bound = reinterpret_cast<Malloc>(dlsym(RTLD_DEFAULT, "malloc"));
  if (!bound) return false;
  const std::uint64_t before = count();
  void* volatile p = bound(16);
  std::free(p);
  return count() == before + 1;
}

std::uint64_t count() { return bench_allocation_count(); }

const char* method() {
  return "malloc/calloc/realloc/memalign interposed in the executable (glibc __libc_*), "
         "operator new counted through malloc";
}

}  // namespace bench::alloc
