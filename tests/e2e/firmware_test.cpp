// Firmware update against a simulated unit: search, connect, a raw block and
// an Intel HEX file of two blocks, asserted on the dialogues the unit's
// loader received and the image it reassembled.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_fixture.h"

namespace qvx::test {
namespace {

using sim::Service;
using Clock = std::chrono::steady_clock;

// Steps of 13 modulo 256 do not repeat within 256 bytes, so a lost, doubled or swapped byte shows
// in a comparison. For example, pattern(3, 18) begins 3, 16, 29.
Bytes pattern(int seed, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(seed + i * 13));
  return b;
}

std::string hexRecord(int address, const Bytes& data, int type = 0) {
  return intelHexRecord(address, data, type);
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void QUORVEX_CALL recordProgress(int done, int total, void* context) {
  // The context is the test's own vector, which must live as long as the callback is registered.
  static_cast<std::vector<std::pair<int, int>>*>(context)->emplace_back(done, total);
}

class FirmwareE2eTest : public E2eTest {
 protected:
  void TearDown() override {
    // The registered context points to a local of the test body, which is already destroyed here,
    // so the callback is removed before anything else runs.
    QuorvexSetFirmwareProgress(nullptr, nullptr);
    E2eTest::TearDown();
  }
  sim::Unit connectedUnit(int model = 0) {
    return connectOne([model](sim::UnitState& s) { s.model = model; });
  }
  std::vector<std::string> resultLines() const {
    std::vector<std::string> out;
    for (const std::string& l : logLines()) {
      // The colon in the prefix matters: it leaves out the bare call lines and the lines of the
      // Intel HEX export, whose longer name begins the same way.
      if (l.rfind("QuorvexPicFirmwareUpdate:", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

TEST_F(FirmwareE2eTest, RawBlockReachesTheLoader) {
  auto u = connectedUnit();
  logAll();
  const Bytes data = pattern(3, 18);
  // The last argument counts two-byte words, so 9 stands for the 18 bytes of data.
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0x0400, data.data(), 9), 1) << code();
  EXPECT_EQ(code(), 0);
  const auto sessions = u.loaderSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].count, 9);
  EXPECT_EQ(sessions[0].image, data);
  EXPECT_EQ(sessions[0].acks, 3);  // after steps 0, 4 and 8
  EXPECT_TRUE(sessions[0].completed);
  // The dialogue is the five letters, the word count as 9 and 0, the data, and a closing 'C'.
  const Bytes expected = cat(cat(Bytes{'@', 'V', 'O', 'R', 'S', 9, 0}, data), Bytes{'C'});
  EXPECT_EQ(sessions[0].received, expected);
  EXPECT_EQ(u.received(Service::Data), expected);
  EXPECT_EQ(resultLines(), std::vector<std::string>{"QuorvexPicFirmwareUpdate:0:1024"});
}

TEST_F(FirmwareE2eTest, IntelHexFileOfTwoBlocks) {
  auto u = connectedUnit();
  // Two contiguous records make the first block; an odd-length record after
  // a gap the second; then the end record.
  const Bytes a = pattern(0x10, 16), b = pattern(0x20, 16), c = pattern(0x30, 5);
  {
    std::ofstream file("image.hex", std::ios::binary);
    // The second record starts at 0x0010, exactly where the 16 bytes of the first end, so they
    // join into one block of 32 bytes. 0x0800 does not continue that run and opens a new block.
    file << hexRecord(0x0000, a) << hexRecord(0x0010, b) << hexRecord(0x0800, c)
         << ":00000001FF\r\n";
  }
  // The export takes the file's text, not its path, so the file is read back into memory first.
  std::ifstream in("image.hex", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();

  std::vector<std::pair<int, int>> progress;
  QuorvexSetFirmwareProgress(recordProgress, &progress);
  logAll();
  const auto start = Clock::now();
  ASSERT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, text.str().c_str()), 1) << code();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

  const auto sessions = u.loaderSessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].count, 16);
  EXPECT_EQ(sessions[0].image, cat(a, b));
  EXPECT_EQ(sessions[1].count, 3);
  // Five bytes do not fill whole words, so the block is padded with one 0xFF to six bytes, giving
  // the count of 3.
  EXPECT_EQ(sessions[1].image, cat(c, Bytes{0xFF}));
  EXPECT_EQ(sessions[2].count, 0);  // the end record at 0000 breaks the run
  EXPECT_TRUE(sessions[2].image.empty());
  for (const auto& s : sessions) EXPECT_TRUE(s.completed);
  EXPECT_GE(elapsed, 200) << "100 ms after each of the first two blocks";
  // Each block runs as an update of its own and leaves its own result line with its start address:
  // 0, then 0x0800 as 2048, then 0 for the empty block of the end record.
  EXPECT_EQ(resultLines(), (std::vector<std::string>{"QuorvexPicFirmwareUpdate:0:0",
                                                     "QuorvexPicFirmwareUpdate:0:2048",
                                                     "QuorvexPicFirmwareUpdate:0:0"}));
  ASSERT_FALSE(progress.empty());
  // The total counts words over the whole file: 16 + 3 + 0 = 19. The first report comes before a
  // word is done and the last when the total is reached.
  EXPECT_EQ(progress.front(), (std::pair<int, int>{0, 19}));
  EXPECT_EQ(progress.back(), (std::pair<int, int>{19, 19}));
}

