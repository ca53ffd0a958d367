// The network module's configuration protocol: UDP 30718, and the
// pin-record write over TCP 30718.
#include <cstring>

#include "engine.h"

namespace qvx::sim::detail {

namespace {

// Answers a unit's binary configuration messages, whose four-byte header ends in the command code.
// The datagram handler checks a whole message and returns answers for its caller to deliver, while
// the TCP handler cuts commands out of the connection's input and delivers them itself. Both take
// query replies from the same builders. A write changes the unit's state at once, before fault
// rules are applied at delivery, so undoing it needs a copy of the state taken beforehand.
constexpr std::uint8_t kDiscover = 0xF6;
constexpr std::uint8_t kGetSetup = 0xF8;
constexpr std::uint8_t kGetIdent = 0xF4;
constexpr std::uint8_t kGetPins = 0xE7;
constexpr std::uint8_t kSetSetup = 0xFD;
constexpr std::uint8_t kSetPins = 0xC7;
constexpr std::uint8_t kSetPerformance = 0xC3;
constexpr std::uint8_t kIpSetup = 0xFC;
constexpr std::uint8_t kRestart = 0x58;

Bytes header(std::uint8_t code, std::size_t size) {
  Bytes b(size, 0);
  b[3] = code;
  return b;
}

// The answer code is the command plus one, so 0xFD is acknowledged as 00 00 00 FE.
Bytes ack(std::uint8_t command) { return header(static_cast<std::uint8_t>(command + 1), 4); }

Bytes searchReply(const UnitState& s) {
  Bytes b = header(kDiscover + 1, kSearchReplySize);
  b[5] = static_cast<std::uint8_t>(((s.firmMajor & 0x0F) << 4) | (s.versionLowBits[0] & 0x0F));
  b[6] = static_cast<std::uint8_t>(((s.firmMinor & 0x0F) << 4) | (s.versionLowBits[1] & 0x0F));
  b[8] = s.firmType.size() > 0 ? static_cast<std::uint8_t>(s.firmType[0]) : 0;
  b[9] = s.firmType.size() > 1 ? static_cast<std::uint8_t>(s.firmType[1]) : 0;
  std::memcpy(&b[10], s.ip, 4);
  std::memcpy(&b[24], s.mac, 6);
  return b;
}

Bytes setupReply(const UnitState& s) {
  // Needs a record of at least four bytes, which addUnit ensures by resizing it; the reply header
  // goes over this copy, not the stored record.
  Bytes b = s.setupRecord;
  b[0] = b[1] = b[2] = 0;
  b[3] = kGetSetup + 1;
  return b;
}

Bytes identReply(const UnitState& s) {
  Bytes b = header(kGetIdent + 1, kIdentReplySize);
  for (std::size_t i = 0; i < s.identText.size() && 16 + i < kIdentReplySize; ++i) {
    b[16 + i] = static_cast<std::uint8_t>(s.identText[i]);
  }
  return b;
}

Bytes pinsReply(const UnitState& s) {
  Bytes b = s.pinRecord;
  b[0] = b[1] = b[2] = 0;
  b[3] = kGetPins + 1;
  return b;
}

// Byte 2 is left to the caller, because the restart message carries 3 there.
bool zeroHeader(const Bytes& m) { return m.size() >= 4 && m[0] == 0 && m[1] == 0; }

// A query answered the same over UDP and TCP; empty when msg is none.
Bytes query(const UnitState& s, std::uint8_t code) {
  switch (code) {
    case kDiscover: return searchReply(s);
    case kGetSetup: return setupReply(s);
    case kGetIdent: return identReply(s);
    case kGetPins: return pinsReply(s);
    default: return {};
  }
}

}  // namespace

std::vector<Answer> Engine::onConfigMessage(UnitData& u, const Bytes& m, bool broadcast) {
  (void)broadcast;
  std::vector<Answer> out;
  UnitState& s = u.st;
  if (m.size() == 2 && m[0] == 'Z' && m[1] == 'K') return out;  // discovery probe
  if (!zeroHeader(m)) return out;
  const std::uint8_t code = m[3];
  // The restart message: 00 00 03 58 and a type character.
  if (m.size() == 5 && m[2] == 0x03 && code == kRestart) {
    s.restarts++;
    s.restartByte = m[4];
    // Nothing is sent back, but the entry lets an Ignore rule match the command and marks it as a
    // write.
    out.push_back(Answer{kRestart, {}, 0, true, false});
    return out;
  }
  if (m[2] != 0) return out;
  switch (code) {
    case kDiscover:
    case kGetSetup:
    case kGetIdent:
    case kGetPins:
      if (m.size() == 4) out.push_back(Answer{code, query(s, code), 0, false, false});
      break;
    case kSetSetup:
      if (m.size() == kSetupRecordSize) {
        std::memcpy(&s.setupRecord[4], &m[4], kSetupRecordSize - 4);
        s.setupWrites++;
        out.push_back(Answer{code, ack(code), 0, true, false});
      }
      break;
    case kSetPerformance:
      if (m.size() == 88) {
        s.performanceByte = m[87];
        s.performanceWrites++;
        out.push_back(Answer{code, ack(code), 0, true, false});
      }
      break;
    case kIpSetup:
      // The header is followed by the text at 4 to 11, the last two MAC bytes at 14 and 15 and the
      // address at 16 to 19. Testing the size first keeps these reads in range.
      if (m.size() == 20 && std::memcmp(&m[4], "IP-SETUP", 8) == 0 && m[14] == s.mac[4] &&
          m[15] == s.mac[5]) {
        s.ipSetups++;
        s.ipAssigned = true;
        std::memcpy(s.assignedIp, &m[16], 4);
        out.push_back(Answer{code, {}, 0, false, false});
      }
      break;
    default: break;
  }
  return out;
}

// TCP 30718: the pin-record write, and the queries as over UDP.
void Engine::onConfigStream(int unit, Conn& c) {
  UnitData& u = *units[unit];
  while (c.in.size() >= 4) {
    // Drops one byte at a time until a header can start: 05 00 00 00 F6 becomes 00 00 00 F6, a
    // discovery query.
    if (c.in[0] != 0 || c.in[1] != 0 || c.in[2] != 0) {
      c.in.erase(c.in.begin());
      continue;
    }
    const std::uint8_t code = c.in[3];
    if (code == kSetPins) {
      if (c.in.size() < kPinRecordSize) {
        // Set once, so the time limit runs from the first incomplete read and not from the latest.
        if (!c.partialSince) c.partialSince = nowMicros();
        return;
      }
      UnitState before = u.st;
      std::memcpy(&u.st.pinRecord[4], &c.in[4], kPinRecordSize - 4);
      u.st.pinWrites++;
      c.in.erase(c.in.begin(), c.in.begin() + kPinRecordSize);
      c.partialSince = 0;
      deliverTcp(unit, c, {Answer{code, ack(code), 0, true, false}}, &before);
      continue;
    }
    Bytes reply = query(u.st, code);
    // An unknown code is consumed too, without an answer, so that the loop moves on.
    c.in.erase(c.in.begin(), c.in.begin() + 4);
    c.partialSince = 0;
    if (!reply.empty()) deliverTcp(unit, c, {Answer{code, reply, 0, false, false}}, nullptr);
  }
  if (!c.in.empty() && !c.partialSince) c.partialSince = nowMicros();
}

}  // namespace qvx::sim::detail
