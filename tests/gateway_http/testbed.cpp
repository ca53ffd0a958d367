// The HTTP side's test bed: simulated units and a gateway (engine + HTTP
// adapter) in one process, driven from a test script over standard input.
//
//   quorvex-http-testbed --base 127.0.0.60 --units 4 --port 18080 --token T
//                        [--tls CERT KEY] [--period MS] [--no-token]
//                        [--request-timeout S] [--per-client N] [--log-level L]
//
// Prints "ready http://127.0.0.1:PORT" once the HTTP side listens, then
// answers one line per command:
//   inputs N BITS     set unit N's (0-based) inputs     -> "ok"
//   outputs N         the unit's outputs as a number    -> "outputs BITS"
//   image N           the last firmware image it holds  -> "image BYTES COMPLETED"
//   silent N / back N the unit stops answering / answers again -> "ok"
//   count N VALUE     set the unit's pulse count        -> "ok"
//   change N BITS     set the inputs and wait until the image has them
//                     -> "changed T0 T1" (CLOCK_MONOTONIC ns of the change
//                        and of the image's new state)
//   rss               the process's resident memory     -> "rss KIB"
//   threads           the process's threads             -> "threads N"
//   quit              stops everything                  -> exit 0
// --history FILE keeps the history in FILE (else it is off).
// --no-http runs the gateway without its HTTP side (a floor for memory);
// --floor FILE serves only FILE's bytes at GET /api/units from the same
// HTTP server with nothing behind it (a floor for request figures).
// Units are named demo-press, demo-pump, demo-door, demo-light (then
// "-2", ...), with the demo's models.
#include <dirent.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/gateway.h"
#include "http/http_adapter.h"
#include "http/server.h"
#include "log/log.h"
#include "sim/sim.h"

namespace {

struct Kind {
  const char* name;
  int model;
  const char* type;
};
const Kind kKinds[] = {{"press", 0, "X6"}, {"pump", 4, "X6"}, {"door", 2, "_Q"}, {"light", 6, "_Q"}};

long long monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

long rssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The HTTP side's server with one route sending the file's bytes.
int serveFloor(const std::string& file, int port) {
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gw::http::Router router;
  router.add({"GET", "/api/units", 0, nullptr,
              [&body](gw::http::Exchange& ex, const gw::http::Params&) {
                gw::http::Response r(200, "application/json; charset=utf-8", "");
                r.fixedBody = body.data();
                r.fixedSize = body.size();
                ex.answer(std::move(r));
              }});
  gw::http::ServerOptions o;
  o.port = port;
  gw::http::Server svr(o, std::move(router));
  std::string why;
  if (!svr.start(&why)) {
    std::fprintf(stderr, "floor: %s\n", why.c_str());
    return 1;
  }
  std::printf("ready http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    std::printf("rss %ld\n", rssKib());
    std::fflush(stdout);
  }
  svr.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "127.0.0.60", token = "test-token", cert, key, floor, level = "warn", history;
  bool http = true;
  int units = 4, port = 18080, period = 100, requestTimeout = 30, perClient = 64;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--base") base = next();
    else if (a == "--units") units = std::atoi(next().c_str());
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--token") token = next();
    else if (a == "--no-token") token.clear();
    else if (a == "--period") period = std::atoi(next().c_str());
    else if (a == "--tls") { cert = next(); key = next(); }
    else if (a == "--no-http") http = false;
    else if (a == "--floor") floor = next();
    else if (a == "--request-timeout") requestTimeout = std::atoi(next().c_str());
    else if (a == "--per-client") perClient = std::atoi(next().c_str());
    else if (a == "--log-level") level = next();
    else if (a == "--history") history = next();
    else { std::fprintf(stderr, "unknown argument %s\n", a.c_str()); return 2; }
  }
  if (!floor.empty()) return serveFloor(floor, port);
  qvx::sim::Network net(base);
  net.setBroadcastListener(false);
  std::vector<qvx::sim::Unit> sims;
  gw::Config c;
  c.scan.periodMs = period;
  c.scan.timeoutMs = 300;
  c.scan.backoffFirstMs = 200;
  c.scan.backoffMaxMs = 1000;
  c.modbus.enabled = false;
  for (int i = 0; i < units; ++i) {
    const Kind& k = kKinds[i % 4];
    qvx::sim::UnitState s;
    s.model = k.model;
    s.firmType = k.type;
    s.unitId = i % 16;
    s.inputs = 0;
    s.inputBits = 0;
    sims.push_back(net.addUnit(s));
  }
  if (!net.start()) {
    std::fprintf(stderr, "simulated units: %s\n", net.error().c_str());
    return 1;
  }
  for (int i = 0; i < units; ++i) {
    gw::UnitConfig u;
    u.way = gw::UnitWay::Host;
    u.address = sims[i].ipText();
    u.name = std::string("demo-") + kKinds[i % 4].name + (i >= 4 ? "-" + std::to_string(i / 4 + 1) : "");
    c.units.push_back(u);
  }
  c.http.enabled = http;
  c.http.port = port;
  c.http.token = token;
  c.http.tlsCertFile = cert;
  c.http.tlsKeyFile = key;
  c.http.maxEventStreams = 200;
  c.http.requestTimeoutS = requestTimeout;
  c.http.maxConnectionsPerClient = perClient;
  c.log.level = level;
  c.history.enabled = !history.empty();
  c.history.path = history;
  c.history.flushMs = 50;
  std::vector<gw::ConfigError> errors = gw::validateConfig(c);
  for (const gw::ConfigError& e : errors) std::fprintf(stderr, "testbed: %s\n", e.text().c_str());
  if (!errors.empty()) return 1;
  gw::log::Level l = gw::log::Level::Warn;
  gw::log::parseLevel(level, &l);
  gw::log::setLevel(l);

