#include "model/unit_state.h"

namespace gw {

const char* stateName(UnitState s) {
  switch (s) {
    case UnitState::Configured: return "configured";
    case UnitState::Connecting: return "connecting";
    case UnitState::Online: return "online";
    case UnitState::Failing: return "failing";
    case UnitState::Offline: return "offline";
  }
  return "?";
}

}  // namespace gw
