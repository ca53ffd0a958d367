// quorvex_gateway_bench: figures of quorvex-gateway, each beside its floor
// measured in the same run (rows in the format of quorvex_bench, for
// scripts/bench).
//
//   20  Modbus read of the image (15 input registers) through libmodbus's
//       client: the gateway against a bare libmodbus server (modbus_mapping_new
//       + modbus_reply, one client: quorvex_modbus_bare_server) in a process
//       of its own. Target <= 1.2 x.
//   21  input change on a simulated unit -> visible in a Modbus read, N units:
//       p99 against the scan period + one unit exchange (QuorvexInPioAll on
//       a unit of the same network with the same line, which the gateway does
//       not scan, so the floor is the line's time and not a wait behind it).
//   22  coil write -> the unit's output switched (the write is answered once
//       the unit confirmed it), scan running: median against 2 exchanges + 1 ms.
//   23  CPU and memory of the gateway process with N units at the period.
//
// The simulated units run in this process; the gateway is the real program,
// a process of its own, reaching them by host (no broadcast). With --wine
// the gateway and the bare server are Windows programs run under Wine
// (with a wineserver in this network namespace), the rows marked "wine". Their serial
// lines take their time (the default serial block: 9600 bit/s, 8N1, and the
// module's packing delay) unless --line-timing off.
//
//   quorvex_gateway_bench --gateway build/bench/bin/quorvex-gateway [--units 255]
//                         [--period 100] [--scale 1] [--threads 0] [--line-timing on|off]
//                         [--bare-server PATH] [--wine]
// (--bare-server: default quorvex_modbus_bare_server beside this program.)
#include <Quorvex.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway_common.h"
#include "sim/sim.h"

namespace {

using gwbench::Clock;
using gwbench::fmt;
using gwbench::info;
using gwbench::percentile;
using gwbench::row;
using gwbench::usSince;

}  // namespace

