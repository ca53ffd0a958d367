// Figure 3: every unit found by a search connected (one open tunnel each),
// its inputs read, then all closed, against the same done raw: a bounded
// connect as the library makes it (and, for reference, a plain blocking
// one), wait + request + reply, shutdown + close. Library and raw calls
// alternate unit by unit, so both meet the simulator in the same state
// (with hundreds of connections, its one thread is the slowest part). The
// process's descriptors are counted before, while all are open, and after.
#include <string>
#include <vector>

#include "Quorvex.h"
#include "alloc_count.h"
#include "figures.h"

namespace bench {
namespace {

constexpr int kIdentifyPort = 10003;

std::string descriptors(int n) { return n < 0 ? std::string("n/a") : format("%d", n); }

// Time of one call, in microseconds.
template <class Call>
double timed(Call call) {
  const double t0 = nowUs();
  call();
  return nowUs() - t0;
}

// Runs the calls in an order rotated by `turn`, so that none of them always
// comes first after the previous unit (the position alone changes the cost
// of a connect or close by tens of microseconds).
template <class A, class B>
void rotated(int turn, A a, B b) {
  if (turn % 2) {
    b();
    a();
  } else {
    a();
    b();
  }
}

template <class A, class B, class C>
void rotated(int turn, A a, B b, C c) {
  switch (turn % 3) {
    case 0: a(); b(); c(); break;
    case 1: b(); c(); a(); break;
    default: c(); a(); b(); break;
  }
}

// Per-call times of one operation, over every unit and cycle. The median
// is the figure (a connect or close takes microseconds, and one stall of the
// machine would move a mean); the total time per unit is in the details.
struct PerCall {
  explicit PerCall(std::size_t n) : lib(n), raw(n), reference(n) {}
  Samples lib, raw, reference;
};

}  // namespace

void figureScale(int unitCount) {
  const int fdStart = os::openDescriptors();
  QuorvexSetAutoRequestIdModel(1, kIdentifyPort);
  const int found = QuorvexSearch(200);
  if (found <= 0) {
    row("3", "units found", format("%d", found), format("%d", unitCount), "-", "all", "MISS");
    return;
  }
  std::vector<std::string> ips;
  for (int i = 0; i < found; ++i) ips.push_back(unitIp(i));
  std::vector<os::Handle> raw(static_cast<std::size_t>(found), os::kBad);
  std::vector<os::Handle> plain(static_cast<std::size_t>(found), os::kBad);

  const int cycles = reps(5) < 3 ? 3 : reps(5);
  const auto n = static_cast<std::size_t>(cycles * found);
  PerCall connect(n), read(n), close(n);
  int fdConnected = -1;
  int failures = 0;
  std::uint64_t allocations = 0;
  int calls = 0;
  // Times a library call, with the allocations it makes.
  auto library = [&](Samples& into, auto call) {
    const std::uint64_t before = alloc::count();
    into.add(timed(call));
    allocations += alloc::count() - before;
    ++calls;
  };
  for (int c = 0; c < cycles; ++c) {
    for (int i = 0; i < found; ++i) {
      const char* ip = ips[i].c_str();
      auto bounded = [&] { raw[i] = os::tcpConnectBounded(ip, kIdentifyPort, 1000); };
      auto blocking = [&] { plain[i] = os::tcpConnect(ip, kIdentifyPort, 1000); };
      rotated(
          i + c, [&] { library(connect.lib, [&] { failures += QuorvexConnect(i) != i; }); },
          [&] { connect.raw.add(timed(bounded)); },
          [&] { connect.reference.add(timed(blocking)); });
    }
    if (c == 0) fdConnected = os::openDescriptors();
    int value = 0;
    for (int i = 0; i < found; ++i) {
      Floor f;
      f.raw = raw[i];
      rotated(
          i + c, [&] { library(read.lib, [&] { failures += QuorvexInPio(i, 0, &value) != 1; }); },
          [&] { read.raw.add(timed([&] { failures += !f.exchangeOnce(); })); });
    }
    for (int i = 0; i < found; ++i) {
      rotated(
          i + c, [&] { library(close.lib, [&] { failures += QuorvexClose(i) != 1; }); },
          [&] { close.raw.add(timed([&] { os::shutdownClose(raw[i]); })); });
      os::shutdownClose(plain[i]);
    }
  }
  const int fdEnd = os::openDescriptors();
  QuorvexEnd();
  const int fdAfterEnd = os::openDescriptors();

  rowRatio("3", format("QuorvexConnect x %d, per unit", found), connect.lib.median(),
           connect.raw.median(), 1.20, "<= 1.20 x raw bounded connect");
  row("3", "  (raw blocking connect, for reference)", formatUs(connect.lib.median()),
      formatUs(connect.reference.median()),
      formatRatio(connect.lib.median() / connect.reference.median()), "(cost of the bound)", "-");
  rowRatio("3", format("QuorvexInPio on %d open tunnels, per unit", found), read.lib.median(),
           read.raw.median(), 1.05, "<= 1.05 x raw exchange");
  rowRatio("3", format("QuorvexClose x %d, per unit", found), close.lib.median(),
           close.raw.median(), 1.20, "<= 1.20 x raw close");
  const double total = connect.lib.median() + read.lib.median() + close.lib.median();
  const double rawTotal = connect.raw.median() + read.raw.median() + close.raw.median();
  rowRatio("3", "connect + read + close, per unit", total, rawTotal, 1.05, "<= 1.05 x raw");
  // While all are open, the process holds the library's tunnels and the
  // benchmark's two raw connections per unit.
  const bool fdKnown = fdStart >= 0;
  const int fdAllOpen = fdStart + 3 * found;
  const bool fdOk = !fdKnown || (fdEnd == fdStart && fdConnected == fdAllOpen);
  row("3", "descriptors: start / all open (library + 2 raw per unit) / all closed / after End",
      format("%s / %s / %s / %s", descriptors(fdStart).c_str(), descriptors(fdConnected).c_str(),
             descriptors(fdEnd).c_str(), descriptors(fdAfterEnd).c_str()),
      fdKnown ? format("%d / %d / %d / %d", fdStart, fdAllOpen, fdStart, fdStart)
              : std::string("n/a"),
      "-", "none left open", fdKnown ? (fdOk ? "ok" : "MISS") : "-");
  row("5", format("allocations per call: connect / QuorvexInPio / close, %d units", found),
      format("%.3f", calls ? double(allocations) / calls : 0.0), "0", "-", "0",
      allocations == 0 ? "ok" : "MISS");
  const double m = static_cast<double>(cycles) * found;
  info("fig3 %d units, %d cycles, %d failed calls; mean per unit: connect %s (raw bounded %s, "
       "raw blocking %s), read %s (raw %s), close %s (raw %s)",
       found, cycles, failures, formatUs(connect.lib.sum() / m).c_str(),
       formatUs(connect.raw.sum() / m).c_str(), formatUs(connect.reference.sum() / m).c_str(),
       formatUs(read.lib.sum() / m).c_str(), formatUs(read.raw.sum() / m).c_str(),
       formatUs(close.lib.sum() / m).c_str(), formatUs(close.raw.sum() / m).c_str());
}

}  // namespace bench
