// Factory defaults through the setup console: the dialogue's bytes in order,
// consoles that stop part of the way, and the tunnel left alone.
#include <chrono>
#include <memory>
#include <mutex>

#include "fake_module.h"
#include "library_fixture.h"

namespace qvx::test {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Console texts end with a zero byte so that each burst ends at once rather
// than at the receive timeout.
std::string burst(const std::string& text) { return text + std::string(1, '\0'); }

const std::string kGreeting =
    burst("*** module setup ***\r\nPress Enter to go into Setup Mode\r\n");
const std::string kMenu = burst(
    "0 Server\r\n7 Defaults\r\n8 Exit without save\r\n"
    "9 Save and exit            Your choice ? ");
const std::string kStored = burst("\r\nParameters stored ...\r\n");

// A console at 127.0.0.<octet>:9999 that plays a script: texts to send and
// byte counts to read, recording what it read and when it sent its last text.
class Console {
 public:
  struct Step {
    std::string send;  // sent first
    int read = 0;      // then this many bytes are read
    int quietMs = 0;   // then the console checks that nothing more comes
  };
  Console(std::uint8_t octet, std::vector<Step> script)
      : ip_{127, 0, 0, octet},
        script_(std::move(script)),
        peer_([this](net::Socket s) { serve(s); }, ip_, 9999) {}
  const std::uint8_t* ip() const { return ip_; }
  std::string received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  bool extraBytes() {
    std::lock_guard<std::mutex> g(mutex_);
    return extra_;
  }
  Clock::time_point lastSend() {
    std::lock_guard<std::mutex> g(mutex_);
    return lastSend_;
  }

 private:
  void serve(net::Socket s) {
    for (const Step& step : script_) {
      if (!step.send.empty()) {
        sendText(s, step.send);
        std::lock_guard<std::mutex> g(mutex_);
        lastSend_ = Clock::now();
      }
      if (step.read > 0) {
        const std::string got = receiveUpTo(s, step.read, 3000);
        std::lock_guard<std::mutex> g(mutex_);
        received_ += got;
      }
      if (step.quietMs > 0 && !receiveUpTo(s, 1, step.quietMs).empty()) {
        std::lock_guard<std::mutex> g(mutex_);
        extra_ = true;
      }
    }
    const std::string rest = receiveUpTo(s, 64, 3000);  // until the library closes
    std::lock_guard<std::mutex> g(mutex_);
    received_ += rest;
  }
  std::uint8_t ip_[4];
  std::vector<Step> script_;
  std::mutex mutex_;
  std::string received_;
  bool extra_ = false;
  Clock::time_point lastSend_{};
  LoopbackPeer peer_;
};

class FactoryDefaultsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The tunnel peer sends data that nobody asked for: it must still be
    // waiting there after the console dialogue.
    tunnel_ = std::make_unique<LoopbackPeer>([](net::Socket s) {
      sendText(s, "unread");
      receiveUpTo(s, 1, 8000);
    });
    connectSlot(0, tunnel_->port());
    // The peer's side is open (its descriptor counted from here on) and its
    // data has been sent.
    for (int i = 0; i < 300 && tunnel_->accepted() < 1; ++i) sleepMs(10);
    sleepMs(50);
  }
  void TearDown() override {
    QuorvexEnd();
    tunnel_.reset();
    LibraryTest::TearDown();
  }
  void useConsole(const Console& console, int timeoutMs = 500) {
    DeviceRecord& r = gTable[0];
    r.address = net::makeAddress(console.ip(), 30718);
    r.timeoutMs = timeoutMs;
  }
  void expectTunnelUntouched() {
    EXPECT_EQ(gTable[0].connected, 1);
    EXPECT_EQ(receiveUpTo(gTable[0].dataSocket, 6, 1000), "unread");
  }
  std::unique_ptr<LoopbackPeer> tunnel_;
};

TEST_F(FactoryDefaultsTest, FullDialogueSendsEnterSevenNineInOrder) {
  Console console(91, {{kGreeting, 2}, {kMenu, 3}, {kMenu, 3}, {kStored, 0}});
  useConsole(console);
  logAll();
  ASSERT_EQ(QuorvexSetXPortDefault(0), 1);
  const long long afterStored = msSince(console.lastSend());
  EXPECT_EQ(lastError(), 0);
  EXPECT_GE(afterStored, pauseLengthMs(1000) - 10) << "the store pause after the storing message";
  EXPECT_LT(afterStored, pauseLengthMs(1000) + 1000);
  EXPECT_EQ(console.received(), "\r\n7\r\n9\r\n");
  EXPECT_EQ(logTexts(),
            (std::vector<std::string>{"QuorvexSetXPortDefault", "QuorvexSetXPortDefault:0"}));
  expectTunnelUntouched();
}

TEST_F(FactoryDefaultsTest, WaitingInputIsDiscardedBeforeEachAnswer) {
  // A stale menu arrives right behind the greeting: taking it for the answer
  // to Enter would send 7 before the console asked.
  Console console(92, {{kGreeting + kMenu, 2, 300}, {kMenu, 3}, {kMenu, 3}, {kStored, 0}});
  useConsole(console);
  ASSERT_EQ(QuorvexSetXPortDefault(0), 1);
  EXPECT_FALSE(console.extraBytes()) << "nothing sent until the fresh menu";
  EXPECT_EQ(console.received(), "\r\n7\r\n9\r\n");
}

TEST_F(FactoryDefaultsTest, ConsoleThatNeverGreetsGetsNothing) {
  Console console(93, {{burst("Welcome\r\n"), 0}});
  useConsole(console, 300);
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexSetXPortDefault(0), 0);
  EXPECT_EQ(lastError(), 10060);
  EXPECT_LT(msSince(start), 2000);
  EXPECT_EQ(console.received(), "");
  expectTunnelUntouched();
}

TEST_F(FactoryDefaultsTest, ConsoleThatStopsAfterTheFirstMenuFails) {
  Console console(94, {{kGreeting, 2}, {kMenu, 3}});
  useConsole(console, 300);
  EXPECT_EQ(QuorvexSetXPortDefault(0), 0);
  EXPECT_EQ(lastError(), 10060);
  EXPECT_EQ(console.received(), "\r\n7\r\n");
  expectTunnelUntouched();
}

TEST_F(FactoryDefaultsTest, MissingConsoleFailsAsTheConnectLeftIt) {
  gTable[0].address = net::makeAddress(127, 0, 0, 95, 30718);
  EXPECT_EQ(QuorvexSetXPortDefault(0), 0);
  EXPECT_EQ(lastError(), 10061);
  expectTunnelUntouched();
}

TEST_F(FactoryDefaultsTest, EverySocketIsClosed) {
  const int before = openDescriptorCount();
  {
    Console done(96, {{kGreeting, 2}, {kMenu, 3}, {kMenu, 3}, {kStored, 0}});
    useConsole(done);
    EXPECT_EQ(QuorvexSetXPortDefault(0), 1);
    Console silent(97, {});
    useConsole(silent, 200);
    EXPECT_EQ(QuorvexSetXPortDefault(0), 0);
  }
  if (before >= 0) {
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

}  // namespace
}  // namespace qvx::test