int main(int argc, char** argv) {
  std::string gateway;
  std::string bareServer;
  int units = 255, period = 100;
  double scale = 1.0;
  bool lineTiming = true;
  int threads = 0;  // the gateway's default pool
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gateway" && i + 1 < argc) gateway = argv[++i];
    else if (a == "--bare-server" && i + 1 < argc) bareServer = argv[++i];
    else if (a == "--wine") gwbench::runUnderWine();
    else if (a == "--units" && i + 1 < argc) units = std::atoi(argv[++i]);
    else if (a == "--period" && i + 1 < argc) period = std::atoi(argv[++i]);
    else if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (a == "--line-timing" && i + 1 < argc && (std::strcmp(argv[i + 1], "on") == 0 ||
                                                      std::strcmp(argv[i + 1], "off") == 0))
      lineTiming = std::strcmp(argv[++i], "on") == 0;
    else {
      std::fprintf(stderr,
                   "usage: quorvex_gateway_bench --gateway PATH [--units N] [--period MS] [--scale S]"
                   " [--threads N] [--line-timing on|off] [--bare-server PATH] [--wine]\n");
      return 2;
    }
  }
  if (gateway.empty() || units < 1 || units > 255 || threads < 0 || threads > 256) return 2;
  signal(SIGPIPE, SIG_IGN);
  const int gwPort = 15501, barePort = 15502;

  if (bareServer.empty()) {
    std::string self = argv[0];
    bareServer = self.substr(0, self.rfind('/') + 1) + "quorvex_modbus_bare_server";
  }
  // The bare server starts before the simulated units take their descriptors.
  pid_t bare = gwbench::spawnMeasured({bareServer, std::to_string(barePort)}, "/dev/null");
  if (bare == 0) {
    std::fprintf(stderr, "cannot start %s\n", bareServer.c_str());
    return 1;
  }
  gwbench::LowDescriptors low(8);

  // Simulated units, reached by host; one more, with the same line, that the
  // gateway does not scan: the floor's exchanges run on it.
  qvx::sim::Network net("127.0.2.1");
  net.setBroadcastListener(false);
  std::vector<qvx::sim::Unit> sims = gwbench::addUnits(net, units + 1, lineTiming);
  qvx::sim::Unit floorUnit = sims.back();
  sims.pop_back();
  // The gateway's default pool is one thread per unit.
  std::string poolName = threads == 0 ? fmt("pool %.0f (default)", std::min(units, 256))
                                      : fmt("pool %.0f", threads);
  std::string lineName =
      (lineTiming ? fmt("%.0f bit/s line, ", sims[0].state().lineBaudRate()) : "untimed line, ") + poolName;
  const qvx::sim::UnitState st = sims[0].state();
  info("simulated units: " + (lineTiming ? fmt("serial line timed, %.0f bit/s", st.lineBaudRate()) +
                                               fmt(", %.0f bits a character", st.lineBitsPerByte()) +
                                               fmt(", packing delay %.0f ms", st.packingDelayMs)
                                         : std::string("serial line not timed")));

  // The gateway, a process of its own.
  char dir[] = "/tmp/qvx-gw-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string file = std::string(dir) + "/gateway.toml";
  const std::string logFile = std::string(dir) + "/gateway.log";
  pid_t gw = gwbench::startGateway(gateway, dir, period, threads, gwPort, "", sims, units);
  if (gw == 0) return 1;
  // The clients connect before the units' sockets exist (libmodbus's connect
  // waits with select() as well); the gateway retries the units meanwhile.
  modbus_t* g = gwbench::connectClient(gwPort, 1);
  low.take(g);
  modbus_t* b = gwbench::connectClient(barePort, 1);
  low.take(b);
  if (!g || !b) {
    std::fprintf(stderr, "no Modbus connection (gateway log: %s)\n", logFile.c_str());
    kill(gw, SIGKILL);
    kill(bare, SIGKILL);
    return 1;
  }
  if (!net.start()) {
    std::fprintf(stderr, "simulated units: %s\n", net.error().c_str());
    kill(gw, SIGKILL);
    kill(bare, SIGKILL);
    return 1;
  }
  auto startAt = Clock::now();
  if (!gwbench::waitOnline(g, std::min(units, 247), 120)) {
    kill(gw, SIGKILL);
    kill(bare, SIGKILL);
    return 1;
  }
  info(fmt("gateway: %.0f units online", units) + fmt(" %.2f s after its start", usSince(startAt) / 1e6));

  // Modbus names 247 units (identifiers 1..247): units beyond have none.
  const int addressable = std::min(units, 247);
  // Each unit's Modbus identifier serves that unit: distinct inputs, read back.
  {
    for (int i = 0; i < units; ++i) sims[i].setInputs(static_cast<std::uint8_t>(i % 7 + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * period));
    int wrong = 0;
    std::string first;
    for (int i = 0; i < addressable; ++i) {
      std::uint16_t r = 0;
      modbus_set_slave(g, i + 1);
      modbus_read_input_registers(g, 2, 1, &r);
      if (r != ((i % 7 + 1) & 7)) {
        if (wrong++ == 0) first = "unit " + std::to_string(i + 1) + " shows " + std::to_string(r);
      }
    }
    info("units serving their own inputs over Modbus: " + std::to_string(addressable - wrong) +
         " of " + std::to_string(addressable) + (wrong ? " (first wrong: " + first + ")" : ""));
    for (int i = 0; i < units; ++i) sims[i].setInputs(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * period));
  }

  // ---- 20: read latency, gateway against the bare server ----
  {
    std::vector<double> gw20, bare20;
    std::uint16_t r[15];
    modbus_set_slave(g, 1);
    int blocks = std::max(2, static_cast<int>(25 * scale));
    for (int blk = 0; blk < blocks; ++blk) {
      for (int k = 0; k < 200; ++k) {
        auto t = Clock::now();
        modbus_read_input_registers(g, 0, 15, r);
        gw20.push_back(usSince(t));
      }
      for (int k = 0; k < 200; ++k) {
        auto t = Clock::now();
        modbus_read_input_registers(b, 0, 15, r);
        bare20.push_back(usSince(t));
      }
    }
    double m = percentile(gw20, 0.5), f = percentile(bare20, 0.5);
    row("20", "Modbus read, 15 input registers (median), " + poolName, fmt("%.1f us", m), fmt("%.1f us", f),
        fmt("%.3f", m / f), "<= 1.2", m / f <= 1.2 ? "ok" : "MISS");
    info(fmt("fig20 p99: gateway %.1f us", percentile(gw20, 0.99)) +
         fmt(", bare server %.1f us", percentile(bare20, 0.99)));
  }

  // The floor of 21 and 22: one unit exchange through the library, measured
  // on a unit of the same network and line while the gateway scans the others.
  double exchangeUs = 0;
  {
    QuorvexInit();
    int slot = QuorvexConnectDirect(floorUnit.ipText().c_str(), 1000);
    std::vector<double> ex;
    int bits = 0;
    for (int k = 0; slot >= 0 && k < 300; ++k) {
      auto t = Clock::now();
      QuorvexInPioAll(slot, &bits);
      ex.push_back(usSince(t));
    }
    if (slot >= 0) QuorvexClose(slot);
    QuorvexEnd();
    exchangeUs = percentile(ex, 0.5);
    if (ex.empty()) {
      std::fprintf(stderr, "no connection to the floor's unit %s\n", floorUnit.ipText().c_str());
      kill(gw, SIGKILL);
      kill(bare, SIGKILL);
      return 1;
    }
    info(fmt("one unit exchange (QuorvexInPioAll, median, scan running): %.1f us", exchangeUs) +
         fmt(", p99 %.1f us", percentile(ex, 0.99)));
  }

  // ---- 21: input change -> visible in a Modbus read ----
  {
    std::mt19937 rng(7);
    std::vector<double> lat;
    int trials = std::max(20, static_cast<int>(200 * scale));
    for (int k = 0; k < trials; ++k) {
      int i = static_cast<int>(rng() % static_cast<unsigned>(addressable));
      std::uint8_t now = sims[i].state().inputs;
      std::uint8_t next = static_cast<std::uint8_t>(now ^ (1u << (k % 3)));
      modbus_set_slave(g, i + 1);
      auto t = Clock::now();
      sims[i].setInputs(next);
      std::uint16_t r = 0;
      for (;;) {
        if (modbus_read_input_registers(g, 2, 1, &r) == 1 && r == (next & 0x07)) break;
        if (usSince(t) > 5e6) break;
      }
      lat.push_back(usSince(t));
      if (lat.back() > 2e6) {
        info("fig21: the change on unit " + std::to_string(i + 1) + " was not seen within 5 s (IR2 " +
             std::to_string(r) + ", expected " + std::to_string(next & 0x07) + ")");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<unsigned>(period)));
    }
    double p99 = percentile(lat, 0.99), floor = period * 1000.0 + exchangeUs;
    row("21", fmt("input change -> Modbus read, %.0f units, ", units) + lineName + " (p99)",
        fmt("%.1f ms", p99 / 1000), fmt("%.1f ms", floor / 1000), fmt("%.3f", p99 / floor), "<= 1.0",
        p99 <= floor ? "ok" : "MISS");
    info(fmt("fig21 p50 %.1f ms", percentile(lat, 0.5) / 1000) +
         fmt(", max %.1f ms", percentile(lat, 1.0) / 1000));
  }

  // ---- 22: coil write -> output switched ----
  {
    std::vector<double> lat;
    int trials = std::max(20, static_cast<int>(300 * scale));
    bool ok = true;
    for (int k = 0; k < trials; ++k) {
      int i = k % addressable;
      modbus_set_slave(g, i + 1);
      int value = (k / addressable) % 2 == 0 ? 1 : 0;
      auto t = Clock::now();
      if (modbus_write_bit(g, 0, value) != 1) ok = false;
      double us = usSince(t);
      if ((sims[i].outputs() & 1) != value) ok = false;  // switched before the answer
      lat.push_back(us);
    }
    double m = percentile(lat, 0.5), floor = 2 * exchangeUs + 1000;
    row("22", "coil write -> output switched, scan running, " + lineName + " (median)",
        fmt("%.2f ms", m / 1000), fmt("%.2f ms", floor / 1000), fmt("%.3f", m / floor), "<= 1.0",
        (m <= floor && ok) ? "ok" : "MISS");
    info(fmt("fig22 p99 %.2f ms", percentile(lat, 0.99) / 1000) + (ok ? "" : "; a write FAILED"));
  }

  // Whether the scan keeps its period over all units: the age of each unit's
  // last successful read (input register 14), sampled over the units for 3 s.
  {
    std::vector<double> ages;
    int failed = 0;
    auto t = Clock::now();
    while (usSince(t) < 3e6) {
      for (int i = 0; i < addressable; ++i) {
        std::uint16_t r = 0;
        modbus_set_slave(g, i + 1);
        if (modbus_read_input_registers(g, 14, 1, &r) == 1) ages.push_back(r);
        else ++failed;
      }
    }
    info(fmt("scan over %.0f units: age of the last successful read", units) +
         fmt(" (%.0f samples", static_cast<double>(ages.size())) + fmt(", %.0f failed reads)", failed) +
         fmt(": median %.0f ms", percentile(ages, 0.5)) + fmt(", p99 %.0f ms", percentile(ages, 0.99)) +
         fmt(", max %.0f ms", percentile(ages, 1.0)) + fmt(" (period %.0f ms)", period));
  }

  // ---- 23: CPU and memory of the gateway ----
  {
    gwbench::Proc before = gwbench::readProc(gw);
    auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(10000 * std::max(scale, 0.3))));
    gwbench::Proc after = gwbench::readProc(gw);
    double secs = usSince(t) / 1e6;
    double cpu = gwbench::cores(before, after, secs);
    row("23", fmt("gateway CPU, %.0f units", units) + fmt(" at %.0f ms, ", period) + lineName,
        fmt("%.1f %% of a core", cpu * 100), "-", "-", "report", "info");
    row("23", fmt("gateway memory, %.0f units, ", units) + lineName, fmt("%.1f MiB RSS", after.rssKiB / 1024.0),
        "-", "-", "report", "info");
    info(fmt("fig23 peak RSS %.1f MiB", after.hwmKiB / 1024.0) + fmt(", %.0f threads", after.threads) +
         fmt(", %.0f sweeps/s expected", 1000.0 / period));
  }

  modbus_close(g);
  modbus_free(g);
  modbus_close(b);
  modbus_free(b);
  gwbench::stopGateway(gw, fmt(" with %.0f units", units));
  int status = 0;
  kill(bare, SIGKILL);
  waitpid(bare, &status, 0);
  net.stop();
  std::remove(file.c_str());
  gwbench::reportLog(logFile);
  rmdir(dir);
  return 0;
}
