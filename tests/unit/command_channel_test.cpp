// The unit transactions, the pass-through exports and identification over a
// loopback peer standing in for the microcontroller.
#include <mutex>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "unit/command_channel.h"
#include "unit/identity.h"

namespace qvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A microcontroller that, for each step, reads `expect` bytes and answers
// `reply` (optionally after a delay, or in two pieces), recording what came.
struct Step {
  // When fewer bytes come within 2000 ms the script stops and the connection closes without a
  // reply.
  int expect;
  // Empty means that the unit stays silent.
  Bytes reply;
  int delayMs = 0;
  int splitAt = -1;  // send reply[0..splitAt) then, 30 ms later, the rest
  // Goes out before the step's own read, so it directly follows the accept only in the first step.
  Bytes unsolicited = {};  // sent right after the connection is accepted
};

class Microcontroller {
 public:
  explicit Microcontroller(std::vector<Step> steps)
      : steps_(std::move(steps)), peer_([this](net::Socket s) { serve(s); }) {}
  std::uint16_t port() const { return peer_.port(); }
  // Returns a copy under the lock, because serve appends on a thread of the peer.
  Bytes received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }

 private:
  // Runs once for each accepted connection, always from the first step. Bytes are recorded before
  // the reply goes out, so a test that has its answer also finds its command in received().
  void serve(net::Socket s) {
    for (const Step& step : steps_) {
      if (!step.unsolicited.empty()) sendAll(s, step.unsolicited.data(), static_cast<int>(step.unsolicited.size()));
      const std::string got = receiveUpTo(s, step.expect, 2000);
      {
        std::lock_guard<std::mutex> g(mutex_);
        received_.insert(received_.end(), got.begin(), got.end());
      }
      if (static_cast<int>(got.size()) < step.expect) return;
      if (step.delayMs) sleepMs(step.delayMs);
      if (step.splitAt >= 0) {
        sendAll(s, step.reply.data(), step.splitAt);
        sleepMs(30);
        sendAll(s, step.reply.data() + step.splitAt, static_cast<int>(step.reply.size()) - step.splitAt);
      } else if (!step.reply.empty()) {
        sendAll(s, step.reply.data(), static_cast<int>(step.reply.size()));
      }
    }
    // Keeps the connection open a little after the last step. Tests with shorter timeouts thus see
    // silence rather than a close.
    sleepMs(300);
  }
  std::vector<Step> steps_;
  std::mutex mutex_;
  Bytes received_;
  // Last on purpose: its threads use the members above, so it must start after them and be joined
  // before they are destroyed.
  LoopbackPeer peer_;
};

class CommandChannelTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    logAll();
  }
};

// In the marked rows the high half of r1 is 7, and the class is bits 4 to 6 of r0, so 0xD2 is
// class 0x50. The getpio id is 15 minus the low half of r0 in each row: 0xA5 gives 10 and 0xD2
// gives 13. The requestid id is the same, except that it is 0 for a marked form with bit 6 clear.
TEST(IdentityTest, PlainAndMarkedFormsByRule) {
  const struct {
    std::uint8_t r0, r1;
    int getpioModel, getpioId, requestidModel, requestidId;
    int inputs[5];
  } cases[] = {
      {0xA5, 0x03, 2, 10, 2, 10, {1, 1, 1, 0, 0}},   // plain form
      {0x0F, 0x0F, 0, 0, 0, 0, {0, 1, 1, 1, 1}},
      {0x35, 0x73, 8, 10, 10, 0, {1, 1, 0, 0, 0}},   // class 0x30, bit 6 clear
      {0xA5, 0x72, 9, 10, 9, 0, {0, 1, 0, 0, 0}},    // class 0x20
      {0x45, 0x70, 7, 10, 7, 10, {0, 0, 0, 0, 0}},   // class 0x40, bit 6 set
      {0xD2, 0x7F, 8, 13, 8, 13, {1, 1, 0, 0, 0}},   // class 0x50
      {0x05, 0x71, -1, 10, -1, 0, {1, 0, 0, 0, 0}},  // class 0x00
      {0x15, 0x70, -1, 10, -1, 0, {0, 0, 0, 0, 0}},  // class 0x10
      {0x65, 0x70, -1, 10, -1, 10, {0, 0, 0, 0, 0}}, // class 0x60
      {0x75, 0x70, -1, 10, -1, 10, {0, 0, 0, 0, 0}}, // class 0x70
  };
  for (const auto& c : cases) {
    const Identity g = decodeIdentity(c.r0, c.r1, IdentityRule::kGetpio);
    const Identity r = decodeIdentity(c.r0, c.r1, IdentityRule::kRequestid);
    // The casts print the bytes as hex numbers instead of characters.
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.r0) << " " << int(c.r1));
    EXPECT_EQ(g.model, c.getpioModel);
    EXPECT_EQ(g.unitId, c.getpioId);
    EXPECT_EQ(r.model, c.requestidModel);
    EXPECT_EQ(r.unitId, c.requestidId);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(g.inputs.flag[k], c.inputs[k]) << "input " << k;
  }
}

