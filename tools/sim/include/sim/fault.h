// Fault injection: rules that change how a unit answers.
//
// A rule belongs to one service of one unit and applies to one trigger: the
// command that caused the reply (see `trigger`). Each time a reply (or, for
// kConnect, a new connection) matches, every matching rule changes the reply
// plan, in the order the rules were added, and uses up one of its times.
// Rules compose: delay(200) plus corrupt(1) gives a late, wrong reply.
//
//   unit.inject(Service::Data, Fault::corrupt(1).on(0xF0));           // once
//   unit.inject(Service::Config, Fault::silence().on(0xF8).always().afterWrite());
//   unit.inject(Service::Console, Fault::silence().on(trigger::kConnect));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/types.h"

namespace qvx::sim {

namespace trigger {
inline constexpr int kAny = -1;
// Values 0..255 are command bytes: the first byte of a unit command on the
// data port (0x55, 0xF0, 0xE4, ...), byte 3 of a configuration message
// (0xF6, 0xF8, 0xF4, 0xE7, 0xFD, 0xC3, 0xFC, 0xC7, and 0x58 for the restart
// message), the pin-service command (0x03, 0x02, 0x13, 0x1B), the console's
// input ('\r' for Enter in front of the menu, '7', '9', ...).
inline constexpr int kConnect = 0x100;        // a TCP connection was accepted
inline constexpr int kLoaderHello = 0x101;    // answer to the "@VOR" greeting
inline constexpr int kLoaderAck = 0x102;      // acknowledgement of a data step
inline constexpr int kLoaderClosing = 0x103;  // closing answer after the last step
inline constexpr int kLoaderDone = 0x104;     // answer to "C"
}  // namespace trigger

struct Fault {
  enum class Kind {
    Silence,        // no reply at all
    Truncate,       // only the first `size` bytes, then nothing
    CloseMidReply,  // the first `size` bytes, then the connection is closed (TCP)
    CloseOnAccept,  // (kConnect) the connection is closed right after accept
    Corrupt,        // reply byte `size` XOR `mask` (a wrong echo)
    Split,          // reply sent in pieces of `size` bytes, `delayMs` apart
    Prefix,         // `bytes` sent first: unsolicited bytes (UDP: a datagram of its own)
    Delay,          // reply sent `delayMs` late
    Replace,        // reply replaced by `bytes` (also for oversized datagrams)
    Repeat,         // reply sent `size` times, `delayMs` apart (UDP: duplicate answers)
    Ignore,         // the unit does not act on the command (state unchanged); reply as usual
  };

  Kind kind = Kind::Silence;
  int trigger = trigger::kAny;
  int uses = 1;               // how many matches it applies to; -1 for ever
  bool armedByWrite = false;  // dormant until the unit takes a settings write
  std::size_t size = 0;
  int delayMs = 0;
  std::uint8_t mask = 0x01;
  Bytes bytes;

  static Fault silence();
  static Fault truncate(std::size_t keep);
  static Fault closeMidReply(std::size_t keep);
  static Fault closeOnAccept();
  static Fault corrupt(std::size_t index, std::uint8_t mask = 0x01);
  static Fault split(std::size_t pieceBytes, int gapMs);
  static Fault prefix(Bytes junk);
  static Fault delay(int ms);
  static Fault replace(Bytes reply);
  static Fault repeat(int count, int gapMs = 0);
  static Fault ignore();

  Fault& on(int trig) { trigger = trig; return *this; }
  Fault& times(int n) { uses = n; return *this; }
  Fault& always() { uses = -1; return *this; }
  // A settings write is CFG_SET_SETUP, CFG_SET_PERFORMANCE, the pin-record
  // write, the restart message or "Save and quit" on the console.
  Fault& afterWrite() { armedByWrite = true; return *this; }

  std::string describe() const;
};

// Parses the program's fault notation, e.g. "data:0xF0:corrupt:1",
// "config:0xF8:silence:always:afterwrite", "console:connect:silence",
// "data:any:delay:300:times=3". False with a reason in *error.
bool parseFault(const std::string& text, Service* service, Fault* fault, std::string* error);

}  // namespace qvx::sim
