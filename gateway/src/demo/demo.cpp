#include "demo/demo.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace gw {

namespace {

struct DemoKind {
  const char* name;
  int model;
  const char* type;  // "_Q": the newer generation (per-channel counts)
};

const DemoKind kKinds[] = {
    {"press", 0, "X6"},  // 3 inputs, 5 outputs, pulse counting
    {"pump", 4, "X6"},   // 3 inputs, 5 outputs, automatic switching
    {"door", 2, "_Q"},   // 7 inputs, per-channel counts
    {"light", 6, "_Q"},  // 3 inputs, 5 outputs, both counts
};

}  // namespace

struct Demo::Impl {
  Options options;
  qvx::sim::Network net;
  std::vector<qvx::sim::Unit> units;
  std::vector<std::string> names;
  std::thread changer;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool running = false;

  explicit Impl(const Options& o) : options(o), net(o.firstAddress) {}

  void changeLoop() {
    std::mt19937 rng(12345);
    std::unique_lock<std::mutex> lk(lock);
    std::size_t next = 0;
    while (!stopping) {
      wake.wait_for(lk, std::chrono::milliseconds(options.changeEveryMs));
      if (stopping || units.empty()) break;
      qvx::sim::Unit& u = units[next++ % units.size()];
      int bit = static_cast<int>(rng() % 3);
      int pulses = 1 + static_cast<int>(rng() % 5);
      u.modify([&](qvx::sim::UnitState& s) {
        s.inputs ^= static_cast<std::uint8_t>(1u << bit);
        s.inputBits ^= static_cast<std::uint8_t>(1u << (rng() % 7));
        s.pulse.count16 = static_cast<std::uint16_t>(s.pulse.count16 + pulses);
        for (int ch = 0; ch < 5; ++ch) s.pulse.counts[ch] += static_cast<std::uint32_t>(pulses * (ch + 1));
      });
    }
  }
};

Demo::Demo() = default;

Demo::~Demo() { stop(); }

bool Demo::start(const Options& options, std::string* error) {
  if (options.units < 1 || options.units > 32) {
    if (error) *error = "the demo runs 1 to 32 units";
    return false;
  }
  impl_ = std::make_unique<Impl>(options);
  impl_->net.setBroadcastListener(false);  // reached directly: nothing broadcasts
  for (int i = 0; i < options.units; ++i) {
    const DemoKind& k = kKinds[i % 4];
    qvx::sim::UnitState s;
    s.form = qvx::sim::IdentityForm::Plain;
    s.model = k.model;
    s.firmType = k.type;
    s.unitId = i % 16;
    s.inputs = static_cast<std::uint8_t>(i & 1 ? 0x05 : 0x02);
    s.inputBits = 0x15;
    s.pulse.count16 = static_cast<std::uint16_t>(100 * (i + 1));
    impl_->units.push_back(impl_->net.addUnit(s));
    std::string name = std::string("demo-") + k.name;
    if (i >= 4) name += "-" + std::to_string(i / 4 + 1);
    impl_->names.push_back(name);
  }
  if (!impl_->net.start()) {
    if (error) *error = "the simulated units cannot start: " + impl_->net.error();
    impl_.reset();
    return false;
  }
  impl_->running = true;
  impl_->changer = std::thread([this] { impl_->changeLoop(); });
  return true;
}

void Demo::stop() {
  if (!impl_ || !impl_->running) return;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->changer.joinable()) impl_->changer.join();
  impl_->net.stop();
  impl_->running = false;
}

CoreConfig Demo::config() const {
  CoreConfig c;
  c.scan.periodMs = 100;
  c.scan.timeoutMs = 500;
  c.scan.backoffFirstMs = 500;
  c.scan.backoffMaxMs = 5000;
  for (std::size_t i = 0; impl_ && i < impl_->units.size(); ++i) {
    UnitConfig u;
    u.way = UnitWay::Host;
    u.address = impl_->units[i].ipText();
    u.name = impl_->names[i];
    u.position = static_cast<int>(i) + 1;
    c.units.push_back(u);
  }
  return c;
}

std::string Demo::describe() const {
  std::string out;
  for (std::size_t i = 0; impl_ && i < impl_->units.size(); ++i) {
    const DemoKind& k = kKinds[i % 4];
    char line[160];
    std::snprintf(line, sizeof line, "  %-14s %-12s model %d, firmware type %s, Modbus unit %zu\n",
                  impl_->names[i].c_str(), impl_->units[i].ipText().c_str(), k.model, k.type,
                  i + 1);
    out += line;
  }
  return out;
}

}  // namespace gw
