// What a unit's model offers, by the model code and generation the library
// reports (generation 3: module firmware type "_Q"): how many inputs and
// outputs it has, whether it counts pulses, and which of the unit parameters
// (the holding registers of the Modbus map) it holds.
#pragma once

#include <string>

namespace gw {

// The unit parameters, in the order of the Modbus holding registers 0..7.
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

struct Caps {
  int inputs = 0;          // input channels 0..inputs-1
  int outputs = 0;         // output channels 0..outputs-1
  bool pulseCount = false;     // QuorvexPulseModeGetCount (and pulse mode on/off)
  int channelCounts = 0;       // QuorvexPulseModeGetCount2 for channels 0..n-1
  unsigned params = 0;         // bit p: parameter p is there
  bool firmware = false;       // the microcontroller takes a firmware update
  bool has(Param p) const { return (params >> static_cast<int>(p)) & 1u; }
};

// The capabilities of a model code (-1: not identified, nothing) and
// generation.
Caps capsOf(int model, int generation);

}  // namespace gw
