// Counts heap allocations made by the library.
//
// Linux: the benchmark executable defines malloc, calloc, realloc and the
// aligned allocators and forwards them to glibc's __libc_* entry points. The
// dynamic linker binds libquorvex.so's (and libstdc++'s operator new's)
// references to the executable's definitions, so every allocation in the
// process is counted; the library starts no threads, so during a measured
// run of calls they are the library's.
//
// Windows: Quorvex.dll imports malloc and its kin from the C runtime DLL
// (its libstdc++ is linked in and calls the same imports). The benchmark
// rewrites those entries of the DLL's import address table to counting
// wrappers, and also counts the kernel allocators it imports (LocalFree
// counts the buffers that FormatMessageA allocates for it).
#pragma once

#include <cstdint>

namespace bench::alloc {

// Installs the counting; false when it cannot (the reason in method()).
bool install();
// Allocations so far.
std::uint64_t count();
// Whether an allocation made the way the library makes one is counted:
// Linux, malloc through the dynamic linker's binding; Windows, a call
// through Quorvex.dll's own import slot of malloc.
bool selfTest();
// How the counting works on this platform, for the report.
const char* method();

}  // namespace bench::alloc
