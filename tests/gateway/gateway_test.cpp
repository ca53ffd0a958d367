// The gateway as a whole: adapters started, reloaded and stopped around the
// engine, and the OS layer's requests (the signals' path) driving it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <thread>

#include "app/gateway.h"
#include "gateway_fixture.h"
#include "os/os.h"
#include "test_support.h"

namespace {

using gwtest::waitFor;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An adapter that records what the gateway asks of it.
struct Probe {
  // The gateway runs on a second thread in the first test, so adapter calls can be added while the
  // test thread reads the list.
  std::mutex lock;
  std::vector<std::string> calls;
  void add(const std::string& c) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(c);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

// It takes a reload in place unless the new unit list has `restartAt`
// entries.
class ProbeAdapter : public gw::Adapter {
 public:
  ProbeAdapter(Probe& p, gw::Services& s, std::size_t restartAt)
      : probe_(p), services_(s), restartAt_(restartAt) {}
  const char* name() const override { return "probe"; }
  bool start(std::string*) override {
    probe_.add("start:" + std::to_string(services_.image.units().size()));
    return true;
  }
  void stop() override { probe_.add("stop"); }
  bool reload(const gw::CoreConfig& c) override {
    probe_.add("reload:" + std::to_string(c.units.size()));
    return c.units.size() != restartAt_;
  }

 private:
  Probe& probe_;
  gw::Services& services_;
  std::size_t restartAt_;
};

// The strings go in unescaped, so neither may hold a quote or a backslash. Results can be
// concatenated, each one adding three lines to the file.
std::string unitToml(const std::string& ip, const std::string& name) {
  return "[[unit]]\nhost = \"" + ip + "\"\nname = \"" + name + "\"\n";
}

class GatewayTest : public qvx::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = dir().string();
    file_ = dir_ + "/gateway.toml";
    std::string why;
    ASSERT_TRUE(gw::os::installHandlers(&why)) << why;
    while (gw::os::waitRequest(0) != gw::os::Request::None) {
    }
  }
  void write(const std::string& text) { std::ofstream(file_) << text; }
  std::string dir_, file_;
};

