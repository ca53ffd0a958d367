// Fleet benchmark of the gateway's MQTT side: G quorvex-gateway processes,
// each with its own simulated units (a child process per gateway, reached
// directly by address), publishing to one mosquitto. Measures input change
// on a unit -> message at a subscriber (p50/p99) while the fleet idles and
// while every unit changes every period, beside the floor of the same broker
// (a client's publish -> the same subscriber); messages per second at the
// broker; every unit's retained state at a late subscriber; CPU and memory
// per gateway; and whether any state is lost across a broker restart.
//
// Runs inside a private network namespace as root (scripts/bench-mqtt):
//   quorvex_mqtt_fleet --gateway BIN [--gateways 8] [--units 255] [--period 100]
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Line timing where the simulator has it (a unit answers at its serial
// line's pace), else nothing.
template <class T>
auto lineTiming(T& s, int) -> decltype(s.lineTiming = true, bool()) {
  s.lineTiming = true;
  return true;
}
// Chosen when the overload above drops out: its decltype names s.lineTiming, so a type without
// that member removes it from the candidates. With the member both fit, and the literal 0 at the
// call prefers int to long.
template <class T>
bool lineTiming(T&, long) {
  return false;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank on a sorted copy. With 300 values and p 0.99 the index is 0.99 * 299 + 0.5 =
// 296.51, cut to 296. An empty sample gives -1, which the report prints as it is.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- a child: the simulated units of one gateway -------------------------
// Reads "u bits" (set unit u's inputs) and "a bits" (every unit) from stdin.
int simChild(int g, int units, bool* timed) {
  // Unit i of gateway g is listed in that gateway's configuration as 127.0.(g+1).(i+1), so this
  // first address must stay in step with the hosts written in main. The limits on G and units
  // there keep both octets in range.
  char first[32];
  std::snprintf(first, sizeof first, "127.0.%d.1", g + 1);
  qvx::sim::Network net(first);
  net.setBroadcastListener(false);
  std::vector<qvx::sim::Unit> us;
  for (int i = 0; i < units; ++i) {
    qvx::sim::UnitState s;
    s.model = 0;
    s.firmType = "X6";
    s.unitId = i % 16;
    *timed = lineTiming(s, 0);
    us.push_back(net.addUnit(s));
  }
  if (!net.start()) {
    std::fprintf(stderr, "sim %d: %s\n", g, net.error().c_str());
    return 1;
  }
  // The parent blocks on this line before it goes on, and reads the timing flag at index 6. Stdout
  // is a pipe here and fully buffered, so without the flush the parent would wait forever.
  std::printf("ready %d\n", *timed ? 1 : 0);
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    char what = 0;
    int u = 0;
    unsigned bits = 0;
    // steady_clock is the system-wide monotonic clock on Linux, so a time stamped in this process
    // can be subtracted from an arrival time taken in the parent.
    auto nowNs = [] {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    };
    if (line[0] == 'u' && std::sscanf(line, "u %d %u", &u, &bits) == 2 && u >= 0 && u < units) {
      us[u].modify([&](qvx::sim::UnitState& s) { s.inputs = static_cast<std::uint8_t>(bits); });
      std::printf("t %d %lld\n", u, nowNs());  // when the unit's input changed
      std::fflush(stdout);
    } else if (line[0] == 'a' && std::sscanf(line, "%c %u", &what, &bits) == 2) {
      for (auto& x : us) {
        x.modify([&](qvx::sim::UnitState& s) {
          // Bit 0 belongs to the single changes whose latency is measured, so a storm tick leaves
          // it alone and replaces bits 1 and 2: inputs 1 with bits 6 becomes 7, and with bits 0
          // goes back to 1.
          s.inputs = static_cast<std::uint8_t>((s.inputs & 1u) | (bits & 6u));
        });
      }
      // One answer per tick, sent after the last unit is changed. The parent counts it and holds
      // back the next tick until it comes.
      std::printf("a %lld\n", nowNs());
      std::fflush(stdout);
    } else if (line[0] == 'q') {
      break;
    }
  }
  net.stop();
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // our end of its stdin
  FILE* out = nullptr;  // our end of its stdout
};

Child spawnSim(int g, int units) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    bool timed = false;
    // _exit rather than a return: the child must not run on into the parent's code, nor flush
    // stdio buffers or run exit handlers copied by the fork.
    _exit(simChild(g, units, &timed));
  }
  close(toChild[0]);
  // Our copy of the write end has to go, and before the next fork, so that no later child inherits
  // it. The reader thread then gets end of file as soon as this child exits, which the final join
  // depends on.
  close(fromChild[1]);
  c.in = fdopen(toChild[1], "w");
  c.out = fdopen(fromChild[0], "r");
  return c;
}

