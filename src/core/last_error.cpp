// QuorvexGetLastError and QuorvexGetLastErrorMessage, and their per-thread
// extensions QuorvexGetThreadLastError and QuorvexGetThreadLastErrorMessage.
#include <cstring>

#include "Quorvex.h"
#include "core/frame.h"
#include "platform/system.h"

using namespace qvx;

namespace {
// Longest system text handed to the caller, terminator included.
constexpr std::size_t kSystemTextMax = 512;

// The text of code: the system's for socket errors (into system), the
// library's own for 0..13, the empty text for anything else.
const char* messageOf(int code, char (&system)[kSystemTextMax]) {
  if (code >= 10000) {
    sys::systemErrorText(code, system, sizeof system);
    return system;
  }
  if (const char* own = errorText(code)) return own;
  return "";
}

int copyMessage(const char* name, int code, char* text) {
  char system[kSystemTextMax];
  const char* message = messageOf(code, system);
  if (text) std::memcpy(text, message, std::strlen(message) + 1);
  logf(LOG_RESULT, "%s:%s", name, message);
  return 1;
}

}  // namespace

extern "C" {

int QUORVEX_CALL QuorvexGetLastError(void) {
  enterCallKeepError("QuorvexGetLastError");
  const int code = lastError();
  logf(LOG_RESULT, "QuorvexGetLastError:%d", code);
  return code;
}

int QUORVEX_CALL QuorvexGetLastErrorMessage(char* text) {
  enterCallKeepError("QuorvexGetLastErrorMessage");
  return copyMessage("QuorvexGetLastErrorMessage", lastError(), text);
}

int QUORVEX_CALL QuorvexGetThreadLastError(void) {
  enterCallKeepError("QuorvexGetThreadLastError");
  const int code = sys::threadError();
  logf(LOG_RESULT, "QuorvexGetThreadLastError:%d", code);
  return code;
}

int QUORVEX_CALL QuorvexGetThreadLastErrorMessage(char* text) {
  enterCallKeepError("QuorvexGetThreadLastErrorMessage");
  return copyMessage("QuorvexGetThreadLastErrorMessage", sys::threadError(), text);
}

}  // extern "C"
