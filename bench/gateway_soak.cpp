// quorvex_gateway_soak: quorvex-gateway under a steady load for a long time,
// and whether its memory, threads, descriptors and mappings stay level
// (rows in the format of quorvex_bench; scripts/bench-soak drives it).
//
//   40  resident memory at the end of the run against the same process at the
//       mark (5 min by default, when every pool, queue and cache has filled),
//       each the median of a minute's samples: target <= 1.05. Threads and
//       mappings at the end against the mark (target <= 1.0: nothing is kept
//       that should have ended), descriptors and CPU (reported).
//
// The load, all of it at once for the whole run: every unit read each period
// by the gateway; a Modbus client reading input registers 0..14 of every
// addressable unit once a second; coil writes on a second client every
// 500 ms; input changes on random units, --changes a second (default 200:
// events, MQTT messages, new snapshots); --http-clients clients (default 4)
// each asking GET /api/units every 250 ms and /metrics every second; a page
// following /api/events; MQTT to a mosquitto started here when --mosquitto
// names one. The simulated units run in this
// process, their serial lines timed unless --line-timing off; the gateway is
// the real program, a process of its own.
//
//   quorvex_gateway_soak --gateway PATH [--units 255] [--period 100] [--minutes 30]
//                        [--mark 5] [--sample-s 10] [--threads 0] [--line-timing on|off]
//                        [--changes N] [--http-clients N] [--mosquitto PATH]
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
using gwbench::loadAverage;
using gwbench::row;

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// GET path over HTTP/1.1 with Connection: close; the status code (0: none).
int httpGet(int port, const char* path, std::size_t* bytes) {
  int s = connectLoopback(port);
  if (s < 0) return 0;
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(s);
    return 0;
  }
  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(s);
  *bytes = reply.size();
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

bool waitPort(int port, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    int s = connectLoopback(port);
    if (s >= 0) {
      close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}


// Follows GET /api/events (as a dashboard page does) until stop, counting
// the bytes; connects again when the stream ends.
void followEvents(int port, const std::atomic<bool>& stop, std::atomic<long>* bytes,
                  std::atomic<long>* streams) {
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[16384];
  while (!stop) {
    int s = connectLoopback(port);
    if (s < 0 || send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      if (s >= 0) close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    (*streams)++;
    timeval tv{0, 200000};  // wakes for stop
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) *bytes += n;
    }
    close(s);
  }
}

