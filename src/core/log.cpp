#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/state.h"
#include "platform/system.h"

namespace qvx {
namespace {
constexpr const char* kLogFile = "QuorvexLog.csv";
// The file is opened without sharing for every line, so two threads of this
// process would shut each other out and lose lines: their writes take turns.
// Other processes still find the file held while a line is written.
std::mutex gLogLock;
}

bool logEnabled(int category) { return (category & gState.logMask) != 0; }

int writeLog(const char* message, int category) {
  if (!logEnabled(category)) return 1;
  std::tm now{};
  char date[128] = "";
  char time[128] = "";
  if (sys::localNow(&now)) {
    std::strftime(date, sizeof date, "%Y_%m_%d", &now);
    std::strftime(time, sizeof time, "%H:%M:%S", &now);
  }
  char line[kLogLineSize];
  int length = std::snprintf(line, sizeof line, "%s,%s,", date, time);
  if (length < 0 || length > kLogLineSize - 3) return 0;
  std::size_t room = static_cast<std::size_t>(kLogLineSize - 3 - length);
  if (room > static_cast<std::size_t>(kLogMessageMax)) room = kLogMessageMax;
  const std::size_t textLength = strnlen(message, room);
  std::memcpy(line + length, message, textLength);
  length += static_cast<int>(textLength);
  line[length++] = '\r';
  line[length++] = '\n';
  const std::lock_guard<std::mutex> lock(gLogLock);
  return sys::appendExclusive(kLogFile, line, static_cast<std::size_t>(length));
}

void logf(int category, const char* format, ...) {
  if (!logEnabled(category)) return;
  char text[kLogLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  writeLog(text, category);
}

}  // namespace qvx
