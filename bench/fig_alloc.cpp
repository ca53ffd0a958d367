// Figure 5: heap allocations per export call in steady state. Each family is
// called a few times first (first-use work of the C runtime, such as loading
// the time zone, is not per call), then counted over many calls.
#include "Quorvex.h"
#include "alloc_count.h"
#include "figures.h"

namespace bench {
namespace {

// One round of a family: calls its exports once each on the connected slot,
// returns how many calls it made and adds the successes.
using FamilyRound = int (*)(const SingleUnit& u, int* successes);

// Adds up the return values, so the success total is right only for exports that return 1 on
// success and 0 on failure. The returned number must match the calls made, because the average is
// divided by it.
int digitalIo(const SingleUnit& u, int* ok) {
  int v = 0;
  const int d = u.device;
  *ok += QuorvexInPio(d, 0, &v) + QuorvexInPioAll(d, &v) + QuorvexGetOut(d, 1, &v) +
         QuorvexGetOutAll(d, &v) + QuorvexOutPio(d, 1, v & 1) + QuorvexOutPioAll(d, 0x05);
  return 6;
}

// The two calls are separate statements because the receive picks up the reply to the send. The
// send must take both bytes to count as a success, while any received byte is enough.
int passThrough(const SingleUnit& u, int* ok) {
  static const unsigned char kCommand[2] = {0x55, 0x55};
  unsigned char reply[4];
  *ok += QuorvexSendSerialData(u.device, kCommand, 2) == 2;
  *ok += QuorvexReceiveSerialData(u.device, reply, 2) > 0;
  return 2;
}

int identification(const SingleUnit& u, int* ok) {
  int id = 0, model = 0;
  *ok += QuorvexRequestIdModel(u.device, &id, &model);
  return 1;
}

// Close, identification over a connection of its own, connect again.
int connection(const SingleUnit& u, int* ok) {
  // The three steps must run in this order. The reconnect has to land in the same slot, because
  // the unit is const here and later rounds go on using u.device.
  int id = 0, model = 0;
  *ok += QuorvexClose(u.device);
  *ok += QuorvexRequestIdModel(u.device, &id, &model);
  *ok += QuorvexConnect(u.device) == u.device;
  return 3;
}

int deviceInfo(const SingleUnit& u, int* ok) {
  // 16 bytes hold the longest dotted IPv4 address and its terminator.
  char ip[16];
  unsigned char mac[6];
  char type[4];
  char* typeText = nullptr;
  int v = 0;
  const int d = u.device;
  *ok += QuorvexGetIpAddress(d, ip) + QuorvexGetMacAddress(d, mac) + QuorvexGetFirmVersion(d, &v) +
         QuorvexGetFirmType(d, &typeText) + QuorvexGetFirmType2(d, type) + QuorvexGetId(d, &v) +
         QuorvexGetModel(d, &v) + QuorvexSetTimeOut(d, 1000);
  return 8;
}

// Needs no unit. An error still stored for the process or the thread lowers the success count but
// not the number of calls.
int lastErrorFamily(const SingleUnit&, int* ok) {
  char text[256];
  *ok += (QuorvexGetLastError() == 0) + QuorvexGetLastErrorMessage(text) +
         (QuorvexGetThreadLastError() == 0) + QuorvexGetThreadLastErrorMessage(text);
  return 4;
}

int unitParameters(const SingleUnit& u, int* ok) {
  int v = 0;
  // These exports are called on the newer unit, not on the one that most families use.
  const int d = u.newer;
  *ok += QuorvexGetDisconnectionTime(d, &v) + QuorvexSetDisconnectionTime(d, v) +
         QuorvexGetNoticeTime(d, &v) + QuorvexGetDiDetectTime(d, &v) +
         QuorvexGetDiMailLogic(d, &v) + QuorvexGetDiMailEnable(d, &v);
  return 6;
}

int autoSwitching(const SingleUnit& u, int* ok) {
  int v = 0;
  const int d = u.newer;
  *ok += QuorvexGetAutoSwitchingActive(d, &v) + QuorvexGetAutoSwitchingTime(d, &v) +
         QuorvexGetAutoSwitchingPio(d, &v) + QuorvexSetAutoSwitchingPio(d, v);
  return 4;
}

// Nine calls but eight different exports, since QuorvexPulseModeGetState is called on both units.
int pulseCounting(const SingleUnit& u, int* ok) {
  int a = 0, b = 0, c = 0, e = 0;
  unsigned int value = 0;
  const int d = u.newer;
  // The older set on the first unit, the newer set on the "_Q" unit.
  *ok += QuorvexPulseModeGetState(u.device, &a) + QuorvexPulseModeGetCount(u.device, &a) +
         QuorvexPulseModeGetConfig(u.device, &a, &b, &c, &e) + QuorvexPulseModeGetState(d, &a) +
         QuorvexPulseModeGetCount2(d, 0, &a) + QuorvexPulseModeGetConfigChannel(d, 0, &a, &b) +
         QuorvexPulseModeGetConfig2(d, &a, &b) + QuorvexPulseModeGetAlart(d, &a, &b, &value) +
         QuorvexPulseModeContinuesGetState(d, &a);
  return 9;
}

int moduleSettings(const SingleUnit& u, int* ok) {
  int a = 0, b = 0, c = 0, e = 0, f = 0, g = 0;
  const int d = u.device;
  *ok += QuorvexGetSerialParameter(d, &a, &b, &c, &e, &f, &g) +
         QuorvexGetCPMode(d, &a, &b, &c, &e) + QuorvexInCP(d, &a, &b, &c) +
         QuorvexOutCP(d, a, b, c);
  return 4;
}

unsigned char gImage[64];

int firmware(const SingleUnit& u, int* ok) {
  *ok += QuorvexPicFirmwareUpdate(u.device, 0, gImage, 8);
  return 1;
}

int firmwareHex(const SingleUnit& u, int* ok) {
  // One data record of 16 bytes, then the end record. The bytes 0 to 15 add up to 120 and the
  // length adds 16, so the checksum is 256 - 136 = 120, or 78 in hex.
  static const char kHex[] =
      ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
      ":00000001FF\r\n";
  *ok += QuorvexPicFirmwareUpdateIntelHex(u.device, kHex);
  return 1;
}

// The values read are thrown away, so one variable can serve all the outputs. What matters is that
// the calls run with logging switched on.
int loggedCalls(const SingleUnit& u, int* ok) {
  int v = 0;
  *ok += QuorvexInPio(u.device, 0, &v) + QuorvexGetId(u.device, &v) +
         QuorvexRequestIdModel(u.device, &v, &v);
  return 3;
}

// rounds is the measured number of rounds before reps() adjusts it, and logMask is the log level
// set while the family runs.
struct Family {
  const char* name;
  FamilyRound round;
  int rounds;
  int logMask;
};

const Family kFamilies[] = {
    {"digital I/O (6 exports)", digitalIo, 60, 0},
    {"serial pass-through (send + receive)", passThrough, 200, 0},
    {"QuorvexRequestIdModel (connected)", identification, 200, 0},
    {"close / identify on own connection / connect", connection, 60, 0},
    {"device information (8 exports)", deviceInfo, 500, 0},
    {"last error and its message, process and thread", lastErrorFamily, 500, 0},
    {"unit parameters (6 exports)", unitParameters, 60, 0},
    {"automatic switching (4 exports)", autoSwitching, 60, 0},
    {"pulse counting (8 exports, both sets)", pulseCounting, 60, 0},
    {"module settings and pins (4 exports)", moduleSettings, 40, 0},
    {"firmware update, 8 steps", firmware, 20, 0},
    {"firmware update, Intel HEX (2 blocks)", firmwareHex, 5, 0},
    {"exchange + info + identify, log mask 15", loggedCalls, 100, 15},
};

// Allocations of `calls` masquerade connects to host (no unit answers there;
// each waits 50 ms).
std::uint64_t masqueradeAllocations(const char* host, int calls) {
  // One call outside the window takes the first-use allocations. With the five calls that
  // counterCheck() measures, each host costs about 6 x 50 = 300 ms.
  QuorvexConnectOverIPMasquerade(host, 50, 0, 30704, 30718);
  const AllocationWindow window;
  for (int i = 0; i < calls; ++i) QuorvexConnectOverIPMasquerade(host, 50, 0, 30704, 30718);
  return window.count();
}

// The counter must see what the C library allocates on the library's
// behalf: a host-name lookup (getaddrinfo / gethostbyname) does.
void counterCheck() {
  const int calls = 5;
  const std::uint64_t dotted = masqueradeAllocations("127.0.0.1", calls);
  row("5", "allocations per call: masquerade connect to a dotted address (no answer)",
      format("%.3f", double(dotted) / calls), "0", "-", "0", dotted == 0 ? "ok" : "MISS");
  // This row has no verdict, because the allocations belong to the resolver. A figure above 0
  // shows that the zeros elsewhere do not come from a blind counter.
  const std::uint64_t named = masqueradeAllocations("localhost", calls);
  row("5", "  the same by host name: the resolver's own allocations (counter check)",
      format("%.3f", double(named) / calls), "-", "-", "(> 0 on Linux: counter sees libc)",
      "-");
}

}  // namespace

// Remembers the running total instead of resetting it, so windows may overlap and one window can
// be read more than once.
AllocationWindow::AllocationWindow() : start_(alloc::count()) {}
std::uint64_t AllocationWindow::count() const { return alloc::count() - start_; }

// Checks the counter first, then warms up and measures each family in turn. The unit must already
// be connected, and the log level is left at 0.
void figureAllocations(SingleUnit& u) {
  counterCheck();
  for (const Family& f : kFamilies) {
    QuorvexSetLogLevel(f.logMask);
    int ok = 0;
    for (int i = 0; i < 3; ++i) f.round(u, &ok);
    // Drops the successes of the warm-up, so that ok and calls cover the same rounds.
    ok = 0;
    int calls = 0;
    const int rounds = reps(f.rounds);
    const AllocationWindow window;
    for (int i = 0; i < rounds; ++i) calls += f.round(u, &ok);
    // Read before the report is built, because on Linux the counter also sees what the benchmark's
    // own formatting allocates.
    const std::uint64_t n = window.count();
    // Switched off again so that the mask of one family does not reach the code that follows.
    QuorvexSetLogLevel(0);
    // The verdict tests the raw count, not the printed average. If 500 rounds of 8 exports made a
    // single allocation, 1 / 4000 would print as 0.000 and still be a MISS.
    row("5", format("allocations per call: %s", f.name), format("%.3f", double(n) / calls), "0",
        "-", "0", n == 0 ? "ok" : "MISS");
    info("fig5 %s: %d calls, %d succeeded, %d allocations", f.name, calls, ok, static_cast<int>(n));
  }
}

}  // namespace bench
