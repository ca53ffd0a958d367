// Texts from clients made safe for the log, and the log line's own guard.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

TEST(LogTest, ClientTextsAreEscapedAndCut) {
  struct Case {
    std::string in;
    std::size_t cap;
    std::string out;
  };
  const Case cases[] = {
      {"outputs/set", 96, "outputs/set"},
      {"a\nb\rc\td", 96, "a\\nb\\rc\\td"},
      {"\x1b[2J\x07"s, 96, "\\x1b[2J\\x07"},
      {"nul\0here"s, 96, "nul\\x00here"},
      {"del\x7f", 96, "del\\x7f"},
      {"say \"hi\" \\ bye", 96, "say \\\"hi\\\" \\\\ bye"},
      {"\xe5\x85\xa5\xe5\x8a\x9b", 96, "\xe5\x85\xa5\xe5\x8a\x9b"},         // valid UTF-8 kept
      {"\xff\x80", 96, "\\xff\\x80"},                                      // not UTF-8
      {"\xc0\x80", 96, "\\xc0\\x80"},                                      // overlong
      {"\xed\xa0\x80", 96, "\\xed\\xa0\\x80"},                             // surrogate
      {"\xe3\x81", 96, "\\xe3\\x81"},                                      // cut sequence
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef...(7 bytes)"},
      {"ab\xe5\x85\xa5", 4, "ab...(5 bytes)"},                             // not inside a character
      {"", 96, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gw::log::clientText(c.in, c.cap), c.out) << "input of " << c.in.size() << " bytes";
  }
}

TEST(LogTest, ALineHoldsNoControlCharacterWhateverTheMessage) {
  std::vector<std::string> lines;
  gw::log::setSink([&](gw::log::Level, const std::string& line) { lines.push_back(line); });
  gw::log::warn("press-1", "raw %s", "a\nb\x1b[31mc\x7f");
  gw::log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), '\n');
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(l[i]);
    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << i << " of " << l;
  }
  EXPECT_NE(l.find("press-1: raw a b?[31mc?"), std::string::npos) << l;
}

// The log's file: every line whole and in order across the files, a new
// file before a line that would pass the size, at most `keep` older files.
class LogFileTest : public qvx::test::TempDirTest {
 protected:
  void TearDown() override {
    gw::log::toFile("", 0, 0, nullptr);
    TempDirTest::TearDown();
  }
};

TEST_F(LogFileTest, RotatesBySizeAndKeepsTheNewestFiles) {
  std::string path = (dir() / "g.log").string();
  std::string why;
  ASSERT_TRUE(gw::log::toFile(path, 300, 2, &why)) << why;
  for (int i = 0; i < 12; ++i) gw::log::warn("u", "line %02d %s", i, std::string(40, 'x').c_str());
  // Each line is about 84 bytes: three to a file, the oldest gone.
  std::vector<std::string> files = {fileText("g.log.2"), fileText("g.log.1"), fileText("g.log")};
  EXPECT_FALSE(std::ifstream(dir() / "g.log.3").good());
  std::string all;
  for (const std::string& f : files) {
    EXPECT_LE(f.size(), 300u);
    EXPECT_EQ(f.back(), '\n');
    all += f;
  }
  for (int i = 3; i < 12; ++i) {
    char want[16];
    std::snprintf(want, sizeof want, "line %02d", i);
    EXPECT_NE(all.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(all.find("line 02"), std::string::npos);
  EXPECT_LT(all.find("line 03"), all.find("line 11"));
  // Reopened later, the file is appended to.
  ASSERT_TRUE(gw::log::toFile(path, 300, 2, &why)) << why;
  gw::log::warn("u", "after");
  EXPECT_NE(fileText("g.log").find("line 11"), std::string::npos);
  EXPECT_NE(fileText("g.log").find("after"), std::string::npos);
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedIsRefusedWithItsReason) {
  std::string why;
  EXPECT_FALSE(gw::log::toFile((dir() / "no" / "such" / "g.log").string(), 300, 2, &why));
  EXPECT_NE(why.find("cannot open the log file"), std::string::npos) << why;
}

}  // namespace
