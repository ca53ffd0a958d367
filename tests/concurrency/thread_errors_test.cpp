// Each thread's own last error (QuorvexGetThreadLastError) while many threads
// drive many units at once: a thread's error and its text must be those of
// its own last call, never another thread's. Built with ThreadSanitizer by
// scripts/suites.d/tsan.sh as part of quorvex_concurrency_tests.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace qvx::test {
namespace {

struct ThreadError {
  int code = -1;
  std::string message;
};

ThreadError threadError() {
  ThreadError e;
  char text[600];
  std::memset(text, 'x', sizeof text);
  e.code = QuorvexGetThreadLastError();
  QuorvexGetThreadLastErrorMessage(text);
  e.message = text;
  return e;
}

// What went wrong on any thread, collected for one report.
class Mismatches {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> l(mutex_);
    if (lines_.size() < 20) lines_.push_back(std::move(what));
    ++count_;
  }
  int count() const { return count_; }
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  int count_ = 0;
};

// Starts fn(i) on n threads at once and joins them.
template <class Fn>
void onThreads(int n, Fn fn) {
  std::atomic<int> waiting{n};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

using ThreadErrorTest = E2eTest;

TEST_F(ThreadErrorTest, CallsThatFailOnEveryThreadAtOnceKeepTheirOwnCodes) {
  // No unit is needed: the entry checks alone give four different outcomes.
  struct Case {
    int code;
    int (*call)();
  };
  static const Case cases[] = {
      {0, [] { return QuorvexSetAutoRequestIdModel(1, 10003); }},
      {3, [] { int id; return QuorvexGetId(7, &id); }},           // nothing found
      {5, [] { int bits; return QuorvexInPioAll(7, &bits); }},    // not connected
      {6, [] { int id; return QuorvexGetId(-1, &id); }},          // out of range
  };
  std::string texts[4];
  for (int i = 0; i < 4; ++i) {
    cases[i].call();
    texts[i] = threadError().message;
  }
  Mismatches wrong;
  onThreads(8, [&](int t) {
    const Case& c = cases[t % 4];
    for (int round = 0; round < 2000; ++round) {
      c.call();
      const ThreadError e = threadError();
      if (e.code != c.code || e.message != texts[t % 4]) {
        wrong.add("thread " + std::to_string(t) + " round " + std::to_string(round) + ": code " +
                  std::to_string(e.code) + ", expected " + std::to_string(c.code));
      }
    }
  });
  EXPECT_EQ(wrong.count(), 0) << wrong.text();
}

TEST_F(ThreadErrorTest, HalfTheUnitsMuteEachThreadNamesItsOwnUnitsFailure) {
  constexpr int kUnits = 16;
  constexpr int kTimeoutMs = 150;
  std::vector<sim::Unit> units;
  for (int i = 0; i < kUnits; ++i) {
    units.push_back(addUnit([&](sim::UnitState& s) {
      s.setDataPort(sim::ports::kDataIdentified);  // identified during search
      s.inputs = static_cast<std::uint8_t>(i & 0x1F);
      s.outputs = static_cast<std::uint8_t>((i * 7) & 0x1F);
      s.pulse.count16 = static_cast<std::uint16_t>(100 + i);
    }));
  }
  startUnits();
  ASSERT_EQ(search(), kUnits);
  for (int i = 0; i < kUnits; ++i) {
    ASSERT_EQ(QuorvexSetTimeOut(i, kTimeoutMs), 1);
    ASSERT_EQ(QuorvexConnect(i), i) << code();
  }
  // Slot order follows the replies; each thread looks up what its unit holds.
  std::vector<int> unitOfSlot(kUnits, -1);
  for (int i = 0; i < kUnits; ++i) {
    char ip[16] = {};
    ASSERT_EQ(QuorvexGetIpAddress(i, ip), 1);
    for (int u = 0; u < kUnits; ++u) {
      if (units[u].ipText() == ip) unitOfSlot[i] = u;
    }
    ASSERT_GE(unitOfSlot[i], 0) << ip;
  }
  // Odd units stop answering their data port.
  for (int u = 1; u < kUnits; u += 2) units[u].inject(sim::Service::Data, sim::Fault::silence().always());

  // The text of a receive that times out, as this thread reads it.
  int bits = 0;
  int mutedSlot = 0;
  while (unitOfSlot[mutedSlot] % 2 == 0) ++mutedSlot;
  ASSERT_EQ(QuorvexInPioAll(mutedSlot, &bits), 0);
  const ThreadError timedOut = threadError();
  ASSERT_EQ(timedOut.code, 10060);

  Mismatches wrong;
  onThreads(kUnits, [&](int slotIndex) {
    const int u = unitOfSlot[slotIndex];
    const bool mute = u % 2 == 1;
    const std::string who = "slot " + std::to_string(slotIndex) + (mute ? " (mute)" : "");
    for (int round = 0; round < 3; ++round) {
      int inputs = -1, outputs = -1, count = -1;
      const int results[3] = {QuorvexInPioAll(slotIndex, &inputs),
                              QuorvexGetOutAll(slotIndex, &outputs),
                              QuorvexPulseModeGetCount(slotIndex, &count)};
      const ThreadError e = threadError();
      if (mute) {
        if (results[0] || results[1] || results[2]) wrong.add(who + ": a call succeeded");
        if (e.code != 10060 || e.message != timedOut.message) {
          wrong.add(who + ": thread error " + std::to_string(e.code) + " '" + e.message + "'");
        }
      } else {
        if (!results[0] || !results[1] || !results[2]) wrong.add(who + ": a call failed");
        if (e.code != 0 || !e.message.empty()) {
          wrong.add(who + ": thread error " + std::to_string(e.code) + " '" + e.message + "'");
        }
        if (inputs != (u & 0x1F) || outputs != ((u * 7) & 0x1F) || count != 100 + u) {
          wrong.add(who + ": another unit's values");
        }
      }
    }
  });
  EXPECT_EQ(wrong.count(), 0) << wrong.text();
  const int last = QuorvexGetLastError();
  EXPECT_TRUE(last == 0 || last == 10060) << "the process-wide value is some thread's last: " << last;
}

}  // namespace
}  // namespace qvx::test
