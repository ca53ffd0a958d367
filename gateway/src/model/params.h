// The unit parameters a unit may hold (Caps::has tells which), their names
// and the values a write takes.
#pragma once

#include <string>

namespace gw {

enum class Param {
  DisconnectionTime = 0,
  NoticeTime,
  ResendWaitTime,
  InputDetectTime,
  AutoSwitchingActive,
  AutoSwitchingTime,
  AutoSwitchingOutputs,
  PulseMode,
};
inline constexpr int kParamCount = 8;

// "disconnection_time", "notice_time", "resend_wait_time",
// "input_detect_time", "auto_switching_active", "auto_switching_time",
// "auto_switching_outputs", "pulse_mode" (the names of the HTTP API).
const char* paramName(Param p);
bool parseParam(const std::string& name, Param* out);

// The values a write of a parameter takes (the library refuses the others,
// before anything is sent): disconnection_time 0..15, notice_time 0..4,
// resend_wait_time 1..15, input_detect_time 4..20, auto_switching_active and
// pulse_mode 0..1, auto_switching_time 0..15000 (held as the next time of the
// unit's table: 100, 200, ... 2000, 3000, ... 15000), auto_switching_outputs
// 0..31 (a mask of outputs 0..4).
struct ParamRange {
  int lo = 0;
  int hi = 0;
  bool holds(int v) const { return v >= lo && v <= hi; }
};
ParamRange paramRange(Param p);

}  // namespace gw
