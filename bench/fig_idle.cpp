// Figure 6: CPU time while a call waits for a unit that stays silent. A
// blocking wait costs next to nothing; a spinning one would show as CPU time
// close to the wall time.
#include <string>

#include "Quorvex.h"
#include "figures.h"

namespace bench {
namespace {

// The step in which the CPU counter moves (10 ms under Wine); a reading can
// be short by up to one step, so the verdict uses reading + step.
double gCounterStepUs = 0;

template <class Call>
void measureIdle(const char* what, Call call) {
  const std::uint64_t cpu0 = os::cpuMicros();
  const double t0 = nowUs();
  const int result = call();
  const double wall = nowUs() - t0;
  const double cpu = static_cast<double>(os::cpuMicros() - cpu0);
  const double bound = wall > 0 ? (cpu + gCounterStepUs) / wall : 0;
  const std::string step =
      gCounterStepUs >= 1000 ? format(" (counter step %s)", formatUs(gCounterStepUs).c_str()) : "";
  row("6", what,
      format("%s CPU in %s%s", formatUs(cpu).c_str(), formatUs(wall).c_str(), step.c_str()),
      "0 (blocking wait)", format("< %.3f%% of wall", bound * 100), "< 1% of wall",
      bound < 0.01 ? "ok" : "MISS");
  info("fig6 %s: result %d, lastError %d", what, result, QuorvexGetLastError());
}

}  // namespace

// The counter's own check: 100 ms of spinning must read as about 100 ms.
void calibrate() {
  const std::uint64_t cpu0 = os::cpuMicros();
  const double t0 = nowUs();
  volatile unsigned spin = 0;
  while (nowUs() - t0 < 100000) spin = spin + 1;
  const std::uint64_t spun = os::cpuMicros() - cpu0;
  // The counter's step: spin until it moves.
  const std::uint64_t c0 = os::cpuMicros();
  std::uint64_t c1 = c0;
  const double s0 = nowUs();
  while (c1 == c0 && nowUs() - s0 < 100000) c1 = os::cpuMicros();
  gCounterStepUs = static_cast<double>(c1 - c0);
  info("fig6 CPU counter check: 100 ms of spinning read as %s CPU; the counter moves in steps "
       "of about %s",
       formatUs(static_cast<double>(spun)).c_str(), formatUs(static_cast<double>(c1 - c0)).c_str());
}

void figureSilentUnit(SingleUnit& u) {
  calibrate();
  int value = 0;
  measureIdle("QuorvexInPio, silent unit, timeout 2 s",
              [&] { return QuorvexInPio(u.silent, 0, &value); });
  unsigned char buffer[4];
  measureIdle("QuorvexReceiveSerialData, silent unit, timeout 2 s",
              [&] { return QuorvexReceiveSerialData(u.silent, buffer, 2); });
  // lastError now holds the socket layer's 10060, whose text comes from the
  // system: on Windows through FormatMessageA with FORMAT_MESSAGE_ALLOCATE_BUFFER
  // (as the library must call it), which allocates the text and has the
  // library free it with LocalFree.
  char text[512];
  const int code = QuorvexGetLastError();
  const AllocationWindow window;
  for (int i = 0; i < 10; ++i) QuorvexGetLastErrorMessage(text);
  const double perCall = double(window.count()) / 10;
  row("5", format("  QuorvexGetLastErrorMessage for socket error %d (system text)", code),
      format("%.3f", perCall), "-", "-",
      "(Windows: FormatMessageA's own buffer)", "-");
  info("fig5 text of %d: %s", code, text);
}

void figureSilentSearch() {
  calibrate();
  measureIdle("QuorvexSearch(2000), no unit answers", [] { return QuorvexSearch(2000); });
}

}  // namespace bench
