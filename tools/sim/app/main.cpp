// quorvex-sim: simulated units on loopback until SIGINT or SIGTERM.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "options.h"
#include "platform/system.h"
#include "sim/sim.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace qvx::sim;
  app::Options o;
  std::string error;
  if (!app::parseArguments(argc, argv, &o, &error)) {
    std::fprintf(stderr, "quorvex-sim: %s\n%s", error.c_str(), app::usage());
    return 2;
  }
  if (o.help) {
    std::fputs(app::usage(), stdout);
    return 0;
  }
  Network net(o.base);
  net.setBroadcastListener(o.broadcast);
  std::vector<Unit> units;
  for (int n = 1; n <= o.units; ++n) {
    UnitState s;
    std::vector<std::pair<Service, Fault>> faults;
    if (!app::unitSettings(o, n, &s, &faults, &error)) {
      std::fprintf(stderr, "quorvex-sim: %s\n", error.c_str());
      return 2;
    }
    Unit u = net.addUnit(s);
    if (!u.valid()) {
      std::fprintf(stderr, "quorvex-sim: %s\n", net.error().c_str());
      return 2;
    }
    for (const auto& f : faults) u.inject(f.first, f.second);
    units.push_back(u);
  }
  for (const std::string& r : o.routers) {
    RouterConfig rc;
    std::string at = r;
    const std::size_t amp = at.find('@');
    if (amp != std::string::npos) {
      rc.unit = std::atoi(at.substr(amp + 1).c_str()) - 1;
      at.resize(amp);
    }
    Endpoint e;
    if (!Endpoint::parse(at, &e) || e.port == 0) {
      std::fprintf(stderr, "quorvex-sim: router: A.B.C.D:PORT expected, got '%s'\n", r.c_str());
      return 2;
    }
    rc.address = e.ipText();
    rc.configPort = e.port;
    if (!net.addRouter(rc).valid()) {
      std::fprintf(stderr, "quorvex-sim: %s\n", net.error().c_str());
      return 2;
    }
  }
  std::mutex printLock;
  if (o.verbose) {
    net.setObserver([&printLock](const Event& e) {
      std::lock_guard<std::mutex> lock(printLock);
      std::printf("%s\n", e.describe().c_str());
      std::fflush(stdout);
    });
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (!net.start()) {
    std::fprintf(stderr, "quorvex-sim: %s\n", net.error().c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(printLock);
    for (const Unit& u : units) {
      const UnitState s = u.state();
      std::printf("unit %d: %s type %s firmware %d.%d data port %u %s\n", u.index() + 1,
                  u.ipText().c_str(), s.firmType.c_str(), s.firmMajor, s.firmMinor,
                  static_cast<unsigned>(s.dataPort()), s.identityText().c_str());
    }
    std::printf("ready: %d units\n", static_cast<int>(units.size()));
    std::fflush(stdout);
  }
  while (!gStop) qvx::sys::sleepMs(50);
  net.stop();
  std::printf("stopped\n");
  return 0;
}
