// The wire packings of pulse counting: 32-bit values in six bytes, the older
// 16-bit count, the configuration byte and the alert byte. Pure functions,
// so that they can be tested and fuzzed apart from the exchanges.
#pragma once

#include <cstdint>

namespace qvx {

// A 32-bit value in six bytes: bits 31-30, then five groups of six bits.
inline void pack32(std::uint32_t v, std::uint8_t* b) {
  b[0] = static_cast<std::uint8_t>(v >> 30);
  for (int i = 1; i < 6; ++i) b[i] = static_cast<std::uint8_t>((v >> (6 * (5 - i))) & 0x3F);
}
inline std::int32_t unpack32(const std::uint8_t* b) {
  std::uint32_t v = static_cast<std::uint32_t>(b[0] & 3) << 30;
  for (int i = 1; i < 6; ++i) v |= static_cast<std::uint32_t>(b[i] & 0x3F) << (6 * (5 - i));
  return static_cast<std::int32_t>(v);
}

// The older count: four nibbles, or -1 when bit 4 of the first is set.
inline std::int32_t unpackCount16(const std::uint8_t* b) {
  if (b[0] & 0x10) return -1;
  return ((b[0] & 0x0F) << 12) | ((b[1] & 0x0F) << 8) | ((b[2] & 0x0F) << 4) | (b[3] & 0x0F);
}

// Configuration byte of the older set: channel + 1, edge, mode.
inline std::uint8_t configByte(std::int32_t channel, std::int32_t edge, std::int32_t mode) {
  return static_cast<std::uint8_t>((mode & 3) * 16 + (edge ? 8 : 0) + (channel & 7) + 1);
}

// Alert byte: channel in bits 0-2 (no + 1 here), alert mode in bits 3-4.
inline std::uint8_t alertByte(std::int32_t channel, std::int32_t alertMode) {
  return static_cast<std::uint8_t>((channel & 7) | ((alertMode & 3) << 3));
}

}  // namespace qvx
