#include "engine/caps.h"

namespace gw {
namespace {

const char* const kParamNames[kParamCount] = {
    "disconnection_time",  "notice_time",         "resend_wait_time",
    "input_detect_time",   "auto_switching_active", "auto_switching_time",
    "auto_switching_outputs", "pulse_mode"};

const ParamRange kParamRanges[kParamCount] = {
    {0, 15}, {0, 4}, {1, 15}, {4, 20}, {0, 1}, {0, 15000}, {0, 31}, {0, 1}};

unsigned bit(Param p) { return 1u << static_cast<int>(p); }

}  // namespace

const char* paramName(Param p) { return kParamNames[static_cast<int>(p)]; }

ParamRange paramRange(Param p) { return kParamRanges[static_cast<int>(p)]; }

bool parseParam(const std::string& name, Param* out) {
  for (int i = 0; i < kParamCount; ++i) {
    if (name == kParamNames[i]) {
      *out = static_cast<Param>(i);
      return true;
    }
  }
  return false;
}

Caps capsOf(int model, int generation) {
  Caps c;
  if (model < 0 || model > 10) return c;
  switch (model) {
    case 0: case 1: case 4: case 6: c.inputs = 3; break;
    case 2: c.inputs = 7; break;
    case 5: c.inputs = 5; break;
    case 3: c.inputs = 0; break;
    default: c.inputs = 2; break;  // 7..10
  }
  switch (model) {
    case 1: c.outputs = 3; break;
    case 2: case 5: c.outputs = 0; break;
    default: c.outputs = 5; break;
  }
  bool setP = model == 0 || model == 5 || model == 6;
  bool setQ = setP || (model >= 7 && model <= 10);
  bool newGen = generation == 3;
  bool setR = newGen && (model == 0 || model == 1 || model == 2 || model == 4 || model == 5 ||
                         model == 6);
  bool autoSwitch = model == 3 || model == 4 || (newGen && (model == 0 || model == 1 || model == 6));
  c.pulseCount = setP;
  c.channelCounts = setR ? 5 : 0;
  if (setP) c.params |= bit(Param::DisconnectionTime) | bit(Param::ResendWaitTime) | bit(Param::PulseMode);
  if (setQ) c.params |= bit(Param::NoticeTime) | bit(Param::InputDetectTime);
  if (autoSwitch) {
    c.params |= bit(Param::AutoSwitchingActive) | bit(Param::AutoSwitchingTime) |
                bit(Param::AutoSwitchingOutputs);
  }
  c.firmware = model == 0 || (model >= 3 && model <= 6);
  return c;
}

}  // namespace gw
