// Figure 4: the trace log. QuorvexGetId touches no socket and writes two
// lines (call and result), so its time with the log on, less its time with
// the mask 0, is the cost of two lines. The floor of a line is the same work
// done raw: local time, the line's text, open without sharing, seek, write,
// close. With the mask 0 the whole call is measured: it bounds what the two
// skipped lines cost.
#include <cstdio>

#include "Quorvex.h"
#include "figures.h"

namespace bench {
namespace {

constexpr const char* kLogFile = "QuorvexLog.csv";
constexpr const char* kRawFile = "raw-line.csv";

double timeGetId(int device, int calls) {
  int id = 0;
  const double t0 = nowUs();
  for (int i = 0; i < calls; ++i) QuorvexGetId(device, &id);
  return (nowUs() - t0) / calls;
}

long countLines(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  long lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  std::fclose(f);
  return lines;
}

}  // namespace

void figureLog(SingleUnit& u) {
  const int calls = reps(20000);
  const int loggedCalls = reps(2000);
  std::remove(kLogFile);
  std::remove(kRawFile);

  QuorvexSetLogLevel(0);
  timeGetId(u.device, 1000);
  const double off = timeGetId(u.device, calls);
  const long linesWhenOff = countLines(kLogFile);

  // Logged calls and raw lines in alternating blocks, so that the file
  // system meets both in the same state.
  const int blocks = 10;
  const int perBlock = loggedCalls / blocks > 0 ? loggedCalls / blocks : 1;
  Samples onSamples(static_cast<std::size_t>(blocks)), rawSamples(static_cast<std::size_t>(blocks));
  QuorvexSetLogLevel(3);
  timeGetId(u.device, 10);
  QuorvexSetLogLevel(0);
  std::remove(kLogFile);
  for (int b = 0; b < blocks; ++b) {
    QuorvexSetLogLevel(3);
    onSamples.add(timeGetId(u.device, perBlock));
    QuorvexSetLogLevel(0);
    const double t0 = nowUs();
    for (int i = 0; i < perBlock; ++i) {
      os::appendLineRaw(kRawFile, "QuorvexGetId");
      os::appendLineRaw(kRawFile, "QuorvexGetId:0:0");
    }
    rawSamples.add((nowUs() - t0) / (2 * perBlock));
  }
  const long written = countLines(kLogFile);
  const double on = onSamples.median();
  const double rawLine = rawSamples.median();

  const double perLine = (on - off) / 2;
  rowRatio("4", "trace line, logging on (open/seek/write/close)", perLine, rawLine, 1.20,
           "<= 1.20 x raw line");
  // "No measurable cost": the whole call, with its two skipped lines, is
  // below a thousandth of the 1 ms wait that every exchange begins with.
  const double share = off / (u.waitUs > 0 ? u.waitUs : 1000);
  row("4", "QuorvexGetId with mask 0 (2 lines skipped), whole call", formatUs(off),
      "0 (bit test)", format("%.5f of a wait", share), "< 0.001 of the 1 ms wait",
      share < 0.001 ? "ok" : "MISS");

  // An exchange with every category on: three lines (call, trace, result),
  // against the raw exchange with three raw lines, interleaved.
  const int rounds = 10;
  const int perRound = reps(30);
  Samples logged(static_cast<std::size_t>(rounds * perRound));
  Samples rawLogged(static_cast<std::size_t>(rounds * perRound));
  int v = 0;
  for (int r = 0; r < rounds; ++r) {
    QuorvexSetLogLevel(15);
    for (int i = 0; i < perRound; ++i) {
      const double s = nowUs();
      QuorvexInPio(u.device, 0, &v);
      logged.add(nowUs() - s);
    }
    QuorvexSetLogLevel(0);
    for (int i = 0; i < perRound; ++i) {
      const double s = nowUs();
      os::appendLineRaw(kRawFile, "QuorvexInPio");
      u.floor.exchangeOnce();
      os::appendLineRaw(kRawFile, "getpio 5555 -> 0 -> 0f00");
      os::appendLineRaw(kRawFile, "QuorvexInPio:0:0:0");
      rawLogged.add(nowUs() - s);
    }
  }
  rowRatio("4", "QuorvexInPio with mask 15 (3 lines), median", logged.median(), rawLogged.median(),
           1.05, "<= 1.05 x (raw exchange + 3 raw lines)");
  // Each mask-3 block writes two lines per call, the result line of the
  // QuorvexSetLogLevel(3) that starts it and the call line of the
  // QuorvexSetLogLevel(0) that ends it.
  info("fig4 mask 0: %d calls, %ld lines written (expected 0); mask 3: %d calls, %ld lines "
       "(expected %d); raw line %s; per logged line %s",
       calls, linesWhenOff, blocks * perBlock, written, blocks * (2 * perBlock + 2),
       formatUs(rawLine).c_str(),
       formatUs(perLine).c_str());
  std::remove(kRawFile);
  std::remove(kLogFile);
}

}  // namespace bench
