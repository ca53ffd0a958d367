// Windows side of the process services (os/system.h).
#include <windows.h>

#include <cstring>
#include <string>

#include "os/system.h"
#include "os/win32_text.h"

namespace gw::os {

namespace win32 {

// Wraps the Windows calls for text, paths, errors and standard error so that callers deal in
// std::string. The conversions call the system twice, first without a buffer to learn the size,
// then to fill a string of that size; empty or failed input gives an empty string. cp932ToUtf8 and
// systemCodePageToUtf8 share fromCodePage, which goes through UTF-16 and falls back to single
// characters when the whole does not convert. The functions keep no state between calls.
std::wstring wide(const std::string& text, UINT codePage) {
  int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string narrow(const wchar_t* text, int length, UINT codePage) {
  int size = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, 0, text, length, &out[0], size, nullptr, nullptr);
  // With a negative length the system counts the terminator too: "abc" gives 4 bytes, and this
  // cuts it to 3. With an explicit length nothing is removed.
  if (length < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::wstring fullPath(const std::wstring& path) {
  std::wstring full(32768, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
  // On success n excludes the terminator; when the buffer is too small it is the size needed,
  // hence the second test. Callers see either failure as an empty path.
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}

}  // namespace win32

using win32::utf8;

bool utcTime(std::time_t secs, std::tm* out) { return gmtime_s(out, &secs) == 0; }

std::string hostName() {
  char buf[256] = {};
  DWORD size = sizeof buf;
  if (!GetComputerNameExA(ComputerNameDnsHostname, buf, &size) || buf[0] == '\0') {
    return "localhost";
  }
  return buf;
}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

std::string errnoText(int code) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, code) != 0 || buf[0] == '\0') {
    return "error " + std::to_string(code);
  }
  return buf;
}

namespace {

// One character of a code page at a time where the whole does not convert,
// so that only the bytes that do not become U+FFFD.
std::string fromCodePage(const std::string& bytes, UINT codePage) {
  // MB_ERR_INVALID_CHARS makes a bad byte fail the call instead of being replaced silently; that
  // failure is what starts the character-by-character pass below.
  auto convert = [codePage](const char* p, int n, std::wstring* w) {
    int size = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, p, n, nullptr, 0);
    if (size <= 0) return false;
    w->resize(static_cast<std::size_t>(size));
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, p, n, &(*w)[0], size);
    return true;
  };
  std::wstring all;
  if (bytes.empty()) return {};
  if (convert(bytes.data(), static_cast<int>(bytes.size()), &all)) {
    return utf8(all.data(), static_cast<int>(all.size()));
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    // A lead byte at the very end has no partner and is tried alone, which keeps the read inside
    // the string.
    int n = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[i])) && i + 1 < bytes.size() ? 2 : 1;
    std::wstring one;
    if (convert(bytes.data() + i, n, &one)) {
      out += utf8(one.data(), static_cast<int>(one.size()));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Skips one byte even when two were tried: if 0x81 0x20 does not convert, 0x81 becomes
      // U+FFFD and the space is still kept.
      ++i;
    }
  }
  return out;
}

}  // namespace

bool isNoSpaceError(int code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

bool isReadOnlyError(int code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

std::string cp932ToUtf8(const std::string& bytes) { return fromCodePage(bytes, 932); }

std::string systemCodePageToUtf8(const std::string& bytes) { return fromCodePage(bytes, CP_ACP); }

std::string systemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer of its own in text, hence the cast and the
  // LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are given.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? utf8(text, static_cast<int>(n)) : std::string();
  if (text) LocalFree(text);
  // System texts end like "Access is denied.\r\n"; without the tail they fit inside a longer
  // message.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) return "error " + std::to_string(code);
  return out;
}

std::string pathBeside(const std::string& file, const std::string& name) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  bool absolute = !name.empty() && (separator(name[0]) || (name.size() > 1 && name[1] == ':'));
  std::size_t slash = file.find_last_of("/\\");
  if (name.empty() || absolute || slash == std::string::npos) return name;
  // Keeps the separator: "C:\gw\a.conf" and "b.log" give "C:\gw\b.log".
  return file.substr(0, slash + 1) + name;
}

void writeStandardError(const char* data, std::size_t size) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  // A process without a console may have no standard error; the text is then dropped.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    // Writes at most 65536 bytes at a time, so 150000 go as 65536, 65536 and 18928.
    DWORD want = size - done > 0x10000 ? 0x10000 : static_cast<DWORD>(size - done);
    // Stopping at a write of zero bytes keeps the loop from spinning without progress.
    if (!WriteFile(h, data + done, want, &n, nullptr) || n == 0) break;
    done += n;
  }
}

}  // namespace gw::os
