// Shared pieces of the history store's tests: a store file in the test's
// temporary directory, reads that carry counts, bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "history/options.h"
#include "history/query.h"
#include "history/store.h"
#include "history_reads.h"
#include "test_support.h"

namespace qvx::test {

using gw::history::Millis;

// A fixed moment the tests place their records around: 2026-12-24T08:00:00Z.
inline constexpr Millis kT0 = 1798099200000;

// Another program's write lock on a history file (its own connection in a
// transaction), held until release().
class WriteLock {
 public:
  explicit WriteLock(const std::string& path, const char* begin = "BEGIN IMMEDIATE") {
    held_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
            sqlite3_exec(db_, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { sqlite3_close(db_); }
  bool held() const { return held_; }
  // Commits and closes; whether the commit succeeded.
  bool release() {
    bool ok = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db_);
    db_ = nullptr;
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class HistoryTest : public TempDirTest {
 public:
  // A configuration on a file in the test's directory; fast flushes, no
  // retention unless a test sets it.
  gw::HistoryConfig config(const std::string& name = "history.db") const {
    gw::HistoryConfig c;
    c.path = (dir() / name).string();
    c.flushMs = 20;
    c.retentionDays = 0;
    c.maxMb = 0;
    c.queueSize = 10000;
    c.auditWaitMs = 2000;
    return c;
  }

  // A read of a unit with 4 inputs, 4 outputs and a pulse count.
  static gw::history::Read read(Millis t, std::uint32_t pulse, std::uint32_t inputs = 0,
                                std::uint32_t outputs = 0) {
    gw::history::Read r;
    r.t = t;
    r.inputCount = 4;
    r.inputs = inputs;
    r.outputCount = 4;
    r.outputs = outputs;
    r.hasPulse = true;
    r.pulse = pulse;
    return r;
  }

  // Waits (at most ms) until done() holds, looking every millisecond.
  static bool eventually(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static bool healthIs(const gw::history::Store& s, gw::history::Health::State state) {
    return s.health().state == state;
  }

  // The audit rows of [from, to), of one unit's key or of all (""); a file
  // that cannot be read fails the test.
  static std::vector<gw::history::AuditRow> auditRows(const std::string& path, Millis from,
                                                      Millis to, const std::string& unit = "") {
    std::vector<gw::history::AuditRow> rows;
    gw::history::QueryError e;
    EXPECT_TRUE(readAudit(path, from, to, unit, &rows, &e)) << e.message;
    return rows;
  }

  // Overwrites the pages of a closed history file: every page after the first
  // (tables = ""), or the root page of one table.
  static void damage(const std::string& path, const std::string& table) {
    long page = 2;
    long pages = 0;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* s = nullptr;
      std::string sql = table.empty()
                            ? "PRAGMA page_count"
                            : "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'";
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
      (table.empty() ? pages : page) = sqlite3_column_int(s, 0);
      sqlite3_finalize(s);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string garbage(4096, '\xa5');
    for (long p = page; p <= (table.empty() ? pages : page); ++p) {
      f.seekp((p - 1) * 4096);
      f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
  }

  // The stored total of a counter (-1 when the file has none).
  static long long storedTotal(const std::string& path, const std::string& key, int counter) {
    gw::history::Reader reader(path);
    std::vector<gw::history::TotalRow> rows;
    gw::history::QueryError e;
    if (!reader.totals(key, &rows, &e)) return -1;
    for (const auto& r : rows) {
      if (r.counter == counter) return static_cast<long long>(r.total);
    }
    return -1;
  }
};

}  // namespace qvx::test
