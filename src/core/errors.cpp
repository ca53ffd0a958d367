/*
 * Lays the error list's texts out by position, so a code finds its text only while list order
 * matches code order.
 */
#include "core/errors.h"

namespace qvx {
namespace {

#define QVX_ERROR_TEXT(code, name, text) text,
constexpr const char* kTexts[kErrorCodeCount] = {QVX_ERROR_LIST(QVX_ERROR_TEXT)};
#undef QVX_ERROR_TEXT

}  // namespace

const char* errorText(int code) {
  if (code < 0 || code >= kErrorCodeCount) return nullptr;
  return kTexts[code];
}

}  // namespace qvx
