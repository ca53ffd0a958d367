#include "engine/library.h"

#include <Quorvex.h>
#include <dlfcn.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace gw {
namespace {

using ThreadErrorFn = int(QUORVEX_CALL*)(void);
using ThreadMessageFn = int(QUORVEX_CALL*)(char*);

// The per-thread extension, looked up once; the process-wide last error
// stands in where the library lacks it.
struct ThreadApi {
  ThreadErrorFn error = nullptr;
  ThreadMessageFn message = nullptr;
  ThreadApi() {
    error = reinterpret_cast<ThreadErrorFn>(dlsym(RTLD_DEFAULT, "QuorvexGetThreadLastError"));
    message = reinterpret_cast<ThreadMessageFn>(
        dlsym(RTLD_DEFAULT, "QuorvexGetThreadLastErrorMessage"));
  }
};

const ThreadApi& api() {
  static const ThreadApi a;
  return a;
}

// Held only around map access, so two threads may fetch the same text; emplace then keeps the
// first.
std::mutex g_textLock;
std::map<int, std::string> g_texts;  // code -> UTF-8 text; texts do not change

}  // namespace

std::string cp932ToUtf8(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  std::string out;
  char buf[1024];
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* o = buf;
    std::size_t oLeft = sizeof buf;
    std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r == static_cast<std::size_t>(-1)) {
      // Output buffer full: what was converted is already in out, and in has advanced, so the loop
      // resumes there.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that does not convert
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

LibError threadError(const char* call) {
  LibError e;
  e.call = call;
  const ThreadApi& a = api();
  e.code = a.error ? a.error() : QuorvexGetLastError();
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
  char raw[1024] = {};
  int got = 0;
  if (a.message) {
    got = a.message(raw);
  } else {
    got = QuorvexGetLastErrorMessage(raw);
  }
  raw[sizeof raw - 1] = '\0';
  std::string text = got ? cp932ToUtf8(raw) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  e.text = text;
  // Only the extension gives the text of this thread's code; the fallback's
  // text may belong to another thread's error, so it is not kept.
  if (a.message && a.error) {
    std::lock_guard<std::mutex> g(g_textLock);
    g_texts.emplace(e.code, text);
  }
  return e;
}

// 103 lies below 10000, so kErrorClosed needs its own test.
bool isLinkError(int code) {
  return code >= 10000 || code == 5 || code == 0 || code == kErrorClosed;
}

}  // namespace gw
