// The OS layer's own cases, on each system (natively and, built for
// Windows, under Wine): the wake-up of a wait from another thread, and
// paths beside the configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/net.h"
#include "os/system.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(OsNetTest, AWakeFromAnotherThreadEndsTheWaitUntilDrained) {
  gw::net::Waker waker;
  ASSERT_TRUE(waker.ok()) << gw::net::lastErrorText();
  gw::net::PollSet polls;
  std::size_t woken = polls.add(waker.socket(), true, false);
  ASSERT_TRUE(polls.wait(0));
  EXPECT_FALSE(polls.readable(woken));
  // Several wakes before the wait: one readable wait, then drained.
  for (int i = 0; i < 3; ++i) waker.wake();
  ASSERT_TRUE(polls.wait(1000));
  EXPECT_TRUE(polls.readable(woken));
  waker.drain();
  ASSERT_TRUE(polls.wait(0));
  EXPECT_FALSE(polls.readable(woken));
  // A wake while the wait runs ends it long before its time-out.
  auto start = Clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waker.wake();
  });
  ASSERT_TRUE(polls.wait(10000));
  other.join();
  EXPECT_TRUE(polls.readable(woken));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(OsNetTest, AListeningPortHasOneOwner) {
  std::string why;
  gw::net::Socket first = gw::net::listenTcp("127.0.0.1", 15931, &why);
  ASSERT_NE(first, gw::net::kNoSocket) << why;
  gw::net::Socket second = gw::net::listenTcp("127.0.0.1", 15931, &why);
  EXPECT_EQ(second, gw::net::kNoSocket);
  EXPECT_FALSE(why.empty());
  gw::net::close(second);
  gw::net::close(first);
  EXPECT_EQ(gw::net::listenTcp("not an address", 15931, &why), gw::net::kNoSocket);
  EXPECT_EQ(why, "not an IPv4 address");
}

TEST(OsSystemTest, PathsBesideTheConfiguration) {
  struct Case {
    const char* file;
    const char* name;
    const char* beside;
  };
  const Case cases[] = {
      {"/etc/quorvex/gateway.toml", "history.db", "/etc/quorvex/history.db"},
      {"/etc/quorvex/gateway.toml", "/srv/history.db", "/srv/history.db"},
      {"/etc/quorvex/gateway.toml", "data/h.db", "/etc/quorvex/data/h.db"},
      {"gateway.toml", "history.db", "history.db"},
      {"/etc/quorvex/gateway.toml", "", ""},
#ifdef _WIN32
      {"C:\\ProgramData\\Quorvex\\gateway.toml", "gw.log", "C:\\ProgramData\\Quorvex\\gw.log"},
      {"C:\\ProgramData\\Quorvex\\gateway.toml", "D:\\logs\\gw.log", "D:\\logs\\gw.log"},
      {"C:\\ProgramData\\Quorvex\\gateway.toml", "\\\\server\\share\\gw.log",
       "\\\\server\\share\\gw.log"},
      {"C:/ProgramData/Quorvex/gateway.toml", "gw.log", "C:/ProgramData/Quorvex/gw.log"},
      {"C:gateway.toml", "gw.log", "gw.log"},
#else
      // A backslash is a character of a POSIX file name.
      {"/etc/quorvex/gateway.toml", "a\\b.db", "/etc/quorvex/a\\b.db"},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gw::os::pathBeside(c.file, c.name), c.beside) << c.file << " + " << c.name;
  }
}

}  // namespace
