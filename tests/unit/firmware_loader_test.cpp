// The firmware exports against a scripted loader on a loopback connection:
// the dialogue's bytes and its order of sends and receives (read from the
// trace log), the model dispatch, the Intel HEX blocks with their pauses, the
// image the loader reassembles, and the progress extension.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace qvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// What the loader saw of one dialogue.
struct Dialogue {
  Bytes greeting;
  int steps = -1;     // from the size command
  Bytes image;        // the data of the steps, in order
  bool completed = false;  // "C" arrived and the last answer went out
  Clock::time_point started, finished;
};

// The microcontroller's loader: for each dialogue on the connection it takes
// the greeting and answers, takes the size command, then the steps, with an
// acknowledgement after steps 0, 4, 8, ...; a little after the last of them
// (never in the same write as an acknowledgement) the closing answer, then
// "C" and the last answer.
class LoaderPeer {
 public:
  // kIgnoreFirstGreeting: the first dialogue gets no answer at all; the
  // loader then takes the next greeting as a new dialogue.
  enum class Fault { kNone, kCloseAfterGreeting, kSilentAfterGreeting, kIgnoreFirstGreeting };

  explicit LoaderPeer(Fault fault = Fault::kNone)
      : fault_(fault), peer_([this](net::Socket s) { serve(s); }) {}
  ~LoaderPeer() { stop_ = true; }

  std::uint16_t port() const { return peer_.port(); }
  std::vector<Dialogue> dialogues() {
    std::lock_guard<std::mutex> g(mutex_);
    return dialogues_;
  }
  Bytes received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }

 private:
  // Reads n bytes, recording them; false when they do not all come.
  bool take(net::Socket s, int n, Bytes* into) {
    const std::string got = receiveUpTo(s, n, 3000);
    std::lock_guard<std::mutex> g(mutex_);
    received_.insert(received_.end(), got.begin(), got.end());
    if (into) into->insert(into->end(), got.begin(), got.end());
    return static_cast<int>(got.size()) == n;
  }
  void answer(net::Socket s, const char* text) { sendText(s, text); }

  void serve(net::Socket s) {
    while (!stop_) {
      if (net::waitReadable(s, 0, 20000) != 1) continue;
      Dialogue d;
      d.started = Clock::now();
      if (!take(s, 4, &d.greeting)) {
        if (!d.greeting.empty()) record(d);
        return;
      }
      if (fault_ == Fault::kCloseAfterGreeting) return record(d);
      if (fault_ == Fault::kIgnoreFirstGreeting && dialogues().empty()) {
        record(d);
        continue;
      }
      if (fault_ == Fault::kSilentAfterGreeting) {
        record(d);
        while (!stop_) sleepMs(10);
        return;
      }
      answer(s, "OK");
      Bytes size;
      if (!take(s, 3, &size)) return record(d);
      d.steps = size[1] | (size[2] << 8);
      for (int i = 0; i < d.steps; ++i) {
        if (!take(s, 2, &d.image)) return record(d);
        if (i % 4 == 0) answer(s, "A");
      }
      sleepMs(15);
      answer(s, "OK");
      Bytes c;
      if (!take(s, 1, &c) || c[0] != 'C') return record(d);
      // Recorded before the last answer, which lets the library return.
      d.completed = true;
      d.finished = Clock::now();
      record(d);
      answer(s, "E");
    }
  }
  void record(const Dialogue& d) {
    std::lock_guard<std::mutex> g(mutex_);
    dialogues_.push_back(d);
  }

  Fault fault_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Dialogue> dialogues_;
  Bytes received_;
  LoopbackPeer peer_;  // last: its threads stop before the rest goes
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes sequence(int from, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(from + i * 7));
  return b;
}

// One Intel HEX record with its checksum, upper-case, CR LF at the end.
std::string record(int address, const Bytes& data, int type = 0, bool badChecksum = false) {
  return intelHexRecord(address, data, type, badChecksum ? 1 : 0);
}
const std::string kEnd = ":00000001FF\r\n";

class FirmwareTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    logAll();
  }
  void TearDown() override {
    QuorvexSetFirmwareProgress(nullptr, nullptr);
    LibraryTest::TearDown();
  }

  // lastError without a log line of its own.
  static int code() { return qvx::lastError(); }

  // Slot 0 connected to the loader, model 0.
  void attach(LoaderPeer& loader, int model = 0) {
    if (gTable[0].connected) net::closeSocket(gTable[0].dataSocket);
    connectSlot(0, loader.port());
    gTable[0].model = model;
  }

  // The pass-through calls of the dialogue from the trace log: "S4" for a
  // send of 4 bytes, "R2" for a receive of up to 2.
  std::string exchanges() const {
    std::string out;
    for (const std::string& line : logTexts()) {
      int n = 0, index = 0;
      if (std::sscanf(line.c_str(), "sendserial %d:", &n) == 1) {
        out += (out.empty() ? "S" : " S") + std::to_string(n);
      } else if (std::sscanf(line.c_str(), "recvserial %d -> %d:", &index, &n) == 2) {
        out += (out.empty() ? "R" : " R") + std::to_string(n);
      }
    }
    return out;
  }
  // Lines of the log that begin with prefix.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : logTexts()) {
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
  }
  static long long msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
  }
};

// ---- the dialogue ----------------------------------------------------------

TEST_F(FirmwareTest, EmptyBlockIsGreetingSizeZeroAndCompletion) {
  LoaderPeer loader;
  attach(loader);
  const unsigned char unused = 0;
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0x1234, &unused, 0), 1);
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(loader.received(), (Bytes{'@', 'V', 'O', 'R', 'S', 0x00, 0x00, 'C'}));
  EXPECT_EQ(exchanges(), "S4 R4 S3 R2 S1 R1");
  const auto lines = logTexts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "QuorvexPicFirmwareUpdate");
  EXPECT_EQ(lines.back(), "QuorvexPicFirmwareUpdate:0:4660");
  ASSERT_EQ(loader.dialogues().size(), 1u);
  EXPECT_TRUE(loader.dialogues()[0].completed);
}

TEST_F(FirmwareTest, StepsSendByteTwoIAndTwoIPlusOneWithAcksEveryFourth) {
  LoaderPeer loader;
  attach(loader);
  // Exactly 2 * count bytes: reading past them shows under AddressSanitizer.
  const Bytes data = sequence(1, 10);
  const std::vector<unsigned char> exact(data.begin(), data.end());
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0, exact.data(), 5), 1);
  EXPECT_EQ(exchanges(), "S4 R4 S3 S2 R4 S2 S2 S2 S2 R4 R2 S1 R1");
  const auto d = loader.dialogues();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].steps, 5);
  EXPECT_EQ(d[0].image, data);
  EXPECT_TRUE(d[0].completed);

  // Nine steps: acknowledgements after 0, 4 and 8; the size command is
  // low byte first.
  const Bytes nine = sequence(3, 18);
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0, nine.data(), 9), 1);
  const auto d2 = loader.dialogues();
  ASSERT_EQ(d2.size(), 2u);
  EXPECT_EQ(d2[1].image, nine);
  const Bytes all = loader.received();
  EXPECT_EQ(Bytes(all.end() - 18 - 1 - 3, all.end() - 18 - 1), (Bytes{'S', 9, 0}));
}

TEST_F(FirmwareTest, SizeCommandCarriesCountLowByteFirst) {
  LoaderPeer loader;
  attach(loader);
  const Bytes data = sequence(0, 2 * 300);
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 300), 1);
  const Bytes got = loader.received();
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 7), (Bytes{'S', 300 & 0xFF, 300 >> 8}));
  ASSERT_EQ(loader.dialogues().size(), 1u);
  EXPECT_EQ(loader.dialogues()[0].image, data);
}

