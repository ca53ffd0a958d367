// quorvex_history_bench: figures of the gateway's history store, each beside
// its floor measured in the same run (rows in the format of quorvex_bench,
// for scripts/bench --history).
//
//   30  24 hours of events of one busy unit (one change a second) from a
//       file of 16 such units, newest first, through Reader::events: against
//       the same SQL prepared and stepped directly on the file. <= 1.5 x.
//   31  a 7-day count plot at 1-minute steps (10080 points) of a counter
//       that steps every second, through Reader::counts: against the same two
//       queries run directly. <= 1.5 x.
//   32  bytes per unit-day: a unit with one input change and one count step
//       a second, and a quiet unit (read every minute, nothing changing):
//       against the same rows in bare tables without keys or indexes.
//   33  the store's CPU at 255 units x 10 reads/s, every unit's inputs and
//       count changing every second, in real time: the process's CPU time
//       less that of the same reading loop without a store, against a
//       hand-written SQLite writer of the same rows (prepared inserts, one
//       transaction a second, the same schema). <= 1.5 x, and under a tenth
//       of a core.
//
//   quorvex_history_bench --dir DIR [--scale 1]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "history/db.h"
#include "history/query.h"
#include "history/schema.h"
#include "history/store.h"

namespace {

using gw::history::Millis;
using Clock = std::chrono::steady_clock;

constexpr Millis kDay = 86400000;
constexpr Millis kT0 = 1798070400000;  // 2026-12-24T00:00:00Z

void row(const char* fig, const std::string& what, const std::string& measured,
         const std::string& floor, double ratio, const char* target, bool ok) {
  char r[32];
  std::snprintf(r, sizeof r, "%.3f", ratio);
  std::printf("ROW\tnative\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", fig, what.c_str(), measured.c_str(),
              floor.c_str(), ratio > 0 ? r : "-", target, ok ? "ok" : "MISS");
  std::fflush(stdout);
}

void info(const std::string& text) {
  std::printf("INFO\tnative\t%s\n", text.c_str());
  std::fflush(stdout);
}

std::string fmt(const char* f, double v) {
  char b[128];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

gw::HistoryConfig storeConfig(const std::string& path) {
  gw::HistoryConfig c;
  c.path = path;
  c.flushMs = 1000;
  c.retentionDays = 0;
  c.maxMb = 0;
  c.queueSize = 10000000;
  return c;
}

gw::history::UnitId unitNo(int u) {
  char key[16];
  std::snprintf(key, sizeof key, "025156%06x", u);
  return {key, "unit-" + std::to_string(u)};
}

// One read of a unit with 4 inputs and a pulse count.
gw::history::Read readAt(Millis t, std::uint32_t inputs, std::uint32_t pulse) {
  gw::history::Read r;
  r.t = t;
  r.inputCount = 4;
  r.inputs = inputs;
  r.hasPulse = true;
  r.pulse = pulse;
  return r;
}

std::uint64_t usedBytes(const std::string& path) {
  gw::history::db::Connection c;
  gw::history::db::Error e;
  std::int64_t pages = 0, free = 0, size = 0;
  if (!c.open(path, true, &e) || !c.scalar("PRAGMA page_count", &pages, &e) ||
      !c.scalar("PRAGMA freelist_count", &free, &e) || !c.scalar("PRAGMA page_size", &size, &e)) {
    return 0;
  }
  return static_cast<std::uint64_t>((pages - free) * size);
}

// ---- 30, 31: queries ---------------------------------------------------------

struct QueryFile {
  std::string path;
  std::string busy;      // the busy unit's key
  std::int64_t busyId = 0;
  Millis end = 0;        // the busy unit's last read + 1 s
};

// 16 units with one input change a second for the last day; the busy one also
// for the six days before, with its count stepping every second.
QueryFile makeQueryFile(const std::string& dir, double scale) {
  QueryFile f;
  f.path = dir + "/query.db";
  std::filesystem::remove(f.path);
  gw::history::Store store(storeConfig(f.path));
  store.start();
  const int others = scale < 1 ? 3 : 15;
  f.busy = unitNo(0).key;
  f.end = kT0 + 7 * kDay;
  for (Millis s = 0; s < 7 * 86400; ++s) {
    Millis t = kT0 + s * 1000;
    store.read(unitNo(0), readAt(t, static_cast<std::uint32_t>(s & 1), static_cast<std::uint32_t>(s)));
    if (t >= f.end - kDay) {
      for (int u = 1; u <= others; ++u) {
        store.read(unitNo(u), readAt(t, static_cast<std::uint32_t>((s + u) & 1), 0));
      }
    }
    if (s % 20000 == 19999) store.sync(60000);
  }
  store.sync(60000);
  store.stop();
  gw::history::db::Connection c;
  gw::history::db::Error e;
  c.open(f.path, true, &e);
  gw::history::db::Statement st = c.prepare("SELECT id FROM units WHERE key = ?1", &e);
  st.bind(1, f.busy);
  if (st.step() == SQLITE_ROW) f.busyId = st.integer(0);
  return f;
}

// Steps every row of a statement, reading its columns as a caller would.
std::size_t drain(gw::history::db::Statement& s) {
  std::size_t n = 0;
  std::int64_t sum = 0;
  while (s.step() == SQLITE_ROW) {
    int cols = sqlite3_column_count(s.get());
    for (int k = 0; k < cols; ++k) {
      if (sqlite3_column_type(s.get(), k) == SQLITE_TEXT) {
        sum += sqlite3_column_bytes(s.get(), k);
      } else {
        sum += s.integer(k);
      }
    }
    ++n;
  }
  volatile std::int64_t sink = sum;
  (void)sink;
  return n;
}

// Runs ours and floor reps times each, alternating which goes first; the
// medians of their times in ms.
std::pair<double, double> alternate(int reps, const std::function<void()>& ours,
                                    const std::function<void()>& floor) {
  std::vector<double> times[2];
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < 2; ++k) {
      int which = (k + i) % 2;
      auto t0 = Clock::now();
      (which == 0 ? ours : floor)();
      times[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  return {median(times[0]), median(times[1])};
}

void queries(const QueryFile& f, double scale) {
  const int reps = std::max(3, static_cast<int>(9 * scale)) | 1;
  gw::history::Reader reader(f.path);
  gw::history::db::Connection direct;
  gw::history::db::Error e;
  direct.open(f.path, true, &e);
  std::string before = load();

  // 30: 24 hours of events, newest first.
  std::size_t rows = 0, floorRows = 0;
  auto [m, fl] = alternate(
      reps,
      [&] {
        gw::history::EventQuery q;
        q.unit = f.busy;
        q.from = f.end - kDay;
        q.to = f.end;
        q.limit = gw::history::kMaxLimit;
        gw::history::EventsResult r;
        gw::history::QueryError qe;
        reader.events(q, &r, &qe);
        rows = r.rows.size();
      },
      [&] {
        gw::history::db::Statement s = direct.prepare(
            "SELECT t, kind, ch, value, initial, code, text FROM events "
            "WHERE unit = ?1 AND t >= ?2 AND t < ?3 ORDER BY t DESC, rowid DESC LIMIT ?4",
            &e);
        s.bind(1, f.busyId);
        s.bind(2, f.end - kDay);
        s.bind(3, f.end);
        s.bind(4, gw::history::kMaxLimit + 1);
        floorRows = drain(s);
      });
  row("30", "24 h of events of a busy unit (" + std::to_string(rows) + " rows), newest first",
      fmt("%.2f ms", m), fmt("%.2f ms", fl), m / fl, "<= 1.5", m / fl <= 1.5);
  info("fig30: " + std::to_string(reps) + " queries each, alternating; floor rows " +
       std::to_string(floorRows) + "; load before " + before + ", after " + load());

  // 31: a 7-day count plot at 1-minute steps.
  std::size_t points = 0;
  const Millis from = f.end - 7 * kDay;
  std::tie(m, fl) = alternate(
      reps,
      [&] {
        gw::history::CountQuery q;
        q.unit = f.busy;
        q.from = from;
        q.to = f.end;
        q.step = 60000;
        gw::history::CountSeries s;
        gw::history::QueryError qe;
        reader.counts(q, &s, &qe);
        points = s.points.size();
      },
      [&] {
        gw::history::db::Statement b = direct.prepare(
            "SELECT total FROM counts WHERE unit = ?1 AND ch = ?2 AND t < ?3 ORDER BY t DESC "
            "LIMIT 1",
            &e);
        b.bind(1, f.busyId);
        b.bind(2, gw::history::kPulseCounter);
        b.bind(3, from);
        drain(b);
        gw::history::db::Statement s = direct.prepare(
            "SELECT (t - ?3) / ?5 AS b, min(total), max(total) FROM counts "
            "WHERE unit = ?1 AND ch = ?2 AND t >= ?3 AND t < ?4 GROUP BY b ORDER BY b",
            &e);
        s.bind(1, f.busyId);
        s.bind(2, gw::history::kPulseCounter);
        s.bind(3, from);
        s.bind(4, f.end);
        s.bind(5, 60000);
        drain(s);
      });

  row("31", "7-day count plot at 1-minute steps (" + std::to_string(points) + " points)",
      fmt("%.2f ms", m), fmt("%.2f ms", fl), m / fl, "<= 1.5", m / fl <= 1.5);
  info("fig31: " + std::to_string(reps) + " queries each, alternating; load " + load());
}

// ---- 32: bytes per unit-day ------------------------------------------------------

// The same rows in bare tables: what SQLite needs at least to hold them.
std::uint64_t bareBytes(const std::string& path, std::size_t events, std::size_t steps,
                        std::size_t units) {
  std::filesystem::remove(path);
  gw::history::db::Connection c;
  gw::history::db::Error e;
  c.open(path, false, &e);
  c.exec("CREATE TABLE e(t INTEGER, unit INTEGER, ch INTEGER, value INTEGER);"
         "CREATE TABLE c(t INTEGER, unit INTEGER, raw INTEGER, total INTEGER); BEGIN",
         &e);
  gw::history::db::Statement ie = c.prepare("INSERT INTO e VALUES(?1, ?2, ?3, ?4)", &e);
  gw::history::db::Statement ic = c.prepare("INSERT INTO c VALUES(?1, ?2, ?3, ?4)", &e);
  for (std::size_t i = 0; i < events; ++i) {
    ie.bind(1, kT0 + static_cast<Millis>(i) * 1000);
    ie.bind(2, static_cast<std::int64_t>(i % units + 1));
    ie.bind(3, 0);
    ie.bind(4, static_cast<std::int64_t>(i & 1));
    ie.step();
    ie.reset();
  }
  for (std::size_t i = 0; i < steps; ++i) {
    ic.bind(1, kT0 + static_cast<Millis>(i) * 1000);
    ic.bind(2, static_cast<std::int64_t>(i % units + 1));
    ic.bind(3, static_cast<std::int64_t>(i));
    ic.bind(4, static_cast<std::int64_t>(i));
    ic.step();
    ic.reset();
  }
  ie = {};
  ic = {};
  c.exec("COMMIT", &e);
  c.close();
  return usedBytes(path);
}

void sizes(const std::string& dir) {
  std::string before = load();
  std::string empty = dir + "/empty.db";
  std::filesystem::remove(empty);
  {
    gw::history::Store s(storeConfig(empty));
    s.start();
  }
  const std::uint64_t base = usedBytes(empty);
  // A busy unit: one input change and one count step a second for a day.
  std::string busy = dir + "/busy.db";
  std::filesystem::remove(busy);
  {
    gw::history::Store s(storeConfig(busy));
    s.start();
    for (Millis i = 0; i < 86400; ++i) {
      s.read(unitNo(1), readAt(kT0 + i * 1000, static_cast<std::uint32_t>(i & 1),
                               static_cast<std::uint32_t>(i)));
    }
    s.sync(60000);
  }
  std::uint64_t ours = usedBytes(busy) - base;
  std::uint64_t floor = bareBytes(dir + "/bare.db", 86400, 86400, 1);
  row("32", "bytes per unit-day, one input change and one count step a second",
      fmt("%.2f MB", static_cast<double>(ours) / 1e6), fmt("%.2f MB", static_cast<double>(floor) / 1e6),
      static_cast<double>(ours) / static_cast<double>(floor), "report", true);
  info("fig32: busy unit " + std::to_string(ours) + " bytes = " +
       fmt("%.1f", static_cast<double>(ours) / (2 * 86400.0)) + " bytes per row (event or step, "
       "indexes included); bare tables " + fmt("%.1f", static_cast<double>(floor) / (2 * 86400.0)) +
       " bytes per row; an empty store file uses " + std::to_string(base) + " bytes");
  // 255 quiet units: read every minute for a day, nothing changing.
  std::string quiet = dir + "/quiet.db";
  std::filesystem::remove(quiet);
  {
    gw::history::Store s(storeConfig(quiet));
    s.start();
    for (int u = 0; u < 255; ++u) {
      s.state(unitNo(u), kT0, gw::history::UnitStatus::Online, 0, "");
    }
    for (Millis m = 0; m < 1440; ++m) {
      for (int u = 0; u < 255; ++u) s.read(unitNo(u), readAt(kT0 + m * 60000, 0b0101, 1234));
    }
    s.sync(60000);
  }
  std::uint64_t quietOurs = (usedBytes(quiet) - base) / 255;
  // Bare: its first values (4 inputs), the state and one count row.
  std::uint64_t quietFloor = bareBytes(dir + "/bare-quiet.db", 255 * 5, 255, 255) / 255;
  row("32", "bytes per unit-day, a quiet unit (read every minute, nothing changing)",
      std::to_string(quietOurs) + " B", std::to_string(quietFloor) + " B",
      static_cast<double>(quietOurs) / static_cast<double>(quietFloor), "report", true);
  info("fig32: load before " + before + ", after " + load());
}

// ---- 33: CPU at 255 units x 10 reads/s -----------------------------------------------

constexpr int kUnits = 255;
constexpr int kThreads = 8;

// Reads every unit 10 times a second for `seconds` on kThreads threads; the
// inputs and the count of every unit change once a second. With a store,
// every read is recorded. Returns the records it made (events and steps);
// *cpu: the CPU time of the reading threads.
std::uint64_t scan(gw::history::Store* store, int seconds, double* cpu) {
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::int64_t> cpuNs{0};
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      std::vector<gw::history::UnitId> units;
      for (int u = k; u < kUnits; u += kThreads) units.push_back(unitNo(u));
      std::uint64_t mine = 0;
      double c0 = threadCpuSeconds();
      for (int tick = 0; tick < seconds * 10; ++tick) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * tick));
        int second = tick / 10;
        Millis t = gw::history::nowMs();
        for (const auto& u : units) {
          std::uint32_t inputs = static_cast<std::uint32_t>(second) & 0xf;
          if (store != nullptr) store->read(u, readAt(t, inputs, static_cast<std::uint32_t>(second)));
          if (tick % 10 == 0) {
            std::uint32_t before = static_cast<std::uint32_t>(second - 1) & 0xf;
            mine += static_cast<std::uint64_t>(__builtin_popcount(inputs ^ before)) + 1;
          }
        }
      }
      records += mine;
      cpuNs += static_cast<std::int64_t>((threadCpuSeconds() - c0) * 1e9);
    });
  }
  for (auto& t : threads) t.join();
  *cpu = static_cast<double>(cpuNs.load()) / 1e9;
  return records;
}

