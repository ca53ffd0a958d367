// The network module's UDP configuration protocol (port 30718): every message
// the library sends, byte by byte, and the decoding of every reply it reads.
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace qvx {

inline constexpr std::uint16_t kConfigPort = 30718;

enum ConfigCommand : std::uint8_t {
  CFG_DISCOVER = 0xF6,
  CFG_GET_SETUP = 0xF8,
  CFG_GET_IDENT = 0xF4,
  CFG_GET_PINS = 0xE7,
  CFG_SET_SETUP = 0xFD,
  CFG_SET_PINS = 0xC7,
  CFG_SET_PERFORMANCE = 0xC3,
  CFG_IP_SETUP = 0xFC,
};

inline constexpr int kQuerySize = 4;
inline constexpr int kSearchReplySize = 30;
inline constexpr int kSetupRecordSize = 124;
inline constexpr int kIdentReplySize = 33;
inline constexpr int kPinConfigRecordSize = 130;
inline constexpr int kAckSize = 4;
inline constexpr int kPerformanceSize = 88;
inline constexpr int kIpSetupSize = 20;
inline constexpr int kRestartSize = 5;

// Offsets inside a SetupRecord: the two serial blocks are 48 bytes apart.
inline constexpr int kSerialBlockStride = 48;
inline constexpr int kSerialModeOffset = 20;
inline constexpr int kBaudCodeOffset = 21;
inline constexpr int kFlowControlOffset = 22;
inline constexpr int kDataPortOffset = 24;

// Offsets inside a PinConfigRecord.
inline constexpr int kPinFunctionOffset = 4;  // pins 1..3 at 4, 5, 6
inline constexpr int kFunctionFlagsOffset = 7;  // flag of function k at 7 + k
inline constexpr int kCpFlagOffset = 129;

// ---- Builders --------------------------------------------------------------

// 00 00 00 cmd.
void buildQuery(ConfigCommand command, std::uint8_t out[kQuerySize]);
// The two bytes "ZK" that search sends right after CFG_DISCOVER.
inline constexpr std::uint8_t kDiscoveryProbe[2] = {'Z', 'K'};
// 88 bytes: header C3, byte 87 0x80 (on) or 0x00 (off).
void buildPerformance(bool on, std::uint8_t out[kPerformanceSize]);
// 20 bytes: 00 00 00 FC "IP-SETUP" 00 00 mac5 mac6 ip[0..3].
void buildIpSetup(std::uint8_t macByte5, std::uint8_t macByte6, const std::uint8_t ip[4],
                  std::uint8_t out[kIpSetupSize]);
// 00 00 03 58 followed by the second character of the firmware type.
void buildRestart(const char firmType[2], std::uint8_t out[kRestartSize]);
// A copy of a received SetupRecord with command FD and the first serial block
// rewritten: mode, baud code, flow-control byte, data port little-endian.
void buildSetSetup(const std::uint8_t received[kSetupRecordSize], std::uint8_t serialMode,
                   std::uint8_t baudCode, std::uint8_t flowControl, std::uint16_t dataPort,
                   std::uint8_t out[kSetupRecordSize]);

// ---- Decoders --------------------------------------------------------------

struct SearchReplyFields {
  std::uint8_t firmMajor;
  std::uint8_t firmMinor;
  char firmType[2];
  std::uint8_t mac[6];
};
SearchReplyFields decodeSearchReply(const std::uint8_t reply[kSearchReplySize]);

struct SerialBlock {
  std::uint8_t serialMode;
  std::uint8_t baudCode;
  std::uint8_t flowControl;
  std::uint16_t dataPort;
};
// block 0 is the first serial block, 1 the second.
SerialBlock decodeSerialBlock(const std::uint8_t record[kSetupRecordSize], int block);

// Whether the identification text (bytes 16 up to the first zero, never
// beyond byte 32) contains "GC".
bool identificationHasGC(const std::uint8_t reply[kIdentReplySize]);

// ---- Exchanges ---------------------------------------------------------------

// CFG_DISCOVER, pause 10 ms, and with withProbe "ZK", pause 10 ms.
void sendDiscovery(net::Socket s, const net::Address& to, bool withProbe);

// Receives one datagram (up to 30 bytes) into the slot: address, ipText, mac,
// firmware version digits and type. 1, or 0 on a receive error (lastError
// untouched). Bytes of a short datagram that did not arrive read as 0.
int readSearchReply(net::Socket s, int deviceIndex);

// Reads the slot's module settings (setup record, identification text for
// "X6", pin record) over an open UDP socket whose receive timeout the caller
// set to waitMs. Each query goes to the slot's address, and only a datagram
// from that address is its reply: others are dropped while the wait goes on,
// bounded by waitMs in all. 1, or 0 with lastError the failing receive's
// error number (10060 when the wait ran out).
int queryModuleSettings(net::Socket s, int deviceIndex, int waitMs);

}  // namespace qvx
