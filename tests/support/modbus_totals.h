// The totals in a unit's block of input registers as a Modbus client reads
// them: 64 bits in four registers, high word first, all ones when not known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/modbus_map.h"

namespace qvx::test {

inline constexpr std::uint64_t kUnknownTotal = ~std::uint64_t{0};

// The first register of channel ch's total.
inline constexpr int channelTotalRegister(int ch) {
  return gw::modbus::kTotalsRegister + 4 * (1 + ch);
}

// The 64-bit total in registers at..at+3 of a block read from register 0;
// the pulse count's total by default.
inline std::uint64_t registerTotal(const std::vector<std::uint16_t>& r,
                                   int at = gw::modbus::kTotalsRegister) {
  std::uint64_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 16 | r[static_cast<std::size_t>(at + i)];
  return v;
}

}  // namespace qvx::test
