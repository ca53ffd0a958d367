/*
 * Turns parameter, input and output requests into short byte commands on a unit's data socket and
 * accepts a reply only after its checks pass. The functions share one exchange helper, which takes
 * the socket from the slot, so the slot must already be connected. A failed send or receive ends
 * the call before the reply is traced or decoded. The PIO reply also refreshes the identity kept
 * in the slot, which the digital I/O routing reads on its next call.
 */
#include "unit/command_channel.h"

#include <cstdio>
#include <cstring>

#include "core/frame.h"
#include "platform/net.h"
#include "transport/sockets.h"

namespace qvx {
namespace {

// drain, one send, exact receive; error lines "<word> send error." and
// "<word> recv error.".
int exchange(const char* word, int deviceIndex, const std::uint8_t* command, int commandLength,
             std::uint8_t* reply, int replyLength) {
  const net::Socket s = slot(deviceIndex).dataSocket;
  // Bytes left over from an earlier exchange would otherwise be taken for the start of this reply
  // and shift its echo.
  drainInput(s);
  if (net::sendBytes(s, command, commandLength) < 0) {
    setLastError(net::lastError());
    logf(LOG_ERROR, "%s send error.", word);
    return 0;
  }
  if (receiveExact(s, reply, replyLength) != replyLength) {
    setLastError(net::lastError());
    logf(LOG_ERROR, "%s recv error.", word);
    return 0;
  }
  return 1;
}

void traceTwoByTwo(const char* word, int deviceIndex, const std::uint8_t c[2],
                   const std::uint8_t r[2]) {
  logf(LOG_TRACE, "%s %02x%02x -> %d -> %02x%02x", word, c[0], c[1], deviceIndex, r[0], r[1]);
}

// Returns 0 so that callers can report a wrong echo and fail in one statement.
int checkError(const char* word) {
  setLastError(kBadReply);
  logf(LOG_ERROR, "%s chk error.", word);
  return 0;
}

// The two-byte write of a pair whose reply must echo both bytes.
int twoByteWrite(const char* word, int deviceIndex, const std::uint8_t command[2]) {
  std::uint8_t reply[2] = {};
  if (!exchange(word, deviceIndex, command, 2, reply, 2)) return 0;
  traceTwoByTwo(word, deviceIndex, command, reply);
  // The trace comes before this test, so a rejected reply still shows up in the log.
  if (reply[0] != command[0] || reply[1] != command[1]) return checkError(word);
  return 1;
}

}  // namespace

int getpio(int deviceIndex, PioFlags* inputs) {
  static constexpr std::uint8_t kCommand[2] = {0x55, 0x55};
  std::uint8_t reply[2] = {};
  if (!exchange("getpio", deviceIndex, kCommand, 2, reply, 2)) return 0;
  traceTwoByTwo("getpio", deviceIndex, kCommand, reply);
  // No echo is tested here, because both reply bytes carry data for the decoder.
  const Identity id = decodeIdentity(reply[0], reply[1], IdentityRule::kGetpio);
  DeviceRecord& r = slot(deviceIndex);
  r.model = id.model;
  r.unitId = id.unitId;
  *inputs = id.inputs;
  return 1;
}

int setpicpio(int deviceIndex, const PioFlags& outputs) {
  // Flag k becomes bit k, and any nonzero flag counts as on: flags 0 and 2 give 0x05, sent as F0
  // 05.
  std::uint8_t bits = 0;
  for (int k = 0; k < 5; ++k) {
    if (outputs.flag[k] != 0) bits = static_cast<std::uint8_t>(bits | (1u << k));
  }
  const std::uint8_t command[2] = {0xF0, bits};
  return twoByteWrite("setpicpio", deviceIndex, command);
}

int getpicpio(int deviceIndex, PioFlags* outputs) {
  static constexpr std::uint8_t kCommand[1] = {0xE0};
  std::uint8_t reply[2] = {};
  if (!exchange("getpicpio", deviceIndex, kCommand, 1, reply, 2)) return 0;
  logf(LOG_TRACE, "getpicpio %02x -> %d -> %02x%02x", kCommand[0], deviceIndex, reply[0],
       reply[1]);
  if (reply[0] != 0xE0) {
    *outputs = PioFlags{};
    return checkError("getpicpio");
  }
  // A second byte of 0x12 sets flags 1 and 4; bits 5 to 7 are ignored.
  for (int k = 0; k < 5; ++k) outputs->flag[k] = (reply[1] >> k) & 1;
  return 1;
}

int setPICparameter(int deviceIndex, int code, int value) {
  // Only the low eight bits travel: a value of 300 goes out as 0x2C, and the echo is compared with
  // that byte.
  const std::uint8_t command[2] = {static_cast<std::uint8_t>(code),
                                   static_cast<std::uint8_t>(value)};
  return twoByteWrite("setPICparameter", deviceIndex, command);
}

int getPICparameter(int deviceIndex, int code, int selector, int* value) {
  const std::uint8_t command[2] = {static_cast<std::uint8_t>(code),
                                   static_cast<std::uint8_t>(selector)};
  std::uint8_t reply[2] = {};
  if (!exchange("getPICparameter", deviceIndex, command, 2, reply, 2)) return 0;
  traceTwoByTwo("getPICparameter", deviceIndex, command, reply);
  if (reply[0] != command[0]) return checkError("getPICparameter");
  *value = reply[1];
  return 1;
}

int getPICparameter2(int deviceIndex, const std::uint8_t* command, int commandLength,
                     std::uint8_t* reply, int replyLength) {
  // Refused before anything is sent. The lower bounds guarantee that byte 0 exists for the echo
  // test, the upper ones keep the trace within its line.
  if (commandLength < 1 || commandLength > kMaxExchange || replyLength < 1 ||
      replyLength > kMaxExchange) {
    return failWith(kNotPossible, 0);
  }
  if (!exchange("getPICparameter2", deviceIndex, command, commandLength, reply, replyLength)) {
    return 0;
  }
  if (logEnabled(LOG_TRACE)) {
    // At most 16 + 16 bytes of three characters each: well within a line.
    char line[kLogLineSize];
    // n is the offset of the next write: for slot 3 the prefix takes 19 characters, so the first
    // byte goes to offset 19 and the second to 22.
    int n = std::snprintf(line, sizeof line, "getPICparameter2 %d:", deviceIndex);
    for (int i = 0; i < commandLength; ++i) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02x ", command[i]);
    }
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "->");
    for (int i = 0; i < replyLength; ++i) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02x ", reply[i]);
    }
    writeLog(line, LOG_TRACE);
  }
  if (reply[0] != command[0]) return checkError("getPICparameter2");
  return 1;
}

int setPICparameter2(int deviceIndex, const std::uint8_t* command, int length) {
  writeLog("setPICparameter2...", LOG_TRACE);
  std::uint8_t reply[kMaxExchange] = {};
  // The length check in this call also protects the local reply buffer, which holds kMaxExchange
  // bytes.
  if (!getPICparameter2(deviceIndex, command, length, reply, length)) return 0;
  // Byte 0 has already been compared by getPICparameter2, so a command of length 1 needs no
  // further test.
  for (int i = 1; i < length; ++i) {
    if (reply[i] != command[i]) return checkError("setPICparameter2");
  }
  return 1;
}

}  // namespace qvx
