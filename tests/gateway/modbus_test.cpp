// The Modbus TCP side end to end: libmodbus's own client against the gateway
// serving simulated units: the whole map, every exception, writes through the
// unit's queue, many clients, hostile clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app/gateway.h"
#include "gateway_fixture.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "modbus_totals.h"

namespace {

using gwtest::waitFor;
using qvx::test::channelTotalRegister;
using qvx::test::kUnknownTotal;
using qvx::test::registerTotal;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A libmodbus client connected to the gateway.
class Client {
 public:
  // The unit identifier is set even when the connection fails, so callers must check connected()
  // before they rely on a request. Answers are awaited for 3 seconds.
  explicit Client(int port, int unit = 1) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_response_timeout(ctx_, 3, 0);
    ok_ = modbus_connect(ctx_) == 0;
    modbus_set_slave(ctx_, unit);
  }
  // modbus_free releases only the context, so the socket has to be closed before it.
  ~Client() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  bool connected() const { return ok_; }
  // Changes the identifier sent with later requests; the connection stays the same.
  void unit(int id) { modbus_set_slave(ctx_, id); }
  modbus_t* ctx() { return ctx_; }

  // The exception code of a failed call (0 when it succeeded).
  static int code(int result) {
    // libmodbus reports an exception as errno MODBUS_ENOBASE plus its code, so an illegal address
    // comes back as 2. Other errors, such as a reset connection, come back as a negative errno and
    // can't be mistaken for an exception. Call this straight after the request, before anything
    // else changes errno.
    if (result >= 0) return 0;
    return errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 0x20 ? errno - MODBUS_ENOBASE : -errno;
  }
  std::vector<std::uint16_t> inputRegisters(int address, int count, int* ex = nullptr) {
    // The values start as zeros and stay so when the request fails, so a zero means something only
    // if the exception code is 0.
    std::vector<std::uint16_t> v(static_cast<std::size_t>(count));
    int r = code(modbus_read_input_registers(ctx_, address, count, v.data()));
    if (ex) *ex = r;
    return v;
  }
  std::vector<std::uint16_t> holding(int address, int count, int* ex) {
    std::vector<std::uint16_t> v(static_cast<std::size_t>(count));
    *ex = code(modbus_read_registers(ctx_, address, count, v.data()));
    return v;
  }
  std::vector<std::uint8_t> bits(bool coils, int address, int count, int* ex) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(count));
    *ex = code(coils ? modbus_read_bits(ctx_, address, count, v.data())
                     : modbus_read_input_bits(ctx_, address, count, v.data()));
    return v;
  }

 private:
  modbus_t* ctx_;
  bool ok_ = false;
};

class ModbusTest : public ::testing::Test {
 protected:
  // Units: 1 model 0 (X6), 2 model 4, 3 model 0 of the newer generation.
  void SetUp() override {
    static int nextPort = 15020;
    port_ = nextPort++;
  }
  // Starts the gateway and waits until every unit but those named in absent
  // has been read.
  void startGateway(gwtest::SimUnits& sim, std::function<void(gw::Config&)> tweak = nullptr,
                    const std::set<std::string>& absent = {}) {
    gw::Config c = sim.config();
    c.modbus.port = port_;
    c.modbus.maxClients = 64;
    if (tweak) tweak(c);
    gateway_ = std::make_unique<gw::Gateway>(std::vector<gw::AdapterEntry>{
        gw::adapterEntry("modbus", &gw::Config::modbus, gw::modbus::make)});
    std::string why;
    ASSERT_TRUE(gateway_->start(c, &why)) << why;
    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& u : gateway_->image().units()) {
            if (absent.count(u->name) == 0 && (!u->online() || !u->hasRead)) return false;
          }
          return true;
        },
        3000));
  }
  void TearDown() override {
    if (gateway_) gateway_->stop();
  }
  gw::Image& image() { return gateway_->image(); }

  int port_ = 0;
  // Outlives the simulated units, which are locals of the test body and are destroyed before
  // TearDown() stops the gateway.
  std::unique_ptr<gw::Gateway> gateway_;
};

