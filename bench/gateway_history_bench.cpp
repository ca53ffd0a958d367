// quorvex_gateway_history_bench: what keeping the history costs the running
// gateway, each figure beside its floor measured in the same run: the same
// program, the same units and the same load with [history] enabled = false.
//
//   34  CPU time of the gateway (/proc/PID/stat) over the window, N units at
//       the period, every unit's inputs changing once a second: history on
//       against off. Target <= 1.15 x.
//   35  p99 of the age of the units' last successful read (input register
//       14, sampled over every addressable unit through the window): the scan
//       keeps its period while the store writes. Target <= 1.05 x.
//
// The runs alternate (off, on, on, off, ...) so that a drift of the
// machine's load weighs on both; each figure is the mean of its runs. The
// simulated units run in this process (lines timed as the default serial
// block unless --line-timing off), the gateway is the real program.
//
//   quorvex_gateway_history_bench --gateway PATH [--units 255] [--period 100]
//                                 [--seconds 10] [--rounds 2] [--line-timing on|off]
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway_common.h"
#include "sim/sim.h"

namespace {

using gwbench::Clock;
using gwbench::fmt;
using gwbench::info;
using gwbench::loadAverage;
using gwbench::percentile;
using gwbench::row;


struct Run {
  double cpu = 0;       // cores
  double ageP99 = 0;    // ms
  double ageP50 = 0;
  std::size_t samples = 0;
  long rssKiB = 0;
  long long fileBytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string gateway;
  int units = 255, period = 100, seconds = 10, rounds = 2;
  bool lineTiming = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gateway" && i + 1 < argc) gateway = argv[++i];
    else if (a == "--units" && i + 1 < argc) units = std::atoi(argv[++i]);
    else if (a == "--period" && i + 1 < argc) period = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--line-timing" && i + 1 < argc) lineTiming = std::string(argv[++i]) != "off";
    else {
      std::fprintf(stderr,
                   "usage: quorvex_gateway_history_bench --gateway PATH [--units N] [--period MS] "
                   "[--seconds S] [--rounds R] [--line-timing on|off]\n");
      return 2;
    }
  }
  if (gateway.empty() || units < 1 || units > 255 || seconds < 1 || rounds < 1) return 2;
  signal(SIGPIPE, SIG_IGN);
  const int port = 15511;
  const int addressable = std::min(units, 247);
  gwbench::LowDescriptors low(2 * rounds + 2);

  qvx::sim::Network net("127.0.2.1");
  net.setBroadcastListener(false);
  std::vector<qvx::sim::Unit> sims = gwbench::addUnits(net, units, lineTiming);
  info("history cost: " + fmt("%.0f units", units) + fmt(" at %.0f ms", period) +
       (lineTiming ? ", serial lines timed" : ", lines not timed") +
       ", every unit's inputs changing once a second; load average " + loadAverage());

  // Every unit's inputs change once a second, the units spread over it.
  std::atomic<bool> changing{true};
  std::thread changer([&] {
    auto start = Clock::now();
    for (long long k = 0; changing; ++k) {
      int i = static_cast<int>(k % units);
      long long second = k / units;
      std::this_thread::sleep_until(start + std::chrono::microseconds(second * 1000000 +
                                                                      i * 1000000LL / units));
      sims[static_cast<std::size_t>(i)].setInputs(static_cast<std::uint8_t>((second + i) & 0x07));
    }
  });

