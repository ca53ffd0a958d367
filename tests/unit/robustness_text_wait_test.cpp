// Findings of the console text-wait fuzzer, kept as cases: bursts that end
// exactly where the held bytes are cut, and texts longer than the buffer.
#include <string>

#include "library_fixture.h"
#include "transport/sockets.h"

namespace qvx::test {
namespace {

TextWait::Step feed(TextWait& wait, const std::string& bytes) {
  for (char c : bytes) {
    const TextWait::Step step = wait.onByte(static_cast<std::uint8_t>(c));
    if (step != TextWait::kContinue) return step;
  }
  return TextWait::kContinue;
}

// A burst that ends right at a cut (255 bytes, then every 255 - (length - 1)
// more) is not empty: the wait goes on with the next burst, not giving up
// there as if the console had fallen silent.
TEST(TextWaitFindingsTest, BurstEndingAtACutIsNotEmpty) {
  for (const std::string text : {"Your choice", "Parameters stored ...", "x"}) {
    const std::size_t step = TextWait::kCapacity - (text.size() - 1);
    for (std::size_t length : {std::size_t{255}, 255 + step, 255 + 3 * step}) {
      TextWait wait(text.c_str());
      EXPECT_EQ(feed(wait, std::string(length, '-')), TextWait::kContinue);
      EXPECT_EQ(wait.onBurstEnd(), TextWait::kContinue) << text << ", burst of " << length;
      EXPECT_EQ(feed(wait, "menu " + text + " ?"), TextWait::kContinue);
      EXPECT_EQ(wait.onBurstEnd(), TextWait::kFound) << text << ", burst of " << length;
    }
  }
}

// Such a burst counts once towards the limit of 250: 250 bursts of 255
// bytes give up at the 250th cut, not earlier and not later.
TEST(TextWaitFindingsTest, BurstsEndingAtCutsCountOnce) {
  TextWait wait("Your choice");
  for (int burst = 1; burst < TextWait::kMaxBursts; ++burst) {
    ASSERT_EQ(feed(wait, std::string(255, '-')), TextWait::kContinue) << burst;
    ASSERT_EQ(wait.onBurstEnd(), TextWait::kContinue) << burst;
  }
  EXPECT_EQ(feed(wait, std::string(255, '-')), TextWait::kGiveUp);
}

// A text longer than the 255 held bytes can never be seen; the wait keeps
// within its buffer and gives up after its 250 cuts.
TEST(TextWaitFindingsTest, TextLongerThanTheBufferGivesUpInsideIt) {
  const std::string text(300, 'a');
  TextWait wait(text.c_str());
  long bytes = 0;
  TextWait::Step step = TextWait::kContinue;
  while (step == TextWait::kContinue && bytes < 1000000) {
    step = wait.onByte('a');
    ++bytes;
  }
  EXPECT_EQ(step, TextWait::kGiveUp);
  EXPECT_LT(bytes, 100000);
}

class TextWaitSocketTest : public LibraryTest {};

// The same through a socket: a console whose greeting is exactly 255 bytes
// long, a zero byte, then the awaited text.
TEST_F(TextWaitSocketTest, WaitForTextAfterAGreetingOfExactly255Bytes) {
  LoopbackPeer console([](net::Socket s) {
    std::string greeting(255, '*');
    greeting.push_back('\0');
    sendText(s, greeting);
    sendText(s, "Press Enter to go into Setup Mode\r\n");
    receiveUpTo(s, 1, 2000);
  });
  DeviceRecord& r = foundSlot(0);
  r.timeoutMs = 500;
  net::Socket s = net::kInvalidSocket;
  ASSERT_EQ(openDataConnection(&s, 0, console.port()), 1);
  EXPECT_EQ(waitForText(s, "Press Enter to go into Setup Mode"), 1);
  net::closeSocket(s);
}

}  // namespace
}  // namespace qvx::test
