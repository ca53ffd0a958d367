#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "log/log_file.h"
#include "os/system.h"
#include "os/text.h"

namespace gw::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_sinkLock;
std::function<void(Level, const std::string&)> g_sink;
std::function<void(const std::string&)> g_errors;

}  // namespace

const char* levelName(Level l) {
  switch (l) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "?";
}

bool parseLevel(const std::string& text, Level* out) {
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
    if (text == levelName(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}


std::string clientText(std::string_view text, std::size_t cap) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t used = 0;  // bytes of text taken
  while (p < end) {
    std::size_t n = os::utf8Length(p, end);
    if (used + (n == 0 ? 1 : n) > cap) break;
    if (n > 1) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      used += n;
      continue;
    }
    unsigned char c = *p++;
    used++;
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (p < end) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

void setLevel(Level l) { g_level = static_cast<int>(l); }
Level level() { return static_cast<Level>(g_level.load()); }
bool enabled(Level l) { return static_cast<int>(l) <= g_level.load(); }

void setSink(std::function<void(Level, const std::string&)> sink) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_sink = std::move(sink);
}

void alsoErrorsTo(std::function<void(const std::string& text)> errors) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_errors = std::move(errors);
}

void write(Level l, const char* unit, const char* format, ...) {
  if (!enabled(l)) return;
  va_list a;
  va_start(a, format);
  vwrite(l, unit, format, a);
  va_end(a);
}

void vwrite(Level l, const char* unit, const char* format, va_list args) {
  if (!enabled(l)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  std::tm tm{};
  os::utcTime(secs, &tm);
  char head[96];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %-5s %s: ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                ms, levelName(l), unit != nullptr && unit[0] != '\0' ? unit : "-");
  char body[2048];
  std::vsnprintf(body, sizeof body, format, args);
  std::string line = head;
  // One event, one line: line ends inside the message become blanks, other
  // control characters (which only a text passed without clientText could
  // bring) become '?'.
  for (const char* p = body; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    line += (c == '\n' || c == '\r') ? ' ' : (c < 0x20 || c == 0x7F) ? '?' : *p;
  }
  line += '\n';
  std::lock_guard<std::mutex> g(g_sinkLock);
  if (l == Level::Error && g_errors) g_errors(line.substr(0, line.size() - 1));
  if (g_sink) {
    g_sink(l, line);
    return;
  }
  if (writeToFile(line)) return;
  os::writeStandardError(line.data(), line.size());
}

}  // namespace gw::log