  bool started = false;
  std::vector<Run> off, on;
  for (int r = 0; r < 2 * rounds; ++r) {
    bool history = (r % 4 == 1) || (r % 4 == 2);  // off, on, on, off, ...
    char dir[] = "/tmp/qvx-gw-hist-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string extra = history ? "[history]\npath = \"history.db\"\n\n"
                                : "[history]\nenabled = false\n\n";
    pid_t gw = gwbench::startGateway(gateway, dir, period, 0, port, extra, sims, units);
    if (gw == 0) return 1;
    modbus_t* g = gwbench::connectClient(port, 1);
    low.take(g);
    if (!g) {
      std::fprintf(stderr, "no Modbus connection (gateway log: %s/gateway.log)\n", dir);
      kill(gw, SIGKILL);
      return 1;
    }
    if (!started && !net.start()) {
      std::fprintf(stderr, "simulated units: %s\n", net.error().c_str());
      kill(gw, SIGKILL);
      return 1;
    }
    started = true;
    if (!gwbench::waitOnline(g, addressable, 120)) {
      kill(gw, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the first reads written

    Run run;
    std::vector<double> ages;
    gwbench::Proc before = gwbench::readProc(gw);
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    for (int u = 0; Clock::now() < end; u = (u + 1) % addressable) {
      std::uint16_t age = 0;
      modbus_set_slave(g, u + 1);
      if (modbus_read_input_registers(g, 14, 1, &age) == 1) ages.push_back(age);
      if (u == addressable - 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double secs = gwbench::usSince(t0) / 1e6;
    gwbench::Proc after = gwbench::readProc(gw);
    run.cpu = gwbench::cores(before, after, secs);
    run.ageP99 = percentile(ages, 0.99);
    run.ageP50 = percentile(ages, 0.5);
    run.samples = ages.size();
    run.rssKiB = after.rssKiB;
    modbus_close(g);
    modbus_free(g);
    gwbench::stopGateway(gw, history ? " (history on)" : " (history off)");
    struct stat st {};
    if (history && stat((std::string(dir) + "/history.db").c_str(), &st) == 0) {
      run.fileBytes = st.st_size;
    }
    info(std::string("run ") + std::to_string(r + 1) + (history ? " history on" : " history off") +
         fmt(": CPU %.1f %% of a core", run.cpu * 100) + fmt(", read age p50 %.0f ms", run.ageP50) +
         fmt(", p99 %.0f ms", run.ageP99) + fmt(" (%.0f samples)", static_cast<double>(run.samples)) +
         fmt(", RSS %.1f MiB", run.rssKiB / 1024.0) +
         (history ? fmt(", file %.0f KiB", static_cast<double>(run.fileBytes) / 1024) : "") +
         "; load average " + loadAverage());
    gwbench::reportLog(std::string(dir) + "/gateway.log", 0);
    std::error_code removed;
    std::filesystem::remove_all(dir, removed);
    if (removed) info("could not remove " + std::string(dir));
    (history ? on : off).push_back(run);
  }
  changing = false;
  changer.join();
  net.stop();

  auto mean = [](const std::vector<Run>& v, double Run::*f) {
    double sum = 0;
    for (const Run& r : v) sum += r.*f;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  double cpuOn = mean(on, &Run::cpu), cpuOff = mean(off, &Run::cpu);
  double ratio = cpuOff > 0 ? cpuOn / cpuOff : 0;
  std::string what = fmt("%.0f units", units) + fmt(" at %.0f ms, inputs changing every second", period);
  row("34", "gateway CPU (mean of " + std::to_string(on.size()) + " runs each), history on, " + what,
      fmt("%.1f %% of a core", cpuOn * 100),
      fmt("%.1f %% (history off)", cpuOff * 100), fmt("%.3f", ratio), "<= 1.15",
      ratio <= 1.15 ? "ok" : "MISS");
  double ageOn = mean(on, &Run::ageP99), ageOff = mean(off, &Run::ageP99);
  double ageRatio = ageOff > 0 ? ageOn / ageOff : 0;
  row("35", "read age p99 over the units, history on, " + what, fmt("%.0f ms", ageOn),
      fmt("%.0f ms (history off)", ageOff), fmt("%.3f", ageRatio), "<= 1.05",
      ageRatio <= 1.05 ? "ok" : "MISS");
  info("load average at the end " + loadAverage());
  return 0;
}
