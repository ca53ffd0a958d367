#include "engine/library.h"

#include <Quorvex.h>

#include <map>
#include <mutex>

namespace gw {
namespace {

std::mutex g_textLock;
std::map<int, std::string> g_texts;  // code -> UTF-8 text; texts do not change

}  // namespace

LibError threadError(const char* call) {
  LibError e;
  e.call = call;
  e.code = QuorvexGetThreadLastError();
  if (e.code == 0) {
    e.code = kErrorClosed;
    e.text = "the connection was closed by the unit";
    return e;
  }
  {
    std::lock_guard<std::mutex> g(g_textLock);
    auto it = g_texts.find(e.code);
    if (it != g_texts.end()) {
      e.text = it->second;
      return e;
    }
  }
  // Library texts are at most 71 bytes, system texts at most 511 and a
  // terminator.
  char raw[1024] = {};
  QuorvexGetThreadLastErrorMessage(raw);
  raw[sizeof raw - 1] = '\0';
  std::string text = libraryTextToUtf8(e.code, raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  e.text = text;
  std::lock_guard<std::mutex> g(g_textLock);
  g_texts.emplace(e.code, text);
  return e;
}

Result failedCall(const LibError& err) {
  Result r = Result::failure(err.code == 6 ? Status::Refused : Status::Failed, err.text, err.code);
  r.call = err.call;
  return r;
}

bool isLinkError(int code) {
  return code >= 10000 || code == 5 || code == 0 || code == kErrorClosed;
}

}  // namespace gw