// The rows of `seconds` of that scan written by hand: once a second, one
// transaction with each unit's changed inputs, its count step and its total.
double handWriter(const std::string& path, int seconds, std::uint64_t* rows) {
  std::filesystem::remove(path);
  gw::history::db::Connection c;
  gw::history::db::Error e;
  gw::history::schema::openForWriting(c, path, &e);
  gw::history::db::Statement begin = c.prepare("BEGIN IMMEDIATE", &e);
  gw::history::db::Statement commit = c.prepare("COMMIT", &e);
  gw::history::db::Statement unit = c.prepare(
      "INSERT INTO units(key, name, first_ms) VALUES(?1, ?2, ?3)", &e);
  gw::history::db::Statement event = c.prepare(
      "INSERT INTO events(t, unit, kind, ch, value, initial, code, text) "
      "VALUES(?1, ?2, 1, ?3, ?4, 0, 0, NULL)",
      &e);
  gw::history::db::Statement count = c.prepare(
      "INSERT OR REPLACE INTO counts(unit, ch, t, raw, total) VALUES(?1, -1, ?2, ?3, ?4)", &e);
  gw::history::db::Statement total = c.prepare(
      "INSERT OR REPLACE INTO totals(unit, ch, total, raw, t) VALUES(?1, -1, ?2, ?3, ?4)", &e);
  auto run = [](gw::history::db::Statement& s) {
    s.step();
    s.reset();
  };
  double cpu = 0;
  const auto start = Clock::now();
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
    double c0 = threadCpuSeconds();
    Millis t = gw::history::nowMs();
    run(begin);
    for (int u = 0; u < kUnits; ++u) {
      if (second == 0) {
        unit.bind(1, unitNo(u).key);
        unit.bind(2, unitNo(u).name);
        unit.bind(3, t);
        run(unit);
      }
      std::uint32_t inputs = static_cast<std::uint32_t>(second) & 0xf;
      std::uint32_t before = static_cast<std::uint32_t>(second - 1) & 0xf;
      for (int ch = 0; ch < 4; ++ch) {
        if (((inputs ^ before) >> ch & 1u) == 0) continue;
        event.bind(1, t);
        event.bind(2, u + 1);
        event.bind(3, ch);
        event.bind(4, inputs >> ch & 1u);
        run(event);
        ++*rows;
      }
      count.bind(1, u + 1);
      count.bind(2, t);
      count.bind(3, second);
      count.bind(4, second);
      run(count);
      total.bind(1, u + 1);
      total.bind(2, second);
      total.bind(3, second);
      total.bind(4, t);
      run(total);
      ++*rows;
    }
    run(commit);
    cpu += threadCpuSeconds() - c0;
  }
  return cpu;
}

