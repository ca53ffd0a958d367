// The microcontroller behind the data port: identity, unit commands and their
// packings, the firmware loader, and bytes it does not know.
#include <chrono>
#include <thread>

#include "raw.h"

namespace qvx::simtest {
namespace {

using namespace qvx::sim;

// Talks to the data port in raw bytes and checks the reply packings together with the state the
// unit keeps. A test calls start, with a prepared UnitState if it needs one, and then runs command
// and reply pairs through exchange on one connection. Commands that set a value are mostly paired
// with one that reads it back, since an echo alone does not prove storage. The firmware dialogue
// switches the same connection into a loader mode and returns it to commands after "C".
class Micro : public ::testing::Test {
 protected:
  void start(const UnitState& s = UnitState()) {
    unit_ = net_.addUnit(s);
    ASSERT_TRUE(net_.start()) << net_.error();
    ASSERT_EQ(tcp_.connect(unit_.endpoint(Service::Data)), 0);
  }
  // Bytes beyond replyLength stay in the stream and would appear at the front of the next
  // exchange, so the length must match the reply exactly.
  Bytes exchange(const Bytes& command, std::size_t replyLength) {
    EXPECT_TRUE(tcp_.send(command));
    return tcp_.read(replyLength);
  }

  SocketLayer sockets_;
  Network net_{"127.0.0.10"};
  Unit unit_;
  Tcp tcp_;
};

// In the plain form r0 holds input 0 in bit 7, the model in bits 6 to 4 and 15 - id in the low
// half; r1 holds inputs 1 to 4. Model 2, id 10, inputs 0x07: 0x80 | 0x20 | 0x05 = 0xA5, and 0x07
// >> 1 = 0x03.
struct IdentityCase {
  IdentityForm form;
  int model;
  std::uint8_t cls;
  int id;
  std::uint8_t inputs;
  std::uint8_t r0;
  std::uint8_t r1;
};

TEST_F(Micro, IdentityReplyInBothForms) {
  // In the marked form r0 is the class with 15 - id below it, and r1 is 0x70 with inputs 0 and 1.
  // Class 0x30, id 3, inputs 0x03: 0x30 | 0x0C = 0x3C and 0x73.
  const IdentityCase cases[] = {
      {IdentityForm::Plain, 2, 0, 10, 0x07, 0xA5, 0x03},   // input 0 on, 1 and 2 on
      {IdentityForm::Plain, 0, 0, 0, 0x00, 0x0F, 0x00},
      {IdentityForm::Plain, 7, 0, 15, 0x1E, 0x70, 0x0F},
      {IdentityForm::Marked, 0, 0x30, 3, 0x03, 0x3C, 0x73},
      {IdentityForm::Marked, 0, 0x50, 0, 0x1C, 0x5F, 0x70},  // inputs 2..4 not carried
      {IdentityForm::Marked, 0, 0x60, 1, 0x01, 0x6E, 0x71},  // an invalid class travels too
  };
  start();
  for (const IdentityCase& c : cases) {
    // Changes the running unit, so all cases share one connection and the next identity reply must
    // reflect the new state.
    unit_.modify([&](UnitState& s) {
      s.form = c.form;
      s.model = c.model;
      s.markedClass = c.cls;
      s.unitId = c.id;
      s.inputs = c.inputs;
    });
    EXPECT_EQ(exchange({0x55, 0x55}, 2), (Bytes{c.r0, c.r1}))
        << "model " << c.model << " class " << int(c.cls) << " id " << c.id;
  }
}

TEST_F(Micro, OutputsParametersAndAutoSwitchingEchoAndStore) {
  start();
  EXPECT_EQ(exchange({0xF0, 0x15}, 2), (Bytes{0xF0, 0x15}));
  EXPECT_EQ(unit_.outputs(), 0x15);
  EXPECT_EQ(exchange({0xE0}, 2), (Bytes{0xE0, 0x15}));
  unit_.setInputs(0, 0x45);
  EXPECT_EQ(exchange({0xEC}, 2), (Bytes{0xEC, 0x45}));

  EXPECT_EQ(exchange({0x91, 0x3F}, 2), (Bytes{0x91, 0x3F}));
  EXPECT_EQ(exchange({0x93, 0x14}, 2), (Bytes{0x93, 0x14}));
  // 0x90 reads a parameter by index: 0x91 wrote index 0 and 0x93 index 2. Index 7 holds none and
  // reads as 0.
  EXPECT_EQ(exchange({0x90, 0x00}, 2), (Bytes{0x90, 0x3F}));
  EXPECT_EQ(exchange({0x90, 0x02}, 2), (Bytes{0x90, 0x14}));
  EXPECT_EQ(exchange({0x90, 0x07}, 2), (Bytes{0x90, 0x00}));

  EXPECT_EQ(exchange({0xF1, 0x01}, 2), (Bytes{0xF1, 0x01}));
  EXPECT_EQ(exchange({0xF2, 0x20}, 2), (Bytes{0xF2, 0x20}));
  EXPECT_EQ(exchange({0xF3, 0x3F}, 2), (Bytes{0xF3, 0x3F}));
  EXPECT_EQ(exchange({0xE1}, 2), (Bytes{0xE1, 0x01}));
  EXPECT_EQ(exchange({0xE2}, 2), (Bytes{0xE2, 0x20}));
  // The echo gave back 0x3F in full, but just the low five bits are kept: 0x3F & 0x1F = 0x1F.
  EXPECT_EQ(exchange({0xE3}, 2), (Bytes{0xE3, 0x1F}));
}

TEST_F(Micro, PulseCountingPackings) {
  UnitState s;
  s.pulse.count16 = 0x30E8;
  s.pulse.counts[2] = 1000000;
  s.pulse.counts[4] = 0xFFFFFFFFu;
  start(s);
  // Pulse mode: 0xE4 answers 0 while on.
  EXPECT_EQ(exchange({0xE4}, 2), (Bytes{0xE4, 0x01}));
  EXPECT_EQ(exchange({0xF4, 0x01}, 2), (Bytes{0xF4, 0x01}));
  EXPECT_EQ(exchange({0xE4}, 2), (Bytes{0xE4, 0x00}));
  EXPECT_EQ(exchange({0xF7, 0x01}, 2), (Bytes{0xF7, 0x01}));
  EXPECT_EQ(exchange({0xE7}, 2), (Bytes{0xE7, 0x01}));

  // The 16-bit count travels as four half bytes, highest first: 0x30E8 gives 3, 0, E, 8. The
  // overflow mark checked next is bit 4 of the first of them, above the digit.
  EXPECT_EQ(exchange({0xF5, 0x04}, 5), (Bytes{0xF5, 0x03, 0x00, 0x0E, 0x08}));
  unit_.modify([](UnitState& st) { st.pulse.count16Overflow = true; });
  EXPECT_EQ(exchange({0xF5, 0x04}, 5)[1] & 0x10, 0x10);

  EXPECT_EQ(exchange({0xF6, 0x1B, 0x0A}, 3), (Bytes{0xF6, 0x1B, 0x0A}));
  EXPECT_EQ(exchange({0xE6}, 3), (Bytes{0xE6, 0x1B, 0x0A}));
  EXPECT_EQ(exchange({0xF8, 0x02, 0x04}, 3), (Bytes{0xF8, 0x02, 0x04}));
  EXPECT_EQ(exchange({0xE8}, 3), (Bytes{0xE8, 0x02, 0x04}));

  EXPECT_EQ(exchange({0xFB, 0x38}, 2), (Bytes{0xFB, 0x38}));  // channel 3, enable, edge 0
  EXPECT_EQ(exchange({0xEB, 0x03}, 3), (Bytes{0xEB, 0x03, 0x38}));

  // The value fills the last six bytes with six bits each, highest first: 3 * 262144 + 0x34 * 4096
  // + 0x09 * 64 = 1000000.
  const Bytes alert = {0xF9, 0x0A, 0x00, 0x00, 0x03, 0x34, 0x09, 0x00};  // ch 2, mode 1, 1000000
  EXPECT_EQ(exchange(alert, 8), alert);
  EXPECT_EQ(unit_.state().pulse.alertValue, 1000000u);
  Bytes readBack = alert;
  readBack[0] = 0xE9;
  EXPECT_EQ(exchange({0xE9}, 8), readBack);

  EXPECT_EQ(exchange({0xE5, 0x02}, 7), (Bytes{0xE5, 0x00, 0x00, 0x03, 0x34, 0x09, 0x00}));
  // A 32-bit count uses the same packing, so the first byte carries the top two bits and the other
  // five carry 30: all ones give 03 and five times 3F.
  EXPECT_EQ(exchange({0xE5, 0x04}, 7), (Bytes{0xE5, 0x03, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F}));
  // There is no counter 9; the reply keeps its length and holds zeros.
  EXPECT_EQ(exchange({0xE5, 0x09}, 7), (Bytes{0xE5, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Micro, UnknownBytesAreSkippedAndAnIncompleteCommandIsDropped) {
  UnitState s;
  s.partialCommandMs = 150;
  start(s);
  // 0x42 and 0x00 are no commands; the identity command after them is answered.
  EXPECT_EQ(exchange({0x42, 0x00, 0x55, 0x55}, 2), (Bytes{0x0F, 0x00}));
  EXPECT_TRUE(tcp_.readQuiet(100).empty());
  // A lone 0xF0 waits for its second byte, then is dropped.
  ASSERT_TRUE(tcp_.send(Bytes{0xF0}));
  // Well past the 150 ms limit. If the lone byte were still pending, the 0xE0 sent next would be
  // taken as its output value.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(exchange({0xE0}, 2), (Bytes{0xE0, 0x00}));
  EXPECT_EQ(unit_.outputs(), 0);
}

TEST_F(Micro, CommandsOfSeveralConnectionsShareTheUnit) {
  start();
  Tcp second(unit_.endpoint(Service::Data));
  ASSERT_TRUE(second.open());
  ASSERT_TRUE(second.send(Bytes{0xF0, 0x03}));
  EXPECT_EQ(second.read(2), (Bytes{0xF0, 0x03}));
  // Set through the second connection and read through the first: the outputs belong to the unit,
  // not to a connection.
  EXPECT_EQ(exchange({0xE0}, 2), (Bytes{0xE0, 0x03}));
  EXPECT_TRUE(second.readQuiet(50).empty());  // replies go to the asking connection only
  EXPECT_EQ(unit_.connections(Service::Data), 2);
  EXPECT_EQ(unit_.openConnections(Service::Data), 2);
}

// Count 5: acknowledgements after steps 0 and 4 only, then the closing
// answer in a write of its own, then "C".
TEST_F(Micro, FirmwareDialogueAcknowledgesEveryFourthStep) {
  start();
  EXPECT_EQ(exchange({'@', 'V', 'O', 'R'}, 2), (Bytes{'@', 0x06}));
  // The count follows low byte first. With steps still to come the size gets no answer, which the
  // quiet read confirms.
  ASSERT_TRUE(tcp_.send(Bytes{'S', 0x05, 0x00}));
  EXPECT_TRUE(tcp_.readQuiet(60).empty());
  Bytes image;
  for (int step = 0; step < 5; ++step) {
    // Each step sends different bytes, so a lost or swapped step shows in the stored image.
    const Bytes two = {static_cast<std::uint8_t>(0x10 + step), static_cast<std::uint8_t>(0xA0 + step)};
    image.insert(image.end(), two.begin(), two.end());
    ASSERT_TRUE(tcp_.send(two));
    if (step == 0) {
      EXPECT_EQ(tcp_.read(1), (Bytes{0x06})) << "step 0";
    } else if (step == 4) {
      // The last step's acknowledgement arrives alone; the closing answer
      // follows in a segment of its own.
      EXPECT_EQ(tcp_.readOnce(), (Bytes{0x06}));
      EXPECT_EQ(tcp_.read(2), (Bytes{'S', 0x06}));
    } else {
      EXPECT_TRUE(tcp_.readQuiet(30).empty()) << "step " << step;
    }
  }
  EXPECT_EQ(exchange({'C'}, 1), (Bytes{0x06}));
  const std::vector<LoaderSession> ls = unit_.loaderSessions();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].count, 5);
  // Counts the step acknowledgements alone; the 0x06 bytes in the opening, closing and "C" answers
  // are not included.
  EXPECT_EQ(ls[0].acks, 2);
  EXPECT_TRUE(ls[0].completed);
  EXPECT_EQ(ls[0].image, image);
  // "@VOR", the size message, five steps of two bytes and "C": 18 bytes in all.
  EXPECT_EQ(ls[0].received.size(), 4u + 3u + 10u + 1u);
  // Back in command mode.
  EXPECT_EQ(exchange({0xE0}, 2), (Bytes{0xE0, 0x00}));
}

TEST_F(Micro, FirmwareDialogueWithCountZeroClosesAfterTheSize) {
  start();
  EXPECT_EQ(exchange({'@', 'V', 'O', 'R'}, 2), (Bytes{'@', 0x06}));
  // With no steps to wait for, the closing answer comes straight after the size, and the session
  // still counts as completed with an empty image.
  EXPECT_EQ(exchange({'S', 0x00, 0x00}, 2), (Bytes{'S', 0x06}));
  EXPECT_EQ(exchange({'C'}, 1), (Bytes{0x06}));
  const std::vector<LoaderSession> ls = unit_.loaderSessions();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].count, 0);
  EXPECT_TRUE(ls[0].image.empty());
  EXPECT_TRUE(ls[0].completed);
}

}  // namespace
}  // namespace qvx::simtest
