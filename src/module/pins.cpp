// The configurable pins: their function codes in the module's pin record
// (QuorvexSetCPMode, QuorvexGetCPMode) and their states through the pin
// service (getcp, setcp, QuorvexInCP, QuorvexOutCP).
#include "module/pins.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Quorvex.h"
#include "core/frame.h"
#include "platform/net.h"
#include "transport/config_protocol.h"
#include "transport/sockets.h"

using namespace qvx;

namespace qvx {
namespace {

// ---- Pin service dialects --------------------------------------------------

constexpr int kMaxCommand = 9;
constexpr int kMaxReply = 5;
constexpr int kGreetingSize = 7;
constexpr int kLongDialectFrom = 150;

struct Dialect {
  bool greets;  // the service sends a greeting that is read and ignored
  std::uint8_t get[kMaxCommand];
  int getLength;
  std::uint8_t set[kMaxCommand];  // the state byte goes in at setStateAt
  int setLength;
  int setStateAt;
  int replyLength;
};

constexpr Dialect kShortDialect{true, {CP_GET_SHORT}, 1, {CP_SET_SHORT, 0x00}, 2, 1, 4};
constexpr Dialect kLongDialect{
    false, {CP_GET, 0, 0, 0, 0, 0, 0, 0, 0}, 9, {CP_SET, 0x07, 0, 0, 0, 0x00, 0, 0, 0}, 9, 5, 5};

const Dialect& dialectOf(const DeviceRecord& r) {
  return firmwareVersion(r) < kLongDialectFrom ? kShortDialect : kLongDialect;
}

// "<word> <command hex> -> <index> -> <reply hex>"
void tracePinExchange(const char* word, const std::uint8_t* command, int commandLength,
                      int deviceIndex, const std::uint8_t* reply, int replyLength) {
  if (!logEnabled(LOG_TRACE)) return;
  char commandHex[2 * kMaxCommand + 1] = "";
  char replyHex[2 * kMaxReply + 1] = "";
  for (int i = 0; i < commandLength; ++i) std::snprintf(commandHex + 2 * i, 3, "%02x", command[i]);
  for (int i = 0; i < replyLength; ++i) std::snprintf(replyHex + 2 * i, 3, "%02x", reply[i]);
  logf(LOG_TRACE, "%s %s -> %d -> %s", word, commandHex, deviceIndex, replyHex);
}

// One exchange with the pin service over a connection of its own: connect,
// the short dialect's greeting, the command, a reply of the dialect's length.
// The error lines read "getcp ..." for reads and sets alike.
int pinExchange(const char* word, int deviceIndex, const Dialect& d, const std::uint8_t* command,
                int commandLength, std::uint8_t reply[kMaxReply]) {
  net::Socket s = net::kInvalidSocket;
  if (!openDataConnection(&s, deviceIndex, slot(deviceIndex).cpPort)) return 0;
  int result = 0;
  std::uint8_t greeting[kGreetingSize];
  // A close before the greeting (0 bytes) is no greeting: like every peer
  // that hangs up, it fails the exchange with the receive's own code, 0.
  if (d.greets && net::receiveBytes(s, greeting, kGreetingSize) <= 0) {
    setLastError(net::lastError());
  } else if (net::sendBytes(s, command, commandLength) < 0) {
    setLastError(net::lastError());
    writeLog("getcp send error.", LOG_ERROR);
  } else if (receiveExact(s, reply, d.replyLength) != d.replyLength) {
    setLastError(net::lastError());
    writeLog("getcp recv error.", LOG_ERROR);
  } else {
    tracePinExchange(word, command, commandLength, deviceIndex, reply, d.replyLength);
    result = 1;
  }
  net::closeSocket(s);
  return result;
}

// ---- Function codes and their flag bytes ---------------------------------

// Flag byte of function code k (0..9): record byte kFunctionFlagsOffset + k.
// A mask holds one bit per code.
constexpr int kFunctionCodes = 10;
constexpr std::uint16_t flag(int code) { return static_cast<std::uint16_t>(1u << code); }

struct PinFunction {
  int code;
  std::uint16_t selected;  // flag bytes set to 0x80
};

struct PinFunctions {
  std::uint16_t owned;  // flag bytes this pin writes; those not selected become 0x00
  PinFunction functions[4];
  int count;
};

constexpr PinFunctions kPinFunctions[3] = {
    {flag(0) | flag(4) | flag(5), {{0, flag(0)}, {4, flag(4)}, {5, flag(5)}}, 3},
    {flag(2) | flag(6) | flag(7), {{2, flag(2)}, {6, flag(6)}, {7, flag(7)}}, 3},
    // Codes 1 and 3 on pin 3 also select code 8.
    {flag(1) | flag(3) | flag(8) | flag(9),
     {{1, flag(1) | flag(8)}, {3, flag(3) | flag(8)}, {8, flag(8)}, {9, flag(9)}},
     4},
};

// Writes pin (0..2)'s code byte (the low byte of the code) and its flag
// bytes. The flags follow the code as passed: a code the pin does not take,
// 261 among them, selects none of its flags.
void writePinFunction(std::uint8_t record[kPinConfigRecordSize], int pin, int code) {
  record[kPinFunctionOffset + pin] = static_cast<std::uint8_t>(code);
  const PinFunctions& p = kPinFunctions[pin];
  std::uint16_t selected = 0;
  for (int i = 0; i < p.count; ++i) {
    if (p.functions[i].code == code) selected = p.functions[i].selected;
  }
  for (int k = 0; k < kFunctionCodes; ++k) {
    if (p.owned & flag(k)) {
      record[kFunctionFlagsOffset + k] = (selected & flag(k)) ? 0x80 : 0x00;
    }
  }
}

// Opens a TCP connection to the configuration address (an ordinary blocking
// connect) with the slot's receive timeout. The socket, or kInvalidSocket
// with lastError set and nothing left open.
net::Socket openPinRecordConnection(const DeviceRecord& r) {
  const net::Socket s = net::openTcp();
  if (s == net::kInvalidSocket) return failWith(net::lastError(), net::kInvalidSocket);
  if (net::connectBlocking(s, r.address) != 0 || net::setReceiveTimeout(s, r.timeoutMs) != 0) {
    setLastError(net::lastError());
    net::closeSocket(s);
    return net::kInvalidSocket;
  }
  return s;
}

// Sends the record and receives one acknowledgement (content not read); a
// receive error, a time-out included, fails, and so does a close before any
// acknowledgement byte (lastError 0, as every peer-closed path leaves it).
// Closes the socket.
int sendPinRecord(net::Socket s, const std::uint8_t record[kPinConfigRecordSize]) {
  std::uint8_t ack[kAckSize];
  int result = 1;
  if (net::sendBytes(s, record, kPinConfigRecordSize) < 0 ||
      net::receiveBytes(s, ack, kAckSize) <= 0) {
    setLastError(net::lastError());
    result = 0;
  }
  net::closeSocket(s);
  return result;
}

}  // namespace

PinStates decodePinStates(const std::uint8_t* reply) {
  return PinStates{reply[1] & 1, (reply[1] >> 1) & 1, (reply[1] >> 2) & 1};
}

int getcp(int deviceIndex, int* cp1, int* cp2, int* cp3) {
  const Dialect& d = dialectOf(slot(deviceIndex));
  std::uint8_t reply[kMaxReply] = {};
  if (!pinExchange("getcp", deviceIndex, d, d.get, d.getLength, reply)) return 0;
  const PinStates states = decodePinStates(reply);
  if (cp1) *cp1 = states.cp1;
  if (cp2) *cp2 = states.cp2;
  if (cp3) *cp3 = states.cp3;
  return 1;
}

int setcp(int deviceIndex, int cp1, int cp2, int cp3) {
  const Dialect& d = dialectOf(slot(deviceIndex));
  std::uint8_t command[kMaxCommand];
  std::memcpy(command, d.set, sizeof command);
  command[d.setStateAt] =
      static_cast<std::uint8_t>((cp1 ? 0x01 : 0) | (cp2 ? 0x02 : 0) | (cp3 ? 0x04 : 0));
  std::uint8_t reply[kMaxReply] = {};
  return pinExchange("setcp", deviceIndex, d, command, d.setLength, reply);
}

}  // namespace qvx