TEST_F(FirmwareTest, StepsAreNotHeldBackByDelayedAcknowledgements) {
  // Three steps in four get no answer; if each waited for the loader's
  // delayed TCP acknowledgement (Nagle's algorithm), 400 steps would take
  // about 4 s longer than 400 two-byte exchanges that are each answered
  // (an answer carries the acknowledgement). Those exchanges, timed first
  // on a second slot, tell how fast this machine runs them just now.
  LoopbackPeer echo([](net::Socket s) {
    std::uint8_t buffer[64];
    for (;;) {
      const int n = net::receiveBytes(s, buffer, sizeof buffer);
      if (n <= 0) return;
      sendAll(s, buffer, n);
    }
  });
  connectSlot(1, echo.port());
  gState.logMask = 0;
  const unsigned char pair[2] = {0x12, 0x34};
  const auto echoStart = Clock::now();
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(QuorvexSendSerialData(1, pair, 2), 2);
    unsigned char back[2];
    int got = 0;
    for (int k = 0; k < 10 && got < 2; ++k) {
      const int n = QuorvexReceiveSerialData(1, back + got, 2 - got);
      ASSERT_GT(n, 0);
      got += n;
    }
    ASSERT_EQ(got, 2);
  }
  const long long echoMs = msBetween(echoStart, Clock::now());
  ASSERT_EQ(QuorvexClose(1), 1);

  LoaderPeer loader;
  attach(loader);
  const Bytes data = sequence(0, 2 * 400);
#ifdef _WIN32
  // Under Wine every socket call is a request to the wineserver, and the
  // upload's timed receives cost several times the echo's on a busy
  // machine: a wider bound, which an idle machine's upload without
  // TCP_NODELAY still exceeds.
  const long long boundMs = 4 * echoMs + 3000;
#else
  const long long boundMs = 2 * echoMs + 2000;
#endif
  const auto start = Clock::now();
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 400), 1);
  EXPECT_LT(msBetween(start, Clock::now()), boundMs)
      << "400 answered exchanges took " << echoMs << " ms";
  ASSERT_EQ(loader.dialogues().size(), 1u);
  EXPECT_EQ(loader.dialogues()[0].image, data);
}

TEST_F(FirmwareTest, ModelDispatch) {
  const struct {
    int model;
    int result;
    int code;
    bool sends;
  } cases[] = {
      {0, 1, 0, true},   {3, 1, 0, true},   {4, 1, 0, true},  {5, 1, 0, true},
      {6, 1, 0, true},   {-1, 0, 6, false}, {1, 0, 6, false}, {2, 0, 6, false},
      {7, 1, 0, false},  {8, 1, 0, false},  {9, 1, 0, false}, {10, 1, 0, false},
      {11, 1, 0, false}, {-2, 1, 0, false}, {1000, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::remove("QuorvexLog.csv");
    LoaderPeer loader;
    attach(loader, c.model);
    const Bytes data = sequence(5, 4);
    EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 77, data.data(), 2), c.result);
    EXPECT_EQ(code(), c.code);
    const auto results = linesStartingWith("QuorvexPicFirmwareUpdate:");
    EXPECT_EQ(results, c.result ? std::vector<std::string>{"QuorvexPicFirmwareUpdate:0:77"}
                                : std::vector<std::string>{});
    if (c.sends) {
      EXPECT_EQ(loader.received().size(), 4u + 3u + 4u + 1u);
    } else {
      sleepMs(20);
      EXPECT_TRUE(loader.received().empty());
      EXPECT_EQ(exchanges(), "");
    }
  }
}

// A count the size command cannot carry and missing data are refused only
// where a dialogue would run; a model that skips the update succeeds with
// any arguments, and a refused model fails with 6 whatever they are.
TEST_F(FirmwareTest, ArgumentRefusalsApplyOnlyWhereADialogueRuns) {
  const Bytes data = sequence(0, 4);
  const struct {
    int model;
    const unsigned char* data;
    int count;
    int result;
  } cases[] = {
      {0, data.data(), 65536, 0}, {0, nullptr, 1, 0},      {6, data.data(), 70000, 0},
      {3, nullptr, 65535, 0},     {8, data.data(), 65536, 1}, {8, nullptr, 10, 1},
      {7, nullptr, 70000, 1},     {10, nullptr, 1, 1},     {-2, data.data(), 65536, 1},
      {99, nullptr, 1, 1},        {1, nullptr, 1, 0},      {-1, data.data(), 65536, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("model " + std::to_string(c.model) + ", count " + std::to_string(c.count) +
                 (c.data ? "" : ", no data"));
    std::remove("QuorvexLog.csv");
    LoaderPeer loader;
    attach(loader, c.model);
    EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 5, c.data, c.count), c.result);
    EXPECT_EQ(code(), c.result ? 0 : 6);
    EXPECT_EQ(linesStartingWith("QuorvexPicFirmwareUpdate:").size(), c.result ? 1u : 0u);
    sleepMs(20);
    EXPECT_TRUE(loader.received().empty()) << "nothing is sent";
  }
}

