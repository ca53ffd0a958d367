// Library state: the global scalars and the 256-slot unit table. All of it is
// static; nothing is allocated per unit or per call.
#pragma once

#include <cstdint>

#include "core/shared.h"
#include "platform/net.h"
#include "platform/system.h"
#include "transport/config_protocol.h"

namespace qvx {

inline constexpr int kTableSize = 256;
inline constexpr int kModelUnknown = -1;
inline constexpr std::uint8_t kUnitIdUnknown = 255;
inline constexpr int kGenerationQ = 3;

// Where a slot's dataPort came from: the setup record's first or second
// serial block (as the search read it), or the caller of a masquerade
// connect.
enum DataPortSource : std::uint8_t {
  kDataPortFirstBlock = 0,
  kDataPortSecondBlock = 1,
  kDataPortGiven = 2,
};

// One unit slot, fields in their documented order.
struct DeviceRecord {
  Shared<std::int32_t> connected;
  Shared<net::Socket> dataSocket;
  net::Address address;
  std::uint8_t mac[6];
  char ipText[16];
  std::uint16_t dataPort;
  std::uint16_t cpPort;
  std::int32_t cpMode1;
  std::int32_t cpMode2;
  std::int32_t cpMode3;
  std::int32_t cpFlag;
  std::uint8_t pinRecord[kPinConfigRecordSize];  // the PinConfigRecord as search read it
  std::uint8_t serialMode;
  std::uint8_t baudCode;
  std::uint8_t flowControl;
  // Read by the firmware-version getter and the pin service's dialect
  // choice without the lock, while a search may be refilling the slot.
  Shared<std::uint8_t> firmMajor;
  Shared<std::uint8_t> firmMinor;
  char firmType[2];
  Shared<std::uint8_t> unitId;
  Shared<std::int32_t> model;
  Shared<std::int32_t> timeoutMs;
  Shared<std::int32_t> generation;
  // Not one of the documented fields: decides whether dataPort follows a
  // port written by QuorvexSetSerialParameter (only the first block is written).
  std::uint8_t dataPortSource;
};

struct LibraryState {
  Shared<std::int32_t> initialised;
  Shared<std::int32_t> lastError;
  Shared<std::int32_t> foundCount;
  Shared<std::int32_t> searchCount;
  Shared<std::int32_t> logMask;
  Shared<std::int32_t> autoIdentify;
  Shared<std::int32_t> autoIdentifyPort;
  sys::Lock tableLock;
  // Whether this library started the socket layer and created the lock, so
  // that a repeated QuorvexInit or an unmatched QuorvexEnd stays harmless.
  bool socketsStarted;
  bool lockCreated;
};

extern LibraryState gState;
extern DeviceRecord gTable[kTableSize];

inline DeviceRecord& slot(int deviceIndex) { return gTable[deviceIndex]; }

// Every store of lastError also stores the calling thread's copy.
inline void setLastError(int code) {
  gState.lastError = code;
  sys::setThreadError(code);
}
inline int lastError() { return gState.lastError; }

// The module firmware version number: major * 100 + minor * 10.
inline int firmwareVersion(const DeviceRecord& r) { return r.firmMajor * 100 + r.firmMinor * 10; }

// Holds tableLock for a scope.
class TableLockGuard {
 public:
  TableLockGuard() { gState.tableLock.lock(); }
  ~TableLockGuard() { gState.tableLock.unlock(); }
  TableLockGuard(const TableLockGuard&) = delete;
  TableLockGuard& operator=(const TableLockGuard&) = delete;
};

}  // namespace qvx
