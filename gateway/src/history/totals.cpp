#include "history/totals.h"

namespace gw::history {

bool takeCount(CounterState& c, std::uint32_t raw, Millis t, bool known, const StoredTotal* stored) {
  if (!c.used) {
    c.used = true;
    c.t = t;
    c.dirty = true;
    if (!known) {
      c.settled = false;
      c.firstRaw = raw;
      c.raw = raw;
      c.total = raw;
      return true;
    }
    c.settled = true;
    if (stored == nullptr) {
      c.raw = raw;
      c.total = raw;
      return true;
    }
    c.total = stored->total + countRise(stored->raw, raw);
    bool step = raw != stored->raw;
    c.raw = raw;
    if (!step) {
      c.t = stored->t;
      c.dirty = false;
    }
    return step;
  }
  if (raw == c.raw) return false;
  c.total += countRise(c.raw, raw);
  c.raw = raw;
  c.t = t;
  c.dirty = true;
  return true;
}

void settle(CounterState& c, const StoredTotal* stored) {
  if (c.settled) return;
  c.settled = true;
  if (!c.used || stored == nullptr) return;
  // Provisionally: total = firstRaw + the rises after it. With the stored
  // values the first count rises from the stored one instead of from 0.
  std::uint64_t base = stored->total + countRise(stored->raw, c.firstRaw);
  c.offset = static_cast<std::int64_t>(base) - static_cast<std::int64_t>(c.firstRaw);
  c.total = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.total) + c.offset);
  c.dirty = true;
}

}  // namespace gw::history
