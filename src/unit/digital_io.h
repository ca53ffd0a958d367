// Short unit commands carried by the pass-through exports
// (QuorvexSendSerialData, QuorvexReceiveSerialData), which write their own
// call and trace lines and reset lastError on entry. Used by the input-bits
// query of the digital inputs and by automatic output switching.
#pragma once

#include <cstdint>

namespace qvx {

// Sends the command and receives a reply of at most two bytes in one receive;
// any non-zero count is success. With completeReply, a reply that arrived as
// a single byte is completed by one more receive of the missing byte, so
// that reply[1] is always a byte of the unit's. 1, or 0 with lastError as
// the failing export left it (0 when the unit closed the connection).
int serialExchange(int deviceIndex, const std::uint8_t* command, int length,
                   std::uint8_t reply[2], bool completeReply);

}  // namespace qvx
