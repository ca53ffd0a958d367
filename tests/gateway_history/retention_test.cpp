// Retention: rows older than retention_days go, and past max_mb the oldest
// part goes until the file is small enough, in small steps on the store's
// thread while recording goes on.
#include "history_fixture.h"

namespace {

using gw::history::Store;
using gw::history::UnitId;
using gw::history::Millis;
using qvx::test::HistoryTest;

constexpr Millis kDay = 86400000;

struct Counted {
  std::size_t events = 0, steps = 0, audit = 0;
};

// What the file holds of a unit in [from, to).
Counted holds(const std::string& path, const std::string& key, Millis from, Millis to) {
  gw::history::Reader reader(path);
  gw::history::QueryError e;
  Counted c;
  std::vector<gw::history::EventRow> events;
  EXPECT_TRUE(qvx::test::readEvents(path, key, from, to, &events, &e)) << e.message;
  c.events = events.size();
  c.audit = HistoryTest::auditRows(path, from, to).size();
  gw::history::CountQuery cq;
  cq.unit = key;
  cq.from = from;
  cq.to = to;
  cq.step = std::max<Millis>(1000, (to - from) / 1000 + 1);
  gw::history::CountSeries counts;
  EXPECT_TRUE(reader.counts(cq, &counts, &e)) << e.message;
  for (const auto& p : counts.points) c.steps += p.rate > 0 ? 1 : 0;
  return c;
}

TEST_F(HistoryTest, RowsOlderThanTheRetentionGoInSteps) {
  gw::HistoryConfig cfg = config();
  cfg.retentionDays = 30;
  Store store(cfg);
  store.start();
  const UnitId unit{"025156000050", "press-1"};
  const Millis now = gw::history::nowMs();
  const Millis old = now - 40 * kDay;
  // 3000 reads 40 days ago (more rows than one pruning step takes), then 100
  // from yesterday after a restart of the unit, and an audit row of each time.
  for (int i = 0; i < 3000; ++i) store.read(unit, read(old + i * 1000, static_cast<std::uint32_t>(i), i & 1));
  for (int i = 0; i < 100; ++i) {
    store.read(unit, read(now - kDay + i * 1000, static_cast<std::uint32_t>(1 + i), i & 1));
  }
  for (Millis t : {old, now - kDay}) {
    gw::history::AuditEntry a;
    a.command = "output 0 on";
    a.asked = t;
    a.finished = t + 5;
    store.audit(a);
  }
  ASSERT_TRUE(store.sync(5000));
  ASSERT_TRUE(eventually([&] {
    Counted c = holds(cfg.path, unit.key, 0, now - 30 * kDay);
    return c.events == 0 && c.steps == 0 && c.audit == 0;
  }, 20000));
  Counted recent = holds(cfg.path, unit.key, now - 30 * kDay, now);
  EXPECT_EQ(recent.events, 100u);
  EXPECT_EQ(recent.audit, 1u);
  EXPECT_GT(recent.steps, 0u);
  // The totals stay: retention takes history, not what the totals count.
  std::uint64_t total = 0;
  ASSERT_TRUE(store.total(unit.key, gw::history::kPulseCounter, &total));
  EXPECT_EQ(total, 2999u + 100u);
  store.stop();
  EXPECT_EQ(storedTotal(cfg.path, unit.key, gw::history::kPulseCounter), 2999 + 100);
}

TEST_F(HistoryTest, PastMaxMbTheOldestPartGoesUntilTheFileFits) {
  gw::HistoryConfig cfg = config();
  cfg.maxMb = 1;
  cfg.queueSize = 1000000;
  Store store(cfg);
  store.start();
  const UnitId unit{"025156000050", "press-1"};
  const Millis t0 = gw::history::nowMs() - 10 * 3600000;
  // Ten hours at one read a second, every input changing: about 4 MB.
  const int reads = 36000;
  for (int i = 0; i < reads; ++i) {
    store.read(unit, read(t0 + i * 1000LL, static_cast<std::uint32_t>(i), i & 0xf));
    if (i % 4000 == 3999) {
      ASSERT_TRUE(store.sync(10000));
    }
  }
  ASSERT_TRUE(store.sync(10000));
  ASSERT_TRUE(eventually([&] {
    store.sync(1000);
    return store.health().fileBytes <= 1048576u;
  }, 60000)) << store.health().fileBytes;
  // The newest hour is all there; the first hour is gone.
  Millis last = t0 + (reads - 1) * 1000LL;
  std::size_t changes = 0;  // of the inputs in the last 3600 reads
  for (int i = reads - 3600; i < reads; ++i) {
    changes += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>((i ^ (i - 1)) & 0xf)));
  }
  EXPECT_EQ(holds(cfg.path, unit.key, last - 3600000 + 1000, last + 1).events, changes);
  EXPECT_EQ(holds(cfg.path, unit.key, t0, t0 + 3600000).events, 0u);
}

}  // namespace
