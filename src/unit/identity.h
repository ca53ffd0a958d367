// The unit's identity reply (to 0x55 0x55) and the model codes it yields.
#pragma once

#include <cstdint>

namespace qvx {

// Five 0/1 values, one per microcontroller input or output line.
struct PioFlags {
  std::int32_t flag[5];
};

// getpio and requestid decode the marked form differently (model of class
// 0x30, identifier when bit 6 of R0 is clear).
enum class IdentityRule { kGetpio, kRequestid };

struct Identity {
  std::int32_t model;
  std::uint8_t unitId;
  PioFlags inputs;
};

// Marked form when the high nibble of R1 is 0x7, plain form otherwise.
Identity decodeIdentity(std::uint8_t r0, std::uint8_t r1, IdentityRule rule);

// What a model code admits in firmware update. (Its channels are in the
// digital I/O routing table.)
enum class FirmwareSupport { kRefused, kPerformed, kSkipped };
struct ModelInfo {
  FirmwareSupport firmware;
};

inline constexpr int kModelMin = -1;
inline constexpr int kModelMax = 10;

// Whether a model code is one the library knows (-1..10); any other value
// can only come from QuorvexSetModel.
inline bool isKnownModel(int model) { return model >= kModelMin && model <= kModelMax; }

// The row of a known model code (-1..10).
const ModelInfo& modelInfo(int model);

}  // namespace qvx
