// POSIX system services.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/system.h"

namespace qvx::sys {

// Lock casts its raw 64 bytes to a pthread_mutex_t, so a larger mutex would write past the object.
static_assert(sizeof(pthread_mutex_t) <= 64, "lock storage too small");

void Lock::create() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A thread that holds the lock may take it again and must unlock it as many times; with a normal
  // mutex the second lock would wait for itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
  pthread_mutexattr_destroy(&attr);
}

void Lock::destroy() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

namespace {
thread_local int tThreadError = 0;
}  // namespace

void setThreadError(int code) { tThreadError = code; }
int threadError() { return tThreadError; }

void sleepMs(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a signal makes the loop sleep only the
  // remainder, not the whole time again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000ULL;
}

bool localNow(std::tm* out) {
  const time_t now = time(nullptr);
  // localtime_r fills the caller's structure, where localtime would share one static buffer
  // between threads.
  return localtime_r(&now, out) != nullptr;
}

int appendExclusive(const char* path, const void* data, std::size_t length) {
  const int f = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (f < 0) return 0;
  // An advisory lock stands in for Windows' sharing mode: while one holder
  // has the file, every other open through this function fails.
  if (flock(f, LOCK_EX | LOCK_NB) != 0) {
    close(f);
    return 0;
  }
  // Sought only once the lock is held, so the end includes what the previous holder wrote. Closing
  // the descriptor releases the lock.
  if (lseek(f, 0, SEEK_END) >= 0) {
    const ssize_t ignored = write(f, data, length);
    (void)ignored;
  }
  close(f);
  return 1;
}

std::size_t systemErrorText(int code, char* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  const char* text = winsockErrorName(code);
  if (!text) {
    out[0] = '\0';
    return 0;
  }
  std::size_t n = std::strlen(text);
  // A longer text is cut to leave room for the terminator: 20 bytes into a capacity of 8 give 7
  // bytes and a zero.
  if (n >= capacity) n = capacity - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

}  // namespace qvx::sys
