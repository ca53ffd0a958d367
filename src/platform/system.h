// Operating-system services other than sockets: lock, sleep, clock, local
// time, exclusive append to a file, system error texts, a per-thread value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qvx::sys {

// A recursive lock (CRITICAL_SECTION / pthread mutex) with explicit create
// and destroy, so that its lifetime can follow QuorvexInit and QuorvexEnd.
class Lock {
 public:
  void create();
  void destroy();
  void lock();
  void unlock();

 private:
  alignas(16) unsigned char storage_[64];
};

void sleepMs(int ms);

// The calling thread's copy of the library's last error: 0 in a thread that
// has stored none. Needs no set-up, allocates nothing and leaves the
// operating system's own last-error value of the thread untouched.
void setThreadError(int code);
int threadError();

// Monotonic clock in microseconds, for measuring waits.
std::uint64_t monotonicMicros();

// The current calendar time as local time; false when it cannot be converted.
bool localNow(std::tm* out);

// Opens path for writing with no sharing (created when missing, contents
// kept), appends the bytes at the end and closes it again. Returns 1, or 0
// when the file cannot be opened (another holder, no permission).
int appendExclusive(const char* path, const void* data, std::size_t length);

// The system's text for a socket error number into out (always terminated,
// at most capacity - 1 bytes). Returns the text's length, 0 when the system
// has none.
std::size_t systemErrorText(int code, char* out, std::size_t capacity);

// Short English text for a Winsock error number, or nullptr when unknown.
const char* winsockErrorName(int code);

}  // namespace qvx::sys
