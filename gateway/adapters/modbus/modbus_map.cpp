#include "modbus/modbus_map.h"

#include <modbus/modbus.h>

namespace gw::modbus {

int holdingRegister(Param p) {
  for (int a = 0; a < kHoldingRegisters; ++a) {
    if (kHoldingParams[a] == p) return a;
  }
  return -1;
}

UnitView unitFor(const Image& image, int identifier) {
  if (identifier == 0 || identifier == 255) return image.first();
  return image.byModbusUnit(identifier);
}

namespace {

// A total in four registers, high word first; all ones when not known.
void putTotal(const std::optional<std::uint64_t>& total, std::uint16_t* out) {
  std::uint64_t v = total ? *total : ~std::uint64_t{0};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint16_t>(v >> (48 - 16 * i));
}

}  // namespace

void inputRegisters(const UnitSnapshot& u, const UnitTotals& totals,
                    std::uint16_t out[kInputRegisters], std::chrono::steady_clock::time_point now) {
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
  putTotal(u.caps.pulseCount ? totals.pulse : std::nullopt, out + kTotalsRegister);
  for (int ch = 0; ch < kTotalChannels; ++ch) {
    putTotal(ch < u.caps.channelCounts ? totals.channels[static_cast<std::size_t>(ch)]
                                       : std::nullopt,
             out + kTotalsRegister + 4 * (1 + ch));
  }
}

namespace {

// A function of the map: the most items one request may name (as the
// protocol has it) and the size of the table it reaches.
struct Table {
  int function;
  int most;
  int size;
};
constexpr Table kTables[] = {
    {MODBUS_FC_READ_COILS, MODBUS_MAX_READ_BITS, kBits},
    {MODBUS_FC_READ_DISCRETE_INPUTS, MODBUS_MAX_READ_BITS, kBits},
    {MODBUS_FC_READ_HOLDING_REGISTERS, MODBUS_MAX_READ_REGISTERS, kHoldingRegisters},
    {MODBUS_FC_READ_INPUT_REGISTERS, MODBUS_MAX_READ_REGISTERS, kInputRegisters},
    {MODBUS_FC_WRITE_SINGLE_COIL, 1, kBits},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, 1, kHoldingRegisters},
    {MODBUS_FC_WRITE_MULTIPLE_COILS, MODBUS_MAX_WRITE_BITS, kBits},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, MODBUS_MAX_WRITE_REGISTERS, kHoldingRegisters},
};

}  // namespace

int mapException(const std::uint8_t* pdu, int length) {
  const Table* table = nullptr;
  for (const Table& t : kTables) {
    if (length >= 1 && pdu[0] == t.function) table = &t;
  }
  if (table == nullptr) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  // Every function of the map has an address and a quantity (or a value);
  // libmodbus hands over a frame only once it holds both.
  if (length < 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  int address = pdu[1] << 8 | pdu[2];
  int quantity = pdu[3] << 8 | pdu[4];
  switch (table->function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
      if (quantity != 0xFF00 && quantity != 0) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      quantity = 1;
      break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER: quantity = 1; break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
      int bytes = table->function == MODBUS_FC_WRITE_MULTIPLE_COILS ? (quantity + 7) / 8
                                                                    : quantity * 2;
      if (length < 6 || pdu[5] != bytes || length < 6 + bytes) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      }
      break;
    }
    default: break;
  }
  if (quantity < 1 || quantity > table->most) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  if (address + quantity > table->size) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  return 0;
}

}  // namespace gw::modbus
