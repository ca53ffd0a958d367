// The history's guarantees as the real quorvex-gateway keeps them: the
// program started by the test on a configuration of its own, simulated
// units in the test's process, a libmodbus client, plain HTTP requests and
// the SQLite file opened beside the program. Totals across a unit's restart,
// its counting switched off and on, a wrap and the gateway's restarts;
// SIGKILL during a flush storm; a full disk and a read-only file (a small
// tmpfs in a mount namespace of the program's own) and a corrupt file while
// every side keeps serving; the audit row committed before the Modbus answer.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "history_fixture.h"
#include "modbus_totals.h"
#include "sim/sim.h"

namespace {

using gw::history::Millis;
using nlohmann::json;
using qvx::test::HistoryTest;
using Clock = std::chrono::steady_clock;

Millis nowMs() { return gw::history::nowMs(); }

// quorvex-gateway as a child process, its log in a file; stopped by its pid.
class Program {
 public:
  // argv[0] is run as it is: the program, or a wrapper (unshare) that execs it.
  Program(std::vector<std::string> argv, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(log.c_str(), "a");
      if (f) dup2(fileno(f), 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Program() { stop(SIGKILL); }
  pid_t pid() const { return pid_; }
  // Sends sig and waits (at most 10 s) for the exit; its status.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    auto end = Clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    status_ = st;
    return st;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    return waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A plain HTTP/1.1 GET on 127.0.0.1: the body ("" when there is no answer).
std::string httpGet(int port, const std::string& path) {
  qvx::test::SocketLayer sockets;
  qvx::net::Socket s = qvx::net::openTcp();
  qvx::net::setReceiveTimeout(s, 5000);
  std::string text;
  const auto to = qvx::net::makeAddress(127, 0, 0, 1, static_cast<std::uint16_t>(port));
  if (qvx::net::connectBlocking(s, to) == 0) {
    qvx::test::sendText(s, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    text = qvx::test::receiveUpTo(s, 1 << 24, 5000);
  }
  qvx::net::closeSocket(s);
  std::size_t body = text.find("\r\n\r\n");
  return body == std::string::npos ? "" : text.substr(body + 4);
}

// A libmodbus client of the program's Modbus side.
class Modbus {
 public:
  explicit Modbus(int port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_response_timeout(ctx_, 3, 0);
  }
  ~Modbus() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  bool connect() { return modbus_connect(ctx_) == 0; }
  // Registers 0..18 of a unit; empty when the read failed.
  std::vector<std::uint16_t> block(int unit) {
    std::vector<std::uint16_t> r(19);
    modbus_set_slave(ctx_, unit);
    if (modbus_read_input_registers(ctx_, 0, 19, r.data()) != 19) {
      modbus_close(ctx_);
      modbus_connect(ctx_);
      return {};
    }
    return r;
  }
  // The unit's pulse total (-1 when not known or the read failed).
  long long total(int unit) {
    std::vector<std::uint16_t> r = block(unit);
    if (r.empty()) return -1;
    std::uint64_t v = qvx::test::registerTotal(r);
    return v == qvx::test::kUnknownTotal ? -1 : static_cast<long long>(v);
  }
  // Whether register reg of a unit's block reads value.
  bool registerIs(int unit, int reg, std::uint16_t value) {
    std::vector<std::uint16_t> r = block(unit);
    return !r.empty() && r[static_cast<std::size_t>(reg)] == value;
  }
  modbus_t* ctx() { return ctx_; }

 private:
  modbus_t* ctx_;
};

// One row of an SQL query on the file, opened read-only beside the program.
std::string sqlText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class ProgramTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    static int next = 0;
    modbusPort_ = 15300 + next;
    httpPort_ = 18400 + next;
    next++;
  }
  void TearDown() override {
    program_.reset();
    HistoryTest::TearDown();
  }
  std::string db() const { return (dir() / "data" / "history.db").string(); }
  std::string log() const { return (dir() / "gateway.log").string(); }
  std::string logText() const { return fileText("gateway.log"); }

  // The configuration for the units, history in data/history.db.
  void writeConfig(const std::vector<qvx::sim::Unit>& units, int flushMs = 50) {
    std::filesystem::create_directories(dir() / "data");
    std::ofstream f(dir() / "gateway.toml");
    f << "[scan]\nperiod_ms = 50\ntimeout_ms = 300\nbackoff_first_ms = 100\nbackoff_max_ms = 400\n"
      << "[modbus]\nport = " << modbusPort_ << "\n"
      << "[http]\nport = " << httpPort_ << "\n"
      << "[history]\npath = \"data/history.db\"\nflush_ms = " << flushMs << "\n";
    for (std::size_t i = 0; i < units.size(); ++i) {
      f << "[[unit]]\nhost = \"" << units[i].ipText() << "\"\nname = \"u" << i + 1
        << "\"\nmodbus_unit = " << i + 1 << "\n";
    }
  }
  // Starts the program (wrapped: argv before it) and waits until its Modbus
  // side answers for unit 1 with unit 1 online.
  void start(std::vector<std::string> wrapper = {}) {
    wrapper.push_back(QVX_GATEWAY_BIN);
    wrapper.push_back("--config");
    wrapper.push_back((dir() / "gateway.toml").string());
    program_ = std::make_unique<Program>(wrapper, log());
    modbus_ = std::make_unique<Modbus>(modbusPort_);
    ASSERT_TRUE(eventually([&] { return modbus_->connect(); }, 10000)) << logText();
    ASSERT_TRUE(eventually([&] { return modbus_->registerIs(1, 0, 1); }, 10000)) << logText();
  }
  json units() {
    json j = json::parse(httpGet(httpPort_, "/api/units"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  std::string healthState() {
    json j = units();
    return j.contains("history") ? j["history"].value("state", "") : "";
  }

  int modbusPort_ = 0, httpPort_ = 0;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Modbus> modbus_;
};

// ---- totals ------------------------------------------------------------------

TEST_F(ProgramTest, TotalsAcrossUnitRestartsCountingOffAndOnWrapsAndGatewayRestarts) {
  struct Step {
    enum Kind { Count, UnitRestart, GatewayStop, GatewayKill } kind;
    unsigned count;       // the unit's count afterwards
    long long total;      // the total then expected
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a unit's restart: its count starts again from 0",
       {{Step::Count, 100, 100}, {Step::UnitRestart, 7, 107}, {Step::Count, 9, 109}}},
      {"counting switched off and on: 0, then counting again",
       {{Step::Count, 100, 100}, {Step::Count, 0, 100}, {Step::Count, 5, 105}}},
      {"a wrap of the 16-bit count",
       {{Step::Count, 0xFFF0, 0xFFF0}, {Step::Count, 0x0005, 0xFFF5}, {Step::Count, 8, 0xFFF8}}},
      {"a gateway restart: what was counted while it was away is added once",
       {{Step::Count, 100, 100}, {Step::GatewayStop, 130, 130}, {Step::Count, 131, 131}}},
      {"a gateway killed, then a unit restart while it was away",
       {{Step::Count, 200, 200}, {Step::GatewayKill, 4, 204}, {Step::GatewayStop, 10, 210}}},
  };
  int c = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qvx::sim::Network net("127.0.1." + std::to_string(10 + 10 * c++));
    net.setBroadcastListener(false);
    qvx::sim::UnitState s;
    qvx::sim::Unit unit = net.addUnit(s);
    ASSERT_TRUE(net.start()) << net.error();
    std::filesystem::remove_all(dir() / "data");
    writeConfig({unit});
    auto setCount = [&](unsigned v) {
      unit.modify([v](qvx::sim::UnitState& u) { u.pulse.count16 = static_cast<std::uint16_t>(v); });
    };
    setCount(0);
    start();
    ASSERT_TRUE(eventually([&] { return modbus_->total(1) == 0; }, 5000));
    for (const Step& step : k.steps) {
      switch (step.kind) {
        case Step::Count: setCount(step.count); break;
        case Step::UnitRestart:
          unit.setOnline(false);
          ASSERT_TRUE(eventually([&] { return modbus_->registerIs(1, 0, 0); }, 5000));
          setCount(step.count);
          unit.setOnline(true);
          break;
        case Step::GatewayStop:
        case Step::GatewayKill: {
          // The last total committed before the stop (a kill loses at most
          // what came after the last flush; here the count stood still).
          ASSERT_TRUE(eventually([&] {
            return sqlText(db(), "SELECT total FROM totals WHERE ch = -1") ==
                   std::to_string(modbus_->total(1));
          }, 5000));
          int st = program_->stop(step.kind == Step::GatewayKill ? SIGKILL : SIGTERM);
          if (step.kind == Step::GatewayStop) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
          }
          EXPECT_EQ(sqlText(db(), "PRAGMA integrity_check"), "ok");
          setCount(step.count);
          start();
          break;
        }
      }
      long long got = -2;
      EXPECT_TRUE(eventually([&] { return (got = modbus_->total(1)) == step.total; }, 5000))
          << "count " << step.count << ": total " << got << ", expected " << step.total;
    }
    program_->stop();
    EXPECT_EQ(sqlText(db(), "SELECT total FROM totals WHERE ch = -1"),
              std::to_string(k.steps.back().total));
  }
}

// ---- SIGKILL ---------------------------------------------------------------------

TEST_F(ProgramTest, SigkillDuringAFlushStormLeavesAFileThatChecksAndTotalsThatAddUp) {
  qvx::sim::Network net("127.0.1.100");
  net.setBroadcastListener(false);
  std::vector<qvx::sim::Unit> units;
  for (int i = 0; i < 12; ++i) units.push_back(net.addUnit(qvx::sim::UnitState{}));
  ASSERT_TRUE(net.start()) << net.error();
  const int flushMs = 100;
  writeConfig(units, flushMs);
  // Every unit's inputs and count move all the time.
  std::atomic<bool> storm{true};
  std::atomic<unsigned> tick{0};
  std::thread mover([&] {
    while (storm) {
      unsigned t = ++tick;
      for (auto& u : units) {
        u.modify([t](qvx::sim::UnitState& s) {
          s.inputs = static_cast<std::uint8_t>(t & 0x07);
          s.pulse.count16 = static_cast<std::uint16_t>(t);
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    // A moment within a flush period or two: kills land in and between flushes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % (3 * flushMs)));
    Millis killedAt = nowMs();
    program_->stop(SIGKILL);
    EXPECT_EQ(sqlText(db(), "PRAGMA integrity_check"), "ok");
    // At most flush_ms of events lost (and the time a flush takes on a
    // loaded machine): the newest event is close to the kill.
    Millis newest = std::atoll(sqlText(db(), "SELECT max(t) FROM events").c_str());
    EXPECT_GT(newest, killedAt - flushMs - 1000) << killedAt - newest << " ms before the kill";
  }
  storm = false;
  mover.join();
  // The count stands still now: the total after all those kills is the
  // count itself (it only ever rose, and started at the first count seen).
  start();
  unsigned count = tick.load() & 0xFFFF;
  for (int u = 1; u <= 12; ++u) {
    EXPECT_TRUE(eventually([&] { return modbus_->total(u) == count; }, 5000))
        << "unit " << u << ": " << modbus_->total(u) << " != " << count;
  }
  program_->stop();
  EXPECT_EQ(sqlText(db(), "SELECT count(*) FROM totals WHERE ch = -1 AND total = " +
                              std::to_string(count)),
            "12");
}

// ---- a file that cannot be written ------------------------------------------------------

// The program in a mount namespace of its own with a small tmpfs on data/,
// which the test fills or makes read-only from outside (/proc/PID/root and
// nsenter reach that namespace).
class StorageFaultTest : public ProgramTest {
 protected:
  // `prepare` runs in the namespace once the tmpfs is there ("$0": data/).
  void startOnTmpfs(const std::string& prepare) {
    std::filesystem::create_directories(dir() / "data");
    std::string data = (dir() / "data").string();
    start({"unshare", "-m", "--propagation", "private", "sh", "-c",
           "mount -t tmpfs -o size=2m quorvex-test \"$0\" && " + prepare + " exec \"$@\"",
           data});
  }
  std::string inside(const std::string& path) const {
    return "/proc/" + std::to_string(program_->pid()) + "/root" + path;
  }
  std::string nsenter() const { return "nsenter -t " + std::to_string(program_->pid()) + " -m "; }
  static int run(const std::string& command) { return std::system(command.c_str()); }
  // Live values on every side: a change of unit 1's inputs is seen over
  // Modbus and in the HTTP unit list.
  void liveSidesServe(qvx::sim::Unit& unit, std::uint8_t inputs) {
    unit.setInputs(inputs);
    EXPECT_TRUE(eventually([&] { return modbus_->registerIs(1, 2, inputs & 0x07); }, 5000));
    EXPECT_TRUE(eventually([&] {
      json u = units();
      return u.contains("units") && u["units"][0]["inputs"][0] == (inputs & 1);
    }, 5000));
  }
  std::string metric(const std::string& name) {
    std::string text = httpGet(httpPort_, "/metrics");
    std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }
};

TEST_F(StorageFaultTest, AFullDiskAndAReadOnlyFileLeaveEverySideServingAndAreRetried) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  qvx::sim::Network net("127.0.1.150");
  net.setBroadcastListener(false);
  qvx::sim::Unit unit = net.addUnit(qvx::sim::UnitState{});
  ASSERT_TRUE(net.start()) << net.error();
  writeConfig({unit});
  // A history file of an earlier run, for the read-only case.
  std::string seed = (dir() / "seed.db").string();
  {
    gw::HistoryConfig c = config("seed.db");
    gw::history::Store store(c);
    store.start();
    store.read({"0251560000aa", "old"}, read(nowMs(), 5));
    ASSERT_TRUE(store.sync(5000));
    store.stop();
  }
  const std::string data = (dir() / "data").string();

  struct Fault {
    const char* name;
    std::string prepare;                       // before the program starts
    std::function<std::string()> make, undo;   // while it runs
    std::string error;
  };
  const Fault faults[] = {
      {"a full disk", "",
       [&] { return "head -c 4m /dev/zero > " + inside(data) + "/filler 2>/dev/null; true"; },
       [&] { return "rm -f " + inside(data) + "/filler"; }, "disk full"},
      {"a read-only file",
       "cp '" + seed + "' \"$0/history.db\" && mount -o remount,ro \"$0\" &&",
       [] { return std::string("true"); },
       [&] { return nsenter() + "mount -o remount,rw " + data; }, "read-only"},
  };
  std::uint8_t inputs = 1;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    startOnTmpfs(f.prepare);
    ASSERT_EQ(run(f.make()), 0);
    // Changes keep coming, so the store has something to write.
    for (int i = 0; i < 10 && healthState() != "failing"; ++i) {
      liveSidesServe(unit, inputs ^= 0x3);
      eventually([&] { return healthState() == "failing"; }, 300);
    }
    ASSERT_EQ(healthState(), "failing") << logText();
    json h = units()["history"];
    EXPECT_NE(h["error"].get<std::string>().find(f.error), std::string::npos) << h.dump();
    EXPECT_NE(h["since_ms"], nullptr);
    EXPECT_EQ(metric("quorvex_history_up"), "0");
    EXPECT_NE(metric("quorvex_history_errors_total"), "0");
    EXPECT_TRUE(eventually([&] { return logText().find("history: cannot ") != std::string::npos; }))
        << logText();
    // Every side serves live values meanwhile, and a command still answers.
    liveSidesServe(unit, inputs ^= 0x3);
    modbus_set_slave(modbus_->ctx(), 1);
    EXPECT_EQ(modbus_write_bit(modbus_->ctx(), 0, 1), 1);
    EXPECT_EQ(unit.outputs() & 1, 1);
    EXPECT_EQ(modbus_write_bit(modbus_->ctx(), 0, 0), 1);
    ASSERT_TRUE(program_->running());

    ASSERT_EQ(run(f.undo()), 0);
    EXPECT_TRUE(eventually([&] { return healthState() == "ok"; }, 40000)) << logText();
    EXPECT_EQ(metric("quorvex_history_up"), "1");
    // What was held while the file failed is in it: the commands' audit rows
    // (read through the program: SQLite would resolve /proc/PID/root).
    std::string audited;
    EXPECT_TRUE(eventually([&] {
      json a = json::parse(audited = httpGet(httpPort_, "/api/audit?from=0"), nullptr, false);
      return a.is_object() && a["commands"].size() == 2;
    }, 5000)) << audited;
    int st = program_->stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << logText();
  }
}

TEST_F(ProgramTest, ACorruptFileIsKeptAsideAndANewOneStartedWhileEverySideServes) {
  qvx::sim::Network net("127.0.1.190");
  net.setBroadcastListener(false);
  qvx::sim::Unit unit = net.addUnit(qvx::sim::UnitState{});
  unit.modify([](qvx::sim::UnitState& s) { s.pulse.count16 = 40; });
  ASSERT_TRUE(net.start()) << net.error();
  writeConfig({unit});
  {
    gw::HistoryConfig c = config("data/history.db");
    gw::history::Store store(c);
    store.start();
    for (int i = 0; i < 300; ++i) store.read({"0251560001be", "u1"}, read(nowMs() - 1000 + i, i));
    ASSERT_TRUE(store.sync(5000));
    store.stop();
  }
  damage(db(), "");
  start();
  ASSERT_TRUE(eventually([&] { return healthState() == "ok"; }, 10000)) << logText();
  json h = units()["history"];
  std::string aside = h.value("kept_aside", "");
  EXPECT_EQ(aside.rfind(db() + ".corrupt-", 0), 0u) << h.dump();
  EXPECT_TRUE(std::filesystem::exists(aside));
  EXPECT_NE(logText().find("is damaged"), std::string::npos) << logText();
  // The live sides serve, and the new file takes the history from here on:
  // the damaged file's totals could not be read, so the total starts again
  // at the unit's count.
  unit.setInputs(0x05);
  EXPECT_TRUE(eventually([&] { return modbus_->registerIs(1, 2, 0x05); }, 5000));
  EXPECT_TRUE(eventually([&] { return modbus_->total(1) == 40; }, 5000)) << modbus_->total(1);
  EXPECT_EQ(program_->stop(), 0);
  EXPECT_EQ(sqlText(db(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlText(db(), "SELECT total FROM totals WHERE ch = -1"), "40");
}

// ---- the audit before the answer ---------------------------------------------------------

TEST_F(ProgramTest, AModbusWriteIsAnsweredOnlyOnceItsAuditRowIsInTheFile) {
  qvx::sim::Network net("127.0.1.170");
  net.setBroadcastListener(false);
  qvx::sim::Unit unit = net.addUnit(qvx::sim::UnitState{});
  ASSERT_TRUE(net.start()) << net.error();
  writeConfig({unit}, 1000);  // a long flush period: the row cannot ride on a periodic flush
  start();
  for (int i = 0; i < 5; ++i) {
    int value = i % 2 == 0;
    modbus_set_slave(modbus_->ctx(), 1);
    ASSERT_EQ(modbus_write_bit(modbus_->ctx(), 2, value), 1);
    // Read as the answer arrives, through a connection of the test's own.
    EXPECT_EQ(sqlText(db(), "SELECT count(*) FROM audit WHERE side = 3 AND modbus_unit = 1 AND "
                            "command = 'output 2 " +
                                std::string(value ? "on" : "off") + "' AND client LIKE '127.0.0.1:%'"),
              std::to_string(i / 2 + 1));
  }
}

}  // namespace