// Starts a program with its stderr sent to the log file. A failed exec shows up as exit status 127
// of the child, not in the returned pid; a failed fork returns -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// CPU seconds (user + system) and resident memory of a process.
struct Usage {
  double cpu = 0;
  long rssKb = 0;
  long hwmKb = 0;
};
Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  // The process name in field 2 stands in parentheses and may itself hold spaces or a ')', so
  // fields are counted from the last ')'. Two characters on is field 3; fields 14 and 15 are user
  // and system time in clock ticks. At 100 ticks a second, 250 + 50 ticks are 3 s.
  std::size_t close = s.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    long long ut = 0, stt = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) ut = std::atoll(f.c_str());
      if (i == 15) stt = std::atoll(f.c_str());
    }
    u.cpu = static_cast<double>(ut + stt) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Both labels are six characters long, and atol skips the blanks before the number. A process
    // that is gone leaves the fields at 0.
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) u.hwmKb = std::atol(line.c_str() + 6);
  }
  return u;
}

// A subscriber that keeps the newest payload per topic and the arrival times
// of the topics being waited for.
class Sub {
 public:
  // Filters and callbacks are in place before the network thread starts, since that thread uses
  // them. The connection is made in the background, so a new Sub may not be subscribed yet when
  // the constructor returns.
  Sub(int port, std::vector<std::string> filters) : filters_(std::move(filters)) {
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      auto* s = static_cast<Sub*>(self);
      if (rc != 0) return;
      // Subscribing on each successful connect, not once, matters for the broker restart: the
      // session is a clean one and the restarted broker knows no subscriptions.
      for (const auto& f : s->filters_) mosquitto_subscribe(m, nullptr, f.c_str(), 0);
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Sub*>(self)->onMessage(msg);
    });
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_async(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~Sub() {
    mosquitto_disconnect(m_);
    // The network thread must have ended before the handle and the members are destroyed, because
    // its callbacks use both.
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  // Call this before causing the change, or the message could arrive unnoticed. A second call for
  // a topic replaces the first. A default t0 means the start time is known elsewhere: the arrival
  // time is then kept instead of a latency.
  void expect(const std::string& topic, const std::string& payload, Clock::time_point t0) {
    std::lock_guard<std::mutex> g(lock_);
    pending_[topic] = {payload, t0};
  }
  bool pending(const std::string& topic) {
    std::lock_guard<std::mutex> g(lock_);
    return pending_.count(topic) != 0;
  }
  std::vector<double> takeLatencies() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<double> v;
    v.swap(latencies_);
    return v;
  }
  // Counts what never arrived and forgets it, so one phase's losses do not carry over into the
  // next.
  std::size_t missing() {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = pending_.size();
    pending_.clear();
    return n;
  }
  std::map<std::string, std::string> latest() {
    std::lock_guard<std::mutex> g(lock_);
    return latest_;
  }
  std::vector<std::pair<std::string, Clock::time_point>> takeArrivals() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::pair<std::string, Clock::time_point>> v;
    v.swap(arrivals_);
    return v;
  }
  std::size_t count(const std::string& suffix, const std::string& payload = "") {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (const auto& [t, p] : latest_) {
      if (t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          (payload.empty() || p == payload)) {
        n++;
      }
    }
    return n;
  }
  std::uint64_t received() const { return received_; }
  mosquitto* handle() { return m_; }

 private:
  void onMessage(const mosquitto_message* msg) {
    // Taken before the lock, so that waiting for another thread does not count as latency.
    auto now = Clock::now();
    received_++;
    std::string topic = msg->topic;
    std::string payload(static_cast<const char*>(msg->payload ? msg->payload : ""),
                        static_cast<std::size_t>(msg->payloadlen));
    std::lock_guard<std::mutex> g(lock_);
    auto it = pending_.find(topic);
    // The payload must match too: an older value of the topic leaves the wait open, though it
    // still becomes the latest value below.
    if (it != pending_.end() && it->second.first == payload) {
      if (it->second.second == Clock::time_point{}) {
        arrivals_.push_back({topic, now});
      } else {
        latencies_.push_back(ms(now - it->second.second));
      }
      pending_.erase(it);
    }
    latest_[topic] = std::move(payload);
  }
  mosquitto* m_;
  std::vector<std::string> filters_;
  std::mutex lock_;
  std::map<std::string, std::pair<std::string, Clock::time_point>> pending_;
  std::vector<double> latencies_;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
  std::map<std::string, std::string> latest_;
  std::atomic<std::uint64_t> received_{0};
};

