// The common body of every connect.
#pragma once

#include <cstdint>

namespace qvx {

// Identifies the slot when its model is unknown, opens the serial tunnel to
// its dataPort and marks it connected. Returns the index, or -1 with
// lastError set. Callers hold tableLock.
int connectDevice(int deviceIndex, std::uint16_t cpPort);

}  // namespace qvx