TEST_F(ModbusTest, TheWholeMap) {
  gwtest::SimUnits sim("127.0.0.190", {0, 4});
  gwtest::SimUnits newer("127.0.0.192", {0}, "_Q");
  // The state is set before the units start, so the first scan already finds it.
  sim.unit(0).modify([](qvx::sim::UnitState& s) {
    s.inputs = 0x05;
    s.outputs = 0x12;
    s.pulse.count16 = 0xBEEF;
    s.registers[0] = 0x37;  // notice 3, disconnection 7
    s.registers[1] = 9;     // resend wait
    s.registers[2] = 12;    // input detect
  });
  sim.unit(1).modify([](qvx::sim::UnitState& s) {
    s.autoActive = 1;
    s.autoTimeIndex = 21;  // 4000 ms
    s.autoMask = 0x05;
  });
  newer.unit(0).modify([](qvx::sim::UnitState& s) {
    // The two halves of each count differ, so swapped words would show: channel 3 holds
    // 0x00040008, high word 4 and low word 8.
    for (int ch = 0; ch < 5; ++ch) s.pulse.counts[ch] = 0x00010002u * (ch + 1);
  });
  ASSERT_TRUE(sim.start()) << sim.error();
  ASSERT_TRUE(newer.start()) << newer.error();
  startGateway(sim, [&](gw::Config& c) {
    c.units.push_back(gwtest::hostUnit(newer.unit(0).ipText(), "unit3", 3));
  });

  Client m(port_);
  ASSERT_TRUE(m.connected());
  int ex = 0;
  // The lowest bit comes first: 0x05 has bits 0 and 2 set, and the places above the model's inputs
  // read as 0.
  EXPECT_EQ(m.bits(false, 0, 8, &ex), (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ex, 0);
  // 0x12 has bits 1 and 4 set, so coils 1 and 4 are on.
  EXPECT_EQ(m.bits(true, 0, 8, &ex), (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(ex, 0);
  std::vector<std::uint16_t> ir = m.inputRegisters(0, 15, &ex);
  ASSERT_EQ(ex, 0);
  EXPECT_EQ(ir[0], 1);
  EXPECT_EQ(ir[1], 0);
  EXPECT_EQ(ir[2], 0x05);
  EXPECT_EQ(ir[3], 0x12);
  EXPECT_EQ(ir[4], 0);
  EXPECT_EQ(ir[5], 0xBEEF);
  for (int r = 6; r < 14; ++r) EXPECT_EQ(ir[r], 0) << r;  // model 0 of X6: no channel counts
  EXPECT_LT(ir[14], 1000);
  std::vector<std::uint16_t> hr = m.holding(0, 4, &ex);
  ASSERT_EQ(ex, 0);
  // Holding registers 0 and 1 share the unit's first register: 0x37 gives its low half, 7, to
  // register 0 and its high half, 3, to register 1.
  EXPECT_EQ(hr, (std::vector<std::uint16_t>{7, 3, 9, 12}));
  hr = m.holding(7, 1, &ex);
  ASSERT_EQ(ex, 0);
  EXPECT_EQ(hr[0], 0);  // pulse mode off

  m.unit(2);
  hr = m.holding(4, 3, &ex);
  ASSERT_EQ(ex, 0);
  // The time is served in milliseconds, not as the index the unit stores: index 21 reads as 4000.
  EXPECT_EQ(hr, (std::vector<std::uint16_t>{1, 4000, 5}));

  m.unit(3);
  ir = m.inputRegisters(6, 8, &ex);
  ASSERT_EQ(ex, 0);
  // Each count takes two registers, high word first, from register 6 on. Channel 1 holds
  // 0x00020004, so ir[2] is 2 and ir[3] is 4. Only four of the five channels set above fit in
  // registers 6 to 13.
  for (int ch = 0; ch < 4; ++ch) {
    std::uint32_t want = 0x00010002u * (ch + 1);
    EXPECT_EQ(ir[2 * ch], want >> 16) << ch;
    EXPECT_EQ(ir[2 * ch + 1], want & 0xFFFF) << ch;
  }

  // Writes go to the unit and answer once it confirmed them.
  m.unit(1);
  // Only bit 0 may change: 0x12 becomes 0x13. A plain overwrite would leave 0x01.
  ASSERT_EQ(Client::code(modbus_write_bit(m.ctx(), 0, 1)), 0);
  EXPECT_EQ(sim.unit(0).outputs(), 0x13);
  std::uint8_t coils[3] = {0, 1, 1};
  ASSERT_EQ(Client::code(modbus_write_bits(m.ctx(), 2, 3, coils)), 0);
  EXPECT_EQ(sim.unit(0).outputs(), 0x1B);  // 0 and 1 kept on, 2 off, 3 and 4 on
  // Read straight after the write without a wait, so a confirmed write must already be visible to
  // readers.
  EXPECT_EQ(m.bits(true, 0, 5, &ex), (std::vector<std::uint8_t>{1, 1, 0, 1, 1}));
  ASSERT_EQ(Client::code(modbus_write_register(m.ctx(), 2, 5)), 0);
  // Holding register 2 is the unit's register 1, because holding registers 0 and 1 are both halves
  // of the unit's register 0.
  EXPECT_EQ(sim.unit(0).state().registers[1], 5);
  std::uint16_t values[2] = {4, 15};
  ASSERT_EQ(Client::code(modbus_write_registers(m.ctx(), 2, 2, values)), 0);
  EXPECT_EQ(sim.unit(0).state().registers[1], 4);
  EXPECT_EQ(sim.unit(0).state().registers[2], 15);
  ASSERT_EQ(Client::code(modbus_write_register(m.ctx(), 7, 1)), 0);
  EXPECT_TRUE(sim.unit(0).state().pulse.modeOn);
  // Identifiers 0 and 255 name the first unit.
  m.unit(255);
  EXPECT_EQ(m.inputRegisters(2, 1, &ex)[0], 0x05);
  EXPECT_EQ(ex, 0);
  m.unit(0);
  // 0x1B is what the coil writes above left in unit 1, which shows that identifier 0 reaches that
  // same unit.
  EXPECT_EQ(m.inputRegisters(3, 1, &ex)[0], 0x1B);
}

TEST_F(ModbusTest, TotalsFromTheHistoryIn64BitsAndUnknownAsAllOnes) {
  gwtest::SimUnits sim("127.0.0.75", {0, 4});
  gwtest::SimUnits newer("127.0.0.77", {0}, "_Q");
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.pulse.count16 = 0xBEEF; });
  newer.unit(0).modify([](qvx::sim::UnitState& s) {
    for (int ch = 0; ch < 5; ++ch) s.pulse.counts[ch] = 0xFFFF0000u + static_cast<unsigned>(ch);
  });
  ASSERT_TRUE(sim.start()) << sim.error();
  ASSERT_TRUE(newer.start()) << newer.error();
  char dir[] = "/tmp/qvx-modbus-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  startGateway(sim, [&](gw::Config& c) {
    c.units.push_back(gwtest::hostUnit(newer.unit(0).ipText(), "unit3", 3));
    c.history.path = std::string(dir) + "/history.db";
    c.history.flushMs = 20;
  });
  Client m(port_);
  ASSERT_TRUE(m.connected());
  int ex = 0;
  // The whole block at once, as a SCADA poll reads it.
  auto block = [&](int unit) {
    m.unit(unit);
    std::vector<std::uint16_t> r = m.inputRegisters(0, gw::modbus::kInputRegisters, &ex);
    EXPECT_EQ(ex, 0);
    return r;
  };
  ASSERT_TRUE(waitFor([&] { return registerTotal(block(1)) == 0xBEEF; }, 3000));
  // The unit restarted (its count fell to 3): the total goes on, 3 more.
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.pulse.count16 = 3; });
  ASSERT_TRUE(waitFor([&] { return block(1)[5] == 3; }, 3000));
  EXPECT_TRUE(waitFor([&] { return registerTotal(block(1)) == 0xBEEFu + 3; }, 1000));
  std::vector<std::uint16_t> r = block(1);
  for (int ch = 0; ch < 5; ++ch) {  // no channel counts
    EXPECT_EQ(registerTotal(r, channelTotalRegister(ch)), kUnknownTotal) << ch;
  }

  // Per-channel totals above 32 bits' reach of one register pair; a wrap of
  // channel 0 (0xFFFF0000 to 0x10) adds 0x10.
  ASSERT_TRUE(waitFor(
      [&] { return registerTotal(block(3), channelTotalRegister(0)) == 0xFFFF0000u; }, 3000));
  newer.unit(0).modify([](qvx::sim::UnitState& s) { s.pulse.counts[0] = 0x10; });
  EXPECT_TRUE(waitFor(
      [&] { return registerTotal(block(3), channelTotalRegister(0)) == 0xFFFF0010u; }, 3000));
  r = block(3);
  for (int ch = 1; ch < 5; ++ch) {
    EXPECT_EQ(registerTotal(r, channelTotalRegister(ch)), 0xFFFF0000u + ch) << ch;
  }

  // A model that does not count has no total.
  r = block(2);
  for (int at = gw::modbus::kTotalsRegister; at < gw::modbus::kInputRegisters; at += 4) {
    EXPECT_EQ(registerTotal(r, at), kUnknownTotal);
  }
  gateway_->stop();
  gateway_.reset();
  std::filesystem::remove_all(dir);

  // The history off: unknown, never a number that looks like a count.
  startGateway(sim, [&](gw::Config& c) { c.history.enabled = false; });
  Client off(port_);
  ASSERT_TRUE(off.connected());
  r = off.inputRegisters(0, gw::modbus::kInputRegisters, &ex);
  ASSERT_EQ(ex, 0);
  EXPECT_EQ(r[5], 3);
  EXPECT_EQ(registerTotal(r), kUnknownTotal);
}

