// A set of known model codes (-1..10), as the feature families name them.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "unit/identity.h"

namespace qvx {

class ModelSet {
 public:
  constexpr ModelSet(std::initializer_list<int> models) {
    for (int m : models) bits_ = static_cast<std::uint16_t>(bits_ | (1u << (m - kModelMin)));
  }
  // Only known codes can be members; callers treat the others on their own.
  bool has(int model) const {
    return isKnownModel(model) && ((bits_ >> (model - kModelMin)) & 1u) != 0;
  }

 private:
  std::uint16_t bits_ = 0;
};

}  // namespace qvx
