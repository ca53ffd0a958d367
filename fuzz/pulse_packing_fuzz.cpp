// Fuzz target for the wire packings of pulse counting, checked against their
// layouts: a 32-bit value travels as bits 31-30 and five groups of six bits,
// most significant first, and comes back whole; reading six bytes takes only
// those bits; the older count is four low nibbles, or -1 when bit 4 of its
// first byte is set; the configuration byte holds channel + 1, edge and mode,
// and reads back as the channel, edge and mode for channels 0..4; the alert
// byte holds the channel and the alert mode's low two bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "features/pulse_packing.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t word(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  const std::uint32_t value = word(data);
  const auto a = static_cast<std::int32_t>(word(data + 4));
  const auto b = static_cast<std::int32_t>(word(data + 8));

  // Value to six bytes and back, in buffers of exactly six bytes.
  std::unique_ptr<std::uint8_t[]> six(new std::uint8_t[6]);
  qvx::pack32(value, six.get());
  check(six[0] == value >> 30);
  for (int i = 1; i < 6; ++i) check(six[i] == ((value >> (30 - 6 * i)) & 0x3F));
  check(static_cast<std::uint32_t>(qvx::unpack32(six.get())) == value);

  // Any six bytes a unit sends: only the documented bits count.
  if (size >= 18) {
    std::memcpy(six.get(), data + 12, 6);
    std::uint32_t expected = static_cast<std::uint32_t>(six[0] & 3) << 30;
    for (int i = 1; i < 6; ++i) expected |= static_cast<std::uint32_t>(six[i] & 0x3F) << (30 - 6 * i);
    check(static_cast<std::uint32_t>(qvx::unpack32(six.get())) == expected);
  }
  // The older count from four bytes.
  std::unique_ptr<std::uint8_t[]> four(new std::uint8_t[4]);
  std::memcpy(four.get(), data + 8, 4);
  const std::int32_t count = qvx::unpackCount16(four.get());
  if (four[0] & 0x10) {
    check(count == -1);
  } else {
    check(count >= 0 && count <= 0xFFFF);
    check(count == ((four[0] & 15) << 12 | (four[1] & 15) << 8 | (four[2] & 15) << 4 | (four[3] & 15)));
  }

  // Configuration byte: any arguments pack; channels 0..4 read back.
  const std::int32_t channel = a;
  const std::int32_t edge = b & 1 ? b : 0;
  const std::int32_t mode = b >> 1;
  const std::uint8_t config = qvx::configByte(channel, edge, mode);
  check(config == static_cast<std::uint8_t>((mode & 3) * 16 + (edge ? 8 : 0) + (channel & 7) + 1));
  if (channel >= 0 && channel <= 4) {
    check((config & 7) - 1 == channel);
    check(((config >> 3) & 1) == (edge ? 1 : 0));
    check(((config >> 4) & 3) == (mode & 3));
    check((config & 0xC0) == 0);
  }
  // Alert byte.
  const std::uint8_t alert = qvx::alertByte(channel, mode);
  check((alert & 7) == (channel & 7));
  check(((alert >> 3) & 3) == (mode & 3));
  check((alert & 0xE0) == 0);
  return 0;
}