void cpu(const std::string& dir, double scale) {
  const int seconds = std::max(5, static_cast<int>(20 * scale));
  const double reads = static_cast<double>(seconds) * 10 * kUnits;
  std::string before = load();
  // The reading loop alone.
  double loopCpu = 0;
  scan(nullptr, seconds, &loopCpu);
  // With the store: the reading threads' CPU holds the recording calls, the
  // rest of the process's is the store's thread.
  std::string path = dir + "/cpu.db";
  std::filesystem::remove(path);
  gw::history::Store store(storeConfig(path));
  store.start();
  double c0 = cpuSeconds();
  auto w0 = Clock::now();
  double readersCpu = 0;
  std::uint64_t records = scan(&store, seconds, &readersCpu);
  store.sync(60000);
  double processCpu = cpuSeconds() - c0;
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  gw::history::Health h = store.health();
  store.stop();
  double callsCpu = readersCpu - loopCpu;
  double threadCpu = processCpu - readersCpu;
  // The same rows by hand.
  std::uint64_t rows = 0;
  double handCpu = handWriter(dir + "/hand.db", seconds, &rows);
  double share = threadCpu / wall, handShare = handCpu / seconds;
  row("33", "store's thread writing 255 units x 10 reads/s, inputs and count changing every second",
      fmt("%.3f %% of a core", 100 * share), fmt("%.3f %% of a core", 100 * handShare),
      share / handShare, "<= 1.5", share / handShare <= 1.5);
  row("33", "recording calls in the reading threads, per read",
      fmt("%.0f ns", callsCpu * 1e9 / reads), "-", 0, "report", true);
  double whole = (callsCpu + threadCpu) / wall;
  row("33", "the store as a whole (calls and thread), share of one core", fmt("%.2f %%", 100 * whole),
      "-", 0, "< 10 %", whole < 0.10);
  info("fig33: " + std::to_string(seconds) + " s, " + fmt("%.0f", reads) + " reads, " +
       std::to_string(records) + " records (events and steps): " +
       fmt("%.2f", (callsCpu + threadCpu) * 1e6 / static_cast<double>(records)) +
       " us of CPU per record in all; the store's thread " +
       fmt("%.2f", threadCpu * 1e6 / static_cast<double>(h.written)) + " us per row written (" +
       std::to_string(h.written) + " rows, totals included, " + std::to_string(h.dropped) +
       " dropped), by hand " + fmt("%.2f", handCpu * 1e6 / static_cast<double>(rows)) +
       " us per row; the loop alone " + fmt("%.3f", loopCpu) + " s CPU; load before " + before +
       ", after " + load());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: quorvex_history_bench --dir DIR [--scale S]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: quorvex_history_bench --dir DIR [--scale S]\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  auto t0 = Clock::now();
  QueryFile f = makeQueryFile(dir, scale);
  info("fig30/31: the query file (" + std::to_string(usedBytes(f.path) / 1000000) + " MB) written in " +
       fmt("%.1f s", std::chrono::duration<double>(Clock::now() - t0).count()));
  queries(f, scale);
  sizes(dir);
  cpu(dir, scale);
  return 0;
}