TEST_F(FirmwareTest, RefusedArgumentsSendNothing) {
  LoaderPeer loader;
  attach(loader);
  const Bytes data = sequence(0, 4);
  EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, nullptr), 0);
  EXPECT_EQ(code(), 6);
  sleepMs(20);
  EXPECT_TRUE(loader.received().empty());

  // No data is needed for no steps; a negative count sends none either and
  // tells the loader so.
  EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, nullptr, 0), 1);
  EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), -3), 1);
  const auto d = loader.dialogues();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].steps, 0);
  EXPECT_EQ(d[1].steps, 0);
  EXPECT_TRUE(d[1].completed);
}

TEST_F(FirmwareTest, EntryChecks) {
  const Bytes data = sequence(0, 2);
  const char* hex = ":00000001FF";
  // slot 1 is not connected; 256 and -1 are outside the table
  for (int index : {1, 256, -1}) {
    const int expected = index == 1 ? 5 : 6;
    EXPECT_EQ(QuorvexPicFirmwareUpdate(index, 0, data.data(), 1), 0);
    EXPECT_EQ(code(), expected) << index;
    EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(index, hex), 0);
    EXPECT_EQ(code(), expected) << index;
  }
  QuorvexEnd();
  EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 1), 0);
  EXPECT_EQ(code(), 1);
  EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, hex), 0);
  EXPECT_EQ(code(), 1);
  ASSERT_EQ(QuorvexInit(), 1);
}

TEST_F(FirmwareTest, FailedStepEndsTheDialogue) {
  {
    // The loader closes after the greeting: a receive of 0, lastError 0.
    LoaderPeer loader(LoaderPeer::Fault::kCloseAfterGreeting);
    attach(loader);
    const Bytes data = sequence(0, 8);
    EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 4), 0);
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(exchanges(), "S4 R4");
    EXPECT_TRUE(linesStartingWith("QuorvexPicFirmwareUpdate:").empty());
  }
  {
    // The loader goes quiet: the receive times out (10060) and nothing more
    // is sent.
    std::remove("QuorvexLog.csv");
    LoaderPeer loader(LoaderPeer::Fault::kSilentAfterGreeting);
    attach(loader);
    net::setReceiveTimeout(gTable[0].dataSocket, 200);
    const Bytes data = sequence(0, 8);
    EXPECT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 4), 0);
    EXPECT_EQ(code(), 10060);
    sleepMs(20);
    EXPECT_EQ(loader.received(), bytesOf("@VOR"));
    EXPECT_TRUE(linesStartingWith("QuorvexPicFirmwareUpdate:").empty());
  }
}

// ---- Intel HEX -----------------------------------------------------------

TEST_F(FirmwareTest, AdjacentRecordsMakeOneBlockThenTheEmptyFinalBlock) {
  for (bool lowerCase : {false, true}) {
    SCOPED_TRACE(lowerCase ? "lower case" : "upper case");
    std::remove("QuorvexLog.csv");
    LoaderPeer loader;
    attach(loader);
    const Bytes a = sequence(0x10, 16), b = sequence(0x80, 16);
    std::string text = record(0x0000, a) + record(0x0010, b) + kEnd;
    if (lowerCase) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ASSERT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, text.c_str()), 1);
    const auto d = loader.dialogues();
    ASSERT_EQ(d.size(), 2u);
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    EXPECT_EQ(d[0].steps, 16);
    EXPECT_EQ(d[0].image, whole);
    EXPECT_EQ(d[1].steps, 0);
    EXPECT_TRUE(d[1].completed);
    EXPECT_GE(msBetween(d[0].finished, d[1].started), pauseLengthMs(100) - 2);
    const auto lines = logTexts();
    EXPECT_EQ(lines.front(), "QuorvexPicFirmwareUpdateIntelHex");
    EXPECT_EQ(linesStartingWith("QuorvexPicFirmwareUpdate:"),
              (std::vector<std::string>{"QuorvexPicFirmwareUpdate:0:0",
                                        "QuorvexPicFirmwareUpdate:0:0"}));
    EXPECT_TRUE(linesStartingWith("QuorvexPicFirmwareUpdateIntelHex:").empty());
  }
}