// Sends a request as it is written (unit identifier, function, data), which
// libmodbus's own client calls would refuse to send, and answers as those
// calls do: -1 with errno MODBUS_ENOBASE + code for an exception.
int rawRequest(modbus_t* ctx, const std::vector<std::uint8_t>& request) {
  std::uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
  if (modbus_send_raw_request(ctx, request.data(), static_cast<int>(request.size())) < 0) return -1;
  int n = modbus_receive_confirmation(ctx, rsp);
  if (n >= 9 && (rsp[7] & 0x80)) {
    errno = MODBUS_ENOBASE + rsp[8];
    return -1;
  }
  return n;
}

// Exception replies counted so far, by code.
std::map<int, std::uint64_t> exceptionCounts(gw::Counters& counters) {
  std::map<int, std::uint64_t> out;
  for (const auto& c : counters.all()) {
    if (c.name != "quorvex_modbus_exceptions_total") continue;
    out[std::stoi(c.labels.substr(c.labels.find('"') + 1))] = c.value;
  }
  return out;
}

TEST_F(ModbusTest, EveryExceptionOfTheMapEachOneCounted) {
  gwtest::SimUnits sim("127.0.0.195", {0, 4});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(sim);
  Client m(port_);
  ASSERT_TRUE(m.connected());
  std::uint16_t r16[16];
  std::uint8_t r8[16] = {};
  struct Case {
    const char* what;
    int unit;
    std::function<int(modbus_t*)> call;
    int exception;
  };
  auto raw = [](std::vector<std::uint8_t> request) {
    return [request](modbus_t* c) { return rawRequest(c, request); };
  };
  const Case cases[] = {
      {"coil beyond the map", 1, [&](modbus_t* c) { return modbus_read_bits(c, 6, 3, r8); }, 2},
      {"input register beyond the map", 1,
       [&](modbus_t* c) { return modbus_read_input_registers(c, 35, 5, r16); }, 2},
      {"holding register beyond the map", 1,
       [&](modbus_t* c) { return modbus_read_registers(c, 8, 1, r16); }, 2},
      {"holding register the model lacks", 1,
       [&](modbus_t* c) { return modbus_read_registers(c, 3, 2, r16); }, 2},
      {"coil the model lacks", 1, [&](modbus_t* c) { return modbus_write_bit(c, 5, 1); }, 2},
      {"coils the model lacks", 1,
       [&](modbus_t* c) { return modbus_write_bits(c, 4, 2, r8); }, 2},
      {"register the model lacks", 2, [&](modbus_t* c) { return modbus_write_register(c, 0, 1); }, 2},
      {"value the library refuses", 1,
       [&](modbus_t* c) { return modbus_write_register(c, 0, 99); }, 3},
      {"value the library refuses, several", 1,
       [&](modbus_t* c) {
         std::uint16_t v[2] = {2, 0};  // resend wait 0 is refused
         return modbus_write_registers(c, 1, 2, v);
       },
       3},
      {"no such unit", 9, [&](modbus_t* c) { return modbus_read_input_registers(c, 0, 1, r16); }, 0x0A},
      {"no such unit for a write", 247, [&](modbus_t* c) { return modbus_write_bit(c, 0, 1); }, 0x0A},
      {"function outside the map", 1,
       [&](modbus_t* c) { return modbus_mask_write_register(c, 0, 0xFF, 0); }, 1},
      // Quantities the protocol does not allow, which libmodbus's client
      // will not send.
      {"no input registers", 1, raw({1, 0x04, 0, 0, 0, 0}), 3},
      {"126 input registers", 1, raw({1, 0x04, 0, 0, 0, 126}), 3},
      {"126 holding registers", 1, raw({1, 0x03, 0, 0, 0, 126}), 3},
      {"no coils", 1, raw({1, 0x01, 0, 0, 0, 0}), 3},
      {"2001 discrete inputs", 1, raw({1, 0x02, 0, 0, 0x07, 0xD1}), 3},
      {"a coil value other than on and off", 1, raw({1, 0x05, 0, 0, 0x12, 0x34}), 3},
      {"a coil value beyond the map", 1, raw({1, 0x05, 0, 9, 0x12, 0x34}), 3},
      {"a byte count that does not match", 1, raw({1, 0x0F, 0, 0, 0, 2, 2, 0x03, 0}), 3},
      {"an input register address at the end", 1, raw({1, 0x04, 0xFF, 0xFF, 0, 1}), 2},
  };
  std::map<int, std::uint64_t> before = exceptionCounts(gateway_->counters());
  std::map<int, std::uint64_t> seen;
  for (const Case& k : cases) {
    m.unit(k.unit);
    int code = Client::code(k.call(m.ctx()));
    EXPECT_EQ(code, k.exception) << k.what;
    seen[code]++;
  }
  EXPECT_EQ(sim.unit(0).outputs(), 0);

  // An exchange with the unit that fails: 0x04, for a write and a live read.
  sim.unit(0).inject(qvx::sim::Service::Data, qvx::sim::Fault::corrupt(1, 0x01).on(0xF0));
  m.unit(1);
  EXPECT_EQ(Client::code(modbus_write_bit(m.ctx(), 1, 1)), 4);
  sim.unit(0).inject(qvx::sim::Service::Data, qvx::sim::Fault::corrupt(0, 0xFF).on(0x90));
  EXPECT_EQ(Client::code(modbus_read_registers(m.ctx(), 0, 1, r16)), 4);
  seen[4] += 2;

  // Every exception the client received is counted, under its code.
  std::map<int, std::uint64_t> after = exceptionCounts(gateway_->counters());
  for (const auto& [code, n] : seen) EXPECT_EQ(after[code] - before[code], n) << "code " << code;
  std::uint64_t all = 0, allSeen = 0;
  for (const auto& [code, n] : after) all += n - before[code];
  for (const auto& [code, n] : seen) allSeen += n;
  EXPECT_EQ(all, allSeen);
}

