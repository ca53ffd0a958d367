#include "model/caps.h"

namespace gw {
namespace {

unsigned bit(Param p) { return 1u << static_cast<int>(p); }

}  // namespace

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
