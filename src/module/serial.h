// The module's serial line settings: the baud table and the serial mode byte.
#pragma once

#include <cstdint>

namespace qvx {

// The module's baud code for a line speed; false for a speed it does not know.
bool baudCodeOf(int baudRate, std::uint8_t* code);
// The line speed of a baud code; 0 for a code outside the table (above 12).
int baudRateOf(std::uint8_t code);

// The mode byte as written: bit 7 for two stop bits, bits 6 and 3 always set,
// bits 5-4 the parity (01 for parity 1, 11 for parity 2, else 00), bit 2 for
// eight data bits, bits 1-0 clear.
std::uint8_t encodeSerialMode(int dataBits, int parity, int stopBits);

struct SerialFormat {
  int dataBits;  // 8 or 7
  int parity;    // bit 4 plus bit 5: 0, 1 or 2
  int stopBits;  // 2 or 1
};
SerialFormat decodeSerialMode(std::uint8_t mode);

}  // namespace qvx
