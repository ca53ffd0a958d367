// The fixed Modbus map of the gateway: what a request asks of the image or of
// a unit, as plain functions over a request's bytes and a snapshot, so that
// the server stays a thin loop around libmodbus.
//
//   identifier 1..247  the unit's modbus_unit (0 and 255: the first unit)
//   discrete inputs 0..7   inputs 0..7 of the last read
//   coils 0..7             outputs (read from the image; writes go to the unit)
//   input registers 0..14  0 online, 1 last error, 2 inputs, 3 outputs,
//                          4-5 pulse count (high word first), 6-13 counts of
//                          channels 0..3 (two registers each, high word first),
//                          14 ms since the last read (at most 65535),
//                          15-18 the pulse count's total (64 bits, high word
//                          first), 19-38 the totals of channels 0..4 (four
//                          registers each); a total not known (the history
//                          off or its file not opened yet, a model that does
//                          not count) reads 0xFFFF in all four registers
//   holding registers 0..7 the unit parameters (kHoldingParams), read and
//                          written live through the unit's queue
//
// A unit that is not online answers reads of its input registers (register
// 0 is 0, the others keep the last read's values and their age grows; before
// any read they are 0 and the age 65535); its coils and discrete inputs
// answer exception 0x0B. Holding registers and writes go to the unit while
// it is connected (online or failing), and answer 0x0B otherwise.
#pragma once

#include <cstdint>
#include <iterator>

#include "image/image.h"
#include "model/totals.h"

namespace gw::modbus {

inline constexpr int kBits = 8;              // discrete inputs and coils
inline constexpr int kTotalsRegister = 15;  // the first register of the totals
inline constexpr int kInputRegisters = kTotalsRegister + 4 * (1 + kTotalChannels);

// The holding registers in address order: the unit parameter each one holds.
inline constexpr Param kHoldingParams[] = {
    Param::DisconnectionTime,   Param::NoticeTime,        Param::ResendWaitTime,
    Param::InputDetectTime,     Param::AutoSwitchingActive, Param::AutoSwitchingTime,
    Param::AutoSwitchingOutputs, Param::PulseMode,
};
inline constexpr int kHoldingRegisters = static_cast<int>(std::size(kHoldingParams));
// The address of the holding register that holds p (-1: none).
int holdingRegister(Param p);

// The unit a request's identifier names: the unit with that modbus_unit; 0
// and 255 (the identifiers a client sends when it names no unit) name the
// first unit of the configuration.
UnitView unitFor(const Image& image, int identifier);

// The input registers of a unit, from its snapshot and its totals.
void inputRegisters(const UnitSnapshot& u, const UnitTotals& totals,
                    std::uint16_t out[kInputRegisters], std::chrono::steady_clock::time_point now);

// The exception a request earns from the map alone, whatever its unit (0:
// none), checked in the protocol's order: 0x01 a function outside the map,
// 0x03 a quantity, coil value or byte count the protocol does not allow, 0x02
// addresses beyond the table. pdu starts at the function code. A request that
// passes is one libmodbus's reply accepts, so every exception a client gets
// is one the server made (and counted).
int mapException(const std::uint8_t* pdu, int length);

}  // namespace gw::modbus
