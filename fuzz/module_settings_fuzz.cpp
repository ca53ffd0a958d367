// Fuzz target for the module-settings exchange (queryModuleSettings): the
// setup record, the identification reply and the pin record, as datagrams
// of any length waiting on the socket, for a unit of type "_Q", "X6" or any
// other. Checked against the documented decoding: which records are read
// for the type, which serial block an "X6" uses (the second one unless the
// identification text, bytes 16 up to the first zero and never beyond byte
// 32, holds "GC"), what is stored from each record, what a "_Q" unit keeps,
// and that a datagram longer than its record, or one that is missing, fails
// the exchange. The decoders are also fed on their own with heap buffers of
// exactly the record sizes.
//
// Input: byte 0 picks the type (0 "_Q", 1 "X6", 2 "X5", else bytes 1-2), then
// datagrams, each a length byte followed by that many bytes (as many as the
// input still holds).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/net.h"
#include "transport/config_protocol.h"

namespace {

using namespace qvx;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

// Zero-padded byte i of a datagram, as a record buffer that was cleared
// before the receive holds it.
std::uint8_t byteOf(const Bytes& d, std::size_t i) { return i < d.size() ? d[i] : 0; }

bool identHasGC(const Bytes& ident) {
  std::string text;
  for (std::size_t i = 16; i <= 32 && byteOf(ident, i) != 0; ++i) {
    text += static_cast<char>(byteOf(ident, i));
  }
  return text.find("GC") != std::string::npos;
}

// The decoders alone, each on a heap buffer of exactly its record's size.
void decodersAlone(const Bytes& setup, const Bytes& ident) {
  std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[kSetupRecordSize]());
  if (!setup.empty()) {
    std::memcpy(record.get(), setup.data(),
                setup.size() < kSetupRecordSize ? setup.size() : kSetupRecordSize);
  }
  for (int block = 0; block < 2; ++block) {
    const SerialBlock b = decodeSerialBlock(record.get(), block);
    const std::size_t base = 48 * static_cast<std::size_t>(block);
    check(b.serialMode == byteOf(setup, base + 20) && b.baudCode == byteOf(setup, base + 21) &&
          b.flowControl == byteOf(setup, base + 22));
    check(b.dataPort == (byteOf(setup, base + 24) | byteOf(setup, base + 25) << 8));
  }
  std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[kIdentReplySize]());
  if (!ident.empty()) {
    std::memcpy(reply.get(), ident.data(),
                ident.size() < kIdentReplySize ? ident.size() : kIdentReplySize);
  }
  check(identificationHasGC(reply.get()) == identHasGC(ident));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t at = 1;
  char type[2] = {'X', '5'};
  switch (data[0]) {
    case 0: type[0] = '_'; type[1] = 'Q'; break;
    case 1: type[0] = 'X'; type[1] = '6'; break;
    case 2: break;
    default:
      if (size < 3) return 0;
      type[0] = static_cast<char>(data[1]);
      type[1] = static_cast<char>(data[2]);
      at = 3;
  }
  std::vector<Bytes> datagrams;
  while (at < size && datagrams.size() < 4) {
    const std::size_t n = data[at++];
    const std::size_t take = n < size - at ? n : size - at;
    datagrams.emplace_back(data + at, data + at + take);
    at += take;
  }
  const Bytes none;
  decodersAlone(datagrams.size() > 0 ? datagrams[0] : none,
                datagrams.size() > 1 ? datagrams[1] : none);

  // The replies wait on a loopback UDP socket, sent from the address the
  // slot queries (a reply counts only from there): delivery is immediate,
  // and a missing reply fails at once on the non-blocking socket. The
  // queries land on the sender's socket and are not read.
  static const bool started = net::startup();  // for the whole run
  check(started);
  const net::Socket library = net::openUdp();
  const net::Socket unit = net::openUdp();
  check(library != net::kInvalidSocket && unit != net::kInvalidSocket);
  check(net::bindTo(library, net::makeAddress(127, 0, 0, 1, 0)) == 0);
  check(net::bindTo(unit, net::makeAddress(127, 0, 0, 1, 0)) == 0);
  net::Address libraryAt{}, unitAt{};
  net::localAddress(library, &libraryAt);
  net::localAddress(unit, &unitAt);
  net::setBlocking(library, false);
  for (const Bytes& d : datagrams) {
    check(net::sendTo(unit, d.data(), static_cast<int>(d.size()), libraryAt) ==
          static_cast<int>(d.size()));
  }
  const int fds[2] = {static_cast<int>(library), static_cast<int>(unit)};

  DeviceRecord& r = gTable[7];
  std::memset(static_cast<void*>(&r), 0xA5, sizeof r);
  r.firmType[0] = type[0];
  r.firmType[1] = type[1];
  r.generation = 0;
  r.address = unitAt;
  DeviceRecord before;
  std::memcpy(static_cast<void*>(&before), static_cast<const void*>(&r), sizeof r);
  gState.lastError = 0;
  const int ok = queryModuleSettings(library, 7, 1000);

  const bool isQ = type[0] == '_' && type[1] == 'Q';
  const bool isX6 = type[0] == 'X' && type[1] == '6';
  // The records the exchange asks for, in order.
  std::vector<int> sizes = {kSetupRecordSize};
  if (!isQ && isX6) sizes.push_back(kIdentReplySize);
  if (!isQ) sizes.push_back(kPinConfigRecordSize);
  std::size_t read = 0;
  bool expectOk = true;
  for (int limit : sizes) {
    if (read >= datagrams.size()) {
      expectOk = false;  // missing: would block
      break;
    }
    if (datagrams[read++].size() > static_cast<std::size_t>(limit)) {
      expectOk = false;  // too long: consumed, and a receive error
      break;
    }
  }
  check(ok == (expectOk ? 1 : 0));
  // Exactly the datagrams the exchange read are gone.
  std::size_t left = 0;
  std::uint8_t scratch[512];
  while (recv(fds[0], scratch, sizeof scratch, MSG_DONTWAIT) >= 0) ++left;
  check(left == datagrams.size() - read);
  close(fds[0]);
  close(fds[1]);

  if (!ok) {
    check(gState.lastError == net::kErrMsgSize || gState.lastError == net::kErrWouldBlock);
    return 0;
  }
  check(gState.lastError == 0);
  const Bytes& setup = datagrams[0];
  if (isQ) {
    check(r.generation == kGenerationQ);
    check(r.dataPort == (byteOf(setup, 24) | byteOf(setup, 25) << 8));
    // Nothing else is read for such a unit.
    check(r.serialMode == before.serialMode && r.baudCode == before.baudCode &&
          r.flowControl == before.flowControl && r.cpMode1 == before.cpMode1 &&
          r.cpFlag == before.cpFlag &&
          std::memcmp(r.pinRecord, before.pinRecord, sizeof r.pinRecord) == 0);
    return 0;
  }
  check(r.generation == 0);
  const std::size_t base = isX6 && !identHasGC(datagrams[1]) ? 48 : 0;
  check(r.serialMode == byteOf(setup, base + 20) && r.baudCode == byteOf(setup, base + 21) &&
        r.flowControl == byteOf(setup, base + 22));
  check(r.dataPort == (byteOf(setup, base + 24) | byteOf(setup, base + 25) << 8));
  const Bytes& pins = datagrams[isX6 ? 2 : 1];
  for (std::size_t i = 0; i < kPinConfigRecordSize; ++i) check(r.pinRecord[i] == byteOf(pins, i));
  check(r.cpMode1 == byteOf(pins, 4) && r.cpMode2 == byteOf(pins, 5) &&
        r.cpMode3 == byteOf(pins, 6));
  check(r.cpFlag == (byteOf(pins, 129) != 0 ? 1 : 0));
  // The exchange never touches what search and connect own.
  check(r.model == before.model && r.unitId == before.unitId && r.timeoutMs == before.timeoutMs &&
        std::memcmp(r.mac, before.mac, 6) == 0);
  return 0;
}
