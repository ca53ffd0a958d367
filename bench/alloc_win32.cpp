// Counting wrappers patched into Quorvex.dll's import address table.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "alloc_count.h"

namespace bench::alloc {
namespace {

// Shared by all the wrappers and never reset, so a caller compares two readings. The increment is
// interlocked because a wrapper runs on whatever thread makes the call.
volatile LONG64 gAllocations = 0;
void counted() { InterlockedIncrement64(&gAllocations); }

using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using AlignedFn = void*(__cdecl*)(size_t, size_t);
using StrdupFn = char*(__cdecl*)(const char*);
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using LocalAllocFn = HLOCAL(WINAPI*)(UINT, SIZE_T);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// These stay null until install() fills them. A wrapper is reached through a patched slot, and
// install() saves the real function before it switches that slot.
MallocFn realMalloc;
CallocFn realCalloc;
ReallocFn realRealloc;
AlignedFn realAligned;
StrdupFn realStrdup;
StrdupFn realStrdup2;
HeapAllocFn realHeapAlloc;
HeapReAllocFn realHeapReAlloc;
LocalAllocFn realLocalAlloc;
LocalAllocFn realGlobalAlloc;
LocalFreeFn realLocalFree;

// The wrappers count before they forward, so a request that then fails is counted too.
void* __cdecl countMalloc(size_t n) { counted(); return realMalloc(n); }
void* __cdecl countCalloc(size_t c, size_t n) { counted(); return realCalloc(c, n); }
// Counts each resize as one allocation, even when the block grows or shrinks in place.
void* __cdecl countRealloc(void* p, size_t n) { counted(); return realRealloc(p, n); }
// The size comes first and the alignment second, as in _aligned_malloc. Both are size_t, so a swap
// would compile without an error.
void* __cdecl countAligned(size_t n, size_t a) { counted(); return realAligned(n, a); }
char* __cdecl countStrdup(const char* s) { counted(); return realStrdup(s); }
char* __cdecl countStrdup2(const char* s) { counted(); return realStrdup2(s); }
LPVOID WINAPI countHeapAlloc(HANDLE h, DWORD f, SIZE_T n) {
  counted();
  return realHeapAlloc(h, f, n);
}
LPVOID WINAPI countHeapReAlloc(HANDLE h, DWORD f, LPVOID p, SIZE_T n) {
  counted();
  return realHeapReAlloc(h, f, p, n);
}
HLOCAL WINAPI countLocalAlloc(UINT f, SIZE_T n) { counted(); return realLocalAlloc(f, n); }
HLOCAL WINAPI countGlobalAlloc(UINT f, SIZE_T n) { counted(); return realGlobalAlloc(f, n); }
// A buffer that FormatMessageA allocated for the DLL comes back here.
HLOCAL WINAPI countLocalFree(HLOCAL p) {
  // FormatMessageA allocates inside the system, not through the DLL's import slots, so its buffer
  // first shows up when it is freed. Freeing null releases nothing and is not counted.
  if (p) counted();
  return realLocalFree(p);
}

// Ties an import name to its wrapper and to the variable that receives the real function's
// address. That variable must be the one the wrapper calls.
struct Hook {
  const char* name;
  void* replacement;
  void** original;
};

const Hook kHooks[] = {
    {"malloc", reinterpret_cast<void*>(&countMalloc), reinterpret_cast<void**>(&realMalloc)},
    {"calloc", reinterpret_cast<void*>(&countCalloc), reinterpret_cast<void**>(&realCalloc)},
    {"realloc", reinterpret_cast<void*>(&countRealloc), reinterpret_cast<void**>(&realRealloc)},
    {"_aligned_malloc", reinterpret_cast<void*>(&countAligned),
     reinterpret_cast<void**>(&realAligned)},
    {"_strdup", reinterpret_cast<void*>(&countStrdup), reinterpret_cast<void**>(&realStrdup)},
    {"strdup", reinterpret_cast<void*>(&countStrdup2), reinterpret_cast<void**>(&realStrdup2)},
    {"HeapAlloc", reinterpret_cast<void*>(&countHeapAlloc),
     reinterpret_cast<void**>(&realHeapAlloc)},
    {"HeapReAlloc", reinterpret_cast<void*>(&countHeapReAlloc),
     reinterpret_cast<void**>(&realHeapReAlloc)},
    {"LocalAlloc", reinterpret_cast<void*>(&countLocalAlloc),
     reinterpret_cast<void**>(&realLocalAlloc)},
    {"GlobalAlloc", reinterpret_cast<void*>(&countGlobalAlloc),
     reinterpret_cast<void**>(&realGlobalAlloc)},
    {"LocalFree", reinterpret_cast<void*>(&countLocalFree),
     reinterpret_cast<void**>(&realLocalFree)},
};

// Matches the whole name with case, so "_strdup" and "strdup" find different hooks. Null means the
// import is left alone.
const Hook* findHook(const char* name) {
  for (const Hook& h : kHooks) {
    if (std::strcmp(h.name, name) == 0) return &h;
  }
  return nullptr;
}

// Counts patched slots, not distinct names.
int gPatched = 0;
// The DLL's own import slots of malloc and free, for the self test.
void** gMallocSlot = nullptr;
void** gFreeSlot = nullptr;
char gMethod[512] = "";

}  // namespace

// Walks the import table of the loaded DLL and swaps the matching slots. GetModuleHandleA does not
// load anything, so the DLL must be in the process already. Run this once: a second pass would
// save the wrappers as the originals, and they would call themselves.
bool install() {
  auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA("Quorvex.dll"));
  if (!base) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return false;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    // The loader overwrites the FirstThunk entries with function addresses, so the names are read
    // from the parallel OriginalFirstThunk array. Entry i of one belongs to entry i of the other,
    // which is why both pointers advance together.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
        base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal carries no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      const char* name = reinterpret_cast<const char*>(byName->Name);
      // The slot of free is recorded but not patched, so releases leave the count alone.
      if (std::strcmp(name, "free") == 0) gFreeSlot = reinterpret_cast<void**>(&slots->u1.Function);
      const Hook* hook = findHook(name);
      if (!hook) continue;
      if (std::strcmp(name, "malloc") == 0) {
        // Keeps the address of the slot, not its content, so selfTest() later calls whatever the
        // slot holds by then.
        gMallocSlot = reinterpret_cast<void**>(&slots->u1.Function);
      }
      DWORD old = 0;
      // The slot may lie in a read-only page. If it cannot be made writable, it keeps the real
      // function.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) {
        continue;
      }
      *hook->original = reinterpret_cast<void*>(slots->u1.Function);
      // Comes after the original is saved, or a call in between would go through a null pointer.
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook->replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      ++gPatched;
    }
  }
  // One patched slot is enough, since the DLL need not import every function in kHooks.
  return gPatched > 0;
}

// Makes one malloc and one free through the DLL's own slots, so the block returns to the runtime
// it came from. The count must rise by exactly 1, which fails if the malloc slot was not patched.
bool selfTest() {
  if (!gMallocSlot || !gFreeSlot) return false;
  const std::uint64_t before = count();
  void* p = reinterpret_cast<MallocFn>(*gMallocSlot)(16);
  reinterpret_cast<void(__cdecl*)(void*)>(*gFreeSlot)(p);
  return p != nullptr && count() == before + 1;
}

std::uint64_t count() { return static_cast<std::uint64_t>(gAllocations); }

// Rewrites the static buffer on each call, so the returned text stays valid but shows the number
// of patched entries at the latest call. Before install() that number is 0.
const char* method() {
  std::snprintf(gMethod, sizeof gMethod,
                "Quorvex.dll's imports of malloc/calloc/realloc (msvcrt.dll; its static "
                "libstdc++ uses them too) and of HeapAlloc/LocalAlloc/GlobalAlloc/LocalFree "
                "patched in its import address table to counting wrappers (%d entries patched)",
                gPatched);
  return gMethod;
}

}  // namespace bench::alloc