TEST_F(ModbusTest, AnOfflineUnitAnswersItsInputRegistersOnly) {
  gwtest::SimUnits sim("127.0.0.197", {0});
  sim.unit(0).modify([](qvx::sim::UnitState& s) {
    s.inputs = 0x05;
    s.outputs = 0x12;
    s.pulse.count16 = 0xBEEF;
  });
  ASSERT_TRUE(sim.start()) << sim.error();
  // A second unit where nothing answers: never read.
  startGateway(
      sim, [](gw::Config& c) { c.units.push_back(gwtest::hostUnit("127.0.0.199", "absent", 2)); },
      {"absent"});
  Client m(port_);
  ASSERT_TRUE(m.connected());
  int ex = -1;
  std::vector<std::uint16_t> live = m.inputRegisters(0, 15, &ex);
  ASSERT_EQ(ex, 0);
  sim.unit(0).setOnline(false);
  ASSERT_TRUE(waitFor([&] { return !image().byModbusUnit(1)->online(); }, 2000));

  // The whole block of an offline unit: not online, why, the last values, their age.
  std::vector<std::uint16_t> first = m.inputRegisters(0, 15, &ex);
  ASSERT_EQ(ex, 0);
  EXPECT_EQ(first[0], 0);
  EXPECT_NE(first[1], 0);
  EXPECT_EQ(first[1], image().byModbusUnit(1)->errorCode);
  for (int r = 2; r < 14; ++r) EXPECT_EQ(first[r], live[r]) << r;
  EXPECT_EQ(first[2], 0x05);
  EXPECT_EQ(first[5], 0xBEEF);
  std::this_thread::sleep_for(milliseconds(50));
  std::vector<std::uint16_t> later = m.inputRegisters(14, 1, &ex);
  ASSERT_EQ(ex, 0);
  EXPECT_GE(later[0], first[14] + 50);  // the age grows

  // A unit never read: not online, its error, zeros, the largest age.
  m.unit(2);
  std::vector<std::uint16_t> never = m.inputRegisters(0, 15, &ex);
  ASSERT_EQ(ex, 0);
  EXPECT_EQ(never[0], 0);
  EXPECT_EQ(never[1], image().byModbusUnit(2)->errorCode);
  for (int r = 2; r < 14; ++r) EXPECT_EQ(never[r], 0) << r;
  EXPECT_EQ(never[14], 65535);

  // Every other table of an offline unit: 0x0B, at once.
  std::uint16_t r16[16];
  std::uint8_t r8[16] = {};
  for (int unit : {1, 2}) {
    m.unit(unit);
    for (auto call : std::vector<std::function<int(modbus_t*)>>{
             [&](modbus_t* c) { return modbus_read_bits(c, 0, 1, r8); },
             [&](modbus_t* c) { return modbus_read_input_bits(c, 0, 8, r8); },
             [&](modbus_t* c) { return modbus_read_registers(c, 0, 1, r16); },
             [&](modbus_t* c) { return modbus_write_bit(c, 0, 1); },
             [&](modbus_t* c) { return modbus_write_register(c, 2, 5); },
         }) {
      auto t0 = Clock::now();
      EXPECT_EQ(Client::code(call(m.ctx())), 0x0B) << "unit " << unit;
      EXPECT_LT(Clock::now() - t0, milliseconds(100));  // answered at once
    }
    // A request the map refuses gets the same answer as for an online unit.
    std::uint8_t id = static_cast<std::uint8_t>(unit);
    EXPECT_EQ(Client::code(rawRequest(m.ctx(), {id, 0x04, 0, 0, 0, 0})), 3);
    EXPECT_EQ(Client::code(modbus_read_bits(m.ctx(), 6, 3, r8)), 2);
  }
}

