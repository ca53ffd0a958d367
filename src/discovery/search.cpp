// QuorvexSearch and QuorvexSetAutoRequestIdModel.
#include "Quorvex.h"
#include "core/frame.h"
#include "platform/net.h"
#include "transport/config_protocol.h"

using namespace qvx;

namespace {

// Walks all kTableSize slots, not just those found last time. A connected slot is closed while its
// record is still intact, and only then are its fields reset.
void resetSlots() {
  for (int i = 0; i < kTableSize; ++i) {
    DeviceRecord& r = slot(i);
    if (r.connected) QuorvexClose(i);
    r.connected = 0;
    r.unitId = kUnitIdUnknown;
    r.model = kModelUnknown;
    r.timeoutMs = 1000;
    r.generation = 0;
  }
}

// Collects discovery replies until waitMs passes without one. Returns false
// when the readiness wait itself fails (lastError set). Replies beyond the
// 256 slots are read and dropped, so the quiet time still ends the search.
bool collectReplies(net::Socket s, int waitMs) {
  const long seconds = waitMs / 1000;
  // The remainder below a second becomes microseconds: 2500 ms gives 2 s and 500000 us.
  const long micros = static_cast<long>(waitMs % 1000) * 1000;
  for (;;) {
    const int ready = net::waitReadable(s, seconds, micros);
    if (ready < 0) {
      setLastError(net::lastError());
      return false;
    }
    // Each datagram restarts the full wait, so the whole search can last longer than waitMs.
    if (ready == 0) return true;
    if (gState.foundCount < kTableSize) {
      // The count grows only when the reply is accepted; otherwise the next reply is read into the
      // same slot.
      if (readSearchReply(s, gState.foundCount)) gState.foundCount = gState.foundCount + 1;
    } else {
      std::uint8_t discard[kSearchReplySize];
      net::receiveFrom(s, discard, sizeof discard, nullptr);
    }
  }
}

// Closes the gap by moving later records down: with four found, removing 1 moves 2 and 3 to 1 and
// 2. Indexes above i change.
void removeSlot(int i) {
  for (int k = i; k + 1 < gState.foundCount; ++k) gTable[k] = gTable[k + 1];
  gState.foundCount = gState.foundCount - 1;
}

void readAllSettings(net::Socket s, int waitMs) {
  // No increment here: after a removal, index i already holds the next record.
  for (int i = 0; i < gState.foundCount;) {
    if (!queryModuleSettings(s, i, waitMs)) {
      removeSlot(i);
      // Code 7 ("already connected") also reports a dropped unit: callers
      // rely on it.
      setLastError(kAlreadyConnected);
      continue;
    }
    const DeviceRecord& r = slot(i);
    if (gState.autoIdentify == 1 && r.dataPort == gState.autoIdentifyPort) {
      int unitId = 0;
      int model = 0;
      // Both outputs and the return value are ignored, so a unit that fails to identify stays in
      // the table.
      QuorvexRequestIdModel(i, &unitId, &model);
    }
    ++i;
  }
}

}  // namespace

extern "C" {

int QUORVEX_CALL QuorvexSearch(int waitMs) {
  enterCall("QuorvexSearch");
  if (!checkInitialised()) return -1;
  TableLockGuard lock;
  resetSlots();
  gState.foundCount = 0;
  const net::Socket s = net::openUdp();
  if (s == net::kInvalidSocket) return failWith(net::lastError(), -1);
  net::setBroadcast(s, 1);
  net::setReceiveTimeout(s, waitMs);
  sendDiscovery(s, net::makeAddress(255, 255, 255, 255, kConfigPort), true);
  if (!collectReplies(s, waitMs)) {
    net::closeSocket(s);
    return -1;
  }
  readAllSettings(s, waitMs);
  net::closeSocket(s);
  // An earlier error is kept: if every unit was dropped for unreadable settings, the result is 0
  // with kAlreadyConnected.
  if (gState.foundCount == 0 && lastError() == kNone) setLastError(kNoUnitFound);
  gState.searchCount = gState.foundCount;
  logf(LOG_RESULT, "QuorvexSearch:%d", static_cast<int>(gState.foundCount));
  return gState.foundCount;
}

int QUORVEX_CALL QuorvexSetAutoRequestIdModel(int enable, int port) {
  enterCall("QuorvexSetAutoRequestIdModel");
  if (!checkInitialised()) return 0;
  if (enable != 0) {
    gState.autoIdentify = 1;
    gState.autoIdentifyPort = port;
  } else {
    // The stored port is left as it was; readAllSettings tests the flag first.
    gState.autoIdentify = 0;
  }
  logf(LOG_RESULT, "QuorvexSetAutoRequestIdModel:%d:%d", enable, port);
  return 1;
}

}  // extern "C"
