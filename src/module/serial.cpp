// The module's serial line settings: QuorvexSetSerialParameter rewrites the
// first serial block of the setup record, QuorvexGetSerialParameter reports
// what the library holds.
#include "module/serial.h"

#include <cstring>

#include "Quorvex.h"
#include "core/frame.h"
#include "platform/net.h"
#include "transport/config_protocol.h"
#include "transport/sockets.h"

using namespace qvx;

namespace qvx {
namespace {

struct BaudRow {
  int rate;
  std::uint8_t code;
};

// One table for both directions; each code 0..12 occurs once.
constexpr BaudRow kBaudTable[] = {
    {300, 7},   {600, 6},   {1200, 5},   {2400, 4},    {4800, 3},    {9600, 2},    {19200, 1},
    {38400, 0}, {57600, 9}, {115200, 8}, {230400, 10}, {460800, 11}, {921600, 12},
};

constexpr std::uint8_t kModeFixedBits = 0x48;
constexpr std::uint8_t kModeEightDataBits = 0x04;
constexpr std::uint8_t kModeParityLow = 0x10;
constexpr std::uint8_t kModeParityHigh = 0x20;
constexpr std::uint8_t kModeTwoStopBits = 0x80;

// Reads the setup record, writes it back with the new first block and waits
// for the acknowledgement. On success the slot holds the written settings.
// 1, or 0 with lastError set; the caller closes the socket.
int rewriteSetupRecord(net::Socket s, DeviceRecord& r, std::uint8_t mode, std::uint8_t baudCode,
                       std::uint8_t flowControl, std::uint16_t port) {
  std::uint8_t query[kQuerySize];
  buildQuery(CFG_GET_SETUP, query);
  std::uint8_t received[kSetupRecordSize] = {};
  if (net::sendTo(s, query, kQuerySize, r.address) < 0 ||
      net::receiveFrom(s, received, kSetupRecordSize, nullptr) < 0) {
    return failWith(net::lastError(), 0);
  }
  std::uint8_t record[kSetupRecordSize];
  buildSetSetup(received, mode, baudCode, flowControl, port, record);
  std::uint8_t ack[kAckSize];
  if (net::sendTo(s, record, kSetupRecordSize, r.address) < 0 ||
      net::receiveFrom(s, ack, kAckSize, nullptr) < 0) {
    return failWith(net::lastError(), 0);
  }
  r.serialMode = record[kSerialModeOffset];
  r.baudCode = record[kBaudCodeOffset];
  r.flowControl = record[kFlowControlOffset];
  // The next connect must reach the tunnel where it now listens: the written
  // port when the slot's port was read from the first block (the one
  // written). A slot whose port was read from the second block, or was given
  // to a masquerade connect by its caller, keeps its port.
  if (r.dataPortSource == kDataPortFirstBlock) r.dataPort = port;
  return 1;
}

}  // namespace

bool baudCodeOf(int baudRate, std::uint8_t* code) {
  for (const BaudRow& row : kBaudTable) {
    if (row.rate == baudRate) {
      *code = row.code;
      return true;
    }
  }
  return false;
}

int baudRateOf(std::uint8_t code) {
  for (const BaudRow& row : kBaudTable) {
    if (row.code == code) return row.rate;
  }
  // A code the table does not hold has no rate; 0 is no valid rate either,
  // so a caller can tell it apart (and setting 0 is refused with 4).
  return 0;
}

std::uint8_t encodeSerialMode(int dataBits, int parity, int stopBits) {
  std::uint8_t mode = kModeFixedBits;
  if (dataBits == 8) mode |= kModeEightDataBits;
  if (parity == 1) mode |= kModeParityLow;
  if (parity == 2) mode |= kModeParityLow | kModeParityHigh;
  if (stopBits == 2) mode |= kModeTwoStopBits;
  return mode;
}

SerialFormat decodeSerialMode(std::uint8_t mode) {
  SerialFormat f{};
  f.dataBits = (mode & kModeEightDataBits) ? 8 : 7;
  f.parity = ((mode & kModeParityLow) ? 1 : 0) + ((mode & kModeParityHigh) ? 1 : 0);
  f.stopBits = (mode & kModeTwoStopBits) ? 2 : 1;
  return f;
}

}  // namespace qvx

extern "C" {

int QUORVEX_CALL QuorvexSetSerialParameter(int deviceIndex, int baudRate, int dataBits, int parity,
                                           int stopBits, int flowControl, int port) {
  enterCall("QuorvexSetSerialParameter");
  if (!checkFoundUnit(deviceIndex)) return 0;
  DeviceRecord& r = slot(deviceIndex);
  // Closed before the rate is looked up: even a refused rate leaves the unit
  // disconnected.
  if (r.connected) QuorvexClose(deviceIndex);
  std::uint8_t baudCode = 0;
  if (!baudCodeOf(baudRate, &baudCode)) return failWith(kNoMatch, 0);

  const net::Socket s = net::openUdp();
  if (s == net::kInvalidSocket) return failWith(net::lastError(), 0);
  int result = 0;
  if (net::setReceiveTimeout(s, r.timeoutMs) != 0) {
    setLastError(net::lastError());
  } else {
    result = rewriteSetupRecord(s, r, encodeSerialMode(dataBits, parity, stopBits), baudCode,
                                static_cast<std::uint8_t>(flowControl),
                                static_cast<std::uint16_t>(port));
  }
  net::closeSocket(s);
  if (!result || !waitForSetupPort(deviceIndex)) return 0;
  logf(LOG_RESULT, "QuorvexSetSerialParameter:%d:%d:%d:%d:%d:%d:%d", deviceIndex, baudRate,
       dataBits, parity, stopBits, flowControl, port);
  return 1;
}

int QUORVEX_CALL QuorvexGetSerialParameter(int deviceIndex, int* baudRate, int* dataBits,
                                           int* parity, int* stopBits, int* flowControl,
                                           int* port) {
  enterCall("QuorvexGetSerialParameter");
  if (!checkFoundUnit(deviceIndex)) return 0;
  if (!requireOutput(baudRate) || !requireOutput(dataBits) || !requireOutput(parity) ||
      !requireOutput(stopBits) || !requireOutput(flowControl) || !requireOutput(port)) {
    return 0;
  }
  const DeviceRecord& r = slot(deviceIndex);
  const SerialFormat f = decodeSerialMode(r.serialMode);
  *baudRate = baudRateOf(r.baudCode);
  *dataBits = f.dataBits;
  *parity = f.parity;
  *stopBits = f.stopBits;
  *flowControl = r.flowControl;
  *port = r.dataPort;
  logf(LOG_RESULT, "QuorvexGetSerialParameter:%d:%d:%d:%d:%d:%d:%d", deviceIndex, *baudRate,
       *dataBits, *parity, *stopBits, *flowControl, *port);
  return 1;
}

}  // extern "C"