// The block buffer lives on the caller's stack: an upload runs on a thread
// with the stack the header asks for (the calls below the buffer reach
// past it whatever the size of the block).
TEST_F(FirmwareE2eTest, AnUploadRunsOnTheDocumentedStack) {
  auto u = connectedUnit();
  const Bytes a = pattern(0x40, 16);
  const std::string text = hexRecord(0x0000, a) + ":00000001FF\r\n";
  int result = -1;
  ASSERT_TRUE(runWithStack(256 * 1024, [&] {
    result = QuorvexPicFirmwareUpdateIntelHex(0, text.c_str());
  }));
  ASSERT_EQ(result, 1) << code();
  const auto sessions = u.loaderSessions();
  ASSERT_GE(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].image, a);
}

TEST_F(FirmwareE2eTest, Model2IsRefusedBeforeAByteIsSent) {
  auto u = connectedUnit(2);
  const Bytes data = pattern(0, 4);
  EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 2), 0);
  EXPECT_EQ(code(), 6);
  // The Intel HEX path leaves the model to each block's update.
  EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, ":00000001FF"), 0);
  EXPECT_EQ(code(), 6);
  EXPECT_TRUE(u.received(Service::Data).empty());
}

TEST_F(FirmwareE2eTest, MarkedModel8SendsNothing) {
  auto u = addUnit([](sim::UnitState& s) {
    s.form = sim::IdentityForm::Marked;
    s.markedClass = 0x50;
  });
  startUnits();
  ASSERT_EQ(search(), 1);
  ASSERT_EQ(QuorvexConnect(0), 0) << code();
  int model = 0;
  QuorvexGetModel(0, &model);
  ASSERT_EQ(model, 8);
  u.clearRecords();
  logAll();
  const Bytes data = pattern(0, 4);
  // Model 8 gets a success and a result line although nothing is sent, so a result of 1 alone does
  // not prove that a loader took the data.
  EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 5, data.data(), 2), 1);
  EXPECT_TRUE(u.received(Service::Data).empty());
  EXPECT_EQ(resultLines(), std::vector<std::string>{"QuorvexPicFirmwareUpdate:0:5"});
}

TEST_F(FirmwareE2eTest, SilentLoaderFailsTheBlockWithTheTimeout) {
  auto u = connectedUnit();
  QuorvexSetTimeOut(0, 300);
  // The timeout of an open tunnel is set when it opens: reconnect.
  QuorvexClose(0);
  ASSERT_EQ(QuorvexConnect(0), 0) << code();
  // The loader still receives but stops acknowledging, so the update has to give up by itself.
  u.inject(Service::Data, sim::Fault::silence().on(sim::trigger::kLoaderAck));
  const Bytes data = pattern(0, 8);
  EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 4), 0);
  EXPECT_EQ(code(), 10060);
  const auto sessions = u.loaderSessions();
  ASSERT_EQ(sessions.size(), 1u);
  // One step sends one word, here two of the eight bytes. The next step waits for the
  // acknowledgement, so the silence ends the block there with code 10060 after the 300 ms set
  // above.
  EXPECT_EQ(sessions[0].image, Bytes(data.begin(), data.begin() + 2)) << "stopped after step 0";
  EXPECT_FALSE(sessions[0].completed);
}

}  // namespace
}  // namespace qvx::test
