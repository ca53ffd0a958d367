#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace gw::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_sinkLock;
std::function<void(Level, const std::string&)> g_sink;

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

void setLevel(Level l) { g_level = static_cast<int>(l); }
Level level() { return static_cast<Level>(g_level.load()); }
bool enabled(Level l) { return static_cast<int>(l) <= g_level.load(); }

void setSink(std::function<void(Level, const std::string&)> sink) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_sink = std::move(sink);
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
  gmtime_r(&secs, &tm);
  char head[96];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %-5s %s: ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                ms, levelName(l), unit != nullptr && unit[0] != '\0' ? unit : "-");
  char body[2048];
  std::vsnprintf(body, sizeof body, format, args);
  std::string line = head;
  // One event, one line: line ends inside the message become blanks.
  for (const char* p = body; *p != '\0'; ++p) line += (*p == '\n' || *p == '\r') ? ' ' : *p;
  line += '\n';
  std::lock_guard<std::mutex> g(g_sinkLock);
  if (g_sink) {
    g_sink(l, line);
    return;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace gw::log
