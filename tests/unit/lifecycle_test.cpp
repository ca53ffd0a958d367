// Lifecycle exports, the entry checks and the last-error exports.
#include <cstring>
#include <thread>

#include "Quorvex.h"
#include "core/errors.h"
#include "core/state.h"
#include "platform/net.h"
#include "platform/system.h"
#include "test_support.h"

namespace qvx::test {
namespace {

// Calls the exports in and out of the initialised state and checks their return values, the stored
// error codes, the message texts and the log lines. The library's state is global to the process,
// so the fixture clears the log mask first and ends the library afterwards. It doesn't initialise
// the library; a test that needs that calls QuorvexInit itself. Errors are kept twice, once for
// the process and once for each thread, and the later tests compare the two.
class LifecycleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    gState.logMask = 0;
  }
  // The library must be ended before the next test, even when an assertion left this one early.
  // The loop runs until the flag is clear and does nothing if the test already ended the library.
  void TearDown() override {
    while (gState.initialised) QuorvexEnd();
    TempDirTest::TearDown();
  }
};

TEST_F(LifecycleTest, DllVersionIs128InEveryState) {
  EXPECT_EQ(QuorvexGetDllVersion(), 128);
  ASSERT_EQ(QuorvexInit(), 1);
  EXPECT_EQ(QuorvexGetDllVersion(), 128);
  EXPECT_EQ(QuorvexEnd(), 1);
  EXPECT_EQ(QuorvexGetDllVersion(), 128);
}