// Polls every 20 ms and tries once more after the deadline, so the predicate runs at least once.
// It runs in the calling thread and can itself overrun the timeout.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = Clock::now() + milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  std::string gatewayBin;
  int G = 8, units = 255, period = 100, port = 1883, qos = 1;
  // Options come in pairs. An unknown name is skipped with its value, and a last argument without
  // a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gateway") gatewayBin = argv[i + 1];
    if (a == "--gateways") G = std::atoi(argv[i + 1]);
    if (a == "--units") units = std::atoi(argv[i + 1]);
    if (a == "--period") period = std::atoi(argv[i + 1]);
    if (a == "--qos") qos = std::atoi(argv[i + 1]);
  }
  if (gatewayBin.empty() || G < 1 || G > 200 || units < 1 || units > 255) {
    std::fprintf(stderr, "usage: quorvex_mqtt_fleet --gateway BIN [--gateways G] [--units N] "
                         "[--period MS]\n");
    return 2;
  }
  rlimit rl{65536, 65536};
  // Raised before anything is forked, because the simulators, the broker and the gateways inherit
  // the limit.
  setrlimit(RLIMIT_NOFILE, &rl);
  // Writing to a child that has died then fails with an error instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/qvx-fleet-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  mosquitto_lib_init();

  // The broker: no persistence, so a restart starts it empty and only the
  // gateways can bring the states back.
  std::string conf = dir + "/mosquitto.conf";
  {
    std::ofstream f(conf);
    // Started as root, mosquitto would otherwise switch to an account of its own.
    if (getuid() == 0) f << "user root\n";
    f << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
      << "sys_interval 1\nmax_queued_messages 100000\nlog_dest stderr\n";
  }
  auto startBroker = [&] {
    pid_t p = spawn({"mosquitto", "-c", conf}, dir + "/mosquitto.log");
    // Tries real connections until one is accepted, so that callers can connect straight away.
    // After 10 s it gives up, and the pid is returned all the same.
    waitUntil([&] {
      mosquitto* m = mosquitto_new(nullptr, true, nullptr);
      bool ok = mosquitto_connect(m, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS;
      if (ok) mosquitto_disconnect(m);
      mosquitto_destroy(m);
      return ok;
    }, 10000);
    return p;
  };
  pid_t broker = startBroker();

  // Units: a child process per gateway.
  std::vector<Child> sims;
  bool timed = false;
  for (int g = 0; g < G; ++g) {
    sims.push_back(spawnSim(g, units));
    char line[64] = {};
    if (!sims.back().out || !std::fgets(line, sizeof line, sims.back().out) ||
        std::strncmp(line, "ready", 5) != 0) {
      std::fprintf(stderr, "simulated units %d did not start\n", g);
      return 1;
    }
    timed = line[6] == '1';
  }

  // What the children report: when each change was made, storm ticks done.
  std::mutex appliedLock;
  // When the simulators changed each unit's input/0, in order, per topic.
  std::map<std::string, std::vector<Clock::time_point>> applied;
  std::atomic<long> stormTicks{0};
  // Raised by the main thread when a tick is sent and lowered by the child's reader thread, hence
  // atomic.
  std::vector<std::atomic<int>> stormOpen(G);  // ticks sent to a child and not done yet
  std::vector<std::thread> readers;
  for (int g = 0; g < G; ++g) {
    readers.emplace_back([&, g] {
      char line[96];
      while (std::fgets(line, sizeof line, sims[g].out)) {
        int u = 0;
        long long ns = 0;
        if (std::sscanf(line, "t %d %lld", &u, &ns) == 2) {
          std::lock_guard<std::mutex> lk(appliedLock);
          // The key must be spelled exactly as the topic in change() and in the gateway's prefix
          // and unit names, or the arrival finds no start time.
          applied["fleet/g" + std::to_string(g) + "/u" + std::to_string(u) + "/input/0"]
              .push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
        } else if (line[0] == 'a') {
          stormTicks++;
          stormOpen[g]--;
        }
      }
    });
  }
  // Each arrival belongs to the last change of its topic made before it: a
  // topic is changed again only after its previous value has arrived.
  auto unitLatencies = [&](Sub& s) {
    std::vector<double> v;
    std::lock_guard<std::mutex> lk(appliedLock);
    for (auto& [topic, at] : s.takeArrivals()) {
      auto it = applied.find(topic);
      if (it == applied.end()) continue;
      // upper_bound finds the first change after the arrival, so the one before it is the cause:
      // with changes at 100 and 400 ms and an arrival at 430 ms the latency is 30 ms. An arrival
      // before the first change is dropped.
      auto after = std::upper_bound(it->second.begin(), it->second.end(), at);
      if (after != it->second.begin()) v.push_back(ms(at - *std::prev(after)));
    }
    applied.clear();
    return v;
  };

  // Gateways.
  std::vector<pid_t> gws;
  for (int g = 0; g < G; ++g) {
    std::string file = dir + "/g" + std::to_string(g) + ".toml";
    std::ofstream f(file);
    f << "[scan]\nperiod_ms = " << period << "\ntimeout_ms = 1000\n[modbus]\nenabled = false\n"
      << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << port << "\nprefix = \"fleet/g" << g
      << "\"\nclient_id = \"fleet-g" << g << "\"\ndiscovery = false\nqueue_size = 20000\nqos_state = " << qos << "\n"
      << "[log]\nlevel = \"" << (getenv("QVX_FLEET_LOG") ? getenv("QVX_FLEET_LOG") : "warn") << "\"\n";
    for (int i = 0; i < units; ++i) {
      f << "[[unit]]\nhost = \"127.0." << g + 1 << "." << i + 1 << "\"\nname = \"u" << i << "\"\n";
    }
    // Closed, and so flushed, before the gateway starts and reads it.
    f.close();
    gws.push_back(spawn({gatewayBin, "--config", file}, dir + "/g" + std::to_string(g) + ".log"));
  }
  const int total = G * units;
  Sub live(port, {"fleet/+/+/input/0", "fleet/+/+/availability", "floor/#"});
  auto startAt = Clock::now();
  bool up = waitUntil([&] { return live.count("/availability", "online") >= static_cast<std::size_t>(total); },
                      180000);
  double upS = ms(Clock::now() - startAt) / 1000;
  std::printf("fleet: %d gateways x %d units = %d units, period %d ms, line timing %s\n", G, units,
              total, period, timed ? "on" : "off (this simulator has none)");
  std::printf("all online: %s after %.1f s (%zu of %d)\n", up ? "yes" : "NO", upS,
              live.count("/availability", "online"), total);
  std::this_thread::sleep_for(milliseconds(3 * period));

  std::mt19937 rng(7);
  // The main thread's own copy of each unit's inputs: bit 0 flipped by single changes, bits 1 and
  // 2 by storm ticks. checkStates compares the retained states with it, so each command sent must
  // be mirrored here.
  std::vector<std::vector<unsigned>> bits(G, std::vector<unsigned>(units, 0));
  // A unit whose last change has not arrived yet is left alone: changed back
  // before a sweep saw it, that change would never be published.
  auto change = [&](int g, int u, Sub& s) {
    std::string topic = "fleet/g" + std::to_string(g) + "/u" + std::to_string(u) + "/input/0";
    if (s.pending(topic)) return;
    bits[g][u] ^= 1u;
    // Registered before the command goes out, so the message cannot overtake it. The zero time
    // defers the start to the child's own stamp, which leaves the pipe's delay out of the latency.
    s.expect(topic, (bits[g][u] & 1u) ? "1" : "0", Clock::time_point{});
    std::fprintf(sims[g].in, "u %d %u\n", u, bits[g][u]);
    std::fflush(sims[g].in);
  };
  mosquitto* floorPub = mosquitto_new(nullptr, true, nullptr);
  mosquitto_connect(floorPub, "127.0.0.1", port, 30);
  mosquitto_loop_start(floorPub);
  auto floorProbe = [&](int k) {
    // Fifty topics let probes overlap: at one every 5 ms a topic comes round again after about 250
    // ms. Probe 100003 goes to floor/3 with payload "100003".
    std::string t = "floor/" + std::to_string(k % 50);
    std::string p = std::to_string(k);
    live.expect(t, p, Clock::now());
    mosquitto_publish(floorPub, nullptr, t.c_str(), static_cast<int>(p.size()), p.data(), 1, false);
  };

  struct Phase {
    const char* name;
    std::vector<double> lat, floorLat;
    std::size_t missing = 0;
    double msgsPerS = 0;
    std::vector<double> cpu;
    std::vector<long> rss;
    double brokerCpu = 0, simCpu = 0, stormPerS = 0;
  };
  auto brokerReceived = [&]() -> double {
    // The broker's own count of messages received, from $SYS (1 s interval).
    Sub sys(port, {"$SYS/broker/messages/received"});
    // A new subscriber for each reading, so the first value it gets is the answer. If none comes
    // within 3 s the result is 0.
    std::string v;
    waitUntil([&] {
      auto l = sys.latest();
      auto it = l.find("$SYS/broker/messages/received");
      if (it == l.end()) return false;
      v = it->second;
      return true;
    }, 3000);
    return std::atof(v.c_str());
  };
  Phase idle{"sparse changes (about 75 a second over the fleet)", {}, {}, 0, 0, {}, {}};
  Phase storm{"every unit changing every period", {}, {}, 0, 0, {}, {}};
  // The floor right after each phase, on its own (the same subscriber and
  // broker, the fleet still connected).
  auto floorOnly = [&](Phase& ph) {
    live.takeLatencies();
    for (int k = 0; k < 300; ++k) {
      floorProbe(100000 + k);
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(500));
    ph.floorLat = live.takeLatencies();
    // Probes still open are dropped here, or the next phase would report them as lost unit
    // changes.
    live.missing();
  };
  // Units only (no floor probes inside the phase).
  auto phase = [&](Phase& ph, bool s, int seconds) {
    std::vector<Usage> u0;
    for (pid_t p : gws) u0.push_back(usageOf(p));
    double b0 = usageOf(broker).cpu, s0 = 0;
    for (const Child& c : sims) s0 += usageOf(c.pid).cpu;
    double r0 = brokerReceived();
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    auto nextStorm = t0;
    unsigned stormBits = 0;
    while (Clock::now() < end) {
      // Every unit of a child changes once per period, or as fast as the
      // child can change them (a tick goes out only when the last is done,
      // so no backlog builds up in the pipe).
      if (s && Clock::now() >= nextStorm) {
        bool done = true;
        for (int g = 0; g < G; ++g) done = done && stormOpen[g] == 0;
        if (done) {
          stormBits ^= 6u;
          for (int g = 0; g < G; ++g) {
            // Updated along with the tick because a later "u" command sends all three bits: with a
            // stale copy it would undo the storm's bits 1 and 2.
            for (int u = 0; u < units; ++u) bits[g][u] = (bits[g][u] & 1u) | stormBits;
            stormOpen[g]++;
            std::fprintf(sims[g].in, "a %u\n", stormBits);
            std::fflush(sims[g].in);
          }
          // Counted from now and not from the last due time, so a late tick is not followed by a
          // burst to catch up.
          nextStorm = Clock::now() + milliseconds(period);
        }
      }
      // Runs in both phases. The pauses of 10 to 16 ms average 13 ms, about 77 tries a second.
      change(static_cast<int>(rng() % G), static_cast<int>(rng() % units), live);
      std::this_thread::sleep_for(milliseconds(10 + rng() % 7));
    }
    double secs = ms(Clock::now() - t0) / 1000;
    for (std::size_t i = 0; i < gws.size(); ++i) {
      Usage u1 = usageOf(gws[i]);
      // Percent of one core: 0.5 s more CPU over 20 s is 2.5.
      ph.cpu.push_back((u1.cpu - u0[i].cpu) / secs * 100);
      ph.rss.push_back(u1.rssKb);
    }
    ph.brokerCpu = (usageOf(broker).cpu - b0) / secs * 100;
    for (const Child& c : sims) ph.simCpu += usageOf(c.pid).cpu;
    ph.simCpu = (ph.simCpu - s0) / secs * 100 / static_cast<double>(sims.size());
    // Ten periods for the last changes to arrive before the rest count as lost. The message count
    // goes on meanwhile, so its rate below is divided by the time up to the second reading, not by
    // secs.
    std::this_thread::sleep_for(milliseconds(period * 10));
    double r1 = brokerReceived();
    ph.msgsPerS = (r1 - r0) / ms(Clock::now() - t0) * 1000;
    live.takeLatencies();
    ph.lat = unitLatencies(live);
    ph.missing = live.missing();
    // Each answer stands for one child's units: 8 children with 200 ticks each and 255 units over
    // 20 s make 20400 changes a second. The exchange also resets the count for the next phase.
    ph.stormPerS = static_cast<double>(stormTicks.exchange(0)) * units / secs;
    floorOnly(ph);
  };
  phase(idle, false, 20);
  phase(storm, true, 20);

  auto report = [&](const Phase& ph) {
    double cpuMax = 0, cpuSum = 0;
    long rssMax = 0;
    for (double c : ph.cpu) {
      cpuMax = std::max(cpuMax, c);
      cpuSum += c;
    }
    for (long r : ph.rss) rssMax = std::max(rssMax, r);
    std::printf("\n%s:\n", ph.name);
    std::printf("  change -> subscriber: n=%zu p50 %.1f ms  p99 %.1f ms  max %.1f ms  lost %zu "
                "(target p99 <= %d ms)\n",
                ph.lat.size(), pct(ph.lat, 0.5), pct(ph.lat, 0.99),
                ph.lat.empty() ? -1.0 : *std::max_element(ph.lat.begin(), ph.lat.end()),
                ph.missing, period + 20);
    if (ph.stormPerS > 0) {
      std::printf("  unit changes made by the simulators: %.0f a second (of %d asked)\n",
                  ph.stormPerS, total * 1000 / period);
    }
    std::printf("  floor, client publish -> same subscriber: n=%zu p50 %.2f ms  p99 %.2f ms\n",
                ph.floorLat.size(), pct(ph.floorLat, 0.5), pct(ph.floorLat, 0.99));
    std::printf("  broker: %.0f messages/s received, CPU %.1f %%; simulated units: CPU %.1f %% per "
                "process of %d units\n",
                ph.msgsPerS, ph.brokerCpu, ph.simCpu, units);
    std::printf("  per gateway: CPU %.1f %% mean, %.1f %% max (of one core); RSS max %.1f MiB\n",
                cpuSum / static_cast<double>(ph.cpu.size()), cpuMax, rssMax / 1024.0);
  };
  report(idle);
  report(storm);

  // Every unit's state, retained, at a late subscriber.
  auto checkStates = [&](int timeoutMs, double* tookS) {
    auto t0 = Clock::now();
    Sub late(port, {"fleet/+/+/state"});
    int good = 0;
    waitUntil([&] {
      auto l = late.latest();
      good = 0;
      for (int g = 0; g < G; ++g) {
        for (int u = 0; u < units; ++u) {
          auto it = l.find("fleet/g" + std::to_string(g) + "/u" + std::to_string(u) + "/state");
          if (it == l.end()) continue;
          char want[32];
          // Bits 5 give "inputs":[1,0,1]. The count starts afresh at each poll, since states keep
          // arriving; on a timeout the last count is returned.
          std::snprintf(want, sizeof want, "\"inputs\":[%u,%u,%u]", bits[g][u] & 1u,
                        (bits[g][u] >> 1) & 1u, (bits[g][u] >> 2) & 1u);
          if (it->second.find(want) != std::string::npos) good++;
        }
      }
      return good == total;
    }, timeoutMs);
    *tookS = ms(Clock::now() - t0) / 1000;
    return good;
  };
  double took = 0;
  int present = checkStates(20000, &took);
  std::printf("\nlate subscriber: %d of %d states present and current (%.2f s)\n", present, total,
              took);

  // Broker restart in the middle of the run: stopped, units change while it
  // is away, started again empty.
  kill(broker, SIGTERM);
  // The old broker must be gone before the new one can listen on the same port.
  waitpid(broker, nullptr, 0);
  for (int k = 0; k < 200; ++k) {
    int g = static_cast<int>(rng() % G), u = static_cast<int>(rng() % units);
    // No arrival is awaited for these changes. The copy alone records them, and the check after
    // the restart compares with the final values; a unit hit twice is back where it was.
    bits[g][u] ^= 1u;
    std::fprintf(sims[g].in, "u %d %u\n", u, bits[g][u]);
    std::fflush(sims[g].in);
  }
  std::this_thread::sleep_for(milliseconds(1000));
  auto restartAt = Clock::now();
  broker = startBroker();
  present = checkStates(60000, &took);
  // The time printed runs from before the broker's start, so it includes the broker coming up,
  // unlike the time checkStates measures.
  std::printf("broker restart (200 changes while it was down): %d of %d states present and current "
              "%.2f s after the restart\n",
              present, total, ms(Clock::now() - restartAt) / 1000);
  std::vector<Usage> end;
  long hwm = 0;
  for (pid_t p : gws) hwm = std::max(hwm, usageOf(p).hwmKb);
  std::printf("gateway peak RSS (max over gateways): %.1f MiB\n", hwm / 1024.0);

  for (pid_t p : gws) kill(p, SIGTERM);
  for (pid_t p : gws) waitpid(p, nullptr, 0);
  for (Child& c : sims) {
    // An explicit order to quit: processes forked later hold copies of this pipe's write end, so
    // closing ours would not give the child end of file.
    std::fprintf(c.in, "q\n");
    std::fflush(c.in);
    waitpid(c.pid, nullptr, 0);
  }
  // The readers end at end of file, so this join has to follow the exit of the children.
  for (auto& r : readers) r.join();
  mosquitto_loop_stop(floorPub, true);
  mosquitto_destroy(floorPub);
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  return 0;
}
