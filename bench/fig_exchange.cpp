// Figure 1: the per-call time of the unit exchanges against their floor.
//
// The library's calls and the raw floor are measured in interleaved blocks,
// so that a change in the machine's load during the run falls on both.
#include "Quorvex.h"
#include "figures.h"

namespace bench {
namespace {

struct ExchangeCase {
  const char* name;
  int exchanges;  // exchanges with the unit per call
  int (*call)(int device, int round);
};

int getOut(int device, int) {
  int v = 0;
  return QuorvexGetOut(device, 0, &v);
}

int outPio(int device, int round) { return QuorvexOutPio(device, 0, round & 1); }

int inPio(int device, int) {
  int v = 0;
  return QuorvexInPio(device, 0, &v);
}

const ExchangeCase kCases[] = {
    {"QuorvexGetOut (1 exchange)", 1, getOut},
    {"QuorvexOutPio (2 exchanges)", 2, outPio},
    {"QuorvexInPio (1 exchange)", 1, inPio},
};

}  // namespace

void figureExchanges(SingleUnit& u) {
  const int blocks = 10;
  const int perBlock = reps(100);
  const std::size_t total = static_cast<std::size_t>(blocks * perBlock);
  Samples allWait(total);
  Samples allRoundTrip(total);
  for (const ExchangeCase& c : kCases) {
    Samples lib(total), exchange(total), wait(total), rtt(total);
    int failures = 0;
    for (int i = 0; i < 20; ++i) {  // warm-up: caches, the unit's first replies
      c.call(u.device, i);
      u.floor.exchangeOnce();
    }
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < perBlock; ++i) {
        const double t0 = nowUs();
        const int ok = c.call(u.device, i);
        lib.add(nowUs() - t0);
        if (ok != 1) ++failures;
      }
      u.floor.sampleExchange(&exchange, perBlock);
      u.floor.sampleWait(&wait, perBlock);
      u.floor.sampleRoundTrip(&rtt, perBlock);
    }
    const double floor = c.exchanges * (wait.median() + rtt.median());
    rowRatio(
        "1", format("%s median", c.name), lib.median(), floor, 1.05,
        c.exchanges == 1 ? "<= 1.05 x (wait + round trip)" : "<= 1.05 x 2 (wait + round trip)");
    // The same wait, request and reply made raw in one sequence: after the
    // wait has slept, the round trip starts cold, which the separate
    // measurements above do not see.
    const double rawExchange = c.exchanges * exchange.median();
    rowRatio("1", format("%s median vs raw exchange", c.name), lib.median(), rawExchange, 1.05,
             "<= 1.05 x raw exchange");
    row("1", format("%s p99", c.name), formatUs(lib.p99()), formatUs(c.exchanges * exchange.p99()),
        formatRatio(lib.p99() / (c.exchanges * exchange.p99())), "(vs p99 of raw exchange)", "-");
    info(
        "fig1 %s: %d calls, %d failed; floor = %d x (wait %s + round trip %s); raw exchange "
        "median %s p99 %s; wait p99 %s",
        c.name, static_cast<int>(lib.size()), failures, c.exchanges,
        formatUs(wait.median()).c_str(), formatUs(rtt.median()).c_str(),
        formatUs(exchange.median()).c_str(), formatUs(exchange.p99()).c_str(),
        formatUs(wait.p99()).c_str());
  }
  // The floors that the later figures use: a fresh, longer sample.
  u.floor.sampleWait(&allWait, static_cast<int>(total));
  u.floor.sampleRoundTrip(&allRoundTrip, static_cast<int>(total));
  u.waitUs = allWait.median();
  u.roundTripUs = allRoundTrip.median();
  row("1", "1 ms readiness wait (select, idle socket)", formatUs(u.waitUs), formatUs(1000),
      formatRatio(u.waitUs / 1000), "(the fixed wait itself)", "-");
  row("1", "raw 2-byte round trip", formatUs(u.roundTripUs), "-", "-", "(part of the floor)", "-");
}

}  // namespace bench