TEST_F(GatewayTest, ReloadRequestsApplyTheFileAndStopEndsTheRun) {
  gwtest::SimUnits sim("127.0.0.170", {0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  const std::string scan = "[scan]\nperiod_ms = 50\ntimeout_ms = 200\n[modbus]\nenabled = false\n";
  write(scan + unitToml(sim.unit(0).ipText(), "a"));
  gw::ConfigResult r = gw::loadConfig(file_);
  ASSERT_TRUE(r.ok()) << r.errors[0].text();

  Probe probe;
  std::vector<gw::AdapterEntry> registry = {
      {"probe", [&](gw::Services& s, const gw::Config&) -> std::unique_ptr<gw::Adapter> {
         // Restarted (not reloaded in place) when the unit list has two entries.
         return std::make_unique<ProbeAdapter>(probe, s, 2);
       }}};
  gwtest::LogCapture log;
  gw::Gateway gateway(registry);
  std::string why;
  ASSERT_TRUE(gateway.start(r.config, &why)) << why;
  std::thread runner([&] { gateway.run(); });
  // Read once: the simulated unit has then taken the tunnel's connection too.
  ASSERT_TRUE(waitFor([&] {
    gw::UnitView u = gateway.image().byName("a");
    return gwtest::isOnline(gateway.image(), "a") && u && u->hasRead;
  }, 3000));

  // A unit added by a reload; the first unit keeps its connection. The
  // probe asks to be restarted: it is stopped, then a new one started.
  int connections = sim.unit(0).connections(qvx::sim::Service::Data);
  write(scan + unitToml(sim.unit(0).ipText(), "a") + unitToml(sim.unit(1).ipText(), "b"));
  gw::os::requestReload();
  ASSERT_TRUE(waitFor([&] { return gwtest::isOnline(gateway.image(), "b"); }, 3000));
  EXPECT_EQ(sim.unit(0).connections(qvx::sim::Service::Data), connections);
  EXPECT_TRUE(waitFor([&] { return probe.get().size() >= 4; }, 2000));
  EXPECT_TRUE(log.has("probe: restarting with the new configuration"));

  // A file with errors changes nothing.
  write(scan + "[[unit]]\nhost = \"x\"\nname = \"bad name\"\n");
  gw::os::requestReload();
  EXPECT_TRUE(waitFor([&] { return log.has("the file has errors; the gateway keeps its configuration"); }, 2000));
  EXPECT_TRUE(log.has(file_ + ":8: unit.name: \"bad name\" is not a unit name"));
  EXPECT_EQ(gateway.image().units().size(), 2u);

  // Removing a unit.
  write(scan + unitToml(sim.unit(1).ipText(), "b"));
  gw::os::requestReload();
  ASSERT_TRUE(waitFor([&] { return gateway.image().units().size() == 1; }, 2000));
  EXPECT_TRUE(waitFor([&] { return sim.unit(0).openConnections(qvx::sim::Service::Data) == 0; }, 1000));

  auto t0 = Clock::now();
  gw::os::requestStop();
  runner.join();
  EXPECT_LT(Clock::now() - t0, milliseconds(2000));
  EXPECT_TRUE(waitFor([&] { return sim.unit(1).openConnections(qvx::sim::Service::Data) == 0; }, 1000));
  std::vector<std::string> calls = probe.get();
  std::vector<std::string> expected = {"start:1", "reload:2", "stop", "start:2", "reload:1", "stop"};
  EXPECT_EQ(calls, expected);
}

TEST_F(GatewayTest, AnAdapterWhoseTableChangesIsRestartedWithoutAReload) {
  Probe probe;
  // A probe that owns [history]: a change of it restarts the probe; any
  // other change is a reload.
  std::vector<gw::AdapterEntry> registry = {gw::adapterEntry(
      "probe", &gw::Config::history,
      [&](gw::Services& s, const gw::CoreConfig&, const gw::HistoryConfig&)
          -> std::unique_ptr<gw::Adapter> { return std::make_unique<ProbeAdapter>(probe, s, 99); })};
  gw::Config c;
  c.scan = gwtest::fastScan();
  gw::Gateway gateway(registry);
  std::string why;
  ASSERT_TRUE(gateway.start(c, &why)) << why;
  c.history.flushMs = 50;
  gateway.apply(c);
  c.scan.periodMs = 60;
  gateway.apply(c);
  gateway.stop();
  std::vector<std::string> expected = {"start:0", "stop", "start:0", "reload:0", "stop"};
  EXPECT_EQ(probe.get(), expected);
}

TEST_F(GatewayTest, AnAdapterThatCannotStartStopsTheGateway) {
  gw::Config c;
  c.scan = gwtest::fastScan();
  std::vector<gw::AdapterEntry> registry = {
      {"broken", [](gw::Services&, const gw::Config&) -> std::unique_ptr<gw::Adapter> {
         struct Broken : gw::Adapter {
           const char* name() const override { return "broken"; }
           bool start(std::string* e) override {
             *e = "port in use";
             return false;
           }
           void stop() override {}
         };
         return std::make_unique<Broken>();
       }}};
  gw::Gateway gateway(registry);
  std::string why;
  EXPECT_FALSE(gateway.start(c, &why));
  // The gateway puts the adapter's name before the text that start() left in its error argument.
  EXPECT_EQ(why, "broken: port in use");
}

}  // namespace

namespace {

// An adapter whose reload does not end until the test lets it (a side that
// is stuck taking its new configuration).
class StuckReload : public gw::Adapter {
 public:
  explicit StuckReload(std::atomic<bool>& entered) : entered_(entered) {}
  const char* name() const override { return "stuck"; }
  bool start(std::string*) override { return true; }
  void stop() override {}
  bool reload(const gw::CoreConfig&) override {
    entered_ = true;
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return true;
  }

 private:
  std::atomic<bool>& entered_;
};

TEST_F(GatewayTest, AStopDoesNotWaitForAReloadThatDoesNotEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write("[scan]\nperiod_ms = 50\n[modbus]\nenabled = false\n");
  auto child = [this] {
    gw::ConfigResult r = gw::loadConfig(file_);
    std::atomic<bool> entered{false};
    std::vector<gw::AdapterEntry> registry = {
        {"stuck", [&](gw::Services&, const gw::Config&) -> std::unique_ptr<gw::Adapter> {
           return std::make_unique<StuckReload>(entered);
         }}};
    gw::Gateway gateway(registry);
    std::string why;
    if (!gateway.start(r.config, &why)) std::exit(3);
    gw::os::requestReload();
    std::thread stopper([&] {
      if (!waitFor([&] { return entered.load(); }, 3000)) std::_Exit(4);
      gw::os::requestStop();
    });
    stopper.detach();
    gateway.run();
    std::exit(5);  // run returned: it waited for the reload
  };
  auto t0 = Clock::now();
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "stopping while a reload is still running");
  // The child's start and the stop together; the reload alone would take 20 s.
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
}

}  // namespace
