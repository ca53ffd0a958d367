// Digital inputs and outputs through the real exports: search, connect, then
// reads and writes against simulated units, with the bytes each unit's
// microcontroller and pin service received.
#include "e2e_fixture.h"

namespace qvx::test {
namespace {

using sim::Service;

class IoE2eTest : public E2eTest {};

TEST_F(IoE2eTest, InputsOfAPlainModel0Unit) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    s.model = 0;
    s.unitId = 4;
    s.inputs = 0x15;
  });
  logAll();
  int v[3] = {77, 77, 77};
  for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(QuorvexInPio(0, ch, &v[ch]), 1) << ch;
  // 0x15 is binary 10101, so channels 0, 1 and 2 read 1, 0 and 1.
  EXPECT_EQ((std::vector<int>{v[0], v[1], v[2]}), (std::vector<int>{1, 0, 1}));
  int bits = 77;
  ASSERT_EQ(QuorvexInPioAll(0, &bits), 1);
  EXPECT_EQ(bits, 0x15) << "bits 3 and 4 as decoded";
  EXPECT_EQ(QuorvexInPio(0, 3, &bits), 0);
  EXPECT_EQ(code(), 6);
  // Each successful read sends 0x55 twice: three single reads and one full read make 8 bytes.
  // Channel 3 is refused with code 6 before anything is sent, though the full read still reports
  // bits 3 and 4.
  EXPECT_EQ(u.received(Service::Data), Bytes(8, 0x55));
  const std::vector<std::string> lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"QuorvexInPio", "getpio 5555 -> 0 -> 8b0a",
                                      "QuorvexInPio:0:0:1"}));
}

TEST_F(IoE2eTest, OutputsOfAModel0UnitAreReadChangedAndWritten) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    s.model = 0;
    s.outputs = 0x01;
  });
  // A single output is changed by reading them together, setting the bit and writing the result
  // back: 0x01 | 0x08 = 0x09. Without the read, output 0 would be switched off.
  ASSERT_EQ(QuorvexOutPio(0, 3, 1), 1);
  EXPECT_EQ(u.outputs(), 0x09) << "output 0 written back as read";
  ASSERT_EQ(QuorvexOutPioAll(0, 0x35), 1);
  // The unit has five outputs here, so 0x35 loses its bit 5 and arrives as 0x15.
  EXPECT_EQ(u.outputs(), 0x15);
  int v = 77, bits = 77;
  ASSERT_EQ(QuorvexGetOut(0, 4, &v), 1);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(QuorvexGetOutAll(0, &bits), 1);
  EXPECT_EQ(bits, 0x15);
  // Both writers send 0xE0 before 0xF0, even the one that sets the outputs together; the last two
  // 0xE0 are the two getters.
  EXPECT_EQ(u.received(Service::Data),
            (Bytes{0xE0, 0xF0, 0x09, 0xE0, 0xF0, 0x15, 0xE0, 0xE0}));
  EXPECT_EQ(code(), 0);
}

TEST_F(IoE2eTest, Model1DrivesTheModulePinsInEitherDialect) {
  sim::Unit units[2];
  for (const bool longDialect : {true, false}) {
    // The bool serves as the index: units[1] speaks the long dialect, units[0] the short one.
    // Capturing the loop variable by reference works because addUnit runs the function before it
    // returns.
    units[longDialect] = addUnit([&](sim::UnitState& s) {
      s.model = 1;
      s.firmType = longDialect ? "X6" : "X5";
      s.firmMajor = longDialect ? 6 : 1;
      s.firmMinor = longDialect ? 1 : 4;
      s.setPinFunctions(5, 7, 9);
      s.pins = 0x04;
    });
  }
  startUnits();
  ASSERT_EQ(search(), 2);
  for (int i = 0; i < 2; ++i) {
    char ip[16] = {};
    ASSERT_EQ(QuorvexGetIpAddress(i, ip), 1);
    const bool longDialect = units[1].ipText() == ip;
    SCOPED_TRACE(longDialect ? "firmware 6.1" : "firmware 1.4");
    sim::Unit& u = units[longDialect];
    ASSERT_EQ(QuorvexConnect(i), i);
    ASSERT_EQ(QuorvexOutPio(i, 1, 1), 1);
    // The pins start at 0x04, and switching on output 1 adds 0x02.
    EXPECT_EQ(u.pins(), 0x06);
    int bits = 77;
    ASSERT_EQ(QuorvexGetOutAll(i, &bits), 1);
    EXPECT_EQ(bits, 0x06);
    const std::vector<sim::TcpSession> sessions = u.sessions(Service::PinService);
    // The write takes two connections, one to read the pins and one to set them, and the read of
    // the outputs takes the third.
    ASSERT_EQ(sessions.size(), 3u) << "a connection per pin exchange";
    const Bytes read = longDialect ? Bytes{0x13, 0, 0, 0, 0, 0, 0, 0, 0} : Bytes{0x03};
    // The long command carries the mask 0x07 and the values 0x06 in four-byte fields, low byte
    // first; the short one carries the values alone.
    const Bytes set = longDialect ? Bytes{0x1B, 0x07, 0, 0, 0, 0x06, 0, 0, 0} : Bytes{0x02, 0x06};
    EXPECT_EQ(sessions[0].received, read);
    EXPECT_EQ(sessions[1].received, set);
    EXPECT_EQ(sessions[2].received, read);
    // Every pin connection was closed; the unit sees the last close shortly.
    for (int wait = 0; wait < 100 && u.openConnections(Service::PinService) > 0; ++wait) {
      sleepMs(10);
    }
    EXPECT_EQ(u.openConnections(Service::PinService), 0);
  }
}

