// One simulated unit: its settings and state, what it recorded, and the
// handle through which tests drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/fault.h"
#include "sim/types.h"

namespace qvx::sim {

namespace detail {
class Engine;
}

enum class IdentityForm { Plain, Marked };

// Which serial block of the setup record the unit uses (its tunnel port and
// line settings). Auto: the second block for type "X6" whose identification
// text lacks "GC", else the first.
enum class SettingsBlock { Auto, First, Second };

struct SerialBlock {
  std::uint8_t mode = 0x4C;  // 8 data bits, no parity, 1 stop bit
  std::uint8_t baud = 2;     // 9600 bit/s
  std::uint8_t flow = 0;
  std::uint16_t port = ports::kData;
};

// Record layouts the unit serves.
inline constexpr std::size_t kSetupRecordSize = 124;
inline constexpr std::size_t kPinRecordSize = 130;
inline constexpr std::size_t kSearchReplySize = 30;
inline constexpr std::size_t kIdentReplySize = 33;

// Filler of record bytes that carry nothing the unit knows: a fixed pattern,
// so that a byte not carried through unchanged by a read-modify-write shows.
std::uint8_t recordFiller(std::size_t index);

struct PulseState {
  bool modeOn = false;                // reply to 0xE4: 0x00 when on, 0x01 when off
  bool continuousOn = false;          // reply to 0xE7: 0x01 when on, 0x00 when off
  std::uint8_t config = 0x01;         // 0xF6/0xE6 configuration byte (channel 0, up, mode 0)
  std::uint8_t detectTime = 0;        // 0xF6/0xE6
  std::uint8_t mode2 = 0;             // 0xF8/0xE8, two bits
  std::uint8_t detectTime2 = 0;       // 0xF8/0xE8
  std::uint8_t channelBits[5] = {};   // 0xFB/0xEB: bit 3 enable, bit 2 edge
  std::uint32_t counts[5] = {};       // 0xE5 per channel, 32 bits
  std::uint16_t count16 = 0;          // 0xF5 0x04
  bool count16Overflow = false;       // 0xF5 0x04 reports bit 4 of r1 (count -1)
  std::uint8_t alertByte = 0;         // 0xF9/0xE9: bits 0-2 channel, bits 3-4 mode
  std::uint32_t alertValue = 0;       // 0xF9/0xE9
};

// Everything a unit is and holds. Tests read a copy with Unit::state() and
// change it with Unit::modify(); the unit's own actions (a setup write, an
// output command) change it as well.
struct UnitState {
  // ---- network module ----
  std::uint8_t ip[4] = {0, 0, 0, 0};   // 0.0.0.0: the Network assigns the next address
  std::uint8_t mac[6] = {0, 0, 0, 0, 0, 0};  // all zero: 02 51 56 and the address's last three octets
  int firmMajor = 6;                   // 0..15, bits 7-4 of search reply byte 5
  int firmMinor = 1;                   // 0..15, bits 7-4 of byte 6
  std::uint8_t versionLowBits[2] = {0x1, 0x3};  // bits 3-0 of bytes 5 and 6 (not version)
  std::string firmType = "X6";         // two characters, search reply bytes 8-9
  std::string identText = "VORTX GC";  // identification reply from byte 16 (at most 17)
  SettingsBlock settingsBlock = SettingsBlock::Auto;
  Bytes setupRecord;                   // 124 bytes, both serial blocks (see defaults)
  Bytes pinRecord;                     // 130 bytes: functions 4-6, flags 7-16, byte 129
  std::uint16_t cpPort = ports::kPinService;
  int consoleAwayMs = 0;               // console refuses connections this long after a write
  std::string consoleGreeting;         // empty: the default texts below
  std::string consoleMenu;
  std::string consoleStored;

  // ---- what the module took ----
  int setupWrites = 0;                 // CFG_SET_SETUP accepted
  int pinWrites = 0;                   // pin-record writes over TCP
  int performanceWrites = 0;
  int performanceByte = -1;            // byte 87 of the last performance message
  int restarts = 0;
  int restartByte = -1;                // byte 4 of the last restart message
  int ipSetups = 0;                    // IP-SETUP messages addressed to this unit
  bool ipAssigned = false;
  std::uint8_t assignedIp[4] = {0, 0, 0, 0};
  int factoryResets = 0;               // console: defaults loaded and stored

  // ---- microcontroller ----
  IdentityForm form = IdentityForm::Plain;
  int model = 0;                       // plain form: model code 0..7 (R0 bits 6-4)
  std::uint8_t markedClass = 0x20;     // marked form: R0 AND 0x70 (0x00..0x70, 0x20..0x50 valid)
  int unitId = 0;                      // 0..15; R0 bits 3-0 carry 15 minus it
  std::uint8_t inputs = 0;             // five lines, bits 0..4 (identity reply)
  std::uint8_t inputBits = 0;          // seven bits of the 0xEC reply
  std::uint8_t outputs = 0;            // five outputs, 0xF0/0xE0
  std::uint8_t pins = 0;               // module pins 1..3 in bits 0..2 (pin service)
  std::uint8_t registers[5] = {0x3A, 0x03, 0x0A, 0x00, 0x00};  // 0x91..0x95, read by 0x90 0..4
  std::uint8_t autoActive = 0;         // 0xF1/0xE1
  std::uint8_t autoTimeIndex = 0;      // 0xF2/0xE2
  std::uint8_t autoMask = 0;           // 0xF3/0xE3
  PulseState pulse;
  int partialCommandMs = 500;          // a command left incomplete this long is dropped
  int loaderClosingDelayMs = 20;       // closing answer this long after the last step

