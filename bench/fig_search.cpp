// Figure 2: QuorvexSearch against a raw client that sends the same datagrams
// and makes the same identity connections: the discovery query and probe
// with their two 10 ms pauses, the collection until the quiet time passes,
// the settings queries of every unit, and (with identification) one TCP
// connection per unit, bounded as the library's, with the 1 ms drain wait,
// 0x55 0x55 and its reply.
// What counts is the time beyond the quiet time, per unit.
#include <cstring>
#include <vector>

#include "Quorvex.h"
#include "figures.h"

namespace bench {
namespace {

constexpr int kQuietMs = 200;
constexpr int kConfigPort = 30718;
constexpr int kIdentifyPort = 10003;

struct RawUnit {
  char ip[16];
  char type[2];
};

bool query(os::Handle h, const char* ip, unsigned char code, unsigned char* reply, int size) {
  const unsigned char q[4] = {0, 0, 0, code};
  os::sendTo(h, q, 4, ip, kConfigPort);
  std::memset(reply, 0, static_cast<std::size_t>(size));
  return os::receiveFrom(h, reply, size, nullptr) >= 0;
}

bool hasGC(const unsigned char* ident) {
  for (int i = 16; i < 32 && ident[i] && ident[i + 1]; ++i) {
    if (ident[i] == 'G' && ident[i + 1] == 'C') return true;
  }
  return false;
}

void identify(const char* ip, int port) {
  static const unsigned char kCommand[2] = {0x55, 0x55};
  unsigned char reply[2];
  // Bounded like the library's (under Wine that costs more than a blocking
  // connect; see figure 3).
  const os::Handle t = os::tcpConnectBounded(ip, port, 1000);
  if (t == os::kBad) return;
  os::waitReadable(t, 0, 1000);
  if (os::sendBytes(t, kCommand, 2) == 2) os::receiveExact(t, reply, 2);
  os::closeHandle(t);
}

// The raw search; returns the number of units whose settings were read.
int rawSearch(bool withIdentify, std::vector<RawUnit>& units) {
  units.clear();
  const os::Handle h = os::udpOpen(true, kQuietMs);
  static const unsigned char kDiscover[4] = {0, 0, 0, 0xF6};
  os::sendTo(h, kDiscover, 4, "255.255.255.255", kConfigPort);
  os::sleepMs(10);
  os::sendTo(h, "ZK", 2, "255.255.255.255", kConfigPort);
  os::sleepMs(10);
  while (os::waitReadable(h, kQuietMs / 1000, (kQuietMs % 1000) * 1000) == 1) {
    unsigned char reply[30] = {};
    RawUnit u{};
    if (os::receiveFrom(h, reply, sizeof reply, u.ip) < 0) continue;
    if (units.size() < units.capacity()) {
      std::memcpy(u.type, reply + 8, 2);
      units.push_back(u);
    }
  }
  int found = 0;
  unsigned char setup[124], ident[33], pins[130];
  for (const RawUnit& u : units) {
    if (!query(h, u.ip, 0xF8, setup, sizeof setup)) continue;
    int block = 0;
    if (std::memcmp(u.type, "_Q", 2) != 0) {
      if (std::memcmp(u.type, "X6", 2) == 0) {
        if (!query(h, u.ip, 0xF4, ident, sizeof ident)) continue;
        if (!hasGC(ident)) block = 1;
      }
      if (!query(h, u.ip, 0xE7, pins, sizeof pins)) continue;
    }
    const int port = setup[24 + 48 * block] | (setup[25 + 48 * block] << 8);
    if (withIdentify && port == kIdentifyPort) identify(u.ip, port);
    ++found;
  }
  os::closeHandle(h);
  return found;
}

// The median round trip of one settings query to the first unit: what one
// unit's answer costs the simulator at this number of units.
double queryRoundTrip(const std::vector<RawUnit>& units) {
  if (units.empty()) return 0;
  const os::Handle h = os::udpOpen(false, kQuietMs);
  Samples rtt(50);
  unsigned char setup[124];
  for (int i = 0; i < 50; ++i) {
    const double t0 = nowUs();
    query(h, units[0].ip, 0xF8, setup, sizeof setup);
    rtt.add(nowUs() - t0);
  }
  os::closeHandle(h);
  return rtt.median();
}

}  // namespace

void figureSearch(int unitCount, const char* line) {
  std::vector<RawUnit> units;
  units.reserve(256);
  // A search's time spreads by 10-15 % from run to run at 255 units (the
  // simulator's one thread is the slowest part): a median of several. With
  // the line timed, identification is seconds at 255 units: fewer.
  const int runs = line ? 3 : (reps(9) < 3 ? 3 : reps(9));
  const char* figure = line ? "8" : "2";
  const std::string onLine = line ? format(", line %s", line) : std::string();
  for (int withIdentify = 0; withIdentify <= 1; ++withIdentify) {
    QuorvexSetAutoRequestIdModel(withIdentify, kIdentifyPort);
    QuorvexSearch(kQuietMs);  // warm-up of both sides
    rawSearch(withIdentify != 0, units);
    Samples lib(static_cast<std::size_t>(runs)), raw(static_cast<std::size_t>(runs));
    int libFound = 0, rawFound = 0;
    std::uint64_t allocations = 0;
    auto timeLibrary = [&] {
      const AllocationWindow window;
      const double t0 = nowUs();
      libFound = QuorvexSearch(kQuietMs);
      lib.add(nowUs() - t0 - kQuietMs * 1000.0);
      allocations += window.count();
    };
    auto timeRaw = [&] {
      const double t0 = nowUs();
      rawFound = rawSearch(withIdentify != 0, units);
      raw.add(nowUs() - t0 - kQuietMs * 1000.0);
    };
    // Alternating which goes first cancels any effect of the position.
    for (int r = 0; r < runs; ++r) {
      if (r % 2) {
        timeRaw();
        timeLibrary();
      } else {
        timeLibrary();
        timeRaw();
      }
    }
    const char* mode = withIdentify ? "with identification" : "no identification";
    rowRatio(figure,
             format("QuorvexSearch, %d units, %s%s: beyond quiet time, per unit", unitCount, mode,
                    onLine.c_str()),
             lib.median() / unitCount, raw.median() / unitCount, 1.20, "<= 1.20 x raw client");
    // Without the two fixed 10 ms pauses of the discovery: the part that
    // should grow linearly with the number of units.
    info("fig%s %d units %s%s: found %d (raw %d); beyond quiet time %s (raw %s); less the 20 ms "
         "discovery pauses, per unit %s (raw %s); %d runs",
         figure, unitCount, mode, onLine.c_str(), libFound, rawFound, formatUs(lib.median()).c_str(),
         formatUs(raw.median()).c_str(), formatUs((lib.median() - 20000) / unitCount).c_str(),
         formatUs((raw.median() - 20000) / unitCount).c_str(), runs);
    row("5", format("allocations per call: QuorvexSearch, %d units, %s%s", unitCount, mode,
                    onLine.c_str()),
        format("%.3f", double(allocations) / runs), "0", "-", "0",
        allocations == 0 ? "ok" : "MISS");
    if (withIdentify == 0 && !line) {
      info("fig2 %d units: one settings query (raw) takes %s", unitCount,
           formatUs(queryRoundTrip(units)).c_str());
    }
    if (libFound != unitCount || rawFound != unitCount) {
      row(figure, format("units found, %d units, %s%s", unitCount, mode, onLine.c_str()),
          format("%d (raw %d)", libFound, rawFound), format("%d", unitCount), "-", "all found",
          "MISS");
    }
  }
}

}  // namespace bench
