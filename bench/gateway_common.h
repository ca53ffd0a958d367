// What the gateway's benchmarks share: result rows in the format of
// quorvex_bench (for scripts/bench), percentiles, a libmodbus client that
// retries its connect, and the figures of a process from /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <spawn.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

extern char** environ;

namespace gwbench {

using Clock = std::chrono::steady_clock;

inline double usSince(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// How the gateway (and the floor's server) run: natively, or under Wine
// (the rows' system column "wine", the programs started by `wine`, and the
// stop asked with SIGINT, Wine's Ctrl-C: a SIGTERM ends a Wine process at
// once).
struct Runner {
  std::string system = "native";
  std::vector<std::string> launcher;
  int stopSignal = SIGTERM;
};
inline Runner& runner() {
  static Runner r;
  return r;
}
inline void runUnderWine() { runner() = Runner{"wine", {"wine"}, SIGINT}; }

inline void row(const char* fig, const std::string& what, const std::string& measured,
                const std::string& floor, const std::string& ratio, const std::string& target,
                const std::string& verdict) {
  std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", runner().system.c_str(), fig, what.c_str(),
              measured.c_str(),
              floor.c_str(), ratio.c_str(), target.c_str(), verdict.c_str());
  std::fflush(stdout);
}

// The load average over 1, 5 and 15 minutes, written with `sep` between.
inline std::string loadAverage(const char* sep = " ") {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + sep + b + sep + c;
}

inline void info(const std::string& text) {
  std::printf("INFO\t%s\t%s\n", runner().system.c_str(), text.c_str());
  std::fflush(stdout);
}

inline std::string fmt(const char* f, double v) {
  char b[256];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A client of the Modbus server on 127.0.0.1:port for unit identifier
// `unit`, connected within 10 s (the server may still be starting).
inline modbus_t* connectClient(int port, int unit) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(c, 5, 0);
    if (modbus_connect(c) == 0) {
      modbus_set_slave(c, unit);
      return c;
    }
    modbus_free(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// libmodbus waits with select(): its sockets must stay below FD_SETSIZE,
// while simulated units take over a thousand descriptors. Reserve low
// descriptors before the units start, then move each connected client's
// socket onto one (dup2 replaces it atomically; the units' thread cannot
// take it between).
class LowDescriptors {
 public:
  explicit LowDescriptors(int n) {
    for (int i = 0; i < n; ++i) reserved_.push_back(open("/dev/null", O_RDONLY));
  }
  void take(modbus_t* c) {
    if (c == nullptr || reserved_.empty()) return;
    int s = modbus_get_socket(c);
    int low = reserved_.back();
    reserved_.pop_back();
    if (dup2(s, low) == low) {
      close(s);
      modbus_set_socket(c, low);
    }
  }

 private:
  std::vector<int> reserved_;
};

// n simulated units of model 0 on net, reached by host: 127.0.2.1-200, then
// 127.0.3.1-55 (no unit on an address ending in 255).
inline std::vector<qvx::sim::Unit> addUnits(qvx::sim::Network& net, int n, bool lineTiming) {
  std::vector<qvx::sim::Unit> units;
  for (int i = 0; i < n; ++i) {
    qvx::sim::UnitState s;
    s.ip[0] = 127;
    s.ip[2] = static_cast<std::uint8_t>(2 + i / 200);
    s.ip[3] = static_cast<std::uint8_t>(1 + i % 200);
    s.model = 0;
    s.unitId = i % 16;
    s.lineTiming = lineTiming;
    units.push_back(net.addUnit(s));
  }
  return units;
}

// The [[unit]] tables of the first n units, named u1, u2, ...
inline std::string unitTables(const std::vector<qvx::sim::Unit>& units, int n) {
  std::string t;
  for (int i = 0; i < n; ++i) {
    t += "[[unit]]\nhost = \"" + units[i].ipText() + "\"\nname = \"u" + std::to_string(i + 1) +
         "\"\n";
  }
  return t;
}

// Starts `program` with args (argv[0] included), its standard error into
// logFile; 0 when it cannot be started.
inline pid_t spawnLogged(const std::vector<std::string>& args, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& s : copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// A program of the system measured (the gateway, the floor's server):
// spawnLogged after the runner's launcher.
inline pid_t spawnMeasured(const std::vector<std::string>& args, const std::string& logFile) {
  std::vector<std::string> all = runner().launcher;
  all.insert(all.end(), args.begin(), args.end());
  return spawnLogged(all, logFile);
}

// Writes DIR/gateway.toml (scan period and threads, Modbus on modbusPort,
// the sections in `extra`, the first n units) and starts the gateway with
// its log in DIR/gateway.log (level warn); 0 when it cannot be started.
inline pid_t startGateway(const std::string& program, const std::string& dir, int period,
                          int threads, int modbusPort, const std::string& extra,
                          const std::vector<qvx::sim::Unit>& units, int n) {
  const std::string file = dir + "/gateway.toml";
  {
    std::ofstream c(file);
    c << "[scan]\nperiod_ms = " << period << "\ntimeout_ms = 1000\nthreads = " << threads << "\n\n";
    c << "[modbus]\nport = " << modbusPort << "\nmax_clients = 64\n\n" << extra;
    c << unitTables(units, n);
  }
  pid_t pid = spawnMeasured({program, "--config", file, "--log-level", "warn"}, dir + "/gateway.log");
  if (pid == 0) std::fprintf(stderr, "cannot start %s\n", program.c_str());
  return pid;
}

// Waits until Modbus units 1..n answer input register 0 = 1 (online).
inline bool waitOnline(modbus_t* client, int n, double timeoutSeconds) {
  auto start = Clock::now();
  for (int i = 1; i <= n; ++i) {
    std::uint16_t r[1] = {};
    modbus_set_slave(client, i);
    while (modbus_read_input_registers(client, 0, 1, r) != 1 || r[0] != 1) {
      if (usSince(start) > timeoutSeconds * 1e6) {
        std::fprintf(stderr, "unit %d did not come online\n", i);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// Stops the gateway by SIGTERM (SIGINT under Wine) and reports how long it
// took and how it ended.
inline void stopGateway(pid_t gw, const std::string& what) {
  auto stopAt = Clock::now();
  kill(gw, runner().stopSignal);
  int status = 0;
  waitpid(gw, &status, 0);
  info(std::string("gateway stop (") + (runner().stopSignal == SIGINT ? "SIGINT" : "SIGTERM") + ")" + what + fmt(": %.0f ms, ", usSince(stopAt) / 1000) +
       "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

// The first lines of the gateway's log as INFO lines, then the file removed.
inline void reportLog(const std::string& logFile, int first = 10) {
  std::ifstream in(logFile);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (n++ < first) info("gateway log: " + line);
  }
  if (n > first) info("gateway log: " + std::to_string(n - first) + " more lines");
  std::remove(logFile.c_str());
}

// A process as /proc shows it.
struct Proc {
  long long cpuTicks = 0;          // user + system, in clock ticks
  long rssKiB = 0, hwmKiB = 0, vmKiB = 0, threads = 0;
  int descriptors = 0;             // entries of /proc/PID/fd
  int mappings = 0;                // lines of /proc/PID/maps
};

inline Proc readProc(pid_t pid) {
  Proc p;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    if (fields.size() > 13) p.cpuTicks = std::stoll(fields[11]) + std::stoll(fields[12]);
  }
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) p.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) p.hwmKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmSize:", 0) == 0) p.vmKiB = std::atol(line.c_str() + 7);
    if (line.rfind("Threads:", 0) == 0) p.threads = std::atol(line.c_str() + 8);
  }
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') p.descriptors++;
    }
    closedir(d);
  }
  std::ifstream maps(dir + "/maps");
  while (std::getline(maps, line)) p.mappings++;
  return p;
}

// CPU cores a process used between two of its samples taken secs apart.
inline double cores(const Proc& from, const Proc& to, double secs) {
  return static_cast<double>(to.cpuTicks - from.cpuTicks) /
         static_cast<double>(sysconf(_SC_CLK_TCK)) / secs;
}

}  // namespace gwbench
