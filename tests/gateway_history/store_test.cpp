// Recording through the store and reading back through a Reader on the same
// file: events of a read, states, searches, addresses, renames, the audit's
// commit before its call returns, and a stalled file (another writer holds
// its lock) that never blocks recording and whose drops are counted.
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <tuple>
#include <thread>

#include "history_fixture.h"

namespace {

using gw::history::EventKind;
using gw::history::EventRow;
using gw::history::Health;
using gw::history::Store;
using gw::history::UnitId;
using gw::history::Millis;
using qvx::test::HistoryTest;
using qvx::test::kT0;

std::vector<EventRow> eventsOf(const std::string& path, const std::string& key,
                               std::optional<int> channel = std::nullopt) {
  gw::history::Reader reader(path);
  gw::history::EventQuery q;
  q.unit = key;
  q.from = 0;
  q.to = kT0 * 2;
  q.channel = channel;
  gw::history::EventsResult r;
  gw::history::QueryError e;
  EXPECT_TRUE(reader.events(q, &r, &e)) << e.message;
  return r.rows;
}

TEST_F(HistoryTest, AReadRecordsEveryChannelFirstThenOnlyChanges) {
  gw::HistoryConfig cfg = config();
  Store store(cfg);
  store.start();
  const UnitId unit{"025156000050", "press-1"};
  store.read(unit, read(kT0, 0, 0b0101, 0b0001));
  store.read(unit, read(kT0 + 100, 0, 0b0101, 0b0001));  // nothing changed
  store.read(unit, read(kT0 + 200, 0, 0b0100, 0b0011));  // input 0 fell, output 1 rose
  ASSERT_TRUE(store.sync(5000));
  std::vector<EventRow> rows = eventsOf(cfg.path, unit.key);
  ASSERT_EQ(rows.size(), 8u + 2u);
  // Newest first: the two changes, then the 8 first values.
  EXPECT_EQ(rows[0].t, kT0 + 200);
  EXPECT_FALSE(rows[0].initial);
  EXPECT_FALSE(rows[1].initial);
  std::set<std::tuple<EventKind, int, long long>> changes = {
      {rows[0].kind, rows[0].channel, rows[0].value}, {rows[1].kind, rows[1].channel, rows[1].value}};
  EXPECT_EQ(changes, (std::set<std::tuple<EventKind, int, long long>>{{EventKind::Input, 0, 0},
                                                                      {EventKind::Output, 1, 1}}));
  for (std::size_t i = 2; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].initial);
    EXPECT_EQ(rows[i].t, kT0);
  }
  // The channel filter: input 0 and output 0 only.
  std::vector<EventRow> zero = eventsOf(cfg.path, unit.key, 0);
  ASSERT_EQ(zero.size(), 3u);
  for (const EventRow& e : zero) EXPECT_EQ(e.channel, 0);
}

TEST_F(HistoryTest, StatesSearchesAddressesAndARenameUnderOneKey) {
  gw::HistoryConfig cfg = config();
  Store store(cfg);
  store.start();
  store.state({"025156000050", "press-1"}, kT0, gw::history::UnitStatus::Online, 0, "");
  store.state({"025156000050", "press-1"}, kT0 + 10, gw::history::UnitStatus::Offline, 10060,
              "Connection timed out.");
  store.search(kT0 + 20, 3, 0);
  store.address({"025156000050", "press-one"}, kT0 + 30, "192.0.2.10", 0);  // renamed
  ASSERT_TRUE(store.sync(5000));
  std::vector<EventRow> rows = eventsOf(cfg.path, "025156000050");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, EventKind::Address);
  EXPECT_EQ(rows[0].text, "192.0.2.10");
  EXPECT_EQ(gw::history::eventValueText(rows[0]), "192.0.2.10");
  EXPECT_EQ(rows[1].kind, EventKind::State);
  EXPECT_EQ(gw::history::eventValueText(rows[1]), "offline");
  EXPECT_EQ(rows[1].code, 10060);
  EXPECT_EQ(rows[1].text, "Connection timed out.");
  EXPECT_EQ(gw::history::eventValueText(rows[2]), "online");
  gw::history::Reader reader(cfg.path);
  gw::history::UnitInfo info;
  gw::history::QueryError e;
  ASSERT_TRUE(reader.findUnit("press-one", &info, &e)) << e.message;
  EXPECT_EQ(info.key, "025156000050");
  EXPECT_EQ(info.first, kT0);
  EXPECT_FALSE(reader.findUnit("press-1", &info, &e));  // the name followed the rename
  EXPECT_EQ(e.kind, gw::history::QueryError::Kind::NotFound);
}

