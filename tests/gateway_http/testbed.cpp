// The HTTP side's test bed: simulated units and a gateway (engine + HTTP
// adapter) in one process, driven from a test script over standard input.
//
//   quorvex-http-testbed --base 127.0.0.60 --units 4 --port 18080 --token T
//                        [--tls CERT KEY] [--period MS] [--no-token]
//
// Prints "ready http://127.0.0.1:PORT" once the HTTP side listens, then
// answers one line per command:
//   inputs N BITS     set unit N's (0-based) inputs     -> "ok"
//   outputs N         the unit's outputs as a number    -> "outputs BITS"
//   image N           the last firmware image it holds  -> "image BYTES COMPLETED"
//   silent N / back N the unit stops answering / answers again -> "ok"
//   quit              stops everything                  -> exit 0
// Units are named demo-press, demo-pump, demo-door, demo-light (then
// "-2", ...), with the demo's models.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "main/gateway.h"
#include "http/http_adapter.h"
#include "sim/sim.h"

namespace {

struct Kind {
  const char* name;
  int model;
  const char* type;
};
const Kind kKinds[] = {{"press", 0, "X6"}, {"pump", 4, "X6"}, {"door", 2, "_Q"}, {"light", 6, "_Q"}};

}  // namespace

int main(int argc, char** argv) {
  std::string base = "127.0.0.60", token = "test-token", cert, key;
  int units = 4, port = 18080, period = 100;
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
    else { std::fprintf(stderr, "unknown argument %s\n", a.c_str()); return 2; }
  }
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
  c.http.enabled = true;
  c.http.port = port;
  c.http.token = token;
  c.http.tlsCertFile = cert;
  c.http.tlsKeyFile = key;
  c.http.maxEventStreams = 200;
  gw::validateConfig(c);
  gw::log::setLevel(gw::log::Level::Warn);

  gw::Gateway gateway({{"http", gw::http::makeHttp}});
  std::string why;
  if (!gateway.start(c, &why)) {
    std::fprintf(stderr, "gateway: %s\n", why.c_str());
    return 1;
  }
  std::printf("ready %s://127.0.0.1:%d\n", cert.empty() ? "http" : "https", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    int n = -1;
    in >> cmd >> n;
    if (cmd == "quit") break;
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
  gateway.stop();
  net.stop();
  return 0;
}
