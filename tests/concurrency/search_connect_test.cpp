// Several threads use the library at once, as a multi-threaded caller may:
// one searches again and again, others connect, read inputs and close their
// own slots, one appends a slot through the masquerade connect, one reads
// the table. Built with ThreadSanitizer by scripts/suites.d/tsan.sh, where
// any data race in the library fails the run; elsewhere it still checks the
// results.
//
// What a caller must do itself, the test does: a search closes every open
// tunnel, so no thread may be in the middle of an exchange on its tunnel, or
// closing it, while a search runs (a caller serialises its use of a unit).
// The test's gate keeps those apart; connects, which the library's lock
// serialises with search, and the table readers run freely alongside it.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "gate.h"

namespace qvx::test {
namespace {

// Results and codes seen, per operation, gathered from all threads.
class Tally {
 public:
  void add(const std::string& what, int result, int code) {
    std::lock_guard<std::mutex> l(mutex_);
    results_[what].insert(result);
    codes_[what].insert(code);
    ++count_[what];
  }
  std::map<std::string, std::set<int>> results() const { return results_; }
  // "name: count, ..." for the log.
  std::string summary() const {
    std::lock_guard<std::mutex> l(mutex_);
    std::string out;
    for (const auto& [what, n] : count_) {
      if (what.find(" value") != std::string::npos) continue;
      out += (out.empty() ? "" : ", ") + what + ": " + std::to_string(n);
    }
    return out;
  }
  std::map<std::string, std::set<int>> codes() const { return codes_; }
  int count(const std::string& what) const {
    auto it = count_.find(what);
    return it == count_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<int>> results_;
  std::map<std::string, std::set<int>> codes_;
  std::map<std::string, int> count_;
};

class ConcurrencyTest : public E2eTest {};

// The codes any call may read back while other threads run: lastError is
// one value for the whole process, so a thread may see another's code. All
// of them are codes the calls document: none (0), index not found (3, while
// a search rebuilds the table), not connected (5, a search closed the
// tunnel), already connected (7), the search's own 2 and 7, and socket-layer
// numbers.
bool documented(int code) {
  return code == 0 || code == 2 || code == 3 || code == 5 || code == 7 || code >= 10000;
}

TEST_F(ConcurrencyTest, SearchWhileOtherThreadsConnectReadAndClose) {
  constexpr int kUnits = 4;
  constexpr int kSearches = 25;
  std::vector<sim::Unit> units;
  for (int i = 0; i < kUnits; ++i) {
    units.push_back(addUnit([i](sim::UnitState& s) {
      s.model = i % 2 == 0 ? 0 : 4;
      s.unitId = i + 1;
      s.inputs = 0x01;
    }));
  }
  startUnits();
  QuorvexSetLogLevel(15);  // the trace log is written from every thread too
  ASSERT_EQ(QuorvexSearch(100), kUnits);

  Gate gate;
  Tally tally;
  std::atomic<bool> done{false};

  std::thread searcher([&] {
    for (int i = 0; i < kSearches; ++i) {
      gate.enterExclusive();
      // A quiet time that a busy machine (Wine's single wineserver serving
      // every thread here) still answers within.
      const int found = QuorvexSearch(250);
      tally.add("QuorvexSearch", found, QuorvexGetLastError());
      gate.leaveExclusive();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
  });

  std::vector<std::thread> users;
  for (int k = 0; k < kUnits; ++k) {
    users.emplace_back([&, k] {
      while (!done) {
        const int slot = QuorvexConnect(k);
        // 1: its own slot; -1: refused; anything else would be wrong.
        tally.add("QuorvexConnect", slot == k ? 1 : slot == -1 ? -1 : 100 + slot,
                  QuorvexGetLastError());
        gate.enterShared();
        int value = -1;
        const int read = QuorvexInPio(k, 0, &value);
        tally.add("QuorvexInPio", read, QuorvexGetLastError());
        if (read == 1) tally.add("QuorvexInPio value", value, 0);
        int bits = -1;
        tally.add("QuorvexGetOutAll", QuorvexGetOutAll(k, &bits), QuorvexGetLastError());
        tally.add("QuorvexClose", QuorvexClose(k), QuorvexGetLastError());
        gate.leaveShared();
      }
    });
  }

  // A unit reached directly: a slot appended after the search's slots.
  users.emplace_back([&] {
    const std::string ip = units[0].ipText();
    while (!done) {
      const int slot = QuorvexConnectDirect(ip.c_str(), 300);
      // 1: a slot after the search's; -1: refused; anything else is wrong.
      tally.add("QuorvexConnectDirect", slot >= kUnits ? 1 : slot == -1 ? -1 : 100 + slot,
                QuorvexGetLastError());
      if (slot < 0) continue;
      gate.enterShared();
      int bits = -1;
      tally.add("QuorvexInPioAll", QuorvexInPioAll(slot, &bits), QuorvexGetLastError());
      tally.add("QuorvexClose", QuorvexClose(slot), QuorvexGetLastError());
      gate.leaveShared();
    }
  });

  // The table as a search rebuilds it: the values a slot may hold. (The
  // text fields, the address and the module's records are not read here:
  // they are plain bytes, which a reader may see half rewritten.)
  users.emplace_back([&] {
    while (!done) {
      for (int k = 0; k < kUnits; ++k) {
        int id = -1, model = -9;
        if (QuorvexGetId(k, &id) == 1) {
          tally.add("QuorvexGetId value", id == 255 || (id >= 1 && id <= kUnits), 0);
        }
        if (QuorvexGetModel(k, &model) == 1) {
          tally.add("QuorvexGetModel value", model == -1 || model == 0 || model == 4, 0);
        }
        int version = -1;
        if (QuorvexGetFirmVersion(k, &version) == 1) {
          tally.add("QuorvexGetFirmVersion value", version == 610, 0);
        }
        tally.add("QuorvexSetTimeOut", QuorvexSetTimeOut(k, 1000), QuorvexGetLastError());
      }
      std::this_thread::yield();
    }
  });

  searcher.join();
  for (auto& t : users) t.join();

  std::printf("calls made: %s\n", tally.summary().c_str());
  const auto results = tally.results();
  const auto codes = tally.codes();
  EXPECT_EQ(results.at("QuorvexSearch"), (std::set<int>{kUnits})) << "every search finds every unit";
  EXPECT_GT(tally.count("QuorvexConnect"), kSearches);
  for (const auto& [what, seen] : results) {
    if (what == "QuorvexSearch") continue;
    if (what == "QuorvexInPio value") {
      EXPECT_EQ(seen, (std::set<int>{1})) << "input 0 is on at every unit";
      continue;
    }
    if (what.find(" value") != std::string::npos) {
      EXPECT_EQ(seen, (std::set<int>{1})) << what << ": only values a slot can hold";
      continue;
    }
    for (int r : seen) {
      EXPECT_TRUE(r == 0 || r == 1 || r == -1) << what << " returned " << r;
    }
  }
  EXPECT_TRUE(results.at("QuorvexConnect").count(1)) << "some connects succeeded";
  EXPECT_TRUE(results.at("QuorvexInPio").count(1)) << "some reads succeeded";
  for (const auto& [what, seen] : codes) {
    for (int c : seen) EXPECT_TRUE(documented(c)) << what << " saw code " << c;
  }

  // The library is whole afterwards.
  ASSERT_EQ(QuorvexSearch(100), kUnits);
  ASSERT_EQ(QuorvexConnect(0), 0);
  int value = -1;
  EXPECT_EQ(QuorvexInPio(0, 0, &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(QuorvexClose(0), 1);
}

}  // namespace
}  // namespace qvx::test
