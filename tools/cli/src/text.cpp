// Encoding conversion and console output; the one file of the tool with
// code that depends on the system besides the demo's network set-up.
#include "text.h"

#include <QuorvexMessages.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <iconv.h>
#include <unistd.h>
#endif

namespace qcli {

namespace {

std::string escapeNonAscii(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void trimLineEnd(std::string* s) {
  while (!s->empty() && (s->back() == '\r' || s->back() == '\n' || s->back() == ' ')) {
    s->pop_back();
  }
}

#if defined(_WIN32)

std::wstring toWide(const std::string& bytes, UINT codePage) {
  if (bytes.empty()) return std::wstring();
  const int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], n);
  return wide;
}

std::string toUtf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n,
                      nullptr, nullptr);
  return out;
}

std::string convert(const std::string& bytes, UINT codePage) {
  const std::wstring wide = toWide(bytes, codePage);
  if (wide.empty() && !bytes.empty()) return escapeNonAscii(bytes);
  return toUtf8(wide);
}

HANDLE consoleOf(std::FILE* stream) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

#else

std::string convertWith(const char* from, const std::string& bytes, bool* ok) {
  *ok = false;
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out;
  std::string in = bytes;
  char* inPtr = &in[0];
  std::size_t inLeft = in.size();
  char buffer[256];
  bool failed = false;
  while (inLeft > 0 && !failed) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (r == static_cast<std::size_t>(-1) && outLeft == sizeof buffer) failed = true;
  }
  iconv_close(cd);
  *ok = !failed;
  return out;
}

#endif

}  // namespace

const ListedMessage* listedMessage(int code) {
  static const ListedMessage rows[] = {
#define QCLI_ROW(number, name, english, original) {number, english, original},
      QUORVEX_ERROR_LIST(QCLI_ROW)
#undef QCLI_ROW
  };
  for (const ListedMessage& m : rows) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

std::string cp932ToUtf8(const std::string& bytes) {
#if defined(_WIN32)
  return convert(bytes, 932);
#else
  for (const char* name : {"CP932", "SHIFT_JIS"}) {
    bool ok = false;
    std::string out = convertWith(name, bytes, &ok);
    if (ok) return out;
  }
  return escapeNonAscii(bytes);
#endif
}

std::string messageToUtf8(const char* bytes, int code) {
  std::string text;
  if (code >= 10000) {
#if defined(_WIN32)
    text = convert(bytes, CP_ACP);
#else
    text = escapeNonAscii(bytes);
#endif
  } else if (const ListedMessage* m = listedMessage(code); m && *m->original != '\0') {
    text = m->original;
  } else {
    text = cp932ToUtf8(bytes);
  }
  trimLineEnd(&text);
  return text;
}

void writeText(std::FILE* stream, const std::string& utf8) {
#if defined(_WIN32)
  if (HANDLE console = consoleOf(stream)) {
    std::fflush(stream);
    const std::wstring wide = toWide(utf8, CP_UTF8);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
#endif
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

bool japaneseLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    const std::string locale(value);
    return locale.rfind("ja", 0) == 0 &&
           (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@');
  }
#if defined(_WIN32)
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE;
#else
  return false;
#endif
}

bool isTerminal(std::FILE* stream) {
#if defined(_WIN32)
  return consoleOf(stream) != nullptr;
#else
  return isatty(fileno(stream)) == 1;
#endif
}

}  // namespace qcli