TEST_F(LifecycleTest, UninitialisedCallFailsWithText1Of53Bytes) {
  int id = 77;
  EXPECT_EQ(QuorvexGetId(0, &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(QuorvexGetLastError(), 1);
  EXPECT_EQ(QuorvexGetLastError(), 1) << "reading must not clear the code";
  char text[600];
  // The fill shows that the call writes its own terminator; without one, strlen would run on
  // through the x bytes.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(QuorvexGetLastErrorMessage(text), 1);
  // In code page 932 the 21 Japanese characters take two bytes each and QuorvexInit takes 11,
  // which makes 53.
  EXPECT_EQ(std::strlen(text), 53u);
  EXPECT_EQ(std::string(text), cp932("初期化されていません。QuorvexInitを実行してください。"));
}

TEST_F(LifecycleTest, InitResetsStateAndLogMask) {
  // The mask is set before the call so that the call line gets through. QuorvexInit then clears
  // it, which silences its own result line.
  gState.logMask = 15;
  ASSERT_EQ(QuorvexInit(), 1);
  EXPECT_EQ(gState.logMask, 0);
  EXPECT_EQ(gState.autoIdentify, 1);
  EXPECT_EQ(gState.autoIdentifyPort, 10003);
  EXPECT_EQ(gState.foundCount, 0);
  int v = 0;
  QuorvexGetId(0, &v);
  EXPECT_EQ(logTexts(), std::vector<std::string>{"QuorvexInit"})
      << "the call line is written, the result line and later calls are not";
}

// The result line shows 2 whatever mask was passed. Going from 0 to 15 writes only the result
// line, and going from 15 to 0 writes only the call line.
TEST_F(LifecycleTest, SetLogLevelResultLineNeedsBit2AndAlwaysShows2) {
  // The call line follows the mask before the call, the result line the new one.
  const struct {
    int before;
    int mask;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 6, {"QuorvexSetLogLevel:2"}},
      {0, 15, {"QuorvexSetLogLevel:2"}},
      {0, 1, {}},
      {0, 8, {}},
      {1, 15, {"QuorvexSetLogLevel", "QuorvexSetLogLevel:2"}},
      {15, 0, {"QuorvexSetLogLevel"}},
  };
  for (const auto& c : cases) {
    gState.logMask = c.before;
    std::filesystem::remove("QuorvexLog.csv");
    EXPECT_EQ(QuorvexSetLogLevel(c.mask), 1);
    EXPECT_EQ(gState.logMask, c.mask);
    EXPECT_EQ(logTexts(), c.lines) << "mask " << c.before << " -> " << c.mask;
  }
  gState.logMask = 0;
}

TEST_F(LifecycleTest, EndAfterEndStillAnswersAndGetIdFailsWith1) {
  ASSERT_EQ(QuorvexInit(), 1);
  EXPECT_EQ(QuorvexEnd(), 1);
  int id = 5;
  EXPECT_EQ(QuorvexGetId(0, &id), 0);
  EXPECT_EQ(QuorvexGetLastError(), 1);
}

TEST_F(LifecycleTest, RepeatedInitAndUnmatchedEndAreHarmless) {
  EXPECT_EQ(QuorvexEnd(), 1) << "an unmatched end";
  ASSERT_EQ(QuorvexInit(), 1);
  ASSERT_EQ(QuorvexInit(), 1) << "a second init";
  EXPECT_TRUE(gState.lockCreated);
  // The lock and the socket layer work after both.
  EXPECT_EQ(QuorvexConnectOverIPMasquerade("127.0.0.1", 50, 0, 30704, 9), -1)
      << "takes the lock; nothing answers on loopback port 9";
  EXPECT_EQ(QuorvexGetLastError(), 4);
  // Inits are not counted: one end undoes both of them and releases the lock and the socket layer.
  EXPECT_EQ(QuorvexEnd(), 1);
  EXPECT_FALSE(gState.lockCreated);
  EXPECT_FALSE(gState.socketsStarted);
  EXPECT_EQ(QuorvexEnd(), 1);
  ASSERT_EQ(QuorvexInit(), 1) << "a new period after end";
  EXPECT_EQ(QuorvexEnd(), 1);
}

TEST_F(LifecycleTest, EntryCheckCodesAtTheBoundaries) {
  ASSERT_EQ(QuorvexInit(), 1);
  // Marks slots 0 to 2 as found without a search. None of them is connected.
  gState.foundCount = 3;
  // The two checks differ above the found units. A found-unit call gives 3 for every index from 3
  // up, even 256 and 400. A connected-unit call gives 5 for 0 to 255 and 6 outside that range. A
  // negative index gives 6 in both.
  const struct {
    int index;
    int found;      // code of a found-unit export (QuorvexGetId)
    int connected;  // code of a connected-unit export (QuorvexInPio stand-in: QuorvexSendSerialData)
  } cases[] = {
      {-1, 6, 6}, {0, 0, 5}, {2, 0, 5}, {3, 3, 5}, {254, 3, 5}, {255, 3, 5}, {256, 3, 6}, {400, 3, 6},
  };
  for (const auto& c : cases) {
    int id = -9;
    QuorvexGetId(c.index, &id);
    EXPECT_EQ(QuorvexGetLastError(), c.found) << "QuorvexGetId(" << c.index << ")";
    // On failure the output becomes 0, so the initial -9 must never survive.
    EXPECT_EQ(id, c.index >= 0 && c.index < 3 ? static_cast<int>(gTable[c.index].unitId) : 0);
    const unsigned char byte = 0;
    EXPECT_EQ(QuorvexSendSerialData(c.index, &byte, 1), 0);
    EXPECT_EQ(QuorvexGetLastError(), c.connected) << "QuorvexSendSerialData(" << c.index << ")";
  }
  // QuorvexConnect reports failure as -1 rather than 0, with the codes of the found-unit check.
  EXPECT_EQ(QuorvexConnect(-1), -1);
  EXPECT_EQ(QuorvexGetLastError(), 6);
  EXPECT_EQ(QuorvexConnect(3), -1);
  EXPECT_EQ(QuorvexGetLastError(), 3);
}

TEST_F(LifecycleTest, MessageForEveryCodeAndBeyondTheTable) {
  // The position in the array is the error code, so a new text has to go at the index of its code
  // and the loop bound of 14 has to follow.
  const char* originals[] = {
      "",
      "初期化されていません。QuorvexInitを実行してください。",
      "検索した結果、VORTXが発見できませんでした。",
      "検索で発見したVORTXより多い値を指定しました。",
      "指定された条件のVORTXを発見できませんでした。",
      "VORTXと接続していません。QuorvexConnectを実行してください。",
      "指定された操作は実行できません。",
      "すでに接続しています。",
      "接続最大数を超過しました",
      "不正な戻り値が返りました。（設定した数値が異常である可能性があります）",
      "パラメータが誤っています。",
      "設定に失敗しました。",
      "再起動に失敗しました。",
      "ネットマスクの範囲外にVORTXがあります。",
  };
  char text[600];
  for (int code = 0; code < 14; ++code) {
    setLastError(code);
    ASSERT_EQ(QuorvexGetLastErrorMessage(text), 1);
    EXPECT_EQ(std::string(text), cp932(originals[code])) << "code " << code;
  }
  setLastError(9);
  QuorvexGetLastErrorMessage(text);
  // The text for code 9 has 35 characters of two bytes each.
  EXPECT_EQ(std::strlen(text), 70u);
  // The first code past the table, a large one, a negative one and the smallest int. That last
  // value is written as a subtraction because 2147483648 does not fit an int.
  for (int code : {14, 9999, -1, -2147483647 - 1}) {
    setLastError(code);
    std::memset(text, 'x', sizeof text);
    QuorvexGetLastErrorMessage(text);
    EXPECT_STREQ(text, "") << "code " << code << " has no text";
  }
  // This code is also past the table but does have a text. Its wording depends on the system, so
  // only its length is checked.
  setLastError(10060);
  QuorvexGetLastErrorMessage(text);
  EXPECT_GT(std::strlen(text), 0u) << "the system's text for a socket error";
  EXPECT_LT(std::strlen(text), 512u);
  setLastError(0);
}

TEST_F(LifecycleTest, LastErrorMessageResultLineCarriesTheText) {
  // Mask 2 lets result lines through without call lines, so each call below leaves one line. For
  // code 0 nothing follows the colon.
  gState.logMask = 2;
  char text[80];
  QuorvexGetLastErrorMessage(text);
  setLastError(8);
  QuorvexGetLastErrorMessage(text);
  setLastError(0);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexGetLastErrorMessage:",
                                                 "QuorvexGetLastErrorMessage:" +
                                                     cp932("接続最大数を超過しました")}));
  QuorvexSetLogLevel(0);
}