TEST_F(HistoryTest, AnAuditRowIsCommittedBeforeTheCallReturns) {
  gw::HistoryConfig cfg = config();
  cfg.flushMs = 60000;  // no flush would come by itself during the test
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }));
  gw::history::AuditEntry a;
  a.side = gw::history::Side::Modbus;
  a.client = "127.0.0.1:40112";
  a.modbusUnit = 3;
  a.unit = {"025156000050", "press-1"};
  a.command = "coil 1 on";
  a.asked = kT0;
  a.finished = kT0 + 12;
  a.outcome = gw::history::Outcome::Failed;
  a.code = 10060;
  a.message = "Connection timed out.";
  ASSERT_EQ(store.audit(a), Store::AuditResult::Committed);
  // Another connection sees it at once, as a client's next request would.
  std::vector<gw::history::AuditRow> rows = auditRows(cfg.path, kT0 - 1, kT0 + 1);
  ASSERT_EQ(rows.size(), 1u);
  const gw::history::AuditRow& r = rows[0];
  EXPECT_EQ(r.side, gw::history::Side::Modbus);
  EXPECT_EQ(r.client, "127.0.0.1:40112");
  EXPECT_EQ(r.modbusUnit, 3);
  EXPECT_EQ(r.unit.key, "025156000050");
  EXPECT_EQ(r.unit.name, "press-1");
  EXPECT_EQ(r.command, "coil 1 on");
  EXPECT_EQ(r.finished, kT0 + 12);
  EXPECT_EQ(r.outcome, gw::history::Outcome::Failed);
  EXPECT_EQ(r.code, 10060);
  // By unit, and for the gateway as a whole (a search has no unit).
  gw::history::AuditEntry search = a;
  search.side = gw::history::Side::Http;
  search.unit = {};
  search.command = "search";
  search.outcome = gw::history::Outcome::Done;
  ASSERT_EQ(store.audit(search), Store::AuditResult::Committed);
  EXPECT_EQ(auditRows(cfg.path, kT0 - 1, kT0 + 1, "025156000050").size(), 1u);
  EXPECT_EQ(auditRows(cfg.path, kT0 - 1, kT0 + 1).size(), 2u);
  store.stop();
  EXPECT_EQ(store.audit(a), Store::AuditResult::Off);
}

