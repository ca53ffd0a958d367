// Fuzz target for the pin service's read reply (getcp): the three pin states
// are bits 0, 1 and 2 of reply byte 1 in either dialect, each 0 or 1, and no
// other byte is read. The reply lies on the heap at the length that arrived
// (at least the two bytes the decoding needs), so a read beyond it shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "module/pins.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[size]);
  std::memcpy(reply.get(), data, size);
  const qvx::PinStates s = qvx::decodePinStates(reply.get());
  check(s.cp1 == (data[1] & 1));
  check(s.cp2 == ((data[1] >> 1) & 1));
  check(s.cp3 == ((data[1] >> 2) & 1));
  check(std::memcmp(reply.get(), data, size) == 0);
  return 0;
}
