// A unit's totals that never go backwards, as the history keeps them: of
// its pulse count and of each counting channel. A rise of a count from a to
// b adds b - a; a fall to c (the unit restarted, its counting was switched
// off and on, the counter wrapped) adds c. Unknown while the history is off,
// while its stored part is not known yet (the file cannot be opened), or
// before the unit's first count.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace gw {

inline constexpr int kTotalChannels = 5;

struct UnitTotals {
  std::optional<std::uint64_t> pulse;
  std::array<std::optional<std::uint64_t>, kTotalChannels> channels{};
};

}  // namespace gw
