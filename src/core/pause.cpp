/*
 * Scales the library's pauses by one process-wide atomic percentage, clamped when it is set and
 * applied on each sleep.
 */
#include "core/pause.h"

#include <atomic>

#include "platform/system.h"

namespace qvx {
namespace {

std::atomic<int> gPauseScalePercent{100};

}  // namespace

int pauseLengthMs(int ms) {
  if (ms <= 0) return 0;
  const int percent = gPauseScalePercent.load(std::memory_order_relaxed);
  if (percent >= 100) return ms;
  // Widened to long long so the product cannot overflow; the division truncates, so 5 ms at 10
  // percent becomes 0.
  return static_cast<int>(static_cast<long long>(ms) * percent / 100);
}

void pauseMs(int ms) { sys::sleepMs(pauseLengthMs(ms)); }

void setPauseScalePercent(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  gPauseScalePercent.store(percent, std::memory_order_relaxed);
}

int pauseScalePercent() { return gPauseScalePercent.load(std::memory_order_relaxed); }

}  // namespace qvx
