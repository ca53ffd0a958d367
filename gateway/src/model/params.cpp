#include "model/params.h"

namespace gw {
namespace {

const char* const kParamNames[kParamCount] = {
    "disconnection_time",  "notice_time",         "resend_wait_time",
    "input_detect_time",   "auto_switching_active", "auto_switching_time",
    "auto_switching_outputs", "pulse_mode"};

const ParamRange kParamRanges[kParamCount] = {
    {0, 15}, {0, 4}, {1, 15}, {4, 20}, {0, 1}, {0, 15000}, {0, 31}, {0, 1}};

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

}  // namespace gw
