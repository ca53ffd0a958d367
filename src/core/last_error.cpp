// QuorvexGetLastError and QuorvexGetLastErrorMessage.
#include <cstring>

#include "Quorvex.h"
#include "core/frame.h"
#include "platform/system.h"

using namespace qvx;

namespace {
// Longest system text handed to the caller, terminator included.
constexpr std::size_t kSystemTextMax = 512;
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
  const int code = lastError();
  char system[kSystemTextMax];
  const char* message = "";
  if (code >= 10000) {
    sys::systemErrorText(code, system, sizeof system);
    message = system;
  } else if (const char* own = errorText(code)) {
    message = own;
  }
  // Codes 14..9999 and negative values have no text: the empty text.
  if (text) std::memcpy(text, message, std::strlen(message) + 1);
  logf(LOG_RESULT, "QuorvexGetLastErrorMessage:%s", message);
  return 1;
}

}  // extern "C"