  // ---- the serial line between module and microcontroller ----
  // Off: the microcontroller answers at once. On: each byte of a command and
  // of its answer crosses the line in lineByteMicros(), one after the other
  // in each direction, and the module sends an answer packingDelayMs after
  // its last byte came off the line (modules gather bytes into packets).
  bool lineTiming = false;
  int packingDelayMs = 3;

  UnitState();

  // Serial block 0 (first) or 1 (second) inside setupRecord.
  SerialBlock block(int which) const;
  void setBlock(int which, const SerialBlock& b);
  int activeBlock() const;                 // settingsBlock resolved
  std::uint16_t dataPort() const { return block(activeBlock()).port; }
  void setDataPort(std::uint16_t port);    // in the active block
  int firmwareNumber() const { return firmMajor * 100 + firmMinor * 10; }
  // The line of the serial block in use: its rate (a baud code the module
  // does not know runs at 9600 bit/s), the bits of one character (start bit,
  // 7 or 8 data bits, a parity bit unless none, 1 or 2 stop bits: 10 for
  // 8N1) and the time of n characters in microseconds.
  int lineBaudRate() const;
  int lineBitsPerByte() const;
  std::uint64_t lineMicros(std::size_t n) const;
  bool longPinDialect() const { return firmwareNumber() >= 150; }
  // Pin functions and their flag bytes, the way the module keeps them.
  void setPinFunctions(int pin1, int pin2, int pin3);
  int pinFunction(int pin) const { return pinRecord[3 + pin]; }  // pin 1..3
  std::uint8_t cpFlagByte() const { return pinRecord[129]; }
  // The two identity bytes for the current form, model, identifier and inputs.
  void identity(std::uint8_t* r0, std::uint8_t* r1) const;
  std::string identityText() const;
};

struct Datagram {
  Bytes data;
  Endpoint from;
  bool broadcast = false;
};

// One accepted TCP connection and the bytes it brought, in order.
struct TcpSession {
  Endpoint peer;
  Bytes received;
  bool open = true;
};

// One firmware loader dialogue on the data port, from "@VOR" on.
struct LoaderSession {
  Bytes received;    // every byte of the dialogue, greeting included
  int count = -1;    // from the size command; -1 before it
  Bytes image;       // the data steps' bytes in order (2 * count when complete)
  int acks = 0;
  bool completed = false;  // "C" received and answered
};

// A handle to a unit of a Network; cheap to copy. Every member is safe to call
// from any thread while the network runs.
class Unit {
 public:
  Unit() = default;
  bool valid() const { return engine_ != nullptr; }
  int index() const { return index_; }
  std::string ipText() const;
  Endpoint endpoint(Service s) const;  // address and current port of a service

  UnitState state() const;
  // Changes the unit under the network's lock; ports that changed are bound
  // again before it returns.
  void modify(const std::function<void(UnitState&)>& change);

  void setPlainModel(int model);                 // plain identity form
  void setMarkedClass(std::uint8_t cls);         // marked identity form
  void setUnitId(int id);
  void setInputs(std::uint8_t lines, std::uint8_t inputBits = 0);
  void setPins(std::uint8_t pins);
  void setFirmware(int major, int minor, const std::string& type);
  void setIdentText(const std::string& text);
  void setDataPort(std::uint16_t port);
  void setConsoleAwayMs(int ms);
  std::uint8_t outputs() const;
  std::uint8_t pins() const;

  // ---- faults ----
  void inject(Service s, const Fault& f);
  void clearFaults();
  int faultCount() const;                        // rules not used up yet
  void setOnline(bool online);                   // offline: every socket closed
  void closeService(Service s);                  // refused until openService
  void openService(Service s);
  void refuseFor(Service s, int ms);             // refused for a while
  void sendUnsolicited(Service s, const Bytes& b);  // to each open connection
  void closeConnections(Service s);

  // ---- records ----
  std::vector<Datagram> datagrams() const;       // UDP 30718, in order
  std::vector<TcpSession> sessions(Service s) const;
  Bytes received(Service s) const;               // all bytes of the service in order
  int connections(Service s) const;              // accepted so far
  int openConnections(Service s) const;
  std::vector<LoaderSession> loaderSessions() const;
  void clearRecords();
  bool waitForDatagrams(std::size_t n, int timeoutMs) const;
  bool waitForBytes(Service s, std::size_t n, int timeoutMs) const;
  bool waitForConnections(Service s, int n, int timeoutMs) const;

 private:
  friend class Network;
  Unit(detail::Engine* e, int i) : engine_(e), index_(i) {}
  detail::Engine* engine_ = nullptr;
  int index_ = -1;
};

}  // namespace qvx::sim
