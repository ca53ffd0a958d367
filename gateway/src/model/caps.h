// What a unit's model offers, by the model code and generation the library
// reports (generation 3: module firmware type "_Q"): how many inputs and
// outputs it has, whether it counts pulses, and which of the unit parameters
// it holds.
#pragma once

#include <cstdint>

#include "model/params.h"

namespace gw {

// Bits 0..n-1 (n channels, at most 32).
inline std::uint32_t lowBits(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }

struct Caps {
  int inputs = 0;          // input channels 0..inputs-1
  int outputs = 0;         // output channels 0..outputs-1
  bool pulseCount = false;     // QuorvexPulseModeGetCount (and pulse mode on/off)
  int channelCounts = 0;       // QuorvexPulseModeGetCount2 for channels 0..n-1
  unsigned params = 0;         // bit p: parameter p is there
  bool firmware = false;       // the microcontroller takes a firmware update
  bool has(Param p) const { return (params >> static_cast<int>(p)) & 1u; }
  // Bit k for each input (output) channel k the model has.
  std::uint32_t inputMask() const { return lowBits(inputs); }
  std::uint32_t outputMask() const { return lowBits(outputs); }
};

// The capabilities of a model code (-1: not identified, nothing) and
// generation.
Caps capsOf(int model, int generation);

}  // namespace gw
