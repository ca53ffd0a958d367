// The library's own texts of its codes against the list of error texts:
// the list's original column must be exactly the library's code page 932
// text, converted. (On Linux only: the conversion uses iconv.)
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <iconv.h>

#include <map>
#include <string>

#include "core/errors.h"
#include "test_support.h"

namespace qvx {
namespace {

std::string cp932ToUtf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no CP932 converter)";
  std::string input = in;
  char out[512];
  char* inPtr = &input[0];
  std::size_t inLeft = input.size();
  char* outPtr = out;
  std::size_t outLeft = sizeof out;
  const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return "(not convertible)";
  return std::string(out, static_cast<std::size_t>(outPtr - out));
}

// code -> the list's original text (library codes only).
std::map<int, std::string> listedOriginals() {
  std::map<int, std::string> originals;
  for (const test::MessageRow& row : test::messageList()) {
    if (row.code < 10000) originals[row.code] = row.original;
  }
  return originals;
}

TEST(ErrorTexts, TheListHoldsTheLibrarysOwnTextOfEveryCode) {
  const std::map<int, std::string> originals = listedOriginals();
  ASSERT_EQ(originals.size(), static_cast<std::size_t>(kErrorCodeCount))
      << "rows of library codes in the list of error texts";
  for (int code = 0; code < kErrorCodeCount; ++code) {
    ASSERT_TRUE(originals.count(code)) << code;
    EXPECT_EQ(cp932ToUtf8(errorText(code)), originals.at(code)) << "code " << code;
  }
}

}  // namespace
}  // namespace qvx
#endif
