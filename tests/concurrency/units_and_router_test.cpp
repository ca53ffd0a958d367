// Threads that drive different units at once, as a multi-threaded caller may:
// outputs and inputs, pulse counts, Intel HEX uploads whose progress callback
// another thread keeps replacing, all with every log category on, while one
// thread searches a network of 254 units and two others connect through a
// masquerading router into the table's last free slot. Built with
// ThreadSanitizer by scripts/suites.d/tsan.sh; in every build it checks what
// no thread may see of another: a slot beyond the table's limit, another
// upload's bytes, a callback with another callback's context, a trace line
// lost.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "gate.h"

namespace qvx::test {
namespace {

using sim::Service;

// Problems seen by the threads, reported at the end.
class Findings {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> l(mutex_);
    if (list_.size() < 20) list_.push_back(what);
    ++count_;
  }
  int count() const {
    std::lock_guard<std::mutex> l(mutex_);
    return count_;
  }
  std::string text() const {
    std::lock_guard<std::mutex> l(mutex_);
    std::string out;
    for (const auto& s : list_) out += s + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  int count_ = 0;
};

// Two progress callbacks, each with a context of its own: a call that pairs
// one with the other's context was read torn.
struct ProgressContext {
  char tag;
  std::atomic<int> calls{0};
  std::atomic<int> mismatched{0};
};
void QUORVEX_CALL progressA(int, int, void* context) {
  auto* c = static_cast<ProgressContext*>(context);
  c->calls++;
  if (c->tag != 'A') c->mismatched++;
}
void QUORVEX_CALL progressB(int, int, void* context) {
  auto* c = static_cast<ProgressContext*>(context);
  c->calls++;
  if (c->tag != 'B') c->mismatched++;
}

class UnitsAndRouterTest : public E2eTest {};

TEST_F(UnitsAndRouterTest, ThreadsDrivingUnitsWhileOthersSearchAndConnectThroughARouter) {
  constexpr int kUnits = 254;  // the masquerade connects may add the 255th
  constexpr int kWorkers = 4;
  constexpr int kSearches = 5;
  std::vector<sim::Unit> units;
  for (int i = 0; i < kUnits; ++i) {
    units.push_back(addUnit([i](sim::UnitState& s) {
      s.inputs = 0x01;
      s.pulse.count16 = static_cast<std::uint16_t>(100 + i);
    }));
  }
  sim::RouterConfig rc;
  rc.address = "127.0.2.250";
  rc.unit = 0;
  rc.configPort = 40000;
  ASSERT_TRUE(network().addRouter(rc).valid()) << network().error();
  startUnits();
  QuorvexSetLogLevel(15);
  ASSERT_EQ(QuorvexSearch(100), kUnits);

  // Each worker's firmware: two blocks of its own bytes.
  std::vector<std::string> images;
  std::vector<std::vector<sim::Bytes>> blocks(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    std::string text;
    for (int b = 0; b < 2; ++b) {
      sim::Bytes data(32);
      for (int i = 0; i < 32; ++i) data[i] = static_cast<std::uint8_t>(w * 64 + b * 32 + i);
      blocks[w].push_back(data);
      text += intelHexRecord(b * 0x100, data);
    }
    images.push_back(text + ":00000001FF\r\n");
  }

  Gate gate;
  Findings findings;
  std::atomic<bool> done{false};
  std::atomic<int> inPioCalls{0};
  std::atomic<int> uploads{0};
  std::atomic<int> masqueradeSlots{0};
  ProgressContext contextA{'A'};
  ProgressContext contextB{'B'};

  std::thread searcher([&] {
    for (int i = 0; i < kSearches; ++i) {
      gate.enterExclusive();
      const int found = QuorvexSearch(60);
      if (found != kUnits) findings.add("search found " + std::to_string(found));
      gate.leaveExclusive();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    done = true;
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      const std::string ip = units[1 + w].ipText();
      const std::string who = "worker " + std::to_string(w) + ": ";
      for (int round = 0; !done; ++round) {
        gate.enterShared();
        const int slot = QuorvexConnectByIpAddress(ip.c_str());
        if (slot < 0 || slot >= kUnits) {
          findings.add(who + "connect gave " + std::to_string(slot));
        } else {
          int value = -1;
          ++inPioCalls;
          if (QuorvexInPio(slot, 0, &value) != 1 || value != 1) findings.add(who + "input");
          if (QuorvexOutPio(slot, round % 5, round & 1) != 1) findings.add(who + "output");
          int count = -1;
          if (QuorvexPulseModeOn(slot) != 1 || QuorvexPulseModeGetCount(slot, &count) != 1 ||
              count != 100 + 1 + w) {
            findings.add(who + "pulse count " + std::to_string(count));
          }
          if (round % 2 == 0) {
            if (QuorvexPicFirmwareUpdateIntelHex(slot, images[w].c_str()) != 1) {
              findings.add(who + "upload");
            }
            ++uploads;
          }
          if (QuorvexClose(slot) != 1) findings.add(who + "close");
        }
        gate.leaveShared();
      }
    });
  }

  // The table's last free slot, through the router, from two threads.
  for (int m = 0; m < 2; ++m) {
    threads.emplace_back([&] {
      while (!done) {
        gate.enterShared();
        const int slot = QuorvexConnectOverIPMasquerade("127.0.2.250", 500, 0, 30704, 40000);
        if (slot == kUnits) {
          ++masqueradeSlots;
          int value = -1;
          ++inPioCalls;
          if (QuorvexInPio(slot, 0, &value) != 1) findings.add("masquerade: input");
          // Held a while, as a caller's session would be: the other thread's
          // connect then finds the slot taken.
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          QuorvexClose(slot);
        } else if (slot != -1) {
          // lastError is one value for the process, so only the slot is
          // checked: with 255 units in the table no other slot is allowed.
          findings.add("masquerade connect gave slot " + std::to_string(slot));
        }
        gate.leaveShared();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  // The progress callback changes under the uploads.
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      if (i % 3 == 0) QuorvexSetFirmwareProgress(progressA, &contextA);
      if (i % 3 == 1) QuorvexSetFirmwareProgress(progressB, &contextB);
      if (i % 3 == 2) QuorvexSetFirmwareProgress(nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  searcher.join();
  for (auto& t : threads) t.join();
  QuorvexSetFirmwareProgress(nullptr, nullptr);
  QuorvexSetLogLevel(0);

  std::printf("calls made: %d uploads, %d connects through the router, %d progress calls\n",
              uploads.load(), masqueradeSlots.load(), contextA.calls + contextB.calls);
  EXPECT_EQ(findings.count(), 0) << findings.text();
  EXPECT_GT(uploads.load(), 0);
  EXPECT_GT(masqueradeSlots.load(), 0) << "some connects through the router succeeded";
  EXPECT_GT(contextA.calls + contextB.calls, 0);
  EXPECT_EQ(contextA.mismatched + contextB.mismatched, 0) << "a callback with the other's context";

  // Every block a worker's unit received is one of that worker's own.
  for (int w = 0; w < kWorkers; ++w) {
    for (const sim::LoaderSession& s : units[1 + w].loaderSessions()) {
      if (!s.completed || s.image.empty()) continue;
      EXPECT_TRUE(s.image == blocks[w][0] || s.image == blocks[w][1])
          << "worker " << w << " unit received another upload's bytes: " << sim::hex(s.image);
    }
  }

  // Not one trace line lost: a call line per QuorvexInPio call.
  const std::vector<std::string> lines = logTexts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "QuorvexInPio"), inPioCalls.load());
}

}  // namespace
}  // namespace qvx::test