TEST_F(CommandChannelTest, GetpioRewritesModelAndTraces) {
  Microcontroller unit({{2, {0xA5, 0x03}}});
  connectSlot(0, unit.port());
  // A value the reply cannot give, so the check below proves that getpio replaced it.
  gTable[0].model = 42;
  PioFlags in{};
  ASSERT_EQ(getpio(0, &in), 1);
  EXPECT_EQ(gTable[0].model, 2);
  EXPECT_EQ(gTable[0].unitId, 10);
  EXPECT_EQ(unit.received(), (Bytes{0x55, 0x55}));
  EXPECT_EQ(logTexts(), std::vector<std::string>{"getpio 5555 -> 0 -> a503"});
}

// Each reply is a wrong echo: setPICparameter, for one, sends 91 3F and gets 91 3E. The table also
// fixes what a failure does to the outputs: getpicpio clears its flags, while getPICparameter
// leaves its value at 77.
TEST_F(CommandChannelTest, EchoFailuresGiveCode9AndTheirLines) {
  const struct {
    const char* name;
    Bytes reply;
    int (*run)(int);
    const char* line;
  } cases[] = {
      {"setpicpio", {0xF0, 0x04},
       [](int i) { PioFlags f{{1, 1, 0, 0, 0}}; return setpicpio(i, f); }, "setpicpio chk error."},
      {"getpicpio", {0xE1, 0x1F},
       [](int i) {
         PioFlags f{{7, 7, 7, 7, 7}};
         const int r = getpicpio(i, &f);
         for (int k = 0; k < 5; ++k) EXPECT_EQ(f.flag[k], 0);
         return r;
       },
       "getpicpio chk error."},
      {"setPICparameter", {0x91, 0x3E}, [](int i) { return setPICparameter(i, 0x91, 0x3F); },
       "setPICparameter chk error."},
      {"getPICparameter", {0x91, 0x3A},
       [](int i) {
         int v = 77;
         const int r = getPICparameter(i, 0x90, 0, &v);
         EXPECT_EQ(v, 77);
         return r;
       },
       "getPICparameter chk error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new log, so the count of two lines below holds for it alone.
    std::filesystem::remove("QuorvexLog.csv");
    // getpicpio sends a single command byte and the others two. A script waiting for a second byte
    // would not answer in time.
    Microcontroller unit({{c.reply.size() == 2 && std::string(c.name) == "getpicpio" ? 1 : 2, c.reply}});
    connectSlot(0, unit.port());
    EXPECT_EQ(c.run(0), 0);
    EXPECT_EQ(lastError(), 9);
    const auto lines = logTexts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
    // Frees slot 0 for the next case, which connects it to a new peer.
    net::closeSocket(gTable[0].dataSocket);
    gTable[0].connected = 0;
  }
}

TEST_F(CommandChannelTest, GetPicParameter2TraceAndSetPicParameter2Checks) {
  // One step for each call below. The third reply spoils the first byte of the echo, the fourth
  // only the second byte.
  Microcontroller unit({{1, {0xE4, 0x00}}, {2, {0xF4, 0x01}}, {2, {0xE4, 0x01}}, {2, {0xF4, 0x02}}});
  connectSlot(0, unit.port());
  const std::uint8_t get[1] = {0xE4};
  std::uint8_t reply[2];
  ASSERT_EQ(getPICparameter2(0, get, 1, reply, 2), 1);
  const std::uint8_t on[2] = {0xF4, 0x01};
  ASSERT_EQ(setPICparameter2(0, on, 2), 1);
  EXPECT_EQ(setPICparameter2(0, on, 2), 0) << "first byte differs";
  EXPECT_EQ(lastError(), 9);
  EXPECT_EQ(setPICparameter2(0, on, 2), 0) << "a later byte differs";
  EXPECT_EQ(lastError(), 9);
  // The set calls run through getPICparameter2, whose trace lines appear between theirs. That
  // function rejects a wrong first byte itself, so the set call adds no error line; a wrong later
  // byte is caught and logged only by setPICparameter2.
  EXPECT_EQ(logTexts(), (std::vector<std::string>{
                            "getPICparameter2 0:e4 ->e4 00 ",
                            "setPICparameter2...",
                            "getPICparameter2 0:f4 01 ->f4 01 ",
                            "setPICparameter2...",
                            "getPICparameter2 0:f4 01 ->e4 01 ",
                            "getPICparameter2 chk error.",
                            "setPICparameter2...",
                            "getPICparameter2 0:f4 01 ->f4 02 ",
                            "setPICparameter2 chk error.",
                        }));
}

TEST_F(CommandChannelTest, SilencePartialRepliesAndUnsolicitedBytes) {
  {
    Microcontroller silent({Step{2, {}}});
    connectSlot(0, silent.port());
    // The record and the open socket each hold a timeout, so both are set. 200 ms is less than the
    // 300 ms for which the peer keeps the connection, so the call ends in a timeout and not in a
    // close.
    gTable[0].timeoutMs = 200;
    net::setReceiveTimeout(gTable[0].dataSocket, 200);
    PioFlags f{};
    EXPECT_EQ(getpio(0, &f), 0);
    EXPECT_EQ(lastError(), 10060);
    EXPECT_EQ(logTexts().back(), "getpio recv error.");
    net::closeSocket(gTable[0].dataSocket);
  }
  {
    // Sends E0, then 15 after 30 ms, so the receiver must go on reading after one byte. 0x15 is
    // binary 10101, which turns on flags 0, 2 and 4.
    Microcontroller split({{1, {0xE0, 0x15}, 0, 1}});
    connectSlot(0, split.port());
    PioFlags f{};
    ASSERT_EQ(getpicpio(0, &f), 1) << "a reply in two pieces";
    EXPECT_EQ(f.flag[0], 1);
    EXPECT_EQ(f.flag[1], 0);
    EXPECT_EQ(f.flag[2], 1);
    EXPECT_EQ(f.flag[4], 1);
    net::closeSocket(gTable[0].dataSocket);
  }
  {
    // The three EE bytes go out ahead of the read. If they were taken for the reply, the echo 91
    // 05 would not match.
    Microcontroller chatty({{2, {0x91, 0x05}, 0, -1, {0xEE, 0xEE, 0xEE}}});
    connectSlot(0, chatty.port());
    sleepMs(50);  // the stray bytes are waiting before the command goes out
    EXPECT_EQ(setPICparameter(0, 0x91, 0x05), 1) << "stray bytes are drained first";
    net::closeSocket(gTable[0].dataSocket);
  }
}

// The trace shows four bytes whatever the length. Two sent bytes appear as 12340000, and one
// received byte as ab000000 even though the buffer was filled with 9, so the padding is zeros and
// not memory contents.
TEST_F(CommandChannelTest, PassThroughTraceLinesNeverReadBeyondTheBuffer) {
  Microcontroller unit({Step{2, {0xAB}}});
  connectSlot(0, unit.port());
  const unsigned char two[2] = {0x12, 0x34};
  EXPECT_EQ(QuorvexSendSerialData(0, two, 2), 2);
  unsigned char buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // Gives the one reply byte time to arrive before the receive.
  sleepMs(50);
  EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, 8), 1);
  EXPECT_EQ(unit.received(), (Bytes{0x12, 0x34}));
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexSendSerialData", "sendserial 2:12340000... -> 0",
                                                 "QuorvexReceiveSerialData", "recvserial 0 -> 8:ab000000..."}));
}