extern "C" {

int QUORVEX_CALL QuorvexSetCPMode(int deviceIndex, int cpMode1, int cpMode2, int cpMode3,
                                  int cpFlag) {
  enterCall("QuorvexSetCPMode");
  if (!checkFoundUnit(deviceIndex)) return 0;
  DeviceRecord& r = slot(deviceIndex);
  // The module restarts after the write: the tunnel would not survive it.
  if (r.connected) QuorvexClose(deviceIndex);
  const net::Socket s = openPinRecordConnection(r);
  if (s == net::kInvalidSocket) return 0;

  std::uint8_t record[kPinConfigRecordSize];
  std::memcpy(record, r.pinRecord, sizeof record);
  record[3] = CFG_SET_PINS;
  record[kCpFlagOffset] = static_cast<std::uint8_t>(cpFlag);
  writePinFunction(record, 0, cpMode1);
  writePinFunction(record, 1, cpMode2);
  writePinFunction(record, 2, cpMode3);
  // Held whole, as passed; pinRecord keeps what the last search read.
  r.cpMode1 = cpMode1;
  r.cpMode2 = cpMode2;
  r.cpMode3 = cpMode3;
  r.cpFlag = cpFlag;

  if (!sendPinRecord(s, record)) return 0;
  if (!waitForSetupPort(deviceIndex)) return 0;
  logf(LOG_RESULT, "QuorvexSetCPMode:%d:%d:%d:%d:%d", deviceIndex, cpMode1, cpMode2, cpMode3,
       cpFlag);
  return 1;
}

int QUORVEX_CALL QuorvexGetCPMode(int deviceIndex, int* cpMode1, int* cpMode2, int* cpMode3,
                                  int* cpFlag) {
  enterCall("QuorvexGetCPMode");
  if (!checkFoundUnit(deviceIndex)) return 0;
  if (!requireOutput(cpMode1) || !requireOutput(cpMode2) || !requireOutput(cpMode3) ||
      !requireOutput(cpFlag)) {
    return 0;
  }
  const DeviceRecord& r = slot(deviceIndex);
  *cpMode1 = r.cpMode1;
  *cpMode2 = r.cpMode2;
  *cpMode3 = r.cpMode3;
  *cpFlag = r.cpFlag;
  logf(LOG_RESULT, "QuorvexGetCPMode:%d:%d:%d:%d:%d", deviceIndex, *cpMode1, *cpMode2, *cpMode3,
       *cpFlag);
  return 1;
}

int QUORVEX_CALL QuorvexInCP(int deviceIndex, int* cp1, int* cp2, int* cp3) {
  enterCall("QuorvexInCP");
  if (!checkConnectedUnit(deviceIndex)) return 0;
  if (!requireOutput(cp1) || !requireOutput(cp2) || !requireOutput(cp3)) return 0;
  return getcp(deviceIndex, cp1, cp2, cp3);
}

int QUORVEX_CALL QuorvexOutCP(int deviceIndex, int cp1, int cp2, int cp3) {
  enterCall("QuorvexOutCP");
  if (!checkConnectedUnit(deviceIndex)) return 0;
  return setcp(deviceIndex, cp1, cp2, cp3);
}

}  // extern "C"