TEST_F(FirmwareTest, GapMakesTwoBlocksEachFollowedByAPause) {
  LoaderPeer loader;
  attach(loader);
  const Bytes a = sequence(1, 16), b = sequence(2, 16);
  const std::string text = record(0x0000, a) + record(0x0100, b) + kEnd;
  ASSERT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, text.c_str()), 1);
  const auto d = loader.dialogues();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].image, a);
  EXPECT_EQ(d[1].image, b);
  EXPECT_EQ(d[2].steps, 0);
  EXPECT_GE(msBetween(d[0].finished, d[1].started), pauseLengthMs(100) - 2);
  EXPECT_GE(msBetween(d[1].finished, d[2].started), pauseLengthMs(100) - 2);
  EXPECT_EQ(linesStartingWith("QuorvexPicFirmwareUpdate:"),
            (std::vector<std::string>{"QuorvexPicFirmwareUpdate:0:0",
                                      "QuorvexPicFirmwareUpdate:0:256",
                                      "QuorvexPicFirmwareUpdate:0:0"}));
}

TEST_F(FirmwareTest, EndRecordContinuingTheBlockSendsItAsTheOnlyBlock) {
  LoaderPeer loader;
  attach(loader);
  const Bytes a = sequence(9, 16);
  const std::string text = record(0x0200, a) + record(0x0210, {}, 1);
  const auto start = Clock::now();
  ASSERT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, text.c_str()), 1);
  const auto d = loader.dialogues();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].image, a);
  EXPECT_LT(msBetween(start, Clock::now()), 1000);
}

TEST_F(FirmwareTest, OddBlocksArePaddedWithFFNotWithOldBufferBytes) {
  LoaderPeer loader;
  attach(loader);
  const std::string text = record(0x0000, {0xAA, 0xBB, 0xCC, 0xDD}) +
                           record(0x0100, {0x11, 0x22, 0x33}) + record(0x0200, {0x44}) + kEnd;
  ASSERT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, text.c_str()), 1);
  const auto d = loader.dialogues();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].image, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(d[1].image, (Bytes{0x11, 0x22, 0x33, 0xFF}));
  EXPECT_EQ(d[2].image, (Bytes{0x44, 0xFF}));
  EXPECT_EQ(d[3].steps, 0);
}

TEST_F(FirmwareTest, MalformedTextsBeforeAnyBlockSendNothing) {
  Bytes big(255, 0x5A);
  std::string tooLong;
  for (int i = 0; i < 257; ++i) tooLong += record(i * 255, big);  // 65535 bytes from 0
  tooLong += record(0xFFFF, {1, 2}) + kEnd;                        // one byte too many
  const std::string good = record(0x0000, sequence(0, 16));
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"type 04 first", record(0x0000, {0x00, 0x01}, 4) + good + kEnd},
      // The type is tested before the address: the gathered block stays.
      {"type 04 after a record", good + record(0x0100, {0x00, 0x01}, 4) + kEnd},
      {"blank after checksum", record(0x0000, {1, 2}).insert(15, " ") + kEnd},
      {"tab after checksum", record(0x0000, {1, 2}).insert(15, "\t") + kEnd},
      {"record cut short", good.substr(0, 20)},
      {"digit pair cut", good.substr(0, 10)},
      {"bad checksum", record(0x0000, {1, 2}, 0, true) + kEnd},
      {"outgrows the buffer", tooLong},
      {"no record start", "00000001FF\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("QuorvexLog.csv");
    LoaderPeer loader;
    attach(loader);
    EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, c.text.c_str()), 0);
    EXPECT_EQ(code(), 6);
    sleepMs(20);
    EXPECT_TRUE(loader.received().empty());
    EXPECT_EQ(logTexts(), std::vector<std::string>{"QuorvexPicFirmwareUpdateIntelHex"});
  }
}