TEST_F(CommandChannelTest, PassThroughEdges) {
  Microcontroller unit({Step{1, {}}});
  connectSlot(0, unit.port());
  // Short enough to run out well inside the 2000 ms for which the peer waits for its byte, so the
  // connection is still up for the later send.
  gTable[0].timeoutMs = 150;
  net::setReceiveTimeout(gTable[0].dataSocket, 150);
  const unsigned char byte = 1;
  unsigned char buffer[4];
  EXPECT_EQ(QuorvexSendSerialData(0, &byte, 0), 0) << "length 0 sends nothing";
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(QuorvexSendSerialData(0, &byte, -1), 0);
  EXPECT_EQ(lastError(), 6) << "a negative length is refused";
  EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, -4), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexSendSerialData(0, nullptr, 3), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, 4), 0);
  EXPECT_EQ(lastError(), 10060) << "nothing arrives within the timeout";
  EXPECT_EQ(QuorvexSendSerialData(0, &byte, 1), 1);
  // The peer closes 300 ms after it has read the byte. The receive then gives 0 with error 0,
  // which sets a close apart from the silence above with its 10060.
  sleepMs(400);  // the peer closes after its one step
  EXPECT_EQ(QuorvexReceiveSerialData(0, buffer, 4), 0);
  EXPECT_EQ(lastError(), 0) << "the unit side closed the connection";
}

