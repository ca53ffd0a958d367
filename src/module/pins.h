// The network module's three configurable pins: reading and setting their
// states through the module's pin service (TCP, the slot's cpPort), in the
// short dialect below firmware version 150 and the long one from 150.
#pragma once

#include <cstdint>

namespace qvx {

enum PinServiceCommand : unsigned char {
  CP_GET_SHORT = 0x03,
  CP_SET_SHORT = 0x02,
  CP_GET = 0x13,
  CP_SET = 0x1B,
};

// The pin states in a read reply of either dialect: bits 0, 1 and 2 of byte
// 1 (each 0 or 1); no other byte is looked at.
struct PinStates {
  int cp1;
  int cp2;
  int cp3;
};
PinStates decodePinStates(const std::uint8_t* reply);

// Reads the states of pins 1..3 (0 or 1 each, written only on success).
// Opens and closes its own connection. The index must be 0..255; neither
// foundCount nor the tunnel is tested. 1, or 0 with lastError set.
int getcp(int deviceIndex, int* cp1, int* cp2, int* cp3);

// Sets all three pins at once (non-zero is on). 1, or 0 with lastError set.
int setcp(int deviceIndex, int cp1, int cp2, int cp3);

}  // namespace qvx
