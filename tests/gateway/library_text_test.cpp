// The library's error texts (code page 932, as the library writes them) to
// UTF-8: its own texts from the list of error texts, everything else through
// the system's converter, a byte that does not convert as U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "model/library_text.h"

namespace {

#define FFFD "\xEF\xBF\xBD"

struct Case {
  const char* what;
  int code;
  std::string bytes;
  std::string utf8;         // on every system
  const char* windows;      // on Windows when it differs (its converter knows code page 932)
};

// Literals are split after a hex escape that a hex digit follows.
const Case kCases[] = {
    {"ASCII as it is", 0, "No error.", "No error.", nullptr},
    {"the library's text of 1 (ASCII among double-byte characters)", 1,
     "\x8F\x89\x8A\xFA\x89\xBB\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB9\x82\xF1\x81"
     "BQuorvexInit\x82\xF0\x8E\xC0\x8Ds\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2\x81"
     "B",
     "初期化されていません。QuorvexInitを実行してください。", nullptr},
    {"the library's text of 9 (a trail byte that is a backslash)", 9,
     "\x95s\x90\xB3\x82\xC8\x96\xDF\x82\xE8\x92l\x82\xAA\x95\xD4\x82\xE8\x82\xDC\x82\xB5\x82"
     "\xBD\x81"
     "B\x81i\x90\xDD\x92\xE8\x82\xB5\x82\xBD\x90\x94\x92l\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82"
     "\xA0\x82\xE9\x89\xC2\x94\\\x90\xAB\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB7\x81j",
     "不正な戻り値が返りました。（設定した数値が異常である可能性があります）", nullptr},
    {"the library's text of 10 (katakana, a long vowel mark)", 10,
     "\x83p\x83\x89\x83\x81\x81[\x83^\x82\xAA\x8C\xEB\x82\xC1\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81"
     "B",
     "パラメータが誤っています。", nullptr},
    {"the library's text of 13", 13,
     "\x83l\x83\x62\x83g\x83}\x83X\x83N\x82\xCC\x94\xCD\x88\xCD\x8AO\x82\xC9VORTX\x82\xAA\x82\xA0"
     "\x82\xE8\x82\xDC\x82\xB7\x81"
     "B",
     "ネットマスクの範囲外にVORTXがあります。", nullptr},
    {"a text that is not its code's: the system's converter", 5,
     "\x82\xB7\x82\xC5\x82\xC9\x90\xDA\x91\xB1\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81"
     "B",
     FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD, "すでに接続しています。"},
    {"a text of a code that has none listed", 99, "x\x90\xDA\x91\xB1", "x" FFFD FFFD, "x接続"},
    {"half-width katakana (one byte each)", 1, "\xB6\xC0\xB6\xC5", "ｶﾀｶﾅ", nullptr},
    {"a lead byte at the end", 1, "ab\x82", "ab" FFFD, nullptr},
    {"a lead byte before a byte that cannot follow it", 1, "\x82 x", FFFD " x", nullptr},
    {"a listed text cut short", 7, "\x82\xB7\x82\xC5\x82", FFFD FFFD FFFD, "すで" FFFD},
};

TEST(LibraryTextTest, CodePage932ToUtf8) {
  for (const Case& c : kCases) {
    std::string want = c.utf8;
#ifdef _WIN32
    if (c.windows) want = c.windows;
#endif
    EXPECT_EQ(gw::libraryTextToUtf8(c.code, c.bytes), want) << c.what;
  }
}

#ifndef _WIN32
// The system's texts (socket errors) are UTF-8 here; a byte that is not
// becomes U+FFFD. (On Windows they are in the ANSI code page of the machine.)
TEST(LibraryTextTest, SystemTextsKeepUtf8AndReplaceWhatIsNot) {
  EXPECT_EQ(gw::libraryTextToUtf8(10061, "Connexion refus\xC3\xA9"
                                         "e"),
            "Connexion refusée");
  EXPECT_EQ(gw::libraryTextToUtf8(10061, "bad \xC3 \xFF \xED\xA0\x80 end"),
            "bad " FFFD " " FFFD " " FFFD FFFD FFFD " end");
}
#endif

}  // namespace