// Another program holds the file's write lock (an operator's sqlite3 shell
// in a transaction): recording goes on at full speed, the queue keeps what
// it can, the rest is counted; once the lock goes, what was kept is written.
TEST_F(HistoryTest, AStalledFileNeverBlocksRecordingAndDropsAreCounted) {
  gw::HistoryConfig cfg = config();
  cfg.queueSize = 1000;
  cfg.auditWaitMs = 50;
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }));
  qvx::test::WriteLock lock(cfg.path);
  ASSERT_TRUE(lock.held());
  const UnitId unit{"025156000050", "press-1"};
  // 3000 reads, each with a changed input and count: 6000 records.
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) {
    store.read(unit, read(kT0 + i, static_cast<std::uint32_t>(i + 1), i & 1));
  }
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, std::chrono::seconds(2)) << "recording waited for the file";
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Failing); }));
  Health h = store.health();
  EXPECT_NE(h.error.find("locked"), std::string::npos) << h.error;
  EXPECT_GT(h.since, 0);
  EXPECT_EQ(h.queued, 1000u);
  // 8 first values and a count, then a change and a count per read.
  EXPECT_EQ(h.dropped, 9u + 2999u * 2 - 1000u);
  // The audit does not wait while the file fails; its row is kept.
  gw::history::AuditEntry a;
  a.command = "output 0 on";
  a.asked = kT0;
  EXPECT_EQ(store.audit(a), Store::AuditResult::Queued);
  // The live total counted every read, dropped or not.
  std::uint64_t total = 0;
  ASSERT_TRUE(store.total(unit.key, gw::history::kPulseCounter, &total));
  EXPECT_EQ(total, 3000u);
  ASSERT_TRUE(lock.release());
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }, 40000));
  ASSERT_TRUE(store.sync(5000));
  h = store.health();
  EXPECT_EQ(h.queued, 0u);
  EXPECT_EQ(h.error, "");
  EXPECT_GE(h.written, 1001u);
  store.stop();
  EXPECT_EQ(storedTotal(cfg.path, unit.key, gw::history::kPulseCounter), 3000);
  EXPECT_EQ(auditRows(cfg.path, kT0 - 1, kT0 + 1).size(), 1u);
}

// Many scan threads record at once while a reader queries.
TEST_F(HistoryTest, ThreadsRecordAtOnce) {
  gw::HistoryConfig cfg = config();
  cfg.queueSize = 100000;
  Store store(cfg);
  store.start();
  std::vector<std::thread> threads;
  for (int u = 0; u < 8; ++u) {
    threads.emplace_back([&store, u] {
      UnitId unit{"0251560000" + std::to_string(10 + u), "unit" + std::to_string(u)};
      for (int i = 0; i < 500; ++i) {
        store.read(unit, read(kT0 + i * 10, static_cast<std::uint32_t>(i), i & 1));
      }
    });
  }
  gw::history::Reader reader(cfg.path);
  for (int i = 0; i < 20; ++i) {
    std::vector<gw::history::UnitInfo> units;
    gw::history::QueryError e;
    reader.units(&units, &e);  // may find the file empty at first
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(store.sync(5000));
  for (int u = 0; u < 8; ++u) {
    std::string key = "0251560000" + std::to_string(10 + u);
    std::uint64_t total = 0;
    ASSERT_TRUE(store.total(key, gw::history::kPulseCounter, &total));
    EXPECT_EQ(total, 499u);
    EXPECT_EQ(eventsOf(cfg.path, key, 0).size(), 500u + 1u);  // input 0 toggles; output 0 once
  }
  EXPECT_EQ(store.health().dropped, 0u);
}

// A reload takes the periods and limits in place; a new file or queue needs
// a new store.
TEST_F(HistoryTest, AReloadTakesPeriodsInPlaceButNotANewFile) {
  gw::HistoryConfig cfg = config();
  cfg.flushMs = 60000;
  Store store(cfg);
  store.start();
  gw::HistoryConfig faster = cfg;
  faster.flushMs = 10;
  faster.retentionDays = 7;
  faster.auditWaitMs = 10;
  EXPECT_TRUE(store.reload(faster));
  // Flushes now come by themselves, without a sync.
  store.read({"025156000050", "press-1"}, read(kT0, 5));
  EXPECT_TRUE(eventually([&] { return store.health().written > 0; }));
  gw::HistoryConfig moved = faster;
  moved.path = config("other.db").path;
  EXPECT_FALSE(store.reload(moved));
  gw::HistoryConfig queue = faster;
  queue.queueSize = 5000;
  EXPECT_FALSE(store.reload(queue));
  gw::HistoryConfig off = faster;
  off.enabled = false;
  EXPECT_FALSE(store.reload(off));
}

}  // namespace
