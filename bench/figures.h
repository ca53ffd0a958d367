// The figures of the benchmark, grouped by the simulated units they need.
#pragma once

#include "harness.h"

namespace bench {

// One responsive unit (slot `device`, model 0), one that never answers on its
// data port (slot `silent`), and one of the newer generation (slot `newer`,
// module type "_Q", model 0) for the feature families that need it; all
// three connected. The benchmark has a raw connection of its own to the
// responsive unit.
struct SingleUnit {
  int device = 0;
  int silent = 1;
  int newer = 2;
  Floor floor;
  // Medians measured by figure 1, used by the later figures.
  double waitUs = 0;
  double roundTripUs = 0;
};

// Figure 1: one exchange, a read-change-write and an input read against the
// 1 ms readiness wait plus a raw round trip.
void figureExchanges(SingleUnit& u);
// Figure 4: the cost of a trace line with logging on and with the mask 0.
void figureLog(SingleUnit& u);
// Figure 5: heap allocations per export call, by export family.
void figureAllocations(SingleUnit& u);
// Figure 6: CPU time while a call waits 2 s for a silent unit.
void figureSilentUnit(SingleUnit& u);
// Figure 6 without any unit: a search whose quiet time is 2 s.
void figureSilentSearch();
// Figure 7: a 16 KiB firmware upload against the same dialogue made raw.
void figureFirmware(SingleUnit& u);

// Figure 2 (and the search family of figure 5): QuorvexSearch against the
// same datagrams and identity connections made by a raw client. With a line
// (units whose serial line is timed, "9600 bit/s") the rows are figure 8's,
// over fewer runs.
void figureSearch(int units, const char* line = nullptr);
// Figure 8: sweeps over units whose serial line is timed, one thread and
// pools of threads, against one unit's exchanges made raw.
void figureSweep(int units, const char* line);
// Figure 3 (and the connection family of figure 5): every unit connected,
// read and closed; descriptors counted before and after.
void figureScale(int units);

// Allocations counted around a piece of work, per call.
class AllocationWindow {
 public:
  AllocationWindow();
  // Allocations since construction.
  std::uint64_t count() const;

 private:
  std::uint64_t start_;
};

}  // namespace bench
