/*
 * Builds and decodes the fixed-layout datagrams used to find devices and read their settings, and
 * runs the exchanges that fill a device's record. The builders and decoders work on the caller's
 * buffers alone; the exchanges reach the shared records through slot. The order of calls matters:
 * sendDiscovery asks, readSearchReply stores the sender's address and type in a slot, and
 * queryModuleSettings then needs both. Its queries accept a reply only from the stored address.
 */
#include "transport/config_protocol.h"

#include <cstring>

#include "core/frame.h"
#include "core/state.h"
#include "platform/system.h"

namespace qvx {

void buildQuery(ConfigCommand command, std::uint8_t out[kQuerySize]) {
  out[0] = 0x00;
  out[1] = 0x00;
  out[2] = 0x00;
  out[3] = command;
}

void buildPerformance(bool on, std::uint8_t out[kPerformanceSize]) {
  std::memset(out, 0, kPerformanceSize);
  out[3] = CFG_SET_PERFORMANCE;
  // The state is carried by this one byte; the rest of the message after the command stays zero.
  out[87] = on ? 0x80 : 0x00;
}

void buildIpSetup(std::uint8_t macByte5, std::uint8_t macByte6, const std::uint8_t ip[4],
                  std::uint8_t out[kIpSetupSize]) {
  std::memset(out, 0, kIpSetupSize);
  out[3] = CFG_IP_SETUP;
  // Copies the 8 characters without a terminator, filling bytes 4 to 11. Bytes 12 and 13 keep the
  // zero from memset.
  std::memcpy(out + 4, "IP-SETUP", 8);
  out[14] = macByte5;
  out[15] = macByte6;
  std::memcpy(out + 16, ip, 4);
}

void buildRestart(const char firmType[2], std::uint8_t out[kRestartSize]) {
  out[0] = 0x00;
  out[1] = 0x00;
  out[2] = 0x03;
  out[3] = 0x58;
  // Only the second character of the type is sent: for "X6" this byte is '6'.
  out[4] = static_cast<std::uint8_t>(firmType[1]);
}

void buildSetSetup(const std::uint8_t received[kSetupRecordSize], std::uint8_t serialMode,
                   std::uint8_t baudCode, std::uint8_t flowControl, std::uint16_t dataPort,
                   std::uint8_t out[kSetupRecordSize]) {
  // Starts from the record as received, so settings not passed in go back unchanged. The two
  // buffers must not overlap.
  std::memcpy(out, received, kSetupRecordSize);
  out[3] = CFG_SET_SETUP;
  out[kSerialModeOffset] = serialMode;
  out[kBaudCodeOffset] = baudCode;
  out[kFlowControlOffset] = flowControl;
  // The port goes low byte first: 10001 is 0x2711, sent as 0x11, 0x27.
  out[kDataPortOffset] = static_cast<std::uint8_t>(dataPort & 0xFF);
  out[kDataPortOffset + 1] = static_cast<std::uint8_t>(dataPort >> 8);
}

SearchReplyFields decodeSearchReply(const std::uint8_t reply[kSearchReplySize]) {
  SearchReplyFields f{};
  // The version digits sit in the upper four bits: 0x35 gives 3.
  f.firmMajor = static_cast<std::uint8_t>(reply[5] >> 4);
  f.firmMinor = static_cast<std::uint8_t>(reply[6] >> 4);
  f.firmType[0] = static_cast<char>(reply[8]);
  f.firmType[1] = static_cast<char>(reply[9]);
  std::memcpy(f.mac, reply + 24, 6);
  return f;
}

// Reads the serial settings of one block; block 1 lies kSerialBlockStride bytes after block 0. The
// port is put together low byte first, the inverse of buildSetSetup.
SerialBlock decodeSerialBlock(const std::uint8_t record[kSetupRecordSize], int block) {
  const int base = block * kSerialBlockStride;
  SerialBlock b{};
  b.serialMode = record[base + kSerialModeOffset];
  b.baudCode = record[base + kBaudCodeOffset];
  b.flowControl = record[base + kFlowControlOffset];
  b.dataPort = static_cast<std::uint16_t>(record[base + kDataPortOffset] |
                                          (record[base + kDataPortOffset + 1] << 8));
  return b;
}

bool identificationHasGC(const std::uint8_t reply[kIdentReplySize]) {
  // Looks for the pair at any position from byte 16, odd or even. The last i is 31, so byte 32 is
  // the highest one read. A zero byte ends the text and with it the search.
  for (int i = 16; i + 1 <= 32; ++i) {
    if (reply[i] == 0 || reply[i + 1] == 0) return false;
    if (reply[i] == 'G' && reply[i + 1] == 'C') return true;
  }
  return false;
}

// Only sends; the answers are fetched with readSearchReply. The pauses make a call last at least
// 10 ms, or 20 ms with the probe.
void sendDiscovery(net::Socket s, const net::Address& to, bool withProbe) {
  std::uint8_t query[kQuerySize];
  buildQuery(CFG_DISCOVER, query);
  net::sendTo(s, query, kQuerySize, to);
  sys::sleepMs(10);
  if (!withProbe) return;
  net::sendTo(s, kDiscoveryProbe, sizeof kDiscoveryProbe, to);
  sys::sleepMs(10);
}

// Takes one datagram from whichever sender comes first. On failure it returns 0 before the slot is
// touched.
int readSearchReply(net::Socket s, int deviceIndex) {
  std::uint8_t reply[kSearchReplySize] = {};
  net::Address from{};
  if (net::receiveFrom(s, reply, kSearchReplySize, &from) < 0) return 0;
  DeviceRecord& r = slot(deviceIndex);
  const SearchReplyFields f = decodeSearchReply(reply);
  // The source address with its port becomes the target of later queries to this device.
  r.address = from;
  net::formatDotted(from.ip, r.ipText);
  std::memcpy(r.mac, f.mac, 6);
  r.firmMajor = f.firmMajor;
  r.firmMinor = f.firmMinor;
  r.firmType[0] = f.firmType[0];
  r.firmType[1] = f.firmType[1];
  return 1;
}

namespace {

bool sameEndpoint(const net::Address& a, const net::Address& b) {
  return a.portBE == b.portBE && std::memcmp(a.ip, b.ip, 4) == 0;
}

// Receives the reply to a query sent to `queried` into buffer (zeroed
// first). Only a datagram from that address counts: any other (a late reply
// of a unit asked before, a stray datagram) is received and dropped, and the
// wait goes on within the same limit, the socket's receive timeout waitMs
// as the system takes it (0: no limit). False with lastError set: the
// receive's error, or 10060 when the limit ran out.
bool receiveReplyFrom(net::Socket s, const net::Address& queried, std::uint8_t* buffer, int size,
                      int waitMs) {
  const std::uint32_t limitMs = net::asWaitMs(waitMs);
  const std::uint64_t start = sys::monotonicMicros();
  for (;;) {
    // Cleared in every round, so that bytes of a dropped datagram cannot show behind a shorter
    // reply.
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    net::Address from{};
    const int n = net::receiveFrom(s, buffer, size, &from);
    // After a failure that reports no sender, from is still all zero, so the error number below
    // decides whether the wait ends.
    const bool fromQueried = sameEndpoint(from, queried);
    if (n >= 0 && fromQueried) return true;
    // An oversized datagram still reports its source: from elsewhere it is
    // dropped like any other; every other failure ends the wait.
    if (n < 0 && (fromQueried || net::lastError() != net::kErrMsgSize)) {
      setLastError(net::lastError());
      return false;
    }
    if (limitMs == 0) continue;  // the next receive waits without limit
    const std::uint64_t elapsedMs = (sys::monotonicMicros() - start) / 1000;
    if (elapsedMs >= limitMs) return failWith(net::kErrTimedOut, false);
    // Another receive on its own would start the socket's full timeout again, so the remainder is
    // waited for first. With a limit of 500 ms and a stray datagram after 200 ms, 300 ms are left:
    // 0 s and 300000 us.
    const std::uint64_t leftMs = limitMs - elapsedMs;
    const int ready = net::waitReadable(s, static_cast<long>(leftMs / 1000),
                                        static_cast<long>(leftMs % 1000) * 1000);
    if (ready < 0) return failWith(net::lastError(), false);
    if (ready == 0) return failWith(net::kErrTimedOut, false);
  }
}

// Sends a 4-byte query to the slot's address and receives the reply from
// that address into buffer.
bool query(net::Socket s, DeviceRecord& r, ConfigCommand command, std::uint8_t* buffer, int size,
           int waitMs) {
  std::uint8_t q[kQuerySize];
  buildQuery(command, q);
  net::sendTo(s, q, kQuerySize, r.address);
  return receiveReplyFrom(s, r.address, buffer, size, waitMs);
}

bool isType(const DeviceRecord& r, const char* type) {
  return r.firmType[0] == type[0] && r.firmType[1] == type[1];
}

}  // namespace

// Each query has its own limit, so an "X6" device, which is asked three times, can take about
// three times waitMs. On 0, fields stored before the failing query keep their new values.
int queryModuleSettings(net::Socket s, int deviceIndex, int waitMs) {
  DeviceRecord& r = slot(deviceIndex);
  std::uint8_t setup[kSetupRecordSize];
  if (!query(s, r, CFG_GET_SETUP, setup, kSetupRecordSize, waitMs)) return 0;
  // This type needs only the port from the first block; its serial fields and pin record are left
  // as they are.
  if (isType(r, "_Q")) {
    r.generation = kGenerationQ;
    r.dataPort = decodeSerialBlock(setup, 0).dataPort;
    r.dataPortSource = kDataPortFirstBlock;
    return 1;
  }
  int block = 0;
  if (isType(r, "X6")) {
    std::uint8_t ident[kIdentReplySize];
    if (!query(s, r, CFG_GET_IDENT, ident, kIdentReplySize, waitMs)) return 0;
    // An "X6" whose identification lacks "GC" has its settings read from the second block. The
    // other types that get here use the first.
    if (!identificationHasGC(ident)) block = 1;
  }
  const SerialBlock b = decodeSerialBlock(setup, block);
  r.serialMode = b.serialMode;
  r.baudCode = b.baudCode;
  r.flowControl = b.flowControl;
  r.dataPort = b.dataPort;
  r.dataPortSource = block == 0 ? kDataPortFirstBlock : kDataPortSecondBlock;
  std::uint8_t pins[kPinConfigRecordSize];
  if (!query(s, r, CFG_GET_PINS, pins, kPinConfigRecordSize, waitMs)) return 0;
  std::memcpy(r.pinRecord, pins, kPinConfigRecordSize);
  r.cpMode1 = pins[kPinFunctionOffset];
  r.cpMode2 = pins[kPinFunctionOffset + 1];
  r.cpMode3 = pins[kPinFunctionOffset + 2];
  // Any non-zero byte is stored as 1; the raw value remains in pinRecord.
  r.cpFlag = pins[kCpFlagOffset] != 0 ? 1 : 0;
  return 1;
}

}  // namespace qvx
