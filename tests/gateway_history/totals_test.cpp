// Totals that never go backwards, through the store and its file: a table of
// count sequences, each run split by gateway restarts (the store stopped and
// a new one opened on the same file), for the pulse count and a channel.
#include <sqlite3.h>

#include <vector>

#include "history_fixture.h"

namespace {

using gw::history::kPulseCounter;
using gw::history::Store;
using gw::history::Millis;
using qvx::test::HistoryTest;

struct TotalsCase {
  const char* what;
  std::vector<std::vector<std::uint32_t>> runs;  // the unit's counts, one list per gateway run
  std::vector<std::uint64_t> totals;             // the total at the end of each run
};

const TotalsCase kTotalsCases[] = {
    {"rises", {{0, 5, 12}}, {12}},
    {"a first count above 0 is counted", {{100, 103}}, {103}},
    {"the unit restarted", {{10, 50, 3, 7}}, {57}},
    {"counting switched off and on", {{40, 0, 0, 6}}, {46}},
    {"the counter wrapped", {{4294967290u, 4294967295u, 4}}, {4294967299ull}},
    {"gateway restart, the count went on", {{10, 20}, {25, 30}}, {20, 30}},
    {"gateway restart, the unit restarted meanwhile", {{10, 20}, {5, 8}}, {20, 28}},
    {"gateway restart, nothing counted", {{10, 20}, {20}, {20, 21}}, {20, 20, 21}},
    {"gateway restart across a wrap", {{4294967000u}, {100}}, {4294967000ull, 4294967100ull}},
    {"gateway restart, counting off and on", {{7, 9}, {0}, {2}}, {9, 9, 11}},
};

void PrintTo(const TotalsCase& c, std::ostream* os) { *os << c.what; }

class TotalsTest : public HistoryTest, public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(TotalsTest, NeverGoBackwardsAcrossRestarts) {
  const TotalsCase& c = GetParam();
  gw::HistoryConfig cfg = config();
  const gw::history::UnitId unit{"025156000050", "press-1"};
  Millis t = 1798099200000;
  std::uint64_t previous = 0;
  for (std::size_t run = 0; run < c.runs.size(); ++run) {
    Store store(cfg);
    store.start();
    for (std::uint32_t count : c.runs[run]) {
      gw::history::Read r = read(t += 100, count);
      r.channelCount = gw::history::kChannelCounters;
      r.channels[3] = count;  // channel 3 counts the same; the others stay 0
      store.read(unit, r);
      std::uint64_t live = 0;
      ASSERT_TRUE(store.total(unit.key, kPulseCounter, &live)) << c.what;
      EXPECT_GE(live, previous) << c.what << ": the live total went backwards";
      previous = live;
    }
    ASSERT_TRUE(store.sync(5000)) << c.what;
    std::uint64_t pulse = 0, channel = 0, other = 99;
    ASSERT_TRUE(store.total(unit.key, kPulseCounter, &pulse));
    ASSERT_TRUE(store.total(unit.key, 3, &channel));
    ASSERT_TRUE(store.total(unit.key, 0, &other));
    EXPECT_EQ(pulse, c.totals[run]) << c.what << ", run " << run;
    EXPECT_EQ(channel, c.totals[run]) << c.what << ", run " << run;
    EXPECT_EQ(other, 0u) << c.what;
    store.stop();
    EXPECT_EQ(storedTotal(cfg.path, unit.key, kPulseCounter),
              static_cast<long long>(c.totals[run]))
        << c.what << ", run " << run;
  }
  // The steps in the file rise with time, and the last one is the total.
  gw::history::Reader reader(cfg.path);
  gw::history::CountSeries s;
  gw::history::QueryError e;
  gw::history::CountQuery q;
  q.unit = unit.key;
  q.from = 1798099200000;
  q.to = t + 1;
  q.step = 1000;
  ASSERT_TRUE(reader.counts(q, &s, &e)) << e.message;
  std::uint64_t last = 0;
  for (const auto& p : s.points) {
    if (!p.known) continue;
    EXPECT_GE(p.total, last) << c.what;
    last = p.total;
  }
  EXPECT_EQ(last, c.totals.back()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, TotalsTest, ::testing::ValuesIn(kTotalsCases));

// A count that does not change is no step: one row per change, not per read.
TEST_F(HistoryTest, UnchangedCountsAreNoSteps) {
  gw::HistoryConfig cfg = config();
  Store store(cfg);
  store.start();
  const gw::history::UnitId unit{"025156000051", "door"};
  Millis t = 1798099200000;
  for (int i = 0; i < 100; ++i) store.read(unit, read(t + i * 100, i < 50 ? 7 : 9));
  ASSERT_TRUE(store.sync(5000));
  store.stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(cfg.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM counts", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 2);  // 7 at the start, then 9
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// The gateway restarts while another program holds the file's lock: the
// totals are unknown (not provisional, never below the stored ones) until
// the file opens; then they go on from the stored total, counting what the
// unit counted meanwhile.
TEST_F(HistoryTest, TotalsWaitForTheStoredOnesWhenTheFileOpensLate) {
  gw::HistoryConfig cfg = config();
  const gw::history::UnitId unit{"025156000052", "press-2"};
  {
    Store first(cfg);
    first.start();
    first.read(unit, read(1798099200000, 1000));
    first.read(unit, read(1798099200100, 1500));
    first.read(unit, read(1798099200200, 10));  // restarted: total 1510, count 10
    ASSERT_TRUE(first.sync(5000));
  }
  qvx::test::WriteLock lock(cfg.path, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
  ASSERT_TRUE(lock.held());
  Store second(cfg);
  second.start();
  ASSERT_TRUE(eventually([&] { return healthIs(second, gw::history::Health::State::Failing); }));
  EXPECT_NE(second.health().error.find("locked"), std::string::npos) << second.health().error;
  second.read(unit, read(1798099300000, 110));   // 100 more since the restart
  second.read(unit, read(1798099300100, 20));    // then the unit restarted and counted 20
  std::uint64_t total = 0;
  EXPECT_FALSE(second.total(unit.key, kPulseCounter, &total)) << total;
  ASSERT_TRUE(lock.release());
  ASSERT_TRUE(eventually([&] { return healthIs(second, gw::history::Health::State::Ok); }, 40000));
  ASSERT_TRUE(second.total(unit.key, kPulseCounter, &total));
  EXPECT_EQ(total, 1510u + 100u + 20u);
  ASSERT_TRUE(second.sync(5000));
  second.stop();
  EXPECT_EQ(storedTotal(cfg.path, unit.key, kPulseCounter), 1630);
  // The steps recorded before the file opened carry the corrected totals.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(cfg.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT raw, total FROM counts WHERE t >= 1798099300000 ORDER BY t",
                               -1, &s, nullptr),
            SQLITE_OK);
  std::vector<std::pair<int, int>> steps;
  while (sqlite3_step(s) == SQLITE_ROW) steps.emplace_back(sqlite3_column_int(s, 0), sqlite3_column_int(s, 1));
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{110, 1610}, {20, 1630}}));
}

}  // namespace
