// Fuzz target for the identity reply (R0 R1, the answer to 0x55 0x55) in
// both of its decodings, getpio's and requestid's. Each is compared with the
// reply's tables written out afresh: the marked form when the high nibble of
// R1 is 0x7, else the plain form; the model code of a marked class (getpio:
// 0x20 9, 0x30 8, 0x40 7, 0x50 8; requestid: 0x30 10; others -1); the
// identifier 15 minus the low nibble of R0 (requestid, marked form: 0 when
// bit 6 of R0 is clear); the five input flags, each 0 or 1. The first run
// also walks all 65536 replies, so nothing depends on what the fuzzer finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "unit/identity.h"

namespace {

using namespace qvx;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkReply(std::uint8_t r0, std::uint8_t r1, IdentityRule rule) {
  const Identity id = decodeIdentity(r0, r1, rule);
  const bool requestid = rule == IdentityRule::kRequestid;
  int model = 0;
  int unitId = 15 - (r0 & 0x0F);
  int flags[5] = {0, 0, 0, 0, 0};
  if ((r1 >> 4) == 0x7) {
    switch ((r0 >> 4) & 7) {
      case 2: model = 9; break;
      case 3: model = requestid ? 10 : 8; break;
      case 4: model = 7; break;
      case 5: model = 8; break;
      default: model = -1;
    }
    if (requestid && !(r0 & 0x40)) unitId = 0;
    flags[0] = r1 & 1;
    flags[1] = (r1 >> 1) & 1;
  } else {
    model = (r0 >> 4) & 7;
    flags[0] = r0 >> 7;
    for (int k = 1; k < 5; ++k) flags[k] = (r1 >> (k - 1)) & 1;
  }
  check(id.model == model);
  check(id.unitId == unitId);
  for (int k = 0; k < 5; ++k) check(id.inputs.flag[k] == flags[k]);
  // What the model code admits is looked up by it: it must be a known code
  // (the lookup indexes a table).
  check(isKnownModel(id.model));
  volatile FirmwareSupport support = modelInfo(id.model).firmware;
  (void)support;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool walked = false;
  if (!walked) {
    walked = true;
    for (int r0 = 0; r0 < 256; ++r0) {
      for (int r1 = 0; r1 < 256; ++r1) {
        checkReply(static_cast<std::uint8_t>(r0), static_cast<std::uint8_t>(r1), IdentityRule::kGetpio);
        checkReply(static_cast<std::uint8_t>(r0), static_cast<std::uint8_t>(r1), IdentityRule::kRequestid);
      }
    }
  }
  // Replies in a row, as a unit might send them.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    checkReply(data[i], data[i + 1], IdentityRule::kGetpio);
    checkReply(data[i], data[i + 1], IdentityRule::kRequestid);
  }
  return 0;
}
