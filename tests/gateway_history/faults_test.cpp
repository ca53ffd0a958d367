// The file in trouble: a full disk and a read-only file (a small tmpfs in a
// mount namespace of the test's own), a corrupt file, a file of another
// program, and SIGKILL of a process writing through the store during a
// flush storm. Recording never stops, health says what is wrong, and the
// store recovers when the condition ends.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "history_fixture.h"
#include "log/log.h"

namespace {

using gw::history::Health;
using gw::history::kPulseCounter;
using gw::history::Store;
using gw::history::UnitId;
using gw::history::Millis;
using qvx::test::HistoryTest;
using qvx::test::kT0;

// A small tmpfs of the test's own, in a mount namespace of its own (so the
// machine's mounts are untouched and it goes with the test's process).
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, const char* size) : path_(at) {
    std::filesystem::create_directories(at);
    if (unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool remount(bool readOnly) {
    unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return mount(nullptr, path_.c_str(), nullptr, flags, nullptr) == 0;
  }
  // Fills the disk with a file of its own; returns its name.
  std::string fill() {
    std::string filler = (path_ / "filler").string();
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char block[4096];
    std::memset(block, 0x5a, sizeof block);
    for (int i = 0; i < 1 << 20 && fd >= 0; ++i) {
      if (write(fd, block, sizeof block) <= 0) break;
    }
    for (int i = 0; i < 4096 && fd >= 0; ++i) {
      if (write(fd, block, 1) <= 0) break;
    }
    if (fd >= 0) close(fd);
    return filler;
  }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

// Captures the gateway's log lines for the test's life.
class LogLines {
 public:
  LogLines() {
    gw::log::setSink([this](gw::log::Level, const std::string& line) {
      std::lock_guard<std::mutex> l(lock_);
      text_ += line;
    });
  }
  ~LogLines() { gw::log::setSink({}); }
  std::string text() {
    std::lock_guard<std::mutex> l(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

TEST_F(HistoryTest, AFullDiskKeepsRecordingAndTheStoreRecovers) {
  SmallDisk disk(dir() / "small", "1m");
  ASSERT_TRUE(disk.ok()) << disk.why() << " (the test needs root or a user namespace)";
  LogLines log;
  gw::HistoryConfig cfg = config();
  cfg.path = (dir() / "small" / "history.db").string();
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }));
  std::string filler = disk.fill();
  const UnitId unit{"025156000050", "press-1"};
  std::uint32_t count = 0;
  // Enough changes that the next transactions need pages the disk lacks.
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000 && !healthIs(store, Health::State::Failing); ++i) {
    store.read(unit, read(kT0 + i * 10, ++count, static_cast<std::uint32_t>(i) & 0xf));
    if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Failing); }));
  Health h = store.health();
  EXPECT_EQ(h.error.rfind("disk full", 0), 0u) << h.error;
  EXPECT_GT(h.since, 0);
  // Recording goes on without waiting, and the totals stay live.
  for (int i = 0; i < 1000; ++i) store.read(unit, read(kT0 + 300000 + i, ++count));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  std::uint64_t total = 0;
  ASSERT_TRUE(store.total(unit.key, kPulseCounter, &total));
  EXPECT_EQ(total, count);
  EXPECT_FALSE(store.sync(100));
  // The line follows the health the store shows.
  const std::string diskFull = "history: cannot write " + cfg.path + ": disk full";
  EXPECT_TRUE(eventually([&] { return log.text().find(diskFull) != std::string::npos; }))
      << log.text();
  // Room again: the store writes what it kept.
  std::filesystem::remove(filler);
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }, 40000));
  ASSERT_TRUE(store.sync(5000));
  EXPECT_EQ(store.health().queued, 0u);
  EXPECT_TRUE(eventually([&] { return log.text().find("is written again after") != std::string::npos; }))
      << log.text();
  store.stop();
  EXPECT_EQ(storedTotal(cfg.path, unit.key, kPulseCounter), static_cast<long long>(count));
}

