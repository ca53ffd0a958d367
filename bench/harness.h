// Timing, statistics and the report rows shared by every figure.
//
// Every figure prints rows of tab-separated fields that scripts/bench turns
// into its table:
//   ROW  platform  figure  what  measured  floor  ratio  target  verdict
// and INFO lines with the details behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_os.h"

namespace bench {

inline double nowUs() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// Durations in microseconds. Storage is reserved up front so that adding a
// sample never allocates inside a measured window.
class Samples {
 public:
  explicit Samples(std::size_t capacity) { values_.reserve(capacity); }
  void add(double us) {
    if (values_.size() < values_.capacity()) values_.push_back(us);
  }
  std::size_t size() const { return values_.size(); }
  double median() const { return quantile(0.5); }
  double p99() const { return quantile(0.99); }
  double quantile(double q) const;
  double sum() const;

 private:
  std::vector<double> values_;
};

// "1.093 ms", "48.2 us", "35 ns".
std::string formatUs(double us);
std::string formatRatio(double r);
std::string format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A row with a ratio against its floor and a limit: the verdict is "ok" when
// ratio <= limit, else "MISS".
void rowRatio(const char* figure, const std::string& what, double measuredUs, double floorUs,
              double limit, const std::string& target);
// A row with texts of its own.
void row(const char* figure, const std::string& what, const std::string& measured,
         const std::string& floor, const std::string& ratio, const std::string& target,
         const std::string& verdict);
void info(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// How many repetitions a figure makes: its default times the --scale factor.
int reps(int base);
void setScale(double scale);

// The floor of one exchange on a raw connection to a unit's data port: the
// 1 ms readiness wait that precedes every exchange, and the bare 2-byte
// request/reply round trip.
struct Floor {
  os::Handle raw = os::kBad;
  // Adds n samples of each.
  void sampleWait(Samples* wait, int n) const;
  void sampleRoundTrip(Samples* rtt, int n) const;
  // Wait, request and reply in one: what the library's exchange does.
  void sampleExchange(Samples* exchange, int n) const;
  bool exchangeOnce() const;
};

// The library after QuorvexInit with the log off, and what a search found.
bool startLibrary();
std::string unitIp(int deviceIndex);

}  // namespace bench