  gw::Gateway gateway({gw::adapterEntry("http", &gw::Config::http, gw::http::makeHttp)});
  std::string why;
  if (!gateway.start(c, &why)) {
    std::fprintf(stderr, "gateway: %s\n", why.c_str());
    return 1;
  }
  // Image changes, for "change": the time each unit's inputs last changed.
  std::mutex seenLock;
  std::condition_variable seenWake;
  std::vector<std::pair<std::uint32_t, long long>> seen(units, {0xFFFFFFFFu, 0});
  std::vector<std::string> names;
  for (const auto& u : c.units) names.push_back(u.name);
  gw::Subscription watch = gateway.image().subscribe([&](const gw::Event& e) {
    if (e.kind != gw::Event::Kind::UnitChanged || !e.unit) return;
    long long now = monotonicNs();
    int i = e.unit->position - 1;
    if (i < 0 || i >= units) return;
    std::lock_guard<std::mutex> g(seenLock);
    if (seen[i].first != e.unit->inputs) seen[i] = {e.unit->inputs, now};
    seenWake.notify_all();
  });
  std::printf("ready %s://127.0.0.1:%d\n", cert.empty() ? "http" : "https", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    int n = -1;
    in >> cmd >> n;
    if (cmd == "quit") break;
    if (cmd == "rss") {
      std::printf("rss %ld\n", rssKib());
      std::fflush(stdout);
      continue;
    }
    if (cmd == "threads") {
      std::printf("threads %d\n", threadCount());
      std::fflush(stdout);
      continue;
    }
    if (n < 0 || n >= units) {
      std::printf("error: no unit %d\n", n);
    } else if (cmd == "inputs") {
      unsigned bits = 0;
      in >> bits;
      sims[n].modify([bits](qvx::sim::UnitState& s) {
        s.inputs = static_cast<std::uint8_t>(bits & 0x1F);
        s.inputBits = static_cast<std::uint8_t>(bits & 0x7F);
      });
      std::printf("ok\n");
    } else if (cmd == "count") {
      unsigned value = 0;
      in >> value;
      sims[n].modify([value](qvx::sim::UnitState& s) {
        s.pulse.count16 = static_cast<std::uint16_t>(value);
      });
      std::printf("ok\n");
    } else if (cmd == "change") {
      unsigned bits = 0;
      in >> bits;
      long long t0 = monotonicNs();
      sims[n].modify([bits](qvx::sim::UnitState& s) {
        s.inputs = static_cast<std::uint8_t>(bits & 0x1F);
        s.inputBits = static_cast<std::uint8_t>(bits & 0x7F);
      });
      std::unique_lock<std::mutex> lk(seenLock);
      bool got = seenWake.wait_for(lk, std::chrono::seconds(3), [&] {
        return seen[n].second >= t0 && (seen[n].first & 0x7u) == (bits & 0x7u);
      });
      std::printf("changed %lld %lld\n", t0, got ? seen[n].second : -1LL);
    } else if (cmd == "outputs") {
      std::printf("outputs %u\n", static_cast<unsigned>(sims[n].outputs()));
    } else if (cmd == "image") {
      // The last firmware dialogue that carried an image.
      auto sessions = sims[n].loaderSessions();
      std::size_t bytes = 0;
      int completed = 0;
      for (const auto& ls : sessions) {
        if (ls.count <= 0) continue;
        bytes = ls.image.size();
        completed = ls.completed ? 1 : 0;
      }
      std::printf("image %zu %d %zu\n", bytes, completed, sessions.size());
    } else if (cmd == "silent" || cmd == "back") {
      sims[n].setOnline(cmd == "back");
      std::printf("ok\n");
    } else {
      std::printf("error: unknown command %s\n", cmd.c_str());
    }
    std::fflush(stdout);
  }
  watch.reset();
  gateway.stop();
  net.stop();
  return 0;
}