// What a thread reads after its own calls, while another thread's calls set
// other codes: {thread error, thread message} of each thread.
struct ThreadView {
  // Starts at -1 so that a view that was never filled can't pass for the expected 0.
  int code = -1;
  std::string message;
};

// Has to run on the thread under test, since both exports answer for the calling thread.
ThreadView viewOfThisThread() {
  ThreadView v;
  char text[600];
  std::memset(text, 'x', sizeof text);
  v.code = QuorvexGetThreadLastError();
  EXPECT_EQ(QuorvexGetThreadLastErrorMessage(text), 1);
  v.message = text;
  return v;
}

TEST_F(LifecycleTest, ThreadLastErrorIsEachThreadsOwnAndFollowsEveryStore) {
  ThreadView fresh;
  // Joining at once lets this thread read the result without a lock.
  std::thread([&] { fresh = viewOfThisThread(); }).join();
  EXPECT_EQ(fresh.code, 0) << "a thread that has made no call";
  EXPECT_EQ(fresh.message, "");

  int id = 0;
  EXPECT_EQ(QuorvexGetId(0, &id), 0) << "before QuorvexInit";
  EXPECT_EQ(QuorvexGetThreadLastError(), 1);
  ASSERT_EQ(QuorvexInit(), 1);
  EXPECT_EQ(QuorvexGetThreadLastError(), 0) << "QuorvexInit clears both";
  EXPECT_EQ(QuorvexGetLastError(), 0);

  // Each thread fails with a code of its own, one after the other, so that
  // the process-wide value ends with the last thread's code.
  const unsigned char byte = 0;
  // This failure has to come before the other thread's. The process-wide value then moves from 6
  // to 3 while this thread's own stays 6.
  EXPECT_EQ(QuorvexSendSerialData(-1, &byte, 1), 0);  // 6 on this thread
  ThreadView other;
  std::thread([&] {
    QuorvexGetId(300, &id);  // 3: beyond foundCount
    other = viewOfThisThread();
  }).join();
  EXPECT_EQ(other.code, 3);
  EXPECT_EQ(other.message, cp932("検索で発見したVORTXより多い値を指定しました。"));
  EXPECT_EQ(QuorvexGetLastError(), 3) << "the process-wide value is the last call's";
  const ThreadView mine = viewOfThisThread();
  EXPECT_EQ(mine.code, 6) << "the other thread's call left this thread's error alone";
  EXPECT_EQ(mine.message, cp932("指定された操作は実行できません。"));
  EXPECT_EQ(QuorvexGetLastError(), 3) << "reading the thread's error keeps both";

  // A call that succeeds clears the calling thread's error only.
  EXPECT_EQ(QuorvexSetAutoRequestIdModel(1, 10003), 1);
  // This thread's error goes from 6 to 0 and the process-wide one from 3 to 0.
  EXPECT_EQ(QuorvexGetThreadLastError(), 0);
  EXPECT_EQ(QuorvexGetLastError(), 0);
}

