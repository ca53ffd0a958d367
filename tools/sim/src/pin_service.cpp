// The module's configurable-pin service in its two dialects: short below
// firmware 1.5, long from 1.5 on.
#include "engine.h"

namespace qvx::sim::detail {

namespace {

// The dialects share no command byte, so a command of the other dialect is dropped as unknown.
constexpr std::uint8_t kGetShort = 0x03;
constexpr std::uint8_t kSetShort = 0x02;
constexpr std::uint8_t kGetLong = 0x13;
constexpr std::uint8_t kSetLong = 0x1B;
constexpr std::size_t kLongSize = 9;

}  // namespace

// Only the short dialect greets: firmware 1.4 sends 'C', 'P', 1, 4.
std::vector<Answer> Engine::pinGreeting(UnitData& u) {
  if (u.st.longPinDialect()) return {};
  const Bytes hello = {'C', 'P', static_cast<std::uint8_t>(u.st.firmMajor),
                       static_cast<std::uint8_t>(u.st.firmMinor)};
  return {Answer{trigger::kConnect, hello, 0, false, false}};
}

// c.in may hold several commands or part of one. Whole commands are taken from the front and
// answered in order; an incomplete one stays until more bytes arrive.
void Engine::onPinStream(int unit, Conn& c) {
  UnitData& u = *units[unit];
  while (!c.in.empty()) {
    const std::uint8_t cmd = c.in[0];
    const bool longForm = u.st.longPinDialect();
    std::size_t need = 0;
    if (!longForm && cmd == kGetShort) need = 1;
    if (!longForm && cmd == kSetShort) need = 2;
    if (longForm && (cmd == kGetLong || cmd == kSetLong)) need = kLongSize;
    if (need == 0) {
      c.in.erase(c.in.begin());  // not a command of this dialect
      continue;
    }
    if (c.in.size() < need) {
      // Keeps the time the wait began: later fragments do not move it, and 0 means no command is
      // pending.
      if (!c.partialSince) c.partialSince = nowMicros();
      return;
    }
    const Bytes cmdBytes(c.in.begin(), c.in.begin() + need);
    c.in.erase(c.in.begin(), c.in.begin() + need);
    c.partialSince = 0;
    // Copied before the pins change, since deliverTcp is given the earlier state along with the
    // answer.
    UnitState before = u.st;
    Bytes reply;
    if (!longForm) {
      if (cmd == kSetShort) u.st.pins = cmdBytes[1] & 0x07;
      reply = {0x00, static_cast<std::uint8_t>(u.st.pins & 0x07), 0x00, 0x00};
    } else {
      if (cmd == kSetLong) {
        const std::uint8_t mask = cmdBytes[1] & 0x07;
        // Only pins in the mask change: pins 101, mask 011 and value 010 give 100 | 010 = 110.
        u.st.pins = static_cast<std::uint8_t>((u.st.pins & ~mask) | (cmdBytes[5] & mask)) & 0x07;
      }
      reply = {cmd, static_cast<std::uint8_t>(u.st.pins & 0x07), 0x00, 0x00, 0x00};
    }
    deliverTcp(unit, c, {Answer{cmd, reply, 0, false, false}}, &before);
  }
}

}  // namespace qvx::sim::detail
