// The trace log file: format, categories, exclusive open, current directory.
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/state.h"
#include "library_fixture.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qvx::test {
namespace {

// Writes log lines directly and through exports, then reads QuorvexLog.csv back to check which
// lines appear and their exact bytes. The mask decides which categories are written, and the file
// is looked up in the current directory at each write. A line that can't be written is lost
// without making the call that logged it fail.
class LogTest : public LibraryTest {
 protected:
  // Sets the mask directly, because QuorvexSetLogLevel could add lines of its own.
  static void setMask(int mask) { gState.logMask = mask; }
};

TEST_F(LogTest, MaskZeroCreatesNoFile) {
  int id = 0;
  QuorvexGetId(0, &id);
  QuorvexGetDllVersion();
  EXPECT_FALSE(logExists());
}

TEST_F(LogTest, CategoriesSelectTheLines) {
  foundSlot(0).unitId = 7;
  int id = 0;
  setMask(1);
  std::filesystem::remove("QuorvexLog.csv");
  QuorvexGetId(0, &id);
  EXPECT_EQ(logTexts(), std::vector<std::string>{"QuorvexGetId"});
  setMask(3);
  std::filesystem::remove("QuorvexLog.csv");
  QuorvexGetId(0, &id);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexGetId", "QuorvexGetId:0:7"}));
  setMask(2);
  std::filesystem::remove("QuorvexLog.csv");
  // Slot 5 is beyond the single found unit, so the call fails. Mask 2 also leaves out the call
  // line, so no file appears.
  QuorvexGetId(5, &id);
  EXPECT_FALSE(logExists()) << "a failing call writes no result line";
}

// Threads of one process that log at the same moment take turns: no line
// is lost to the exclusive open, and none is torn.
TEST_F(LogTest, ManyThreadsLoggingAtOnceLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  setMask(LOG_TRACE);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) writeLog(("thread " + std::to_string(t)).c_str(), LOG_TRACE);
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int> counts;
  const std::vector<std::string> texts = logTexts();
  // A torn line would count under a different text and leave its thread short of 300. The total of
  // 2400 catches extra lines.
  for (const std::string& text : texts) ++counts[text];
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(counts["thread " + std::to_string(t)], kLines) << "thread " << t;
  }
}

TEST_F(LogTest, LineFormatIsLocalDateTimeTextCrLf) {
  setMask(4);
  std::tm before{};
  ASSERT_TRUE(sys::localNow(&before));
  writeLog("hello, world", LOG_TRACE);
  const std::string bytes = logBytes();
  char date[16];
  std::strftime(date, sizeof date, "%Y_%m_%d", &before);
  // Date, comma, time, comma, the 12 characters of the text and CR LF: 34 bytes. The comma inside
  // the text is not quoted.
  ASSERT_EQ(bytes.size(), 10u + 1 + 8 + 1 + 12 + 2);
  EXPECT_EQ(bytes.substr(0, 11), std::string(date) + ",");
  EXPECT_EQ(bytes.substr(13, 1), ":");
  EXPECT_EQ(bytes.substr(16, 1), ":");
  EXPECT_EQ(bytes.substr(19), ",hello, world\r\n");
}

TEST_F(LogTest, MessagesBeyond233CharactersAreCut) {
  setMask(4);
  const std::string longText(1000, 'a');
  writeLog(longText.c_str(), LOG_TRACE);
  // A text of exactly 233 characters is kept whole. With 20 characters of date, time and commas
  // before it and 2 for the line end, the line has 255.
  writeLog(std::string(233, 'b').c_str(), LOG_TRACE);
  const auto texts = logTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], std::string(233, 'a'));
  EXPECT_EQ(texts[1], std::string(233, 'b'));
  EXPECT_EQ(logBytes().size(), 2u * 255u) << "each line is exactly 255 characters";
}

TEST_F(LogTest, ShiftJisBytesPassThroughUnchanged) {
  setMask(4);
  const std::string text = cp932("指定された操作は実行できません。");
  writeLog(text.c_str(), LOG_TRACE);
  EXPECT_EQ(logTexts(), std::vector<std::string>{text});
}

TEST_F(LogTest, ExclusivelyHeldFileLosesLinesButCallsSucceed) {
  setMask(3);
  // Creates the file, which must exist before the holder can open it.
  writeLog("first", LOG_CALL);
  foundSlot(0).unitId = 3;
#ifdef _WIN32
  HANDLE holder = CreateFileA("QuorvexLog.csv", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
#else
  const int holder = open("QuorvexLog.csv", O_RDONLY);
  ASSERT_GE(holder, 0);
  // A flock lock belongs to the open file, so it also blocks a separate open within this process.
  // LOCK_NB makes the test fail rather than hang if the lock is taken.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
#endif
  int id = 0;
  EXPECT_EQ(QuorvexGetId(0, &id), 1);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(writeLog("lost", LOG_CALL), 0);
  EXPECT_EQ(lastError(), 0) << "a lost line stores no code";
#ifdef _WIN32
  CloseHandle(holder);
#else
  close(holder);
#endif
  writeLog("after", LOG_CALL);
  // The two lines of the QuorvexGetId call are lost as well, not only the direct write.
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"first", "after"}));
}

TEST_F(LogTest, LinesFollowTheCurrentDirectory) {
  setMask(4);
  writeLog("here", LOG_TRACE);
  const auto sub = dir() / "sub";
  std::filesystem::create_directory(sub);
  std::filesystem::current_path(sub);
  writeLog("there", LOG_TRACE);
  // Going back is needed before logTexts, which reads the log of the current directory.
  std::filesystem::current_path(dir());
  EXPECT_EQ(logTexts(), std::vector<std::string>{"here"});
  std::ifstream in(sub / "QuorvexLog.csv", std::ios::binary);
  std::string line;
  std::getline(in, line);
  // Binary mode keeps the CR and getline removes only the LF, so the text is followed by a CR.
  EXPECT_NE(line.find(",there\r"), std::string::npos);
}

}  // namespace
}  // namespace qvx::test