TEST_F(LifecycleTest, ThreadMessageMatchesTheProcessMessageForEveryKindOfCode) {
  gState.logMask = 3;
  char process[600];
  char thread[600];
  // Covers both ends of the table, a code on either side of it and two socket errors.
  for (int code : {0, 1, 9, 13, 14, -1, 10060, 10061}) {
    // Stores the code for the process and for this thread, so both message calls must give the
    // same text.
    setLastError(code);
    std::memset(thread, 'x', sizeof thread);
    QuorvexGetLastErrorMessage(process);
    EXPECT_EQ(QuorvexGetThreadLastErrorMessage(thread), 1);
    EXPECT_STREQ(thread, process) << "code " << code;
    EXPECT_EQ(QuorvexGetThreadLastError(), code);
  }
  EXPECT_EQ(QuorvexGetThreadLastErrorMessage(nullptr), 1) << "a null buffer is not written";
  setLastError(8);
  // Drops the lines logged by the loop, so that only the next two calls are compared.
  std::filesystem::remove("QuorvexLog.csv");
  QuorvexGetThreadLastError();
  QuorvexGetThreadLastErrorMessage(thread);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{
                            "QuorvexGetThreadLastError", "QuorvexGetThreadLastError:8",
                            "QuorvexGetThreadLastErrorMessage",
                            "QuorvexGetThreadLastErrorMessage:" + cp932("接続最大数を超過しました")}));
  gState.logMask = 0;
  setLastError(0);
}

TEST_F(LifecycleTest, ThreadErrorKeepsTheSocketLayersOwnError) {
  // The socket layer's last error is read after a failing call; storing and
  // reading the thread's copy in between must not change it.
  ASSERT_EQ(QuorvexInit(), 1);
  // The socket is opened after QuorvexInit because that call starts the socket layer.
  const net::Socket s = net::openTcp();
  ASSERT_NE(s, net::kInvalidSocket);
  const char byte = 0;
  ASSERT_EQ(net::sendBytes(s, &byte, 1), -1) << "a send on a socket that is not connected";
  // Saved straight away, since later calls could replace the socket layer's error.
  const int socketError = net::lastError();
  EXPECT_NE(socketError, 0);
  sys::setThreadError(socketError);
  EXPECT_EQ(sys::threadError(), socketError);
  EXPECT_EQ(net::lastError(), socketError);
  net::closeSocket(s);
}

}  // namespace
}  // namespace qvx::test
