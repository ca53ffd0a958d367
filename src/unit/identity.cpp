/*
 * Decodes a two-byte identity reply into model, unit identifier and input flags, and looks up a
 * model's firmware support. decodeIdentity picks the form from R1 and leaves marked classes to
 * markedModel.
 */
#include "unit/identity.h"

namespace qvx {
namespace {

// Indexed by model code + 1 (-1..10).
constexpr ModelInfo kModels[] = {
    {FirmwareSupport::kRefused},    // -1 not identified
    {FirmwareSupport::kPerformed},  // 0
    {FirmwareSupport::kRefused},    // 1
    {FirmwareSupport::kRefused},    // 2
    {FirmwareSupport::kPerformed},  // 3
    {FirmwareSupport::kPerformed},  // 4
    {FirmwareSupport::kPerformed},  // 5
    {FirmwareSupport::kPerformed},  // 6
    {FirmwareSupport::kSkipped},    // 7
    {FirmwareSupport::kSkipped},    // 8
    {FirmwareSupport::kSkipped},    // 9
    {FirmwareSupport::kSkipped},    // 10
};

int markedModel(std::uint8_t r0, IdentityRule rule) {
  switch (r0 & 0x70) {
    case 0x20: return 9;
    case 0x30: return rule == IdentityRule::kGetpio ? 8 : 10;
    case 0x40: return 7;
    case 0x50: return 8;
    // Class 0x00, for one, ends as -1, whose table row refuses firmware updates.
    default: return -1;
  }
}

}  // namespace

Identity decodeIdentity(std::uint8_t r0, std::uint8_t r1, IdentityRule rule) {
  Identity id{};
  // The low nibble holds the identifier inverted: 0x0E gives 1, 0x00 gives 15.
  id.unitId = static_cast<std::uint8_t>(15 - (r0 & 0x0F));
  if ((r1 & 0xF0) == 0x70) {
    if (rule == IdentityRule::kRequestid && (r0 & 0x40) == 0) id.unitId = 0;
    id.model = markedModel(r0, rule);
    id.inputs.flag[0] = r1 & 1;
    // Flags 2 to 4 keep the 0 they were initialised with.
    id.inputs.flag[1] = (r1 >> 1) & 1;
  } else {
    id.model = (r0 >> 4) & 7;
    id.inputs.flag[0] = (r0 >> 7) & 1;
    for (int k = 1; k < 5; ++k) id.inputs.flag[k] = (r1 >> (k - 1)) & 1;
  }
  return id;
}

// There is no range check, so test isKnownModel first: -1 is row 0, and 11 would read past the
// table.
const ModelInfo& modelInfo(int model) { return kModels[model - kModelMin]; }

}  // namespace qvx
