// The protocol adapters of quorvex-gateway, in start order: each side the
// build has (QVX_GW_WITH_<SIDE>) adds its one line to adapters.cpp.
#pragma once

#include <vector>

#include "app/gateway.h"

namespace gw {

const std::vector<AdapterEntry>& adapterRegistry();

}  // namespace gw
