#include "modbus/modbus_map.h"

namespace gw::modbus {

void inputRegisters(const UnitSnapshot& u, std::uint16_t out[kInputRegisters],
                    std::chrono::steady_clock::time_point now) {
  out[0] = u.online() ? 1 : 0;
  out[1] = static_cast<std::uint16_t>(u.errorCode < 0 ? 0 : (u.errorCode > 0xFFFF ? 0xFFFF : u.errorCode));
  out[2] = static_cast<std::uint16_t>(u.inputs & 0xFFFF);
  out[3] = static_cast<std::uint16_t>(u.outputs & 0xFFFF);
  out[4] = static_cast<std::uint16_t>(u.pulseCount >> 16);
  out[5] = static_cast<std::uint16_t>(u.pulseCount & 0xFFFF);
  for (int ch = 0; ch < 4; ++ch) {
    std::uint32_t c = ch < u.caps.channelCounts ? u.channelCounts[ch] : 0;
    out[6 + 2 * ch] = static_cast<std::uint16_t>(c >> 16);
    out[7 + 2 * ch] = static_cast<std::uint16_t>(c & 0xFFFF);
  }
  long long age = u.ageMs(now);
  out[14] = static_cast<std::uint16_t>(age < 0 || age > 65535 ? 65535 : age);
}

}  // namespace gw::modbus
