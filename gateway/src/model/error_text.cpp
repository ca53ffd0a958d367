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

const ListedError* listedError(int code) {
  static const ListedError rows[] = {
#define QVX_GW_ROW(c, name, english, original) {c, english, original},
      QUORVEX_ERROR_LIST(QVX_GW_ROW)
#undef QVX_GW_ROW
  };
  for (const ListedError& e : rows) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

std::string englishText(int code) {
  const char* own = gatewayErrorText(code);
  if (*own != '\0') return own;
  const ListedError* listed = listedError(code);
  return listed ? listed->english : "";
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
