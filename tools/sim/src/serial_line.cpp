// The serial line between a unit's network module and its microcontroller,
// when the unit times it: the bytes of commands and answers cross it one
// after the other in each direction. Each unit has its own line, so units
// never wait for each other; the times become the due times of the answers,
// which the loop's poll waits for.
#include <algorithm>

#include "engine.h"

namespace qvx::sim::detail {

Micros Engine::lineToMicro(UnitData& u, std::size_t bytes, Micros now) {
  if (!u.st.lineTiming) return now;
  const Micros start = std::max(now, u.lineToMicroFree);
  u.lineToMicroFree = start + u.st.lineMicros(bytes);
  return u.lineToMicroFree;
}

Micros Engine::lineFromMicro(UnitData& u, std::size_t bytes, Micros from) {
  if (!u.st.lineTiming) return 0;
  const Micros start = std::max(from, u.lineFromMicroFree);
  u.lineFromMicroFree = start + u.st.lineMicros(bytes);
  return afterMs(u.lineFromMicroFree, u.st.packingDelayMs);
}

}  // namespace qvx::sim::detail
