// The connect family, connectDevice and QuorvexClose.
#include <cstring>

#include "Quorvex.h"
#include "core/frame.h"
#include "core/pause.h"
#include "discovery/connect.h"
#include "platform/net.h"
#include "platform/system.h"
#include "transport/config_protocol.h"
#include "transport/sockets.h"

using namespace qvx;

namespace qvx {

int connectDevice(int deviceIndex, std::uint16_t cpPort) {
  DeviceRecord& r = slot(deviceIndex);
  if (r.connected) return failWith(kAlreadyConnected, -1);
  // Only success matters here: the two outputs are not read, and a failure returns before any data
  // socket is opened.
  if (r.model == kModelUnknown) {
    int unitId = 0;
    int model = 0;
    if (!QuorvexRequestIdModel(deviceIndex, &unitId, &model)) return -1;
  }
  net::Socket s = net::kInvalidSocket;
  if (!openDataConnection(&s, deviceIndex, r.dataPort)) return -1;
  // Stored only after the connection opened, so a failed open leaves connected at 0 and the slot
  // can be tried again.
  r.dataSocket = s;
  r.cpPort = cpPort;
  r.connected = 1;
  // The connect's result line, whichever export connects: log readers rely on it.
  logf(LOG_RESULT, "connecting...:%d:%s:%02x%02x%02x", deviceIndex, r.ipText, r.mac[3], r.mac[4],
       r.mac[5]);
  return deviceIndex;
}

}  // namespace qvx

namespace {

constexpr std::uint16_t kDefaultCpPort = 30704;

// The three scanning connects differ only in the test a slot must pass.
template <class Match>
int connectFirstMatch(const char* name, bool argumentValid, Match matches) {
  enterCall(name);
  if (!checkInitialised()) return -1;
  // Tested before the scan because the matchers hand the caller's pointer straight to strcmp or
  // memcmp.
  if (!argumentValid) return failWith(kNotPossible, -1);
  // The lowest matching index wins even if that slot is already connected; connectDevice then
  // fails with kAlreadyConnected and later matches are not tried.
  int found = -1;
  for (int i = 0; i < gState.foundCount && i < kTableSize; ++i) {
    if (matches(slot(i))) {
      found = i;
      break;
    }
  }
  if (found < 0) return failWith(kNoMatch, -1);
  TableLockGuard lock;
  return connectDevice(found, kDefaultCpPort);
}

// Host names in the masquerade line are cut so that the numbers after them
// always fit into the log line.
constexpr int kLoggedHostMax = 128;

// Asks one host over UDP for its search reply and settings, enters the answer in the table and
// connects to it. The caller holds tableLock and has checked that a slot is left at foundCount.
// Once the UDP socket is open, each way out closes it.
int masqueradeLocked(const char* host, int timeoutMs, int dataPort, int cpPort, int configPort) {
  const net::Socket s = net::openUdp();
  if (s == net::kInvalidSocket) return failWith(net::lastError(), -1);
  net::setReceiveTimeout(s, timeoutMs);
  std::uint8_t ip[4];
  if (!net::parseDotted(host, ip) && !net::resolveHost(host, ip)) {
    // Fetched before closeSocket, which could replace the pending code.
    const int error = net::lastError();
    net::closeSocket(s);
    return failWith(error, -1);
  }
  sendDiscovery(s, net::makeAddress(ip, static_cast<std::uint16_t>(configPort)), true);
  // The wait is split into seconds and microseconds: 2500 ms becomes 2 and 500000.
  const int ready = net::waitReadable(s, timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000);
  if (ready < 0) {
    const int error = net::lastError();
    net::closeSocket(s);
    return failWith(error, -1);
  }
  if (ready == 0) {
    net::closeSocket(s);
    return failWith(kNoMatch, -1);
  }
  // Reuses the first unconnected slot from searchCount up to foundCount, otherwise takes the one
  // at foundCount. With searchCount 3, foundCount 5 and slot 3 connected, slot 4 is taken.
  int index = gState.foundCount;
  for (int i = gState.searchCount; i < gState.foundCount; ++i) {
    if (i >= 0 && !slot(i).connected) {
      index = i;
      break;
    }
  }
  const bool isNew = index == gState.foundCount;
  DeviceRecord& r = slot(index);
  r.generation = 0;
  if (!readSearchReply(s, index) || !queryModuleSettings(s, index, timeoutMs)) {
    net::closeSocket(s);
    return failWith(kNoMatch, -1);
  }
  // A new slot is counted only after both replies were read, so a half-filled record stays outside
  // the scans, which stop at foundCount.
  if (isNew) gState.foundCount = gState.foundCount + 1;
  net::closeSocket(s);
  // connectDevice refuses a slot marked connected and identifies one whose model is unknown; a
  // reused slot may still hold an earlier unit's values.
  r.connected = 0;
  r.unitId = kUnitIdUnknown;
  r.model = kModelUnknown;
  r.timeoutMs = timeoutMs;
  // Zero keeps dataPort as the reads left it; any other value replaces it and records the caller
  // as its source.
  if (dataPort != 0) {
    r.dataPort = static_cast<std::uint16_t>(dataPort);
    r.dataPortSource = kDataPortGiven;
  }
  logf(LOG_RESULT, "QuorvexConnectOverIPMasquerade:%.*s:%d:%d:%d:%d", kLoggedHostMax, host,
       timeoutMs, dataPort, cpPort, configPort);
  return connectDevice(index, static_cast<std::uint16_t>(cpPort));
}

}  // namespace

