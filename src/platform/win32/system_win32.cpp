// Windows kernel services.
#include <windows.h>

#include <cstring>
#include <ctime>

#include "platform/system.h"

namespace qvx::sys {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage too small");

void Lock::create() { InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::destroy() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

// The per-thread error lives in a thread-local slot of the system's own
// (GCC's thread_local in MinGW allocates each thread's block on first use).
// The slot is taken when the module loads; the stored index is one above the
// system's, so that 0 means "no slot" even before that.
namespace {
struct ThreadErrorSlot {
  DWORD indexPlusOne = 0;
  ThreadErrorSlot() {
    const DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) indexPlusOne = index + 1;
  }
  ~ThreadErrorSlot() {
    const DWORD held = indexPlusOne;
    indexPlusOne = 0;
    if (held != 0) TlsFree(held - 1);
  }
};
ThreadErrorSlot gThreadErrorSlot;
}  // namespace

// TlsGetValue clears the thread's last-error value (which is also
// WSAGetLastError's): both calls keep it.
void setThreadError(int code) {
  const DWORD held = gThreadErrorSlot.indexPlusOne;
  if (held == 0) return;
  const DWORD saved = GetLastError();
  TlsSetValue(held - 1, reinterpret_cast<void*>(static_cast<INT_PTR>(code)));
  SetLastError(saved);
}

int threadError() {
  const DWORD held = gThreadErrorSlot.indexPlusOne;
  if (held == 0) return 0;
  const DWORD saved = GetLastError();
  void* const value = TlsGetValue(held - 1);
  SetLastError(saved);
  return static_cast<int>(reinterpret_cast<INT_PTR>(value));
}

void sleepMs(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

std::uint64_t monotonicMicros() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<std::uint64_t>(now.QuadPart / frequency.QuadPart) * 1000000ULL +
         static_cast<std::uint64_t>(now.QuadPart % frequency.QuadPart) * 1000000ULL /
             static_cast<std::uint64_t>(frequency.QuadPart);
}

bool localNow(std::tm* out) {
  const std::time_t now = std::time(nullptr);
  return localtime_s(out, &now) == 0;
}

int appendExclusive(const char* path, const void* data, std::size_t length) {
  const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  SetFilePointer(file, 0, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(file, data, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
  return 1;
}

std::size_t systemErrorText(int code, char* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  out[0] = '\0';
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0x0400,
                                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::size_t length = 0;
  if (n > 0 && text) {
    length = n < capacity ? n : capacity - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
  }
  if (text) LocalFree(text);
  if (length > 0) return length;
  // Some systems (Wine among them) have no texts for socket errors.
  const char* fallback = winsockErrorName(code);
  if (!fallback) return 0;
  length = std::strlen(fallback);
  if (length >= capacity) length = capacity - 1;
  std::memcpy(out, fallback, length);
  out[length] = '\0';
  return length;
}

}  // namespace qvx::sys