// A failing unit (connected, its reads answered wrongly) is not online: its
// values are not served as current, but what goes to the unit is, as the
// other sides serve its commands.
TEST_F(ModbusTest, AFailingUnitTakesCommandsButServesNoStaleValues) {
  gwtest::SimUnits sim("127.0.0.196", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(sim, [](gw::Config& c) { c.scan.failuresOffline = 100; });
  Client m(port_);
  ASSERT_TRUE(m.connected());
  // Every pulse count read of the read cycle is answered wrongly.
  sim.unit(0).inject(qvx::sim::Service::Data, qvx::sim::Fault::corrupt(0, 0xFF).on(0xF5).always());
  ASSERT_TRUE(waitFor([&] { return image().byModbusUnit(1)->state == gw::UnitState::Failing; },
                      3000));
  std::uint8_t r8[8] = {};
  std::uint16_t r16[8] = {};
  EXPECT_EQ(Client::code(modbus_read_bits(m.ctx(), 0, 1, r8)), 0x0B);
  EXPECT_EQ(Client::code(modbus_read_input_bits(m.ctx(), 0, 1, r8)), 0x0B);
  int ex = -1;
  std::vector<std::uint16_t> regs = m.inputRegisters(0, 2, &ex);
  ASSERT_EQ(ex, 0);
  EXPECT_EQ(regs[0], 0);
  EXPECT_EQ(regs[1], 9);
  EXPECT_EQ(modbus_write_bit(m.ctx(), 2, 1), 1) << modbus_strerror(errno);
  EXPECT_EQ(sim.unit(0).outputs() & 0x04, 0x04);
  EXPECT_EQ(modbus_read_registers(m.ctx(), 0, 1, r16), 1) << modbus_strerror(errno);
}

TEST_F(ModbusTest, FiftyClientsAtOnceWhileTheScanRuns) {
  gwtest::SimUnits sim("127.0.0.200", {0, 0, 0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(sim);
  // Taken before the load, so only overruns that happen during it count.
  std::uint64_t overruns = image().scanStats().overruns;
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i] {
      // Spreads the clients over identifiers 1 to 4.
      Client m(port_, 1 + i % 4);
      if (!m.connected()) {
        bad++;
        return;
      }
      for (int k = 0; k < 40; ++k) {
        int ex = 0;
        m.inputRegisters(0, 15, &ex);
        (ex == 0 ? good : bad)++;
      }
      int ex = 0;
      // True for i = 0, 10, 20, 30 and 40, which makes five writes. i % 5 is 0 for each of them,
      // so all go to coil 0, of unit 1 or unit 3.
      if (i % 10 == 0) (Client::code(modbus_write_bit(m.ctx(), i % 5, 1)) == 0 ? good : bad)++;
      m.bits(true, 0, 8, &ex);
      (ex == 0 ? good : bad)++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Each client makes 40 register reads and one coil read, and five clients add a write: 50 * 41 +
  // 5 = 2055.
  EXPECT_EQ(good.load(), 50 * 41 + 5);
  EXPECT_EQ(image().scanStats().overruns, overruns);
  for (const auto& u : image().units()) EXPECT_LT(u->ageMs(), 500) << u->name;
}

// Opens a TCP connection to the gateway without a Modbus client.
int rawConnect(int port) {
  // The caller owns the descriptor and closes it; -1 means no connection. Success shows only that
  // the TCP handshake finished: the gateway may still close the connection at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ModbusTest, HostileClientsDoNotSlowTheScan) {
  gwtest::SimUnits sim("127.0.0.205", {0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(sim, [](gw::Config& c) { c.modbus.maxClients = 16; });
  const int period = 50;
  std::atomic<bool> stop{false};
  std::atomic<long long> worstAge{0};
  std::thread watch([&] {
    while (!stop) {
      for (const auto& u : image().units()) {
        long long a = u->ageMs();
        if (a > worstAge) worstAge = a;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  // A thousand connections (most refused at once), one that sends garbage,
  // one that stops in the middle of a frame.
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    int fd = rawConnect(port_);
    if (fd >= 0) fds.push_back(fd);
  }
  int garbage = rawConnect(port_);
  int partial = rawConnect(port_);
  std::string junk(4096, '\xA5');
  for (int i = 0; i < 20; ++i) {
    if (garbage >= 0) (void)!::send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL);
  }
  const std::uint8_t half[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04};  // 4 bytes short
  if (partial >= 0) (void)!::send(partial, half, sizeof half, MSG_NOSIGNAL);
  for (int fd : fds) ::close(fd);
  // A well-behaved client still gets its answers.
  bool served = waitFor(
      [&] {
        Client m(port_);
        int ex = -1;
        if (m.connected()) m.inputRegisters(0, 15, &ex);
        return ex == 0;
      },
      3000);
  EXPECT_TRUE(served);
  std::this_thread::sleep_for(milliseconds(300));
  stop = true;
  watch.join();
  if (garbage >= 0) ::close(garbage);
  if (partial >= 0) ::close(partial);
  // Two sweeps' worth of age at most: the scan kept its pace.
  EXPECT_LT(worstAge.load(), 3 * period + 100);
  auto s = image().scanStats();
  EXPECT_LT(s.maxSweepSeconds, period / 1000.0);
  for (const auto& u : image().units()) EXPECT_TRUE(u->online());
  std::uint64_t refused = 0;
  for (const auto& c : gateway_->counters().all()) {
    if (c.name == "quorvex_modbus_refused_total") refused += c.value;
  }
  EXPECT_GT(refused, 900u);
}

TEST_F(ModbusTest, AClientOnADescriptorBeyondSelectsReachIsRefusedNotFatal) {
  gwtest::SimUnits sim("127.0.0.215", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(sim);
  // Keep a client whose descriptor is low (answered once, so the gateway has
  // accepted it), then fill the table past FD_SETSIZE.
  Client low(port_);
  ASSERT_TRUE(low.connected());
  int ex = -1;
  low.inputRegisters(0, 15, &ex);
  ASSERT_EQ(ex, 0);
  std::vector<int> filler;
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    filler.push_back(fd);
    if (fd > FD_SETSIZE + 8) break;
  }
  ASSERT_GT(filler.back(), FD_SETSIZE);
  {
    // A raw client (libmodbus's own client cannot use such a descriptor); the
    // gateway's accept yields a descriptor above FD_SETSIZE as well.
    int fd = rawConnect(port_);
    ASSERT_GE(fd, 0);
    const std::uint8_t read[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01};
    (void)!::send(fd, read, sizeof read, MSG_NOSIGNAL);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);  // closed, no answer
    ::close(fd);
  }
  for (int fd : filler) ::close(fd);
  ex = -1;
  low.inputRegisters(0, 15, &ex);
  EXPECT_EQ(ex, 0);
  bool counted = false;
  for (const auto& c : gateway_->counters().all()) {
    if (c.labels == "reason=\"descriptors\"" && c.value >= 1) counted = true;
  }
  EXPECT_TRUE(counted);
}

TEST_F(ModbusTest, ClientsOutsideTheAllowListAreClosed) {
  gwtest::SimUnits sim("127.0.0.210", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(sim, [](gw::Config& c) {
    gw::AllowEntry only;
    gw::parseIpv4("127.0.0.2", &only.network);
    c.modbus.allow.push_back(only);
  });
  Client m(port_);
  int ex = 0;
  // The TCP connection itself has to succeed, since the gateway closes it only afterwards. If it
  // failed, ex would stay 0 and the check below would fail.
  if (m.connected()) m.inputRegisters(0, 1, &ex);
  EXPECT_NE(ex, 0);  // connection closed without an answer
}

}  // namespace