extern "C" {

// Success returns the index itself, so 0 is a success and -1 the failure.
int QUORVEX_CALL QuorvexConnect(int deviceIndex) {
  enterCall("QuorvexConnect");
  if (!checkFoundUnit(deviceIndex)) return -1;
  TableLockGuard lock;
  return connectDevice(deviceIndex, kDefaultCpPort);
}

// Compares with what the table holds and asks no unit, so a slot whose model is still -1 matches
// only a caller passing -1.
int QUORVEX_CALL QuorvexConnectByIdModel(int unitId, int model) {
  return connectFirstMatch("QuorvexConnectByIdModel", true, [&](const DeviceRecord& r) {
    return static_cast<int>(r.unitId) == unitId && r.model == model;
  });
}

// The texts must agree character for character; the same address written with leading zeros is not
// found.
int QUORVEX_CALL QuorvexConnectByIpAddress(const char* ipText) {
  return connectFirstMatch("QuorvexConnectByIpAddress", ipText != nullptr,
                           [&](const DeviceRecord& r) { return std::strcmp(r.ipText, ipText) == 0; });
}

// Compares six raw bytes, not hexadecimal text.
int QUORVEX_CALL QuorvexConnectByMacAddress(const unsigned char* mac) {
  return connectFirstMatch("QuorvexConnectByMacAddress", mac != nullptr,
                           [&](const DeviceRecord& r) { return std::memcmp(r.mac, mac, 6) == 0; });
}

int QUORVEX_CALL QuorvexConnectOverIPMasquerade(const char* host, int timeoutMs, int dataPort,
                                                int cpPort, int configPort) {
  enterCall("QuorvexConnectOverIPMasquerade");
  if (!checkInitialised()) return -1;
  // The limit is one below the table size: a foundCount of 255 is refused even when an unconnected
  // slot could be reused.
  if (gState.foundCount >= kTableSize - 1) return failWith(kTooManyConnections, -1);
  if (!host) return failWith(kNotPossible, -1);
  TableLockGuard lock;
  // A search or another masquerade connect may have filled the table while
  // this call waited for the lock.
  if (gState.foundCount >= kTableSize - 1) return failWith(kTooManyConnections, -1);
  return masqueradeLocked(host, timeoutMs, dataPort, cpPort, configPort);
}

// Leaves lastError alone because the export it calls clears it. The data port of 0 keeps the one
// read from the unit.
int QUORVEX_CALL QuorvexConnectDirect(const char* host, int timeoutMs) {
  enterCallKeepError("QuorvexConnectDirect");
  return QuorvexConnectOverIPMasquerade(host, timeoutMs, 0, kDefaultCpPort, kConfigPort);
}

int QUORVEX_CALL QuorvexClose(int deviceIndex) {
  enterCall("QuorvexClose");
  if (!checkInitialised()) return 0;
  if (!indexInRange(deviceIndex)) return failWith(kNotPossible, 0);
  DeviceRecord& r = slot(deviceIndex);
  // 0 with code 0 for a slot that is not connected: callers rely on it.
  if (!r.connected) return 0;
  const net::Socket s = r.dataSocket;
  // A failed shutdown does not stop the close, and its code is cleared again once the close
  // succeeds.
  if (net::shutdownBoth(s) != 0) setLastError(net::lastError());
  bool closed = false;
  // Ten attempts with 500 ms before each but the first make at most 4.5 seconds of pauses. Only
  // kErrWouldBlock is retried; another error returns at once with the slot still marked connected.
  for (int attempt = 1; attempt <= 10 && !closed; ++attempt) {
    if (attempt > 1) pauseMs(500);
    if (net::closeSocket(s) == 0) {
      setLastError(kNone);
      closed = true;
    } else if (net::lastError() == net::kErrWouldBlock) {
      setLastError(net::kErrWouldBlock);
    } else {
      return failWith(net::lastError(), 0);
    }
  }
  // The slot stays connected here too, so QuorvexClose can be called again.
  if (!closed) return failWith(net::kErrTimedOut, 0);
  r.connected = 0;
  logf(LOG_RESULT, "QuorvexClose:%d", deviceIndex);
  return 1;
}

}  // extern "C"
