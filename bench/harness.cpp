/*
 * Turns raw timings into the report's lines and supplies the reference measurements they are set
 * against. The Floor methods time waits and round trips on a raw connection into Samples, whose
 * quantiles pass through rowRatio and the formatting helpers to stdout as tab-separated text. The
 * repetition scale is shared state, so setScale has to run before the reps calls it should affect.
 */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "Quorvex.h"

namespace bench {
namespace {

double gScale = 1.0;

std::string vformat(const char* fmt, va_list args) {
  // Longer results are cut to 511 characters, which also limits format and info.
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  return text;
}

}  // namespace

double Samples::quantile(double q) const {
  if (values_.empty()) return 0;
  std::vector<double> sorted(values_);
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank, without interpolation: with 10 samples, q 0.5 gives rank 5, index 4, the lower
  // of the two middle values; q 0.99 gives ceil(9.9) = 10, index 9, the largest.
  std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  if (i > 0) --i;
  return sorted[std::min(i, sorted.size() - 1)];
}

double Samples::sum() const {
  double s = 0;
  for (double v : values_) s += v;
  return s;
}

std::string formatUs(double us) {
  char text[32];
  if (us >= 1e6) {
    std::snprintf(text, sizeof text, "%.3f s", us / 1e6);
  } else if (us >= 1000) {
    std::snprintf(text, sizeof text, "%.3f ms", us / 1000);
  } else if (us >= 1) {
    std::snprintf(text, sizeof text, "%.1f us", us);
  } else {
    std::snprintf(text, sizeof text, "%.0f ns", us * 1000);
  }
  return text;
}

std::string formatRatio(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", r);
  return text;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

void row(const char* figure, const std::string& what, const std::string& measured,
         const std::string& floor, const std::string& ratio, const std::string& target,
         const std::string& verdict) {
  // Fields are split at tabs, so the texts passed in must contain none.
  std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", os::platformName(), figure, what.c_str(),
              measured.c_str(), floor.c_str(), ratio.c_str(), target.c_str(), verdict.c_str());
  std::fflush(stdout);
}

void rowRatio(const char* figure, const std::string& what, double measuredUs, double floorUs,
              double limit, const std::string& target) {
  const double ratio = floorUs > 0 ? measuredUs / floorUs : 0;
  row(figure, what, formatUs(measuredUs), formatUs(floorUs), formatRatio(ratio), target,
      ratio <= limit ? "ok" : "MISS");
}

void info(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string s = vformat(fmt, args);
  va_end(args);
  std::printf("INFO\t%s\t%s\n", os::platformName(), s.c_str());
  std::fflush(stdout);
}

int reps(int base) {
  // The cast drops the fraction: base 25 at scale 0.1 gives 2, and base 5 gives 0, which is raised
  // to 1.
  const int n = static_cast<int>(base * gScale);
  return n < 1 ? 1 : n;
}

void setScale(double scale) { gScale = scale; }

void Floor::sampleWait(Samples* wait, int n) const {
  for (int i = 0; i < n; ++i) {
    const double t0 = nowUs();
    // Takes its full timeout only while no unread bytes are pending on the connection.
    os::waitReadable(raw, 0, 1000);
    wait->add(nowUs() - t0);
  }
}

void Floor::sampleRoundTrip(Samples* rtt, int n) const {
  static const unsigned char kCommand[2] = {0x55, 0x55};
  unsigned char reply[2];
  for (int i = 0; i < n; ++i) {
    const double t0 = nowUs();
    os::sendBytes(raw, kCommand, 2);
    os::receiveExact(raw, reply, 2);
    rtt->add(nowUs() - t0);
  }
}

bool Floor::exchangeOnce() const {
  static const unsigned char kCommand[2] = {0x55, 0x55};
  unsigned char reply[2];
  os::waitReadable(raw, 0, 1000);
  // A short send skips the receive, so the call doesn't wait for a reply to an incomplete request.
  return os::sendBytes(raw, kCommand, 2) == 2 && os::receiveExact(raw, reply, 2);
}

void Floor::sampleExchange(Samples* exchange, int n) const {
  for (int i = 0; i < n; ++i) {
    const double t0 = nowUs();
    exchangeOnce();
    exchange->add(nowUs() - t0);
  }
}

bool startLibrary() {
  if (QuorvexInit() != 1) return false;
  QuorvexSetLogLevel(0);
  return true;
}

std::string unitIp(int deviceIndex) {
  // Room for the longest dotted IPv4 text, 15 characters, plus the terminator.
  char ip[16] = "";
  QuorvexGetIpAddress(deviceIndex, ip);
  return ip;
}

}  // namespace bench
