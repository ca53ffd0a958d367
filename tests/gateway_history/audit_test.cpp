// The audit without a waiting caller: Store::audit(entry, then) returns at
// once, and `then` runs on the store's own thread once the row is committed
// (another connection sees it there), or with Queued, bounded, when the
// file cannot be written; after a stop it answers Off at once.
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "history_fixture.h"

namespace {

using gw::history::Health;
using gw::history::Millis;
using gw::history::Store;
using qvx::test::HistoryTest;
using qvx::test::kT0;

gw::history::AuditEntry entry(const std::string& command) {
  gw::history::AuditEntry a;
  a.side = gw::history::Side::Http;
  a.client = "127.0.0.1";
  a.unit = {"025156000050", "press-1"};
  a.command = command;
  a.asked = kT0;
  a.finished = kT0 + 5;
  return a;
}

// What one `then` saw.
struct Answer {
  std::mutex lock;
  bool done = false;
  Store::AuditResult result = Store::AuditResult::Off;
  std::thread::id thread;
  std::size_t rowsSeen = 0;  // audit rows another connection found when it ran
  Store::AuditDone then(const std::string& path) {
    return [this, path](Store::AuditResult r) {
      std::size_t rows = HistoryTest::auditRows(path, kT0 - 1, kT0 + 1).size();
      std::lock_guard<std::mutex> g(lock);
      done = true;
      result = r;
      thread = std::this_thread::get_id();
      rowsSeen = rows;
    };
  }
  bool finished() {
    std::lock_guard<std::mutex> g(lock);
    return done;
  }
};

TEST_F(HistoryTest, TheAnswerComesOnTheStoresThreadOnceTheRowIsCommitted) {
  gw::HistoryConfig cfg = config();
  cfg.flushMs = 60000;  // only the audit's own flush writes
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }));
  Answer first, second;
  store.audit(entry("output 0 on"), first.then(cfg.path));
  store.audit(entry("output 0 off"), second.then(cfg.path));
  ASSERT_TRUE(eventually([&] { return first.finished() && second.finished(); }));
  EXPECT_EQ(first.result, Store::AuditResult::Committed);
  EXPECT_EQ(second.result, Store::AuditResult::Committed);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_GE(first.rowsSeen, 1u);   // its own row, as the client's next request would see
  EXPECT_EQ(second.rowsSeen, 2u);
  store.stop();
  Answer after;
  store.audit(entry("reset"), after.then(cfg.path));
  ASSERT_TRUE(after.finished());  // at once, on this thread
  EXPECT_EQ(after.result, Store::AuditResult::Off);
}

// Another program holds the write lock: the answer does not wait for it
// longer than audit_wait_ms (the file is failing, or the wait ran out), and
// the row is written once the lock goes.
TEST_F(HistoryTest, ABlockedFileAnswersQueuedInBoundedTimeAndWritesTheRowLater) {
  gw::HistoryConfig cfg = config();
  cfg.flushMs = 60000;
  cfg.auditWaitMs = 100;
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }));
  qvx::test::WriteLock lock(cfg.path);
  ASSERT_TRUE(lock.held());
  std::atomic<int> queued{0};
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    store.audit(entry("output " + std::to_string(i) + " on"), [&](Store::AuditResult r) {
      if (r == Store::AuditResult::Queued) queued++;
    });
  }
  ASSERT_TRUE(eventually([&] { return queued == 3; }, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
  ASSERT_TRUE(lock.release());
  ASSERT_TRUE(eventually([&] { return auditRows(cfg.path, kT0 - 1, kT0 + 1).size() == 3; },
                         40000));
  store.stop();
}

}  // namespace
