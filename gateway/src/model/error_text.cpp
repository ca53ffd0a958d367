#include "model/error_text.h"

#include <QuorvexMessages.h>

namespace gw {

const char* gatewayErrorText(int code) {
  switch (code) {
    case kErrorNotFound: return "not found by the last search";
    case kErrorIdentity: return "another unit answers at this address";
    case kErrorStopping: return "the gateway is stopping";
    case kErrorClosed: return "the connection was closed by the unit";
    case kErrorRefused: return "the unit does not take this value; nothing was sent";
    default: return "";
  }
}

std::string englishText(int code) {
  const char* own = gatewayErrorText(code);
  if (*own != '\0') return own;
  switch (code) {
#define QVX_GW_CASE(c, name, english, original) \
  case c:                                       \
    return english;
    QUORVEX_ERROR_LIST(QVX_GW_CASE)
#undef QVX_GW_CASE
    default:
      break;
  }
  return "";
}

std::string errorWithText(int code, const std::string& text) {
  std::string en = englishText(code);
  std::string t = "error " + std::to_string(code);
  if (en.empty() && text.empty()) return t;
  // The gateway's own texts start with the English one and add a detail.
  if (en.empty() || text.rfind(en, 0) == 0) return t + " (" + text + ")";
  if (text.empty()) return t + " (" + en + ")";
  return t + " (" + en + " / " + text + ")";
}

}  // namespace gw
