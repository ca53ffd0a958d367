// Totals that never go backwards, from a unit's own counts.
//
// A rise of the count from a to b grows the total by b - a. A fall to c (the
// unit restarted, its counting was switched off and on, the counter wrapped)
// is taken as a restart from 0: the total grows by c. A counter seen for the
// first time starts its total at its count. After a restart of the gateway
// the total goes on from the stored total and the stored last count, by the
// same rule, so nothing is counted twice or lost.
//
// Until the stored values are known (the file is still being opened, or
// cannot be opened) a counter runs on provisional totals from its first count
// of this run; settle() adds the stored part once it is known, and the
// provisional steps already queued are corrected by offset.
#pragma once

#include <cstdint>

#include "history/types.h"

namespace gw::history {

// The rise of a count, by the rule above.
inline std::uint64_t countRise(std::uint32_t before, std::uint32_t now) {
  return now >= before ? now - before : now;
}

// What the file holds for a counter.
struct StoredTotal {
  std::uint64_t total = 0;
  std::uint32_t raw = 0;
  Millis t = 0;
};

struct CounterState {
  bool used = false;       // a count has been seen (in this run, or stored)
  bool settled = false;    // the stored values are applied (or there are none)
  bool dirty = false;      // changed since its last commit
  std::uint64_t total = 0;
  std::uint32_t raw = 0;   // the last count
  std::uint32_t firstRaw = 0;  // the first count of this run, while not settled
  Millis t = 0;            // time of the last change
  std::int64_t offset = 0; // what settle() added to the provisional totals
};

// Takes one count. known: whether the stored values are known (stored is
// null when the file holds none for this counter). Returns true when the
// count is a step to be recorded: a change, or the first count of a run that
// differs from the stored one (or of an unsettled counter).
bool takeCount(CounterState& c, std::uint32_t raw, Millis t, bool known, const StoredTotal* stored);

// Applies the stored values to a counter that ran provisionally (stored:
// null when the file holds none).
void settle(CounterState& c, const StoredTotal* stored);

}  // namespace gw::history
