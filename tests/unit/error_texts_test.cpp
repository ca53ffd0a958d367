// The library's own texts of its codes against the list of error texts:
// the list's original column must be exactly the library's code page 932
// text, converted. (On Linux only: the conversion uses iconv.)
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/errors.h"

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
  std::ifstream f(QUORVEX_MESSAGE_LIST);
  std::map<int, std::string> originals;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, name, english, original;
    std::getline(fields, code, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, english, '\t');
    std::getline(fields, original, '\t');
    if (std::stoi(code) < 10000) originals[std::stoi(code)] = original;
  }
  return originals;
}

TEST(ErrorTexts, TheListHoldsTheLibrarysOwnTextOfEveryCode) {
  const std::map<int, std::string> originals = listedOriginals();
  ASSERT_EQ(originals.size(), static_cast<std::size_t>(kErrorCodeCount)) << QUORVEX_MESSAGE_LIST;
  for (int code = 0; code < kErrorCodeCount; ++code) {
    ASSERT_TRUE(originals.count(code)) << code;
    EXPECT_EQ(cp932ToUtf8(errorText(code)), originals.at(code)) << "code " << code;
  }
}

}  // namespace
}  // namespace qvx
#endif