TEST_F(CommandChannelTest, RequestIdModelOnAnUnconnectedSlotUsesItsOwnConnection) {
  Microcontroller unit({{2, {0x35, 0x73}}});
  DeviceRecord& r = foundSlot(0, unit.port());
  // An unset model, so the 10 found in the record afterwards can only come from the reply.
  r.model = -1;
  // 99 is in neither expected result, so both outputs are shown to be written.
  int id = 99;
  int model = 99;
  ASSERT_EQ(QuorvexRequestIdModel(0, &id, &model), 1);
  // The bytes 35 73 also appear in the table of IdentityTest, where the requestid rule gives model
  // 10 and id 0.
  EXPECT_EQ(id, 0) << "marked form, bit 6 clear";
  EXPECT_EQ(model, 10);
  EXPECT_EQ(r.model, 10);
  EXPECT_EQ(r.connected, 0);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexRequestIdModel", "requestid 5555 -> 0 -> 3573",
                                                 "QuorvexRequestIdModel:0:0:10"}));
}

TEST_F(CommandChannelTest, FailedRequestIdModelLeavesZerosAndTheSlot) {
  Microcontroller unit({Step{2, {}}});
  DeviceRecord& r = foundSlot(0, unit.port());
  r.model = 4;
  r.unitId = 3;
  // Only the record is changed here, as this slot has no open socket yet whose timeout could be
  // set.
  r.timeoutMs = 150;
  int id = 99;
  int model = 99;
  EXPECT_EQ(QuorvexRequestIdModel(0, &id, &model), 0);
  EXPECT_EQ(lastError(), 10060);
  // On failure the caller's variables are cleared, while the record keeps the model and id it had
  // before.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(model, 0);
  EXPECT_EQ(r.model, 4);
  EXPECT_EQ(r.unitId, 3);
  EXPECT_EQ(logTexts().back(), "requestid recv error.");
  EXPECT_EQ(QuorvexRequestIdModel(1, &id, &model), 0);
  EXPECT_EQ(lastError(), 3) << "index equal to foundCount";
}

}  // namespace
}  // namespace qvx::test