TEST_F(IoE2eTest, Model2ReadsInputBitsOnGenerationQAndPinsOtherwise) {
  sim::Unit q = addUnit([](sim::UnitState& s) {
    s.firmType = "_Q";
    s.model = 2;
    s.inputBits = 0x45;
  });
  sim::Unit x = addUnit([](sim::UnitState& s) {
    s.model = 2;
    s.inputs = 0x03;
    s.pins = 0x01;
  });
  startUnits();
  ASSERT_EQ(search(), 2);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(QuorvexConnect(i), i);
  char ip[16] = {};
  QuorvexGetIpAddress(0, ip);
  const int qSlot = std::string(ip) == q.ipText() ? 0 : 1;
  const int xSlot = 1 - qSlot;
  q.clearRecords();
  x.clearRecords();
  int v = 77;
  ASSERT_EQ(QuorvexInPio(qSlot, 6, &v), 1);
  // 0x45 has bits 0, 2 and 6 set, so channel 6 reads 1.
  EXPECT_EQ(v, 1);
  ASSERT_EQ(QuorvexInPioAll(qSlot, &v), 1);
  EXPECT_EQ(v, 0x45);
  EXPECT_EQ(q.received(Service::Data), (Bytes{0xEC, 0xEC}));
  ASSERT_EQ(QuorvexInPioAll(xSlot, &v), 1);
  // The unit without "_Q" needs two exchanges for one answer: inputs 0x03 from the
  // microcontroller, and the pin from the pin service, placed above them to give 0x23.
  EXPECT_EQ(v, 0x03 | 0x20) << "pin 1 as bit 5";
  EXPECT_EQ(x.received(Service::PinService), (Bytes{0x13, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(x.received(Service::Data), (Bytes{0x55, 0x55}));
  EXPECT_EQ(QuorvexOutPio(xSlot, 0, 1), 0);
  EXPECT_EQ(code(), 6) << "model 2 has no outputs";
}

TEST_F(IoE2eTest, Model1OnGenerationQUsesTheMicrocontrollersOutputs) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    s.firmType = "_Q";
    s.model = 1;
  });
  ASSERT_EQ(QuorvexOutPioAll(0, 0x1F), 1);
  EXPECT_EQ(u.outputs(), 0x07) << "outputs 3 and 4 off";
  int bits = 77;
  // Bits 3 and 4 are switched on behind the library's back to show that the read masks them as the
  // write does: 0x1A & 0x07 = 0x02.
  u.modify([](sim::UnitState& s) { s.outputs = 0x1A; });
  ASSERT_EQ(QuorvexGetOutAll(0, &bits), 1);
  EXPECT_EQ(bits, 0x02);
  EXPECT_EQ(u.received(Service::PinService), Bytes{});
  EXPECT_EQ(u.received(Service::Data), (Bytes{0xE0, 0xF0, 0x07, 0xE0}));
}

TEST_F(IoE2eTest, AWrongEchoOfTheReadStopsTheWrite) {
  sim::Unit u = connectOne([](sim::UnitState& s) { s.model = 4; });
  // The reply to the read is checked before the new value is built from it; otherwise a garbled
  // byte would be written back to the other outputs.
  u.inject(Service::Data, sim::Fault::corrupt(0).on(0xE0));
  logAll();
  EXPECT_EQ(QuorvexOutPio(0, 2, 1), 0);
  EXPECT_EQ(logLines().back(), "getpicpio chk error.");
  EXPECT_EQ(code(), 9);
  EXPECT_EQ(u.received(Service::Data), Bytes{0xE0});
  EXPECT_EQ(u.outputs(), 0x00);
  ASSERT_EQ(QuorvexOutPio(0, 2, 1), 1) << "the fault was used up";
  EXPECT_EQ(u.outputs(), 0x04);
}

TEST_F(IoE2eTest, ModelSetByTheCallerOutsideTheTableSendsNothing) {
  sim::Unit u = connectOne([](sim::UnitState& s) { s.model = 0; });
  // With a model the library does not know, reads and writes answer 1 without talking to the unit,
  // and a read yields 0. Here a success says nothing about the real inputs.
  ASSERT_EQ(QuorvexSetModel(0, 42), 1);
  int v = 77;
  EXPECT_EQ(QuorvexInPio(0, 5, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(QuorvexOutPioAll(0, 0x1F), 1);
  EXPECT_EQ(u.outputs(), 0);
  EXPECT_EQ(u.received(Service::Data), Bytes{});
}

}  // namespace
}  // namespace qvx::test