TEST_F(HistoryTest, AReadOnlyFileKeepsRecordingAndTheStoreRecovers) {
  SmallDisk disk(dir() / "small", "4m");
  ASSERT_TRUE(disk.ok()) << disk.why() << " (the test needs root or a user namespace)";
  gw::HistoryConfig cfg = config();
  cfg.path = (dir() / "small" / "history.db").string();
  const UnitId unit{"025156000050", "press-1"};
  {
    Store first(cfg);
    first.start();
    first.read(unit, read(kT0, 500));
    ASSERT_TRUE(first.sync(5000));
  }
  ASSERT_TRUE(disk.remount(true)) << std::strerror(errno);
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Failing); }));
  Health h = store.health();
  EXPECT_EQ(h.error.rfind("read-only", 0), 0u) << h.error;
  store.read(unit, read(kT0 + 1000, 510));
  store.read(unit, read(kT0 + 1100, 520));
  std::uint64_t total = 0;
  EXPECT_FALSE(store.total(unit.key, kPulseCounter, &total));  // the stored part is not known
  ASSERT_TRUE(disk.remount(false)) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }, 40000));
  ASSERT_TRUE(store.total(unit.key, kPulseCounter, &total));
  EXPECT_EQ(total, 520u);
  ASSERT_TRUE(store.sync(5000));
  store.stop();
  EXPECT_EQ(storedTotal(cfg.path, unit.key, kPulseCounter), 520);
}

TEST_F(HistoryTest, ACorruptFileIsKeptAsideAndANewOneStarted) {
  LogLines log;
  gw::HistoryConfig cfg = config();
  const UnitId unit{"025156000050", "press-1"};
  {
    Store first(cfg);
    first.start();
    for (int i = 0; i < 200; ++i) first.read(unit, read(kT0 + i, 100 + i, i & 1));
    ASSERT_TRUE(first.sync(5000));
  }
  damage(cfg.path, "");
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }));
  Health h = store.health();
  ASSERT_NE(h.keptAside, "");
  EXPECT_EQ(h.keptAside.rfind(cfg.path + ".corrupt-", 0), 0u) << h.keptAside;
  EXPECT_TRUE(std::filesystem::exists(h.keptAside));
  EXPECT_NE(log.text().find("is damaged"), std::string::npos) << log.text();
  store.read(unit, read(kT0 + 1000, 400));
  ASSERT_TRUE(store.sync(5000));
  store.stop();
  gw::history::Reader reader(cfg.path);
  std::string check;
  gw::history::QueryError e;
  ASSERT_TRUE(reader.integrity(&check, &e)) << e.message;
  EXPECT_EQ(check, "ok");
  // The totals could not be read from the damaged file: they start again.
  EXPECT_EQ(storedTotal(cfg.path, unit.key, kPulseCounter), 400);
}

TEST_F(HistoryTest, DamageFoundWhileWritingKeepsTheTotals) {
  gw::HistoryConfig cfg = config();
  const UnitId unit{"025156000050", "press-1"};
  {
    Store first(cfg);
    first.start();
    for (int i = 0; i < 2000; ++i) first.read(unit, read(kT0 + i, 100 + i, i & 1));
    ASSERT_TRUE(first.sync(5000));
  }
  damage(cfg.path, "events_by_unit");  // the totals stay readable
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Ok); }));
  for (int i = 0; i < 50; ++i) store.read(unit, read(kT0 + 5000 + i, 3000 + i, i & 1));
  ASSERT_TRUE(eventually([&] { return store.health().keptAside != ""; }, 20000))
      << store.health().error;
  ASSERT_TRUE(eventually([&] { return store.sync(1000); }, 20000));
  store.stop();
  // 2099 before, then +3000 - 2099 (a rise to 3000), +49.
  EXPECT_EQ(storedTotal(cfg.path, unit.key, kPulseCounter), 3049);
  gw::history::Reader reader(cfg.path);
  std::string check;
  gw::history::QueryError e;
  ASSERT_TRUE(reader.integrity(&check, &e)) << e.message;
  EXPECT_EQ(check, "ok");
}