TEST_F(FirmwareTest, FaultAfterABlockLeavesThatBlockSent) {
  const Bytes a = sequence(4, 16);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      // The address breaks the run, so the block goes and the pause is taken
      // before the checksum is tested.
      {"bad checksum", record(0x0000, a) + record(0x0100, {1, 2}, 0, true) + kEnd},
      {"no end record", record(0x0000, a) + record(0x0100, {1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoaderPeer loader;
    attach(loader);
    EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, c.text.c_str()), 0);
    const auto after = Clock::now();
    EXPECT_EQ(code(), 6);
    const auto d = loader.dialogues();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].image, a);
    EXPECT_TRUE(d[0].completed);
    if (std::string(c.what) == "bad checksum") {
      EXPECT_GE(msBetween(d[0].finished, after), pauseLengthMs(100) - 2);
    }
  }
}

TEST_F(FirmwareTest, FailedBlockIsNotReportedAndTheParseGoesOn) {
  // The first block's greeting goes unanswered, so its dialogue fails on
  // the receive time-out; the final block still runs and gives the result.
  LoaderPeer loader(LoaderPeer::Fault::kIgnoreFirstGreeting);
  attach(loader);
  net::setReceiveTimeout(gTable[0].dataSocket, 200);
  const std::string text = record(0x0000, sequence(0, 4)) + kEnd;
  EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, text.c_str()), 1);
  EXPECT_EQ(code(), 0);
  const auto d = loader.dialogues();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].steps, -1);
  EXPECT_EQ(d[1].steps, 0);
  EXPECT_TRUE(d[1].completed);
  EXPECT_EQ(linesStartingWith("QuorvexPicFirmwareUpdate:"),
            std::vector<std::string>{"QuorvexPicFirmwareUpdate:0:0"});
}

// ---- progress ------------------------------------------------------------

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
};
void QUORVEX_CALL onProgress(int done, int total, void* context) {
  static_cast<ProgressLog*>(context)->calls.emplace_back(done, total);
}

TEST_F(FirmwareTest, ProgressOfARawBlock) {
  LoaderPeer loader;
  attach(loader);
  ProgressLog progress;
  EXPECT_EQ(QuorvexSetFirmwareProgress(onProgress, &progress), 1);
  const Bytes data = sequence(0, 10);
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 5), 1);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{
                                {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {5, 5}}));
  // Switched off: no more calls.
  EXPECT_EQ(QuorvexSetFirmwareProgress(nullptr, nullptr), 1);
  ASSERT_EQ(QuorvexPicFirmwareUpdate(0, 0, data.data(), 5), 1);
  EXPECT_EQ(progress.calls.size(), 7u);
  EXPECT_EQ(linesStartingWith("QuorvexSetFirmwareProgress:"),
            (std::vector<std::string>{"QuorvexSetFirmwareProgress:1",
                                      "QuorvexSetFirmwareProgress:0"}));
}

TEST_F(FirmwareTest, ProgressOfAnIntelHexTextCountsOnAcrossBlocks) {
  LoaderPeer loader;
  attach(loader);
  ProgressLog progress;
  QuorvexSetFirmwareProgress(onProgress, &progress);
  const std::string text = record(0x0000, sequence(0, 4)) + record(0x0100, {1, 2, 3}) + kEnd;
  ASSERT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, text.c_str()), 1);
  // 2 steps, 2 steps (padded), 0 steps: 4 in all.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{0, 4},
                                                              {1, 4},
                                                              {2, 4},
                                                              {2, 4},
                                                              {2, 4},
                                                              {3, 4},
                                                              {4, 4},
                                                              {4, 4},
                                                              {4, 4},
                                                              {4, 4}}));
  // A text that fails after its first block: the total counts what is sent.
  progress.calls.clear();
  const std::string broken = record(0x0000, sequence(0, 6)) + record(0x0100, {1}, 0, true);
  EXPECT_EQ(QuorvexPicFirmwareUpdateIntelHex(0, broken.c_str()), 0);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back(), (std::pair<int, int>{3, 3}));
  EXPECT_EQ(progress.calls.front(), (std::pair<int, int>{0, 3}));
}

}  // namespace
}  // namespace qvx::test
