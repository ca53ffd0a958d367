// quorvex_bench: per-call time, scale, log cost, allocations and idle CPU of
// the library against floors measured in the same run. scripts/bench starts
// the simulated units (quorvex-sim, a process of its own, inside a private
// network namespace) and runs one phase per set of units:
//
//   quorvex_bench idle         no unit: a search that waits 2 s (figure 6)
//   quorvex_bench single       127.0.0.10 answering (data port 10003),
//                              127.0.0.11 silent on its data port (10001),
//                              127.0.0.12 of type "_Q" (data port 10003):
//                              figures 1, 4, 5, 6 and 7
//   quorvex_bench search N     N units on data port 10003: figure 2
//   quorvex_bench scale N      N units: figure 3
//   quorvex_bench sweep N LINE N units whose serial line is timed at LINE
//                              ("9600"): figure 8
//   quorvex_bench search-line N LINE  the search of figure 2 on such units
//
// --scale F multiplies the repetitions (0.1 for a quick look).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Quorvex.h"
#include "alloc_count.h"
#include "figures.h"

namespace {

using namespace bench;

int usage() {
  std::fprintf(stderr,
               "usage: quorvex_bench [--scale F] idle | single | search N | scale N | "
               "sweep N LINE | search-line N LINE\n");
  return 2;
}

// The slot that a search gave the unit at ip, or -1.
int slotOf(const char* ip, int found) {
  for (int i = 0; i < found; ++i) {
    if (unitIp(i) == ip) return i;
  }
  return -1;
}

bool connectSlot(int slot, const char* what) {
  if (QuorvexConnect(slot) == slot) return true;
  info("single: connect of the %s unit failed, lastError %d", what, QuorvexGetLastError());
  return false;
}

int runSingle() {
  const int found = QuorvexSearch(200);
  SingleUnit u;
  u.device = slotOf("127.0.0.10", found);
  u.silent = slotOf("127.0.0.11", found);
  u.newer = slotOf("127.0.0.12", found);
  if (u.device < 0 || u.silent < 0 || u.newer < 0) {
    info("single: expected units at 127.0.0.10-12, found %d (lastError %d)", found,
         QuorvexGetLastError());
    return 1;
  }
  // The silent unit never answers identification: give it a model instead.
  QuorvexSetModel(u.silent, 0);
  QuorvexSetTimeOut(u.silent, 2000);
  if (!connectSlot(u.device, "first") || !connectSlot(u.silent, "silent") ||
      !connectSlot(u.newer, "\"_Q\"")) {
    return 1;
  }
  const std::string ip = unitIp(u.device);
  u.floor.raw = os::tcpConnect(ip.c_str(), 10003, 2000);
  if (u.floor.raw == os::kBad) {
    info("single: raw connection to %s:10003 failed", ip.c_str());
    return 1;
  }
  figureExchanges(u);
  figureLog(u);
  figureAllocations(u);
  figureSilentUnit(u);
  figureFirmware(u);
  os::closeHandle(u.floor.raw);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int a = 1;
  if (a + 1 < argc && std::strcmp(argv[a], "--scale") == 0) {
    setScale(std::atof(argv[a + 1]));
    a += 2;
  }
  if (a >= argc) return usage();
  const std::string phase = argv[a];
  const int units = a + 1 < argc ? std::atoi(argv[a + 1]) : 0;
  if (!os::startup() || !startLibrary()) {
    std::fprintf(stderr, "quorvex_bench: the library did not start\n");
    return 1;
  }
  if (!alloc::install()) info("allocation counting could not be installed");
  if (phase == "single") {
    info("allocations counted by: %s", alloc::method());
    const bool counted = alloc::selfTest();
    row("5", "counter check: an allocation made as the library makes one is counted",
        counted ? "counted" : "not counted", "counted", "-", "counted", counted ? "ok" : "MISS");
  }
  int rc = 0;
  if (phase == "idle") {
    figureSilentSearch();
  } else if (phase == "single") {
    rc = runSingle();
  } else if (phase == "search" && units > 0) {
    figureSearch(units);
  } else if (phase == "scale" && units > 0) {
    figureScale(units);
  } else if (phase == "sweep" && units > 0 && a + 2 < argc) {
    figureSweep(units, argv[a + 2]);
  } else if (phase == "search-line" && units > 0 && a + 2 < argc) {
    figureSearch(units, argv[a + 2]);
  } else {
    return usage();
  }
  QuorvexEnd();
  return rc;
}