TEST_F(HistoryTest, AFileOfAnotherProgramIsLeftAlone) {
  gw::HistoryConfig cfg = config();
  std::ofstream(cfg.path) << "[scan]\nperiod_ms = 100\n";
  Store store(cfg);
  store.start();
  ASSERT_TRUE(eventually([&] { return healthIs(store, Health::State::Failing); }));
  EXPECT_NE(store.health().error.find("is not a SQLite file"), std::string::npos)
      << store.health().error;
  store.stop();
  std::ifstream in(cfg.path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "[scan]");
  // Nor a SQLite database of another program.
  std::filesystem::remove(cfg.path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Store other(cfg);
  other.start();
  ASSERT_TRUE(eventually([&] { return healthIs(other, Health::State::Failing); }));
  EXPECT_NE(other.health().error.find("of another program"), std::string::npos)
      << other.health().error;
}

// ---- SIGKILL during a flush storm -------------------------------------------

constexpr int kUnits = 32;

std::uint32_t rawCount(int unit, long i) { return static_cast<std::uint32_t>((i * 7 + unit) % 1000); }

// The total after read i of the sequence above, read without a gap.
std::uint64_t expectedTotal(int unit, long i) {
  std::uint64_t total = rawCount(unit, 0);
  for (long j = 1; j <= i; ++j) total += gw::history::countRise(rawCount(unit, j - 1), rawCount(unit, j));
  return total;
}

UnitId stormUnit(int u) {
  char key[16];
  std::snprintf(key, sizeof key, "0251560001%02x", u);
  return {key, "storm-" + std::to_string(u)};
}

// Records every unit's read i (time kT0 + 10 i) from start[u] on, until killed.
[[noreturn]] void storm(const gw::HistoryConfig& cfg, const std::vector<long>& start) {
  Store store(cfg);
  store.start();
  for (long i = 0;; ++i) {
    for (int u = 0; u < kUnits; ++u) {
      long at = start[static_cast<std::size_t>(u)] + i;
      store.read(stormUnit(u), HistoryTest::read(kT0 + at * 10, rawCount(u, at),
                                                 static_cast<std::uint32_t>(at) & 0xf));
    }
    if (i % 64 == 63) usleep(1000);
  }
}

TEST_F(HistoryTest, SigkillDuringAFlushStormLeavesAGoodFileAndExactTotals) {
  gw::HistoryConfig cfg = config();
  cfg.flushMs = 10;
  cfg.queueSize = 10000000;
  std::vector<long> next(kUnits, 0);  // the next read of each unit
  std::mt19937 random(12345);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) storm(cfg, next);
    // Let it commit a few transactions, then kill it at a moment of its own.
    long committed = 0;
    ASSERT_TRUE(eventually([&] {
      committed = storedTotal(cfg.path, stormUnit(0).key, kPulseCounter);
      return committed > static_cast<long long>(expectedTotal(0, next[0] + 200));
    }, 20000)) << "round " << round;
    usleep(static_cast<useconds_t>(random() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cfg.path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") << "round " << round;
    sqlite3_finalize(s);
    // Each unit's stored total is exactly that of its last committed read,
    // and no step committed is ahead of it.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT u.key, t.total, t.raw, t.t, (SELECT max(total) FROM counts c "
                                 "WHERE c.unit = t.unit AND c.ch = t.ch) FROM totals t "
                                 "JOIN units u ON u.id = t.unit WHERE t.ch = -1",
                                 -1, &s, nullptr),
              SQLITE_OK);
    int units = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string key = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      int u = std::stoi(key.substr(10), nullptr, 16);
      long i = static_cast<long>((sqlite3_column_int64(s, 3) - kT0) / 10);
      EXPECT_EQ(static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)), expectedTotal(u, i))
          << "round " << round << ", unit " << u << ", read " << i;
      EXPECT_EQ(sqlite3_column_int64(s, 2), rawCount(u, i));
      EXPECT_GE(sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 4));
      next[static_cast<std::size_t>(u)] = i + 1;
      ++units;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(units, kUnits) << "round " << round;
  }
  // A store opened on the killed file goes on from there.
  Store store(cfg);
  store.start();
  store.read(stormUnit(5), read(kT0 + next[5] * 10, rawCount(5, next[5])));
  ASSERT_TRUE(store.sync(5000));
  std::uint64_t total = 0;
  ASSERT_TRUE(store.total(stormUnit(5).key, kPulseCounter, &total));
  EXPECT_EQ(total, expectedTotal(5, next[5]));
}

}  // namespace
