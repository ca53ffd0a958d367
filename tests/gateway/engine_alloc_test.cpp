// What a steady scan allocates: a read of a unit that changed nothing makes
// a new snapshot (its read time moves) from a pooled block, and nothing else
// on the heap. The simulated units run in a child process, so that only the
// engine's allocations are counted.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "gateway_fixture.h"

// AddressSanitizer brings every form of operator new and delete of its own;
// there the allocations are not counted and the test is skipped.
#if defined(__SANITIZE_ADDRESS__)
#define QVX_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVX_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QVX_COUNT_ALLOCATIONS
#define QVX_COUNT_ALLOCATIONS 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
thread_local bool t_notCounted = false;  // the test's own thread

}  // namespace

#if QVX_COUNT_ALLOCATIONS
// Every allocation of the process goes through these: the standard
// library's other forms (arrays, nothrow) call them, the aligned ones keep
// their own. They take the C allocator's blocks, as the standard library's
// own do; GCC cannot tell that they pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed) && !t_notCounted) g_allocations++;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using gwtest::EngineTest;
using gwtest::waitFor;

TEST_F(EngineTest, AReadThatChangesNothingAllocatesNothing) {
  if (!QVX_COUNT_ALLOCATIONS) GTEST_SKIP() << "AddressSanitizer's operator new is in use";
  // The units, in a child process that holds them until it is ended.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    gwtest::SimUnits sim("127.0.0.230", {0, 0, 4, 6});
    char ok = sim.start() ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  pollfd pf{ready[0], POLLIN, 0};
  char ok = 'n';
  bool started = poll(&pf, 1, 10000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
  if (!started) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the simulated units did not start";
  }
  gw::Config c;
  c.scan = gwtest::fastScan();
  for (int i = 0; i < 4; ++i) {
    c.units.push_back(gwtest::hostUnit("127.0.0." + std::to_string(230 + i),
                                       "unit" + std::to_string(i + 1), i + 1));
  }
  startEngine(c);
  bool online = allOnline(4);
  t_notCounted = true;
  // Pools, queues and the library's tables fill during the first sweeps.
  std::uint64_t settled = image_.scanStats().sweeps + 40;
  bool warm = online && waitFor([&] { return image_.scanStats().sweeps >= settled; }, 5000);
  const std::uint64_t from = image_.scanStats().sweeps;
  g_allocations = 0;
  g_counting = true;
  bool counted = warm && waitFor([&] { return image_.scanStats().sweeps >= from + 400; }, 15000);
  g_counting = false;
  const double reads = static_cast<double>(image_.scanStats().sweeps - from);
  engine_.stop();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(online && warm && counted) << "the scan did not run its reads";
  // Reads of units whose values do not change: a new snapshot each (from
  // the pool) and no other allocation; the task queue's blocks come now and
  // then.
  EXPECT_LE(static_cast<double>(g_allocations.load()) / reads, 0.1)
      << g_allocations.load() << " allocations in " << reads << " read cycles";
}

}  // namespace