struct Counts {
  std::atomic<long> reads{0}, readsWrong{0}, writes{0}, writesFailed{0}, changes{0};
  std::atomic<long> gets{0}, getsFailed{0}, eventBytes{0}, eventStreams{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::string gateway, mosquitto;
  int units = 255, period = 100, threads = 0, sampleS = 10, changes = 200, httpClients = 4;
  double minutes = 30, mark = 5;
  bool lineTiming = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--gateway" && more) gateway = argv[++i];
    else if (a == "--mosquitto" && more) mosquitto = argv[++i];
    else if (a == "--units" && more) units = std::atoi(argv[++i]);
    else if (a == "--period" && more) period = std::atoi(argv[++i]);
    else if (a == "--minutes" && more) minutes = std::atof(argv[++i]);
    else if (a == "--mark" && more) mark = std::atof(argv[++i]);
    else if (a == "--sample-s" && more) sampleS = std::atoi(argv[++i]);
    else if (a == "--threads" && more) threads = std::atoi(argv[++i]);
    else if (a == "--changes" && more) changes = std::atoi(argv[++i]);
    else if (a == "--http-clients" && more) httpClients = std::atoi(argv[++i]);
    else if (a == "--line-timing" && more && (std::strcmp(argv[i + 1], "on") == 0 ||
                                              std::strcmp(argv[i + 1], "off") == 0))
      lineTiming = std::strcmp(argv[++i], "on") == 0;
    else {
      std::fprintf(stderr,
                   "usage: quorvex_gateway_soak --gateway PATH [--units N] [--period MS] [--minutes M]"
                   " [--mark M] [--sample-s S] [--threads N] [--line-timing on|off] [--changes N]"
                   " [--http-clients N] [--mosquitto PATH]\n");
      return 2;
    }
  }
  if (gateway.empty() || units < 1 || units > 255 || threads < 0 || threads > 256 || sampleS < 1 ||
      mark <= 0 || minutes <= mark || changes < 1 || changes > 10000 || httpClients < 0 ||
      httpClients > 64) {
    std::fprintf(stderr, "quorvex_gateway_soak: bad arguments\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int modbusPort = 15511, httpPort = 15512, mqttPort = 15513;
  const int addressable = std::min(units, 247);

  char dir[] = "/tmp/qvx-gw-soak-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  pid_t broker = 0;
  if (!mosquitto.empty()) {
    std::string conf = std::string(dir) + "/mosquitto.conf";
    {
      std::ofstream f(conf);
      if (getuid() == 0) f << "user root\n";
      f << "listener " << mqttPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "log_dest stderr\n";
    }
    broker = gwbench::spawnLogged({mosquitto, "-c", conf}, std::string(dir) + "/mosquitto.log");
    if (broker == 0 || !waitPort(mqttPort, 10000)) {
      std::fprintf(stderr, "mosquitto did not start\n");
      if (broker) kill(broker, SIGKILL);
      return 1;
    }
  }

  gwbench::LowDescriptors low(8);
  qvx::sim::Network net("127.0.2.1");
  net.setBroadcastListener(false);
  std::vector<qvx::sim::Unit> sims = gwbench::addUnits(net, units, lineTiming);

  std::string sections = "[http]\nport = " + std::to_string(httpPort) + "\n\n";
  if (broker) {
    sections += "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(mqttPort) +
                "\nqueue_size = 100000\n\n";
  }
  const std::string file = std::string(dir) + "/gateway.toml";
  const std::string logFile = std::string(dir) + "/gateway.log";
  pid_t gw = gwbench::startGateway(gateway, dir, period, threads, modbusPort, sections, sims, units);
  if (gw == 0) return 1;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s (gateway log: %s)\n", what, logFile.c_str());
    kill(gw, SIGKILL);
    if (broker) kill(broker, SIGKILL);
    return 1;
  };
  modbus_t* poller = gwbench::connectClient(modbusPort, 1);
  low.take(poller);
  modbus_t* writer = gwbench::connectClient(modbusPort, 1);
  low.take(writer);
  if (!poller || !writer) return fail("no Modbus connection");
  if (!net.start()) return fail(("simulated units: " + net.error()).c_str());
  auto startAt = Clock::now();
  if (!gwbench::waitOnline(poller, addressable, 120)) return fail("units did not come online");
  info(fmt("gateway: %.0f units online", units) + fmt(", %.0f input changes a second", changes) +
       fmt(" %.2f s after its start", gwbench::usSince(startAt) / 1e6) +
       (broker ? "; MQTT to mosquitto" : "; no MQTT broker"));
  info("load average at the start (1/5/15 min): " + loadAverage(" / "));

  Counts n;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  load.emplace_back([&] {  // every addressable unit's input registers once a second
    std::uint16_t r[15];
    while (!stop) {
      auto round = Clock::now();
      for (int i = 1; i <= addressable && !stop; ++i) {
        modbus_set_slave(poller, i);
        if (modbus_read_input_registers(poller, 0, 15, r) != 15 || r[0] != 1) n.readsWrong++;
        n.reads++;
      }
      std::this_thread::sleep_until(round + std::chrono::seconds(1));
    }
  });
  load.emplace_back([&] {  // a coil write every 500 ms
    std::mt19937 rng(11);
    for (int k = 0; !stop; ++k) {
      modbus_set_slave(writer, static_cast<int>(rng() % static_cast<unsigned>(addressable)) + 1);
      if (modbus_write_bit(writer, k % 5, (k / 5) % 2) != 1) n.writesFailed++;
      n.writes++;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  load.emplace_back([&] {  // input changes, `changes` a second
    std::mt19937 rng(13);
    const auto step = std::chrono::microseconds(1000000 / changes);
    for (auto next = Clock::now(); !stop; next += step) {
      sims[rng() % static_cast<unsigned>(units)].setInputs(static_cast<std::uint8_t>(rng() & 0x1F));
      n.changes++;
      std::this_thread::sleep_until(next);
    }
  });
  load.emplace_back([&] { followEvents(httpPort, stop, &n.eventBytes, &n.eventStreams); });
  for (int c = 0; c < httpClients; ++c) {
    load.emplace_back([&] {  // the API's unit list every 250 ms, the metrics every second
      for (int k = 0; !stop; ++k) {
        std::size_t bytes = 0;
        if (httpGet(httpPort, k % 4 == 3 ? "/metrics" : "/api/units", &bytes) != 200) n.getsFailed++;
        n.gets++;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }

  const auto loadAt = Clock::now();
  const auto markAt = loadAt + std::chrono::milliseconds(static_cast<long long>(mark * 60000));
  const auto endAt = loadAt + std::chrono::milliseconds(static_cast<long long>(minutes * 60000));
  gwbench::Proc atMark, last = gwbench::readProc(gw);
  Clock::time_point lastAt = loadAt, markSampled{};
  bool marked = false, alive = true;
  // Resident memory moves by a few hundred KiB from sample to sample (the
  // buffers of requests in flight): the figures are the median of the
  // minute before the mark and of the run's last minute.
  std::vector<std::pair<Clock::time_point, double>> rssSamples;
  for (auto next = loadAt; next < endAt && alive;) {
    next += std::chrono::seconds(sampleS);
    std::this_thread::sleep_until(std::min(next, endAt));
    alive = kill(gw, 0) == 0;
    gwbench::Proc p = gwbench::readProc(gw);
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - lastAt).count();
    double cpu = gwbench::cores(last, p, secs);
    info(fmt("sample t=%.0f s: ", std::chrono::duration<double>(now - loadAt).count()) +
         fmt("RSS %.1f MiB, ", p.rssKiB / 1024.0) + fmt("virtual %.1f MiB, ", p.vmKiB / 1024.0) +
         fmt("%.0f threads, ", p.threads) + fmt("%.0f descriptors, ", p.descriptors) +
         fmt("%.0f mappings, ", p.mappings) + fmt("CPU %.1f %% of a core", cpu * 100));
    rssSamples.push_back({now, static_cast<double>(p.rssKiB)});
    if (!marked && now >= markAt) {
      atMark = p;
      markSampled = now;
      marked = true;
    }
    last = p;
    lastAt = now;
  }
  stop = true;
  for (auto& t : load) t.join();
  if (!alive || !marked) return fail("the gateway ended during the run");

  const gwbench::Proc& end = last;
  double spanS = std::chrono::duration<double>(lastAt - markSampled).count();
  double markMin = std::chrono::duration<double>(markSampled - loadAt).count() / 60;
  double endMin = std::chrono::duration<double>(lastAt - loadAt).count() / 60;
  std::string what = fmt("%.0f units", units) + fmt(" at %.0f ms, ", period) +
                     (lineTiming ? "timed line, " : "untimed line, ") +
                     fmt("%.0f", endMin) + fmt(" min against %.0f min", markMin);
  auto minuteBefore = [&](Clock::time_point t) {
    std::vector<double> v;
    for (const auto& [at, kib] : rssSamples) {
      if (at <= t && at >= t - std::chrono::seconds(60)) v.push_back(kib);
    }
    return gwbench::percentile(v, 0.5);
  };
  const double rssMark = minuteBefore(markSampled), rssEnd = minuteBefore(lastAt);
  double rss = rssEnd / rssMark;
  row("40", "gateway RSS (median of a minute), " + what, fmt("%.1f MiB", rssEnd / 1024.0),
      fmt("%.1f MiB", rssMark / 1024.0), fmt("%.3f", rss), "<= 1.05", rss <= 1.05 ? "ok" : "MISS");
  auto level = [&](const char* name, double a, double b) {
    row("40", std::string("gateway ") + name + ", " + what, fmt("%.0f", a), fmt("%.0f", b),
        fmt("%.3f", a / b), "<= 1.0", a <= b ? "ok" : "MISS");
  };
  level("threads", static_cast<double>(end.threads), static_cast<double>(atMark.threads));
  level("mappings", end.mappings, atMark.mappings);
  row("40", "gateway descriptors, " + what, fmt("%.0f", end.descriptors),
      fmt("%.0f", atMark.descriptors), fmt("%.3f", static_cast<double>(end.descriptors) / atMark.descriptors),
      "report", "info");
  double cpu = gwbench::cores(atMark, end, spanS);
  row("40", "gateway CPU, " + what, fmt("%.1f %% of a core", cpu * 100), "-", "-", "report", "info");
  info(fmt("virtual memory %.1f MiB", end.vmKiB / 1024.0) +
       fmt(" at the end, %.1f MiB at the mark", atMark.vmKiB / 1024.0) +
       fmt("; peak RSS %.1f MiB", end.hwmKiB / 1024.0));
  info(fmt("load: %.0f Modbus reads", static_cast<double>(n.reads)) +
       fmt(" (%.0f not online or failed), ", static_cast<double>(n.readsWrong)) +
       fmt("%.0f coil writes", static_cast<double>(n.writes)) +
       fmt(" (%.0f failed), ", static_cast<double>(n.writesFailed)) +
       fmt("%.0f input changes, ", static_cast<double>(n.changes)) +
       fmt("%.0f GET /api/units and /metrics", static_cast<double>(n.gets)) +
       fmt(" (%.0f failed), ", static_cast<double>(n.getsFailed)) +
       fmt("%.1f MiB of events", static_cast<double>(n.eventBytes) / 1048576.0) +
       fmt(" on %.0f streams", static_cast<double>(n.eventStreams)));
  info("load average at the end (1/5/15 min): " + loadAverage(" / "));

  modbus_close(poller);
  modbus_free(poller);
  modbus_close(writer);
  modbus_free(writer);
  gwbench::stopGateway(gw, "");
  int status = 0;
  if (broker) {
    kill(broker, SIGTERM);
    waitpid(broker, &status, 0);
  }
  net.stop();
  gwbench::reportLog(logFile);
  std::remove(file.c_str());
  std::remove((std::string(dir) + "/mosquitto.conf").c_str());
  std::remove((std::string(dir) + "/mosquitto.log").c_str());
  rmdir(dir);
  return 0;
}
