// Fuzz target for the discovery reply: any datagram, as decodeSearchReply
// sees its first 30 bytes and as readSearchReply receives it from a real
// loopback UDP socket into a slot. Checked against the reply's layout: the
// version digits are the high nibbles of bytes 5 and 6, the type bytes 8-9,
// the MAC bytes 24-29, missing bytes read as 0; the sender's address and its
// dotted text are stored; a datagram longer than 30 bytes is a receive error
// that leaves the slot untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/state.h"
#include "platform/net.h"
#include "transport/config_protocol.h"

namespace {

using namespace qvx;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Pair {
  net::Socket library = net::kInvalidSocket;  // where readSearchReply receives
  net::Socket unit = net::kInvalidSocket;     // the replying "unit"
  net::Address libraryAt{};
  net::Address unitAt{};
};

// Two UDP sockets on 127.0.0.1, made once, with the socket layer started for
// the whole run.
const Pair& pair() {
  static const Pair p = [] {
    check(net::startup());
    Pair q;
    q.library = net::openUdp();
    q.unit = net::openUdp();
    check(net::bindTo(q.library, net::makeAddress(127, 0, 0, 1, 0)) == 0);
    check(net::bindTo(q.unit, net::makeAddress(127, 0, 0, 1, 0)) == 0);
    net::localAddress(q.library, &q.libraryAt);
    net::localAddress(q.unit, &q.unitAt);
    // A lost datagram must not hang the run.
    net::setReceiveTimeout(q.library, 2000);
    return q;
  }();
  return p;
}

std::uint8_t at(const std::uint8_t* data, std::size_t size, std::size_t i) {
  return i < size ? data[i] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The decoder alone, on a heap buffer of exactly the reply's size.
  std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[kSearchReplySize]());
  std::memcpy(reply.get(), data, size < kSearchReplySize ? size : kSearchReplySize);
  const SearchReplyFields f = decodeSearchReply(reply.get());
  check(f.firmMajor == at(data, size, 5) >> 4 && f.firmMinor == at(data, size, 6) >> 4);
  check(f.firmType[0] == static_cast<char>(at(data, size, 8)) &&
        f.firmType[1] == static_cast<char>(at(data, size, 9)));
  for (int i = 0; i < 6; ++i) check(f.mac[i] == at(data, size, 24 + i));

  // The same bytes as a datagram on the wire (UDP carries at most 65507).
  if (size > 65507) return 0;
  const Pair& p = pair();
  const int slotIndex = size % 2 ? 255 : 0;
  DeviceRecord& r = gTable[slotIndex];
  std::memset(static_cast<void*>(&r), 0xA5, sizeof r);
  DeviceRecord before;
  std::memcpy(static_cast<void*>(&before), static_cast<const void*>(&r), sizeof r);
  check(net::sendTo(p.unit, data, static_cast<int>(size), p.libraryAt) == static_cast<int>(size));
  const int ok = readSearchReply(p.library, slotIndex);
  if (size > kSearchReplySize) {
    check(ok == 0);
    check(net::lastError() == net::kErrMsgSize);
    check(std::memcmp(static_cast<const void*>(&before), static_cast<const void*>(&r), sizeof r) ==
          0);
    return 0;
  }
  check(ok == 1);
  check(std::memcmp(&r.address, &p.unitAt, sizeof r.address) == 0);
  check(std::memcmp(r.ipText, "127.0.0.1", 10) == 0);
  check(r.firmMajor == f.firmMajor && r.firmMinor == f.firmMinor);
  check(r.firmType[0] == f.firmType[0] && r.firmType[1] == f.firmType[1]);
  check(std::memcmp(r.mac, f.mac, 6) == 0);
  // Nothing else of the slot changes.
  check(r.dataPort == before.dataPort && r.model == before.model &&
        std::memcmp(r.pinRecord, before.pinRecord, sizeof r.pinRecord) == 0);
  return 0;
}
